#pragma once

// What starts MuveloFilter at boot: its systemd unit (Restart=always, and a watchdog that restarts it
// when its verdicts stop) and the link that enables it, written by the system host when the kill
// switch is installed and taken away when it is removed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::host {

inline constexpr const char* filterUnitName = "muvelo-filter.service";
inline constexpr const char* filterUnitWantedBy = "multi-user.target";
// Where the system host's own root-owned copies of the programs live (MuveloHostSetup puts them there).
inline constexpr const char* systemProgramFolder = "/usr/local/lib/muvelo";

struct FilterUnitPlace {
    // Where the unit and its enabling link go.
    std::string folder = "/etc/systemd/system";
    // MuveloFilter's path: a file only root can change (checkRootOwnedPath), or the install is refused.
    std::string program;
    // The user whose kill switch it is (MuveloFilter's --owner); none: it holds every user.
    std::optional<std::uint32_t> owner;
    // Run once the unit is stopped when the filter is removed: what takes MuveloFilter's table and
    // chain away where its own stop left them (it was stopped while holding) or could not run; empty:
    // nothing.
    std::vector<std::string> removeRules;
    // systemctl, told to reload and to start or stop the unit; empty: the files alone are written.
    std::string systemctl = "/usr/bin/systemctl";
};

// A path as a quoted ExecStart carries it ("%" doubled); none for one it cannot carry (a quote, a
// backslash, a control character, or not absolute).
std::optional<std::string> unitQuotedPath(const std::string& path);

// The unit's text for `program` (told `owner`, when given); none when the path cannot be written into
// a unit (a quote, a backslash, a control character, or not absolute).
std::optional<std::string> filterUnitText(const std::string& program, std::optional<std::uint32_t> owner = std::nullopt);

// Writes the unit (on the program's resolved path) and the link in `<folder>/multi-user.target.wants/`,
// reloads systemd and (re)starts the unit. Empty when done, else what failed (what was written is taken
// back); a program anyone but root can change is refused, its path and the fault named.
std::string installFilterUnit(const FilterUnitPlace& place);
// Stops the unit, removes the unit and its link and reloads systemd. Empty when done (also when
// nothing was there), else what failed.
std::string removeFilterUnit(const FilterUnitPlace& place);

// Runs `systemctl` with the arguments (within 30 s): empty when it succeeded, else the command and
// what it said.
std::string runSystemctl(const std::string& systemctl, const std::vector<std::string>& arguments);

} // namespace muvelo::platform::host
