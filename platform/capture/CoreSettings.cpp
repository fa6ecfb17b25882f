/*
 * Turns the text of a settings file into a CoreSettingsReading: settings that start from the
 * defaults, and a list of problems in words. readCoreSettings fetches the file and
 * parseCoreSettings splits it into lines, finding each key's handler in the table of settingsKeys.
 * A handler checks the value and stores it, or returns a problem and leaves the default. Marks and
 * queues also depend on each other, so they are checked together after the last line. A bad line
 * thus costs only its own setting, while a clash resets its whole group.
 */
#include "platform/capture/CoreSettings.h"

#include "platform/system/UserFolders.h"

#include "platform/system/FileRead.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unistd.h>

namespace muvelo::platform::capture {

namespace {

// Returns a view into the same text, so it lives only as long as that text. Dropping '\r' at the
// end lets files with CRLF line ends read like others.
std::string_view settingsTrim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A whole unsigned number, decimal or "0x" hexadecimal, within [low, high].
std::optional<std::uint64_t> settingsNumber(std::string_view text, std::uint64_t low, std::uint64_t high) {
    int base = 10;
    // from_chars takes no "0x" itself, so the prefix is cut off first. "0x10" gives 16 and "010"
    // gives 10, as there is no octal; a bare "0x" stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The parse must reach the end of the text, so "12abc" fails. Signs fail too, and so does a
    // number beyond 64 bits, which from_chars reports as an error.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Names that go into nft and iptables command text: a fixed alphabet, so no value can add syntax.
bool settingsName(std::string_view text, std::size_t maximum, std::string_view extra) {
    // Empty text is refused, so a setting that may be empty must test for that before calling. The
    // extra characters are the caller's own addition to letters, digits and '_'.
    if (text.empty() || text.size() > maximum) return false;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool settingsLoopback(const std::string& address) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

using SettingsApply = std::function<std::optional<std::string>(std::string_view, CoreSettings&)>;

// Builds the handler for one mark; the member pointer lets all six mark keys share one check. As
// with the other handlers, no value returned means success, and text is the problem to report.
// Whether marks collide is left to the end of parseCoreSettings.
SettingsApply settingsMark(std::uint32_t TransparentCaptureConfig::*field) {
    return [field](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
        const auto number = settingsNumber(value, 1, 0xffffffffu);
        if (!number) return "a mark is a non-zero 32-bit number (decimal or 0x hexadecimal)";
        s.capture.*field = static_cast<std::uint32_t>(*number);
        return std::nullopt;
    };
}

// Built on the first call and shared afterwards. std::less<> lets a key be looked up as a
// string_view without making a string. Each handler must store only after its checks have passed,
// because the caller reports that the default applies when one returns a problem.
const std::map<std::string, SettingsApply, std::less<>>& settingsKeys() {
    static const std::map<std::string, SettingsApply, std::less<>> keys = {
        {"bypass_mark", settingsMark(&TransparentCaptureConfig::bypassMark)},
        {"taken_mark", settingsMark(&TransparentCaptureConfig::takenMark)},
        {"claim_mark", settingsMark(&TransparentCaptureConfig::claimMark)},
        {"filter_mark", settingsMark(&TransparentCaptureConfig::filterMark)},
        {"handed_back_mark", settingsMark(&TransparentCaptureConfig::handedBackMark)},
        {"reject_mark", settingsMark(&TransparentCaptureConfig::rejectMark)},
        {"queue_first",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             // Checks the first queue alone; whether the whole range fits depends on queue_count,
             // which may come on a later line.
             const auto number = settingsNumber(value, 0, 65535);
             if (!number) return "the first queue is a number from 0 to 65535";
             s.capture.firstQueue = static_cast<std::uint16_t>(*number);
             return std::nullopt;
         }},
        {"queue_count",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             const auto number = settingsNumber(value, 1, 64);
             if (!number) return "the queue count is a number from 1 to 64";
             s.capture.queueCount = static_cast<std::uint16_t>(*number);
             return std::nullopt;
         }},
        {"route_table",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             const auto number = settingsNumber(value, 1, 0xfffffffeu);
             // 253 to 255 are Linux's own default, main and local tables, so rules of ours must
             // not land there.
             if (!number || (*number >= 253 && *number <= 255))
                 return "the routing table is a number from 1 to 4294967294 other than the system's 253, 254 and 255";
             s.capture.routeTable = static_cast<std::uint32_t>(*number);
             return std::nullopt;
         }},
        {"nft_table",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             if (!settingsName(value, 32, "")) return "the table name is 1 to 32 letters, digits or '_'";
             s.capture.table = std::string(value);
             return std::nullopt;
         }},
        {"xtables_chain",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             if (!settingsName(value, 28, "-")) return "the chain name is 1 to 28 letters, digits, '_' or '-'";
             s.capture.xtablesChain = std::string(value);
             return std::nullopt;
         }},
        {"cgroup_path",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             // Empty: no cgroup rule.
             if (!value.empty() && (!settingsName(value, 256, "./-@:") || value.front() == '/' ||
                                    value.find("..") != std::string_view::npos))
                 return "the cgroup path is relative, without '..', of letters, digits and '_', '.', '/', '-', '@', ':'";
             // The search for ".." covers the whole text, so a name such as "a..b" is refused as
             // well as a parent step.
             s.capture.cgroupPath = std::string(value);
             return std::nullopt;
         }},
        {"nft_set_layout",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             for (NftablesSetLayout layout :
                  {NftablesSetLayout::automatic, NftablesSetLayout::concatenated, NftablesSetLayout::separate}) {
                 if (value == nftablesSetLayoutName(layout)) {
                     s.capture.setLayout = layout;
                     return std::nullopt;
                 }
             }
             return "the set layout is \"auto\", \"concatenated\" or \"separate\"";
         }},
        {"local_port",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             const auto number = settingsNumber(value, 0, 65535);
             if (!number) return "the port is a number from 0 to 65535";
             s.localPort = static_cast<std::uint16_t>(*number);
             // Tells a port given in the file from the default, even when the two are the same
             // number or the given one is 0.
             s.localPortSet = true;
             return std::nullopt;
         }},
        {"probe_targets",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             constexpr std::size_t probeTargetLimit = 16;
             std::vector<CoreSettings::ProbeTarget> targets;
             while (!value.empty()) {
                 const auto comma = value.find(',');
                 // Without a comma, substr runs to the end and takes the last item. A trailing
                 // comma is accepted, since nothing is left to loop over, but an empty item
                 // between two commas is refused.
                 std::string_view item = settingsTrim(value.substr(0, comma));
                 value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
                 // The last colon separates the port, as an IPv6 address has colons of its own:
                 // "[::1]:443" splits into "[::1]" and 443, and the brackets are then removed to
                 // leave "::1".
                 const auto colon = item.rfind(':');
                 const auto port = colon == std::string_view::npos ? std::nullopt : settingsNumber(item.substr(colon + 1), 1, 65535);
                 std::string_view host = colon == std::string_view::npos ? item : item.substr(0, colon);
                 if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
                 if (!port || host.empty() || !settingsName(host, 253, ".:-"))
                     return "\"" + std::string(item) + "\" is not an address or name with a port (host:port)";
                 targets.push_back({std::string(host), static_cast<std::uint16_t>(*port)});
                 // Tested after adding, so the 17th target refuses the value. The list is local
                 // until every item has passed, so a refusal keeps none of its targets.
                 if (targets.size() > probeTargetLimit) return "at most 16 probe targets";
             }
             if (targets.empty()) return "at least one probe target is needed";
             s.probeTargets = std::move(targets);
             return std::nullopt;
         }},
        {"local_addresses",
         [](std::string_view value, CoreSettings& s) -> std::optional<std::string> {
             std::vector<std::string> addresses;
             while (!value.empty()) {
                 const auto comma = value.find(',');
                 // A string of its own, not a view, because inet_pton needs a terminating null.
                 const std::string address(settingsTrim(value.substr(0, comma)));
                 value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
                 // One address that is not loopback refuses the whole list, and an empty item
                 // counts as such an address.
                 if (!settingsLoopback(address))
                     return "\"" + address + "\" is not a loopback address (the local proxy asks no credentials)";
                 addresses.push_back(address);
             }
             if (addresses.empty()) return "at least one loopback address is needed";
             s.localAddresses = std::move(addresses);
             return std::nullopt;
         }},
    };
    return keys;
}

} // namespace

