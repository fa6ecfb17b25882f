#pragma once

// The system host as installed from the app: the unit muvelo-core.service that starts MuveloCore as
// root for one user at every boot, and where its programs are. Read by the app (is a system host
// installed for me, which app does it take) and by MuveloHostSetup, which writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace muvelo::platform::provider {

inline constexpr const char* coreUnitName = "muvelo-core.service";
inline constexpr const char* coreUnitPath = "/etc/systemd/system/muvelo-core.service";
// MuveloFilter's boot unit, written with the kill switch's filter by the system host.
inline constexpr const char* filterUnitPath = "/etc/systemd/system/muvelo-filter.service";
// The polkit action of MuveloHostSetup, the program pkexec runs as root for the app.
inline constexpr const char* systemHostActionID = "com.ravik.Muvelo.system-host";
inline constexpr const char* hostSetupProgramName = "MuveloHostSetup";
// The ELF note every program of the app carries its version in: this owner and type, the version and
// a NUL as its description.
inline constexpr std::string_view programVersionNoteOwner = "Muvelo";
inline constexpr std::uint32_t programVersionNoteType = 1;

struct InstalledSystemHost {
    // The user it serves (the unit's --owner=).
    uid_t owner = 0;
    // The folder of its MuveloCore, where the Muvelo it takes requests from lies beside it.
    std::string programFolder;

    std::string appPath() const { return programFolder + "/Muvelo"; }
    friend bool operator==(const InstalledSystemHost&, const InstalledSystemHost&) = default;
};

// What a unit's text says of the host it starts; none when it is not such a unit (no ExecStart of a
// MuveloCore with --system and a numeric --owner=).
std::optional<InstalledSystemHost> systemHostOfUnit(std::string_view unitText);
// The unit installed at `unitPath`; none when there is none or it cannot be read.
std::optional<InstalledSystemHost> installedSystemHost(const std::string& unitPath = coreUnitPath);
// The installed one when it serves `user` and no one but root can change it: the unit file and its
// MuveloCore, every folder above them included. A unit or a program another user could have written
// says nothing of root's host.
std::optional<InstalledSystemHost> installedSystemHostFor(uid_t user, const std::string& unitPath = coreUnitPath);
// The same for the user this process runs as.
std::optional<InstalledSystemHost> installedSystemHostOfThisUser();
// The version the installed MuveloCore's note carries; none when it cannot be read.
std::optional<std::string> installedVersionOf(const InstalledSystemHost& host);

// Whether MuveloFilter's boot unit text starts it for `user`: an ExecStart of a MuveloFilter with no
// --owner= (it holds every user) or with that user's.
bool filterUnitHolds(std::string_view unitText, uid_t user);
// Whether root's MuveloFilter unit at `unitPath` holds `user`'s kill-switch apps whenever MuveloCore does
// not serve: a unit no one but root can change, for that user.
bool bootFilterHolds(uid_t user, const std::string& unitPath = filterUnitPath);
// The same for the user this process runs as.
bool bootFilterHoldsThisUser();

// Why the system host installed for this user does not answer, from what systemd says of its unit.
struct SystemHostDown {
    enum class Kind {
        // Stopped (systemctl stop) or not started since it was installed.
        stopped,
        // Ended on its own (killed, crashed, exited), whether or not systemd starts it again.
        failed,
        // Runs, or is starting, but answers nothing (frozen, or busy).
        notResponding,
    };
    Kind kind = Kind::stopped;
    // What systemd says and what to do, in words for the window and Activity.
    std::string reason;
    // Failed, and systemd starts it again by itself (its unit's restart wait runs).
    bool restartsItself = false;
    friend bool operator==(const SystemHostDown&, const SystemHostDown&) = default;
};
const char* systemHostDownWord(SystemHostDown::Kind kind);

// What the output of `systemctl show` for the unit (its ActiveState, SubState, Result, ExecMainCode and
// ExecMainStatus lines) says of a host that does not answer; none when it is not shown (no such lines).
std::optional<SystemHostDown> systemHostDownOfUnitState(std::string_view shown);
// Asked of systemd now, within a few seconds; where systemd does not tell, it does not answer and no
// more is known.
SystemHostDown readSystemHostDown();

} // namespace muvelo::platform::provider
