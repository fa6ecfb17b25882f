#include "platform/system/CodeIdentity.h"

#include "platform/system/detail/ProcRead.h"

#include <string_view>
#include <sys/stat.h>

namespace muvelo::platform::system {

namespace {

bool trustedFile(const struct stat& st, bool requireRootOwned) {
    if (!S_ISREG(st.st_mode)) {
        return false;
    }
    return !requireRootOwned || (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

bool sameFile(const struct stat& a, const std::string& path, bool requireRootOwned) {
    struct stat b {};
    if (path.empty() || ::stat(path.c_str(), &b) != 0 || !trustedFile(b, requireRootOwned)) {
        return false;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// [Application] name= of a .flatpak-info key file.
std::optional<std::string> flatpakInfoName(std::string_view text) {
    bool inApplication = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with("[")) {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name")) {
            const std::string_view rest = trimmed(line.substr(4));
            if (rest.starts_with("=")) {
                const std::string_view name = trimmed(rest.substr(1));
                if (!name.empty()) return std::string(name);
            }
        }
    }
    return std::nullopt;
}

// The app id from the last component of each cgroup path of /proc/<pid>/cgroup.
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
            const std::string_view body = unit.substr(flatpak.size(), unit.size() - flatpak.size() - 6);
            const auto dash = body.rfind('-');
            if (dash != std::string_view::npos && dash > 0) return std::string(body.substr(0, dash));
        }
        constexpr std::string_view snap = "snap.";
        if (unit.starts_with(snap)) {
            const std::string_view body = unit.substr(snap.size());
            const auto dot = body.find('.');
            if (dot != std::string_view::npos && dot > 0) return "io.snapcraft." + std::string(body.substr(0, dot));
        }
    }
    return std::nullopt;
}

} // namespace

LinuxIdentitySource::LinuxIdentitySource(InstalledPrograms installed, const ProcessTable& table)
    : installed_(std::move(installed)), table_(table) {}

std::optional<std::string> LinuxIdentitySource::signingIdentifier(ProcessID pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string base = table_.procRoot() + "/" + std::to_string(pid);
    struct stat exe {};
    if (::stat((base + "/exe").c_str(), &exe) == 0) {
        if (sameFile(exe, installed_.appPath, installed_.requireRootOwned)) return std::string(appSigningIdentifier);
        if (sameFile(exe, installed_.corePath, installed_.requireRootOwned)) return std::string(coreSigningIdentifier);
    }
    if (auto info = detail::readFile(base + "/root/.flatpak-info", 1u << 16)) {
        if (auto name = flatpakInfoName(*info.value)) return name;
    }
    if (auto cgroup = detail::readFile(base + "/cgroup", 1u << 16)) {
        return cgroupAppID(*cgroup.value);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> LinuxIdentitySource::codeStatus(ProcessID pid) const {
    auto path = table_.executablePath(pid);
    if (!path) {
        return std::nullopt;
    }
    std::uint32_t status = 0;
    const std::string& p = *path.value;
    const bool systemLocation = p.starts_with("/usr/") || p.starts_with("/bin/") || p.starts_with("/sbin/") ||
                                p.starts_with("/lib/");
    struct stat st {};
    if (systemLocation && ::stat((table_.procRoot() + "/" + std::to_string(pid) + "/exe").c_str(), &st) == 0 &&
        trustedFile(st, true)) {
        status |= codeStatusPlatformBinary;
    }
    return status;
}

std::int32_t copyGuestCodeWithAuditToken(const Bytes&) { return errSecCSUnsigned; }

} // namespace muvelo::platform::system
