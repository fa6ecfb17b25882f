/*
 * Installs and removes the systemd unit that runs MuveloCore at boot for one user. Installing
 * refuses to displace another user's host, checks the programs, copies them to a root-owned folder
 * unless they can run where they are, then writes the unit, links it and restarts the service.
 * Removing stops and deletes the units first and the copies after them. The steps report through a
 * text that is empty on success: installing stops at the first failure, while removing carries on
 * and reports the first one.
 */
#include "platform/host/SystemHostSetup.h"

#include "platform/host/SystemHostPolicyTemplate.h"
#include "platform/provider/SystemHostUnit.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"
#include "platform/system/RootOwnedPath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace muvelo::platform::host {

namespace {

// An absolute path, so the caller's PATH has no say in which program root runs.
constexpr const char* systemctlPath = "/usr/bin/systemctl";
// The programs of one installation, all in one folder: the host takes requests from the Muvelo beside it.
constexpr const char* hostPrograms[] = {"Muvelo", "MuveloCore", "MuveloFilter", "MuveloHostSetup"};

std::string coreUnitFile() { return std::string(systemUnitFolder) + "/" + provider::coreUnitName; }
// A link in this folder is what enables a unit; the setup makes it directly instead of calling
// "systemctl enable".
std::string coreUnitLinkFolder() { return std::string(systemUnitFolder) + "/" + filterUnitWantedBy + ".wants"; }
std::string coreUnitLink() { return coreUnitLinkFolder() + "/" + provider::coreUnitName; }
std::string policyFile() { return std::string(polkitActionFolder) + "/" + provider::systemHostActionID + ".policy"; }
std::string copiedProgram(const char* name) { return std::string(systemProgramFolder) + "/" + name; }

HostSetupOutcome setupOutcome(HostSetupExit exit, std::string message) { return {exit, std::move(message)}; }

// Copies `from` (a file the checks found safe, opened without following a link) to `to` as root's
// 0755 file: a temporary file beside it, flushed, then renamed over it.
std::string copyProgram(const std::string& from, const std::string& to, uid_t owner) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return from + ": " + std::strerror(errno);
    struct stat info {};
    // The file opened is the one checked: still a regular file of root's or the caller's, changeable by no one else.
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != owner) ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(in);
        return from + " changed while it was copied";
    }
    // The process id keeps two setups running at once from writing the same temporary file. It
    // lies in the target's folder, so the rename stays within one file system and replaces the old
    // program in one step.
    const std::string pending = to + ".new-" + std::to_string(::getpid());
    // Open to its owner alone until the content is complete; the final owner and mode are set
    // after the last write.
    const int out = ::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (out < 0) {
        // Kept because the close that follows may overwrite errno.
        const int error = errno;
        ::close(in);
        return pending + ": " + std::strerror(error);
    }
    std::string failed;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = from + ": " + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        // write() may take less than it was given: of 1000 bytes it may take 600, and the next
        // turn then writes the remaining 400.
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failed = pending + ": " + std::strerror(errno);
                break;
            }
            written += w;
        }
        // The break above leaves only the inner loop; this one ends the copying.
        if (!failed.empty()) break;
    }
    // Flushed before the rename, so that after a crash the final name does not stand for a file
    // whose content never reached the disk.
    if (failed.empty() && (::fchown(out, 0, 0) != 0 || ::fchmod(out, 0755) != 0 || ::fsync(out) != 0))
        failed = pending + ": " + std::strerror(errno);
    ::close(in);
    // close() can still report a failed write, so its result counts before the rename.
    if (::close(out) != 0 && failed.empty()) failed = pending + ": " + std::strerror(errno);
    if (failed.empty() && ::rename(pending.c_str(), to.c_str()) != 0) failed = to + ": " + std::strerror(errno);
    // On failure only the temporary file goes; a program already at `to` stays as it was.
    if (!failed.empty()) ::unlink(pending.c_str());
    return failed;
}

