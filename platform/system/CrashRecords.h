#pragma once

// A program's own crash records: when the process dies of a fatal signal, a short text (the signal and
// the call stack) is written into a private folder, where the app's crash harvester finds it. Core
// dumps stay off; this is what is kept of a crash.

#include <optional>
#include <string>

namespace muvelo::platform::system {

// $XDG_STATE_HOME/muvelo/crash, or ~/.local/state/muvelo/crash when it is unset or not absolute. The
// parents are made when missing; the folder itself is made 0700, or narrowed to 0700 when it is looser.
// None when it cannot be made or is not a folder (not a link) of this user.
std::optional<std::string> crashRecordFolder();

// From now on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes one record into `folder`
// before the signal takes its default course: a file named `prefix` + the UTC time "yyyy-MM-dd-HHmmss"
// + "-" + the process id + ".ips", created exclusively with mode 0600 whatever the umask. Only the
// first call installs; false when it did not (a later call, or paths too long to keep).
bool installCrashRecordWriter(const std::string& folder, const std::string& prefix);

} // namespace muvelo::platform::system
