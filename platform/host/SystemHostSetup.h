#pragma once

// What MuveloHostSetup does as root for the app (pkexec runs it): installs the system host, so that
// MuveloCore runs as root for the calling user at every boot (muvelo-core.service beside
// muvelo-filter.service), and removes it again. Its programs run from files only root can change:
// those beside the setup program where they already are so, else root-owned copies in
// systemProgramFolder. Every path is fixed; the user served is pkexec's caller, never an argument.

#include "platform/host/FilterUnit.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

namespace muvelo::platform::host {

inline constexpr const char* systemUnitFolder = "/etc/systemd/system";
inline constexpr const char* polkitActionFolder = "/usr/share/polkit-1/actions";

// Exit codes of MuveloHostSetup. pkexec's own (126 dismissed, 127 not authorized) are never used.
enum class HostSetupExit : int { done = 0, failed = 1, refused = 2, noServiceManager = 3 };

// The text of muvelo-core.service for MuveloCore at `coreProgram`, serving `owner`; none when the path
// cannot be written into a unit.
std::optional<std::string> coreUnitText(const std::string& coreProgram, uid_t owner);
// The polkit action that lets pkexec run `setupProgram` as root with the app's own messages.
std::string systemHostPolicyText(const std::string& setupProgram);

// Who asked: the uid pkexec (PKEXEC_UID) or sudo (SUDO_UID) says called it, an account that exists
// and is not root; else why not.
std::variant<uid_t, std::string> hostSetupCaller();

struct HostSetupOutcome {
    HostSetupExit exit = HostSetupExit::done;
    // What it did, or why it did not (one line for the app to show).
    std::string message;
};

// Installs (or updates) the system host for `owner` from the programs in `sourceFolder` (the setup
// program's own folder), and starts it.
HostSetupOutcome installSystemHost(const std::string& sourceFolder, uid_t owner);
// Stops and removes the system host's two units, its copies and the action file it wrote. `caller`
// may remove only a host that serves them.
HostSetupOutcome removeSystemHost(uid_t caller);

// systemd runs as the service manager (PID 1).
bool serviceManagerRuns();

} // namespace muvelo::platform::host