// The folder the copies go in, made where missing: it and everything above it only root can change.
std::string prepareProgramFolder() {
    const std::string folder = systemProgramFolder;
    // For a folder /a/b/c this is /a/b, which is checked before anything is made in it.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (const auto above = system::checkRootOwnedPath(parent, false); !above.safe()) return above.problem;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return folder + ": " + std::strerror(errno);
    // Needed even after the parent passed: mkdir() also accepts a name that already existed, and
    // what is there may belong to someone else.
    if (const auto checked = system::checkRootOwnedPath(folder, false); !checked.safe()) return checked.problem;
    return {};
}

// A file that is already missing counts as removed, so a removal can be repeated after one that
// stopped half way.
std::string removeSetupFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path + ": " + std::strerror(errno);
    return {};
}

// The step passed as `next` has already run when this is called, so later steps are carried out
// even after a failure; only their messages are dropped.
void keepFirstFailure(std::string& failed, std::string next) {
    if (failed.empty()) failed = std::move(next);
}

// The service is stopped while its unit file still exists, then the link and the file go. The
// folder of links is removed only if empty, since rmdir() leaves it alone while other units have
// links in it.
std::string takeCoreUnitAway(bool tellSystemd) {
    std::string failed;
    // Either one is enough, as an interrupted install may have left just the file or just the
    // link. With neither there is nothing to stop, and systemctl is not asked.
    const bool there = system::pathExists(coreUnitFile()) || system::pathExists(coreUnitLink());
    if (there && tellSystemd) keepFirstFailure(failed, runSystemctl(systemctlPath, {"stop", provider::coreUnitName}));
    keepFirstFailure(failed, removeSetupFile(coreUnitLink()));
    keepFirstFailure(failed, removeSetupFile(coreUnitFile()));
    ::rmdir(coreUnitLinkFolder().c_str());
    return failed;
}

// The copies this setup made, and the action file that names the copied setup program.
std::string removeCopies() {
    std::string failed;
    for (const char* name : hostPrograms) keepFirstFailure(failed, removeSetupFile(copiedProgram(name)));
    // Works only on an empty folder, so a file this setup did not put there is kept and reported
    // as a failure.
    if (::rmdir(systemProgramFolder) != 0 && errno != ENOENT) keepFirstFailure(failed, std::string(systemProgramFolder) + ": " + std::strerror(errno));
    // The action file is deleted only if it names the copied setup program; one that points to a
    // program elsewhere belongs to another installation and stays.
    const auto policy = system::readFile(policyFile(), 64 * 1024);
    if (policy && policy.value->find(copiedProgram(provider::hostSetupProgramName)) != std::string::npos)
        keepFirstFailure(failed, removeSetupFile(policyFile()));
    return failed;
}

} // namespace

// Gives nothing when the path cannot be quoted for a unit file. The owner goes in as a plain
// number, so uid 1000 becomes "--owner=1000" and needs no quoting.
std::optional<std::string> coreUnitText(const std::string& coreProgram, uid_t owner) {
    const auto quoted = unitQuotedPath(coreProgram);
    if (!quoted) return std::nullopt;
    const std::string uid = std::to_string(owner);
    return "# Written by MuveloHostSetup when the system host was installed from Muvelo; removed with it.\n"
           "[Unit]\n"
           "Description=Muvelo system host (MuveloCore for uid " + uid + ")\n"
           "After=local-fs.target network-pre.target " + std::string(filterUnitName) + "\n"
           "Wants=network-pre.target\n"
           // Serving before anyone logs in: a held app is served as soon as it can start.
           "Before=systemd-user-sessions.service\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=\"" + *quoted + "\" --system --owner=" + uid + " --source=transparent\n"
           "Restart=on-failure\n"
           "RestartSec=1s\n"
           "\n"
           "[Install]\n"
           "WantedBy=" + std::string(filterUnitWantedBy) + "\n";
}

std::string systemHostPolicyText(const std::string& setupProgram) {
    std::string text = systemHostPolicyTemplate;
    const std::string placeholder = "@HOST_SETUP_PATH@";
    // The search goes on behind the inserted path, so a path that itself contains the placeholder
    // is not replaced again and the loop ends.
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + setupProgram.size()))
        text.replace(at, placeholder.size(), setupProgram);
    return text;
}

