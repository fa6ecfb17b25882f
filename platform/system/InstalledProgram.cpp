/*
 * Recognises a process by comparing the device and inode of its executable with those of the
 * installed files, and separately reads a sandboxed process's app id out of /proc. ofThisProcess
 * derives the installed paths; ownProgramOf and runsInstalledProgram then stat afresh at each
 * call, while InstalledProgramFiles remembers the installed file's identity for a limited time
 * behind a mutex. Whatever cannot be read gives no match.
 */
#include "platform/system/InstalledProgram.h"

#include "platform/system/detail/ProcRead.h"

#include <optional>
#include <utility>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform::system {

namespace {

// With `requireRootOwned`, uid 0 alone is not enough: mode 0755 passes, 0775 fails on the group
// write bit. Without it, any regular file passes.
bool installedProgramTrusted(const struct stat& st, bool requireRootOwned) {
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    return !requireRootOwned || (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

// The installed file at `path`, when there is one and it is trusted as asked.
std::optional<struct stat> installedProgramFile(const std::string& path, bool requireRootOwned) {
    struct stat installed {};
    // stat follows links, so a linked path is judged by its target's type, owner and mode.
    if (path.empty() || ::stat(path.c_str(), &installed) != 0 || !installedProgramTrusted(installed, requireRootOwned)) {
        return std::nullopt;
    }
    return installed;
}

bool installedProgramIs(const struct stat& exe, const std::string& path, bool requireRootOwned) {
    const auto installed = installedProgramFile(path, requireRootOwned);
    return installed && exe.st_dev == installed->st_dev && exe.st_ino == installed->st_ino;
}

// stat through the exe link reaches the very file being executed, even after its path was renamed
// or replaced. It fails once the process has ended, and callers take that as no match.
bool processExecutable(ProcessID pid, const ProcessTable& table, struct stat& exe) {
    return pid > 0 && ::stat((table.procRoot() + "/" + std::to_string(pid) + "/exe").c_str(), &exe) == 0;
}

std::string_view installedProgramTrim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

} // namespace

InstalledPrograms InstalledPrograms::ofThisProcess() {
    InstalledPrograms programs;
    auto self = system::readLink("/proc/self/exe");
    if (self) {
        std::string core = *self.value;
        // The kernel appends this 10-character suffix once the running file is unlinked:
        // "/opt/x/MuveloCore (deleted)" becomes "/opt/x/MuveloCore", and the app path
        // "/opt/x/Muvelo".
        if (core.ends_with(" (deleted)")) core.resize(core.size() - 10);
        const auto slash = core.rfind('/');
        programs.corePath = core;
        programs.appPath = slash == std::string::npos ? std::string() : core.substr(0, slash + 1) + "Muvelo";
    }
    programs.requireRootOwned = ::geteuid() == 0;
    return programs;
}

std::optional<OwnProgram> ownProgramOf(ProcessID pid, const InstalledPrograms& installed, const ProcessTable& table) {
    struct stat exe {};
    if (!processExecutable(pid, table, exe)) {
        return std::nullopt;
    }
    // The app is tested first, so it wins should both paths lead to one file. A process still
    // running a replaced file matches neither, because the new file has another inode.
    if (installedProgramIs(exe, installed.appPath, installed.requireRootOwned)) return OwnProgram::app;
    if (installedProgramIs(exe, installed.corePath, installed.requireRootOwned)) return OwnProgram::core;
    return std::nullopt;
}

bool runsInstalledProgram(ProcessID pid, OwnProgram program, const InstalledPrograms& installed, const ProcessTable& table) {
    // The installed file first: where there is none, no process is read at all.
    const auto file = installedProgramFile(program == OwnProgram::app ? installed.appPath : installed.corePath,
                                           installed.requireRootOwned);
    struct stat exe {};
    return file && processExecutable(pid, table, exe) && exe.st_dev == file->st_dev && exe.st_ino == file->st_ino;
}

InstalledProgramFiles::InstalledProgramFiles(InstalledPrograms installed, std::chrono::milliseconds lifetime, Now now)
    : installed_(std::move(installed)), lifetime_(lifetime), now_(std::move(now)) {}

bool InstalledProgramFiles::runs(ProcessID pid, OwnProgram program, const ProcessTable& table) const {
    const auto now = now_();
    Look& look = looks_[program == OwnProgram::app ? 0 : 1];
    std::optional<std::array<std::uint64_t, 2>> file;
    {
        std::lock_guard lock(mutex_);
        // A look counts while strictly younger than `lifetime_`: with one second, 999 ms reuses it
        // and 1000 ms does not. Resetting `at` for an old look matters, since the next test takes
        // a set `at` without a file as a remembered absence and returns false.
        if (look.at && now - *look.at < lifetime_) file = look.file;
        else look.at.reset();
        if (look.at && !file) return false;
    }
    if (!file) {
        // Looked at outside the lock: another thread's look at the same time only repeats it.
        const auto installed = installedProgramFile(program == OwnProgram::app ? installed_.appPath : installed_.corePath,
                                                    installed_.requireRootOwned);
        if (installed) file = std::array<std::uint64_t, 2>{static_cast<std::uint64_t>(installed->st_dev), installed->st_ino};
        std::lock_guard lock(mutex_);
        look.file = file;
        // An absent file is remembered too, which spares later calls the stat until this look
        // expires.
        look.at = now;
        if (!file) return false;
    }
    struct stat exe {};
    return processExecutable(pid, table, exe) && static_cast<std::uint64_t>(exe.st_dev) == (*file)[0] &&
           static_cast<std::uint64_t>(exe.st_ino) == (*file)[1];
}

namespace detail {

// Each section header switches `inApplication` on or off, and the first name in that section that
// is not empty wins.
std::optional<std::string> flatpakInfoName(std::string_view text) {
    bool inApplication = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = installedProgramTrim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with("[")) {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name")) {
            const std::string_view rest = installedProgramTrim(line.substr(4));
            // Requiring '=' right after the key rejects longer keys: "namespace=x" leaves
            // "space=x".
            if (rest.starts_with("=")) {
                const std::string_view name = installedProgramTrim(rest.substr(1));
                if (!name.empty()) return std::string(name);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> cgroupAppID(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto slash = line.rfind('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view unit = line.substr(slash + 1);
        constexpr std::string_view flatpak = "app-flatpak-";
        if (unit.starts_with(flatpak) && unit.ends_with(".scope")) {
            // 6 is the length of ".scope". "app-flatpak-org.example.my-app-42.scope" leaves
            // "org.example.my-app-42"; cutting at the last dash keeps the one inside the id and
            // gives "org.example.my-app".
            const std::string_view body = unit.substr(flatpak.size(), unit.size() - flatpak.size() - 6);
            const auto dash = body.rfind('-');
            if (dash != std::string_view::npos && dash > 0) return std::string(body.substr(0, dash));
        }
        constexpr std::string_view snap = "snap.";
        if (unit.starts_with(snap)) {
            // "snap.demo.tool.scope" leaves "demo.tool.scope", and the part before the first dot
            // gives "io.snapcraft.demo".
            const std::string_view body = unit.substr(snap.size());
            const auto dot = body.find('.');
            if (dot != std::string_view::npos && dot > 0) return "io.snapcraft." + std::string(body.substr(0, dot));
        }
    }
    return std::nullopt;
}

} // namespace detail

std::optional<std::string> sandboxAppID(ProcessID pid, const ProcessTable& table) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string base = table.procRoot() + "/" + std::to_string(pid);
    // The path through the process's own root shows the file as its sandbox sees it. When that is
    // missing or holds no name, the cgroup decides.
    if (auto info = system::readFile(base + "/root/.flatpak-info", 1u << 16)) {
        if (auto name = detail::flatpakInfoName(*info.value)) return name;
    }
    if (auto cgroup = system::readFile(base + "/cgroup", 1u << 16)) {
        return detail::cgroupAppID(*cgroup.value);
    }
    return std::nullopt;
}

} // namespace muvelo::platform::system
