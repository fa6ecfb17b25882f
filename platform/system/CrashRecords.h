#pragma once

// A program's own crash records: when the process dies of a fatal signal, a short text (the signal and
// the call stack) is written into a private folder, where the app's crash harvester finds it. Core
// dumps stay off; this is what is kept of a crash.

#include <optional>
#include <string>
#include <sys/types.h>

namespace muvelo::platform::system {

// $XDG_STATE_HOME/muvelo/crash, or ~/.local/state/muvelo/crash when it is unset or not absolute. The
// parents are made when missing; the folder itself is made 0700, or narrowed to 0700 when it is looser.
// None when it cannot be made or is not a folder (not a link) of this user.
std::optional<std::string> crashRecordFolder();

// Where the system host (root) keeps its crash records.
inline constexpr const char* systemCrashRecordPath = "/var/lib/muvelo/crash";

// The system host's crash folder `folder`, handed to `ownerUID` (the user whose app reads it): made
// 0700 when missing, and its parent 0711 when missing. The parent must be a folder (not a link) of this
// process's user that nobody else may write to; it gains search permission for others when it lacks it,
// so that the owner can reach the folder. The folder must be a folder (not a link) of this process's
// user or of `ownerUID`; it is given to `ownerUID` and narrowed to 0700. None when any of this does not
// hold or cannot be made so (a process that may not give files away, say).
std::optional<std::string> systemCrashRecordFolder(const std::string& folder, uid_t ownerUID);

// The folder the app reads MuveloCore's crash records from: `systemFolder` when it is this user's (the
// system host runs for this user: a folder, not a link, owned by this user, no access for anyone
// else), else this user's own crash folder (crashRecordFolder).
std::optional<std::string> readableCrashRecordFolder(const std::string& systemFolder);

// From now on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes one record into `folder`
// before the signal takes its default course: a file named `prefix` + the UTC time "yyyy-MM-dd-HHmmss"
// + "-" + the process id + ".ips", created exclusively with mode 0600 whatever the umask; the record
// names the signal, the process, `build` (the program's version) and the call stack. Only the first
// call installs; false when it did not (a later call, or paths or a build too long to keep). With
// `recordOwner`, each record is given to that user as soon as it is created.
bool installCrashRecordWriter(const std::string& folder, const std::string& prefix, const std::string& build,
                              std::optional<uid_t> recordOwner = std::nullopt);

} // namespace muvelo::platform::system