// The origin serves only to begin each problem's text. Problems do not stop the reading, except
// for a text that is too large.
CoreSettingsReading parseCoreSettings(std::string_view text, std::string_view origin) {
    CoreSettingsReading reading;
    const std::string where(origin);
    if (text.size() > coreSettingsSizeLimit) {
        reading.problems.push_back(where + ": larger than " + std::to_string(coreSettingsSizeLimit) +
                                   " bytes; not read, the defaults apply");
        return reading;
    }
    std::set<std::string, std::less<>> seen;
    std::size_t number = 0;
    while (!text.empty()) {
        // Counts blank and comment lines too, so the number in a message matches the line in an
        // editor.
        ++number;
        const auto end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view line = settingsTrim(raw);
        // '#' starts a comment only at the front of a line. In "local_port = 1080 # main" the
        // value is "1080 # main", which is refused as a number.
        if (line.empty() || line.front() == '#') continue;
        const std::string at = where + " line " + std::to_string(number) + ": ";
        bool printable = true;
        // A tab inside the line fails here, since trimming takes tabs only from the ends. Keys and
        // values quoted in later messages therefore hold no control characters.
        for (unsigned char c : line) printable = printable && c >= 0x20 && c < 0x7f;
        if (!printable) {
            reading.problems.push_back(at + "characters other than printable ASCII; line ignored");
            continue;
        }
        // The first '=' splits the line; any further ones belong to the value.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            reading.problems.push_back(at + "not a \"key = value\" line; ignored");
            continue;
        }
        const std::string_view key = settingsTrim(line.substr(0, equals));
        const std::string_view value = settingsTrim(line.substr(equals + 1));
        const auto& keys = settingsKeys();
        const auto known = keys.find(key);
        if (known == keys.end()) {
            reading.problems.push_back(at + "unknown key \"" + std::string(key) + "\"; ignored");
            continue;
        }
        // The key is noted before its value is judged, so a refused first line still uses it up:
        // "queue_count = 99" and then "queue_count = 4" give two problems and leave the default.
        if (!seen.insert(std::string(key)).second) {
            reading.problems.push_back(at + "\"" + std::string(key) + "\" given again; the first one applies");
            continue;
        }
        if (auto problem = known->second(value, reading.settings))
            reading.problems.push_back(at + *problem + "; the default applies");
    }

    // Marks that collide would make the rules take one kind of packet for another.
    const TransparentCaptureConfig defaults;
    // Judged after all lines, since a mark from the file can also collide with the default of one
    // that the file does not set.
    auto& c = reading.settings.capture;
    const std::uint32_t marks[] = {c.bypassMark, c.takenMark, c.claimMark, c.filterMark, c.handedBackMark, c.rejectMark};
    std::set<std::uint32_t> distinct(std::begin(marks), std::end(marks));
    // A packet asked of both the filter and the provider carries the claim and filter marks or-ed.
    const bool combinedCollides = distinct.count(c.claimMark | c.filterMark) > 0;
    if (distinct.size() != std::size(marks) || combinedCollides) {
        reading.problems.push_back(where + ": the marks, and the claim and filter marks or-ed, must all differ; "
                                           "the default marks apply");
        // All six go back together: keeping some of the file's marks among the defaults could make
        // a new collision.
        c.bypassMark = defaults.bypassMark;
        c.takenMark = defaults.takenMark;
        c.claimMark = defaults.claimMark;
        c.filterMark = defaults.filterMark;
        c.handedBackMark = defaults.handedBackMark;
        c.rejectMark = defaults.rejectMark;
    }
    // The last queue is first + count - 1: from 65530, 6 queues end at 65535 and fit, while 7
    // would reach 65536. Both values are reset, as they are only meaningful as a pair.
    if (static_cast<unsigned>(c.firstQueue) + c.queueCount - 1 > 65535) {
        reading.problems.push_back(where + ": queues " + std::to_string(c.firstQueue) + " and the " +
                                   std::to_string(c.queueCount - 1) + " after it pass 65535; the default queues apply");
        c.firstQueue = defaults.firstQueue;
        c.queueCount = defaults.queueCount;
    }
    return reading;
}

CoreSettingsReading readCoreSettings(const std::string& path) {
    // The one byte beyond the limit lets parseCoreSettings tell a file of just the permitted size
    // from a larger one.
    const auto file = system::readFile(path, coreSettingsSizeLimit + 1);
    if (!file) {
        // A missing file is normal and gives the defaults without a problem; other failures, such
        // as denied permission, are reported.
        if (file.errnoValue == ENOENT) return {};
        CoreSettingsReading reading;
        reading.problems.push_back(path + ": cannot be read (" + std::strerror(file.errnoValue) +
                                   "); the defaults apply");
        return reading;
    }
    return parseCoreSettings(*file.value, path);
}

// Only the system mode reads the machine-wide file; any other mode takes the one in the user's
// configuration folder.
std::string coreSettingsPath(provider::HostMode mode) {
    if (mode == provider::HostMode::system) return "/etc/muvelo/core.conf";
    return system::userConfigFolder() + "/muvelo/core.conf";
}

} // namespace muvelo::platform::capture
