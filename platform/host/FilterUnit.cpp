#include "platform/host/FilterUnit.h"

#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"
#include "platform/system/ProcessRunner.h"
#include "platform/system/RootOwnedPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace muvelo::platform::host {

namespace {

std::string filterUnitSystemctl(const FilterUnitPlace& place, const std::vector<std::string>& arguments) {
    return place.systemctl.empty() ? std::string() : runSystemctl(place.systemctl, arguments);
}

std::string filterUnitPath(const FilterUnitPlace& place) { return place.folder + "/" + filterUnitName; }
std::string filterUnitLinkFolder(const FilterUnitPlace& place) {
    return place.folder + "/" + filterUnitWantedBy + ".wants";
}
std::string filterUnitLinkPath(const FilterUnitPlace& place) {
    return filterUnitLinkFolder(place) + "/" + filterUnitName;
}

} // namespace

std::string runSystemctl(const std::string& systemctl, const std::vector<std::string>& arguments) {
    try {
        const auto result = system::ProcessRunner::run(systemctl, arguments, system::CapturedStream::standardError,
                                                       system::ProcessRunner::Seconds(30));
        if (result.exitCode && *result.exitCode == 0) return {};
        std::string command = systemctl;
        for (const auto& a : arguments) command += " " + a;
        return "\"" + command + "\" failed: " + std::string(result.output.begin(), result.output.end());
    } catch (const std::exception& e) {
        return systemctl + ": " + e.what();
    }
}

std::optional<std::string> unitQuotedPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::string quoted;
    for (const char c : path) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        // systemd's specifiers start with %.
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return quoted;
}

std::optional<std::string> filterUnitText(const std::string& program, std::optional<std::uint32_t> owner) {
    const auto path = unitQuotedPath(program);
    if (!path) return std::nullopt;
    const std::string& quoted = *path;
    return "# Written by MuveloCore when the kill switch was installed; removed with it.\n"
           "[Unit]\n"
           "Description=Muvelo kill switch filter\n"
           // Up before any network is: a program held at boot never gets a connection out.
           "DefaultDependencies=no\n"
           "After=local-fs.target\n"
           "Wants=network-pre.target\n"
           "Before=network-pre.target shutdown.target\n"
           "Conflicts=shutdown.target\n"
           // Never given up on: while it is gone, new connections wait.
           "StartLimitIntervalSec=0\n"
           "\n"
           "[Service]\n"
           // Started once its queue holds; restarted when its verdicts stop (a wedged filter holds
           // every held user's new connections).
           "Type=notify\n"
           "NotifyAccess=main\n"
           "WatchdogSec=10s\n"
           "ExecStart=\"" + quoted + "\"" + (owner ? " --owner=" + std::to_string(*owner) : std::string()) + "\n"
           "Restart=always\n"
           "RestartSec=200ms\n"
           "\n"
           "[Install]\n"
           "WantedBy=" + std::string(filterUnitWantedBy) + "\n";
}

std::string installFilterUnit(const FilterUnitPlace& place) {
    // systemd runs the unit's program as root at every boot: one that anyone else can change would
    // hand them root. The unit names the file itself, links resolved.
    const system::RootOwnedPath program = system::checkRootOwnedPath(place.program);
    if (!program.safe()) {
        return "MuveloFilter at " + place.program + " is not installed for root (" + program.problem +
               "): install the system host from the app, which puts root-owned copies in " + systemProgramFolder +
               ", or install Muvelo as root into a folder only root can change";
    }
    const auto text = filterUnitText(program.resolved, place.owner);
    if (!text) return "MuveloFilter's path cannot be written into a unit: " + program.resolved;
    // Every save of the filter comes here: a unit already in place is only started (a no-op while it
    // runs), never restarted, since its stop takes the hold away for a moment.
    struct stat linked {};
    const auto current = system::readFile(filterUnitPath(place), 64 * 1024);
    if (current && *current.value == *text && ::lstat(filterUnitLinkPath(place).c_str(), &linked) == 0)
        return filterUnitSystemctl(place, {"start", filterUnitName});
    if (const int error = system::writeFileAtomically(filterUnitPath(place), *text, 0644, 0755); error != 0)
        return filterUnitPath(place) + ": " + std::strerror(error);
    std::string failed;
    if (const int error = system::makeFolder(filterUnitLinkFolder(place), 0755); error != 0) {
        failed = filterUnitLinkFolder(place) + ": " + std::strerror(error);
    } else {
        const std::string link = filterUnitLinkPath(place);
        ::unlink(link.c_str());
        if (::symlink(filterUnitPath(place).c_str(), link.c_str()) != 0) failed = link + ": " + std::strerror(errno);
    }
    if (failed.empty()) failed = filterUnitSystemctl(place, {"daemon-reload"});
    if (failed.empty()) failed = filterUnitSystemctl(place, {"start", filterUnitName});
    if (!failed.empty()) {
        (void)removeFilterUnit(place);
        return failed;
    }
    return {};
}

std::string removeFilterUnit(const FilterUnitPlace& place) {
    struct stat info {};
    const bool there = ::lstat(filterUnitPath(place).c_str(), &info) == 0 ||
                       ::lstat(filterUnitLinkPath(place).c_str(), &info) == 0;
    // Stopped first: its clean stop takes its table away, which a removed unit no longer could.
    std::string failed = there ? filterUnitSystemctl(place, {"stop", filterUnitName}) : std::string();
    // A stop while it held, or a MuveloFilter that was not running, left the table: it would drop the
    // held users' packets until a reboot.
    if (there && !place.removeRules.empty()) {
        try {
            const auto result = system::ProcessRunner::run(place.removeRules.front(),
                                                           {place.removeRules.begin() + 1, place.removeRules.end()},
                                                           system::CapturedStream::standardError, system::ProcessRunner::Seconds(30));
            if ((!result.exitCode || *result.exitCode != 0) && failed.empty())
                failed = "MuveloFilter's table was not removed: " + std::string(result.output.begin(), result.output.end());
        } catch (const std::exception& e) {
            if (failed.empty()) failed = "MuveloFilter's table was not removed: " + std::string(e.what());
        }
    }
    for (const std::string& path : {filterUnitLinkPath(place), filterUnitPath(place)}) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && failed.empty()) failed = path + ": " + std::strerror(errno);
    }
    // The wants folder goes when nothing else is in it.
    ::rmdir(filterUnitLinkFolder(place).c_str());
    if (there) {
        const std::string reload = filterUnitSystemctl(place, {"daemon-reload"});
        if (failed.empty()) failed = reload;
    }
    return failed;
}

} // namespace muvelo::platform::host