// Holds the uid on success and otherwise the message to show. Root rights are tested first, and
// the caller is then taken from the environment, with pkexec's variable before sudo's.
std::variant<uid_t, std::string> hostSetupCaller() {
    if (::geteuid() != 0) return std::string("MuveloHostSetup must run as root: Muvelo runs it through pkexec");
    // Set by pkexec (or sudo) from who called it: the caller cannot choose another user.
    const char* given = std::getenv("PKEXEC_UID");
    const char* from = "PKEXEC_UID";
    if (given == nullptr) {
        given = std::getenv("SUDO_UID");
        from = "SUDO_UID";
    }
    if (given == nullptr) return std::string("No caller: run MuveloHostSetup through pkexec (or sudo) as the user it serves");
    const std::string_view text(given);
    uid_t uid = 0;
    // Only a plain decimal number passes. "1000x" is refused because parsing stops before the end,
    // "-1" because the type is unsigned, and 4294967296 because it does not fit in 32 bits.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::string(from) + " is not a uid: \"" + std::string(text.substr(0, 32)) + "\"";
    if (uid == 0) return std::string("The system host serves a user, not root: run MuveloHostSetup through pkexec as that user");
    passwd entry {};
    passwd* found = nullptr;
    // Room for the strings that `entry` points to. An unknown uid is no error for getpwuid_r(),
    // which then returns 0 with `found` null, so both are tested.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return "No account has uid " + std::to_string(uid);
    return uid;
}

// systemd makes this folder early at boot when it is the init system; that systemctl is installed
// would not prove that it runs.
bool serviceManagerRuns() { return system::isFolder("/run/systemd/system"); }

