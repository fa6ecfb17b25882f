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

struct FilterUnitPlace {
    // Where the unit and its enabling link go.
    std::string folder = "/etc/systemd/system";
    // MuveloFilter's path (with its arguments after it, if any).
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

// The unit's text for `program` (told `owner`, when given); none when the path cannot be written into
// a unit (a quote, a backslash, a control character, or not absolute).
std::optional<std::string> filterUnitText(const std::string& program, std::optional<std::uint32_t> owner = std::nullopt);

// Writes the unit and the link in `<folder>/multi-user.target.wants/`, reloads systemd and
// (re)starts the unit. Empty when done, else what failed (what was written is taken back).
std::string installFilterUnit(const FilterUnitPlace& place);
// Stops the unit, removes the unit and its link and reloads systemd. Empty when done (also when
// nothing was there), else what failed.
std::string removeFilterUnit(const FilterUnitPlace& place);

} // namespace muvelo::platform::host
