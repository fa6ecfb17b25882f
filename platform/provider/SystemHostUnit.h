#pragma once

// The system host as installed from the app: the unit muvelo-core.service that starts MuveloCore as
// root for one user at every boot, and where its programs are. Read by the app (is a system host
// installed for me, which app does it take) and by MuveloHostSetup, which writes it.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace muvelo::platform::provider {

inline constexpr const char* coreUnitName = "muvelo-core.service";
inline constexpr const char* coreUnitPath = "/etc/systemd/system/muvelo-core.service";
// The polkit action of MuveloHostSetup, the program pkexec runs as root for the app.
inline constexpr const char* systemHostActionID = "com.ravik.Muvelo.system-host";
inline constexpr const char* hostSetupProgramName = "MuveloHostSetup";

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
// The installed one when it serves the user this process runs as.
std::optional<InstalledSystemHost> installedSystemHostOfThisUser();

} // namespace muvelo::platform::provider