HostSetupOutcome installSystemHost(const std::string& sourceFolder, uid_t owner) {
    // The same owner passes, which makes a second install an update. With no unit installed there
    // is nothing to refuse.
    if (const auto current = provider::installedSystemHost(coreUnitFile()); current && current->owner != owner) {
        return setupOutcome(HostSetupExit::refused, "The system host serves uid " + std::to_string(current->owner) +
                                                   ": it must be removed (by that user, or root) before it can serve uid " +
                                                   std::to_string(owner));
    }
    // Each program: the caller's own build or root's, which no one else can change; all in one folder.
    bool inPlace = true;
    std::string folder;
    for (const char* name : hostPrograms) {
        const std::string path = sourceFolder + "/" + name;
        // Accepts files of root's or of the owner's. The stricter check below, without the owner,
        // decides whether the program can stay where it is.
        const auto checked = system::checkRootOwnedPath(path, true, owner);
        if (!checked.safe()) return setupOutcome(HostSetupExit::failed, "Muvelo's " + std::string(name) + " cannot be installed: " + checked.problem);
        // Taken from the resolved path, so programs linked together from different places do not
        // pass as one folder.
        const std::string at = checked.resolved.substr(0, checked.resolved.rfind('/'));
        if (folder.empty()) folder = at;
        // Once false it stays false: if three programs are root's and the fourth is the user's,
        // all four are copied, so that they still end up side by side.
        inPlace = inPlace && at == folder && system::checkRootOwnedPath(path).safe();
    }
    std::string programFolder = folder;
    if (!inPlace) {
        if (std::string failed = prepareProgramFolder(); !failed.empty())
            return setupOutcome(HostSetupExit::failed, "The system host's folder cannot be made: " + failed);
        // Each copy checks the opened file again, because it may have been exchanged since the
        // loop above.
        for (const char* name : hostPrograms) {
            if (std::string failed = copyProgram(sourceFolder + "/" + name, copiedProgram(name), owner); !failed.empty())
                return setupOutcome(HostSetupExit::failed, "The system host's programs cannot be copied: " + failed);
        }
        programFolder = systemProgramFolder;
        // pkexec then asks for the copied setup program with the app's own words.
        if (system::isFolder(polkitActionFolder)) {
            const std::string policy = systemHostPolicyText(copiedProgram(provider::hostSetupProgramName));
            if (const int error = system::replaceFileAtomically(policyFile(), policy, 0644); error != 0)
                return setupOutcome(HostSetupExit::failed, policyFile() + ": " + std::strerror(error));
        }
    }
    const std::string core = programFolder + "/MuveloCore";
    // The unit's own command line, spelled out for the messages; it must match the arguments in
    // coreUnitText().
    const std::string start = core + " --system --owner=" + std::to_string(owner) + " --source=transparent";
    // Tested only after the copying, so that the command in the message names programs that are in
    // place.
    if (!serviceManagerRuns()) {
        return setupOutcome(HostSetupExit::noServiceManager,
                       "systemd does not run on this computer, so nothing starts the system host at boot: start it as root with " + start);
    }
    const auto text = coreUnitText(core, owner);
    if (!text) return setupOutcome(HostSetupExit::failed, "MuveloCore's path cannot be written into a unit: " + core);
    std::string failed;
    // Each step runs only if the one before it succeeded, so no link is made to a unit file that
    // was not written.
    if (const int error = system::writeFileAtomically(coreUnitFile(), *text, 0644, 0755); error != 0) {
        failed = coreUnitFile() + ": " + std::strerror(error);
    } else if (const int error = system::makeFolder(coreUnitLinkFolder(), 0755); error != 0) {
        failed = coreUnitLinkFolder() + ": " + std::strerror(error);
    } else {
        ::unlink(coreUnitLink().c_str());
        // symlink() fails on a name that exists, so the link of an earlier install is removed just
        // before.
        if (::symlink(coreUnitFile().c_str(), coreUnitLink().c_str()) != 0) failed = coreUnitLink() + ": " + std::strerror(errno);
    }
    // systemd must read the new unit file before the restart, or it would act on the one it has
    // loaded.
    if (failed.empty()) failed = runSystemctl(systemctlPath, {"daemon-reload"});
    // Restarted, not only started: an update runs the new programs at once.
    if (failed.empty()) failed = runSystemctl(systemctlPath, {"restart", provider::coreUnitName});
    // Takes the unit away again, so that a service that failed to install is not tried at the next
    // boot. The results are ignored in favour of the failure that led here.
    if (!failed.empty()) {
        (void)takeCoreUnitAway(true);
        (void)runSystemctl(systemctlPath, {"daemon-reload"});
        return setupOutcome(HostSetupExit::failed, "The system host's service cannot be installed: " + failed);
    }
    return setupOutcome(HostSetupExit::done, "The system host runs " + start + " at every boot (" + provider::coreUnitName + ")");
}

// Also runs when no unit is found, so what an unfinished install left behind can still be cleared.
HostSetupOutcome removeSystemHost(uid_t caller) {
    if (const auto current = provider::installedSystemHost(coreUnitFile()); current && current->owner != caller) {
        return setupOutcome(HostSetupExit::refused, "The system host serves uid " + std::to_string(current->owner) +
                                                   ", not uid " + std::to_string(caller) + ": only that user or root removes it");
    }
    const bool systemd = serviceManagerRuns();
    // Asked before the files are removed; afterwards it would be false each time and systemd would
    // not be told to reload.
    const bool hadUnit = system::pathExists(coreUnitFile()) || system::pathExists(coreUnitLink());
    std::string failed = takeCoreUnitAway(systemd);
    // The kill switch's filter unit goes too (stopped first: its clean stop takes its table away).
    FilterUnitPlace filter;
    filter.folder = systemUnitFolder;
    // Without a running systemd there is no service to stop, so the filter's removal gets no
    // systemctl to call.
    if (!systemd) filter.systemctl.clear();
    keepFirstFailure(failed, removeFilterUnit(filter));
    if (systemd && hadUnit) keepFirstFailure(failed, runSystemctl(systemctlPath, {"daemon-reload"}));
    // The copies go last, once the service that runs from them has been told to stop.
    keepFirstFailure(failed, removeCopies());
    if (!failed.empty()) return setupOutcome(HostSetupExit::failed, "The system host was not removed whole: " + failed);
    return setupOutcome(HostSetupExit::done, "The system host is removed");
}

} // namespace muvelo::platform::host
