/*
 * Turns raw tool-style listings into one text section of a report. Each listing is split into
 * lines, filtered by a rule of its own and written under a title with a cap on its length, while
 * the packet filter's lines go in unfiltered and uncapped. An absent listing stays distinct from
 * an empty one all the way through, so a reader can tell "could not be read" from "nothing found".
 * The two listing builders here write heading lines that the section's filters later drop, so
 * wording and filters must change together.
 */
#include "app/diagnostics/NetworkSoftware.h"

#include <algorithm>
#include <cctype>
#include <functional>

namespace muvelo {

namespace {

// Needs at < text.size(). When it returns true, length is the number of bytes the blank takes (1
// to 3), which the caller must skip; after false, length has no meaning.
bool isSoftwareBlank(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const std::size_t left = text.size() - at;
    length = 1;
    if (text[at] == ' ' || text[at] == '\t') return true;
    // Multi-byte blanks are matched as whole UTF-8 sequences, for example C2 A0 for the no-break
    // space U+00A0. The checks on left keep byte() from reading past the end.
    if (left >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) return (length = 2), true;
    if (left >= 3) {
        length = 3;
        const unsigned a = byte(0), b = byte(1), c = byte(2);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return true;
        if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xAF)) return true;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return true;
        if (a == 0xE3 && b == 0x80 && c == 0x80) return true;
    }
    return false;
}

bool onlyBlanks(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 0;
        if (!isSoftwareBlank(text, at, length)) return false;
        at += length;
    }
    return true;
}

// Gives the lines that hold more than blanks, without their trailing spaces and tabs. Leading
// indentation stays, so "  a \n\n b" gives "  a" and " b".
std::vector<std::string> outputLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // At the last line this goes past the end of the text, which ends the loop; a final
        // newline therefore adds no empty line.
        at = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty() || onlyBlanks(line)) continue;
        lines.emplace_back(line);
    }
    return lines;
}

// Passes an absent output on as absent rather than as an empty list, because appendListing words
// the two differently.
std::optional<std::vector<std::string>> filteredLines(const std::optional<std::string>& output,
                                                      const std::function<bool(const std::string&)>& keep) {
    if (!output) return std::nullopt;
    std::vector<std::string> kept;
    for (std::string& line : outputLines(*output))
        if (keep(line)) kept.push_back(std::move(line));
    return kept;
}

// Writes the title, the indented lines and a closing empty line that separates it from the next
// block. With a limit of 60 and 75 lines, it shows 60 and then says that 15 more were left out.
void appendListing(std::vector<std::string>& out, std::string_view title,
                   const std::optional<std::vector<std::string>>& lines, std::optional<std::size_t> limit) {
    if (!lines) {
        out.push_back(std::string(title) + ": unavailable");
    } else {
        out.push_back(std::string(title) + ":");
        if (lines->empty()) out.emplace_back("  (none)");
        const std::size_t shown = limit ? std::min(*limit, lines->size()) : lines->size();
        for (std::size_t i = 0; i < shown; ++i) out.push_back("  " + (*lines)[i]);
        if (shown < lines->size())
            out.push_back("  \u2026 " + std::to_string(lines->size() - shown) + " more lines left out");
    }
    out.emplace_back();
}

// The fields are views into line, so they must not outlive the text it points to.
std::vector<std::string_view> routeFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        std::size_t end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// Accepts exactly six colon-separated groups of one or two hex digits, so "0:1c:42:0:0:9" passes
// without leading zeros. "fe80::1" fails at its first group, which has four digits.
bool isLinkLayerAddress(std::string_view text) {
    int groups = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t end = text.find(':', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view group = text.substr(at, end - at);
        if (group.empty() || group.size() > 2) return false;
        if (!std::all_of(group.begin(), group.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) return false;
        ++groups;
        if (end == text.size()) break;
        at = end + 1;
    }
    return groups == 6;
}

} // namespace

std::optional<std::string> systemExtensionsListing(const std::optional<ExtensionSystemReport>& report) {
    if (!report) return std::nullopt;
    std::string out = std::to_string(report->records.size()) + " extension(s)\n";
    for (const ExtensionSystemRecord& record : report->records) {
        // Later checks overwrite earlier ones: a pending uninstall wins over a pending approval,
        // which wins over enabled or disabled. The leading star follows isEnabled alone.
        std::string states = record.isEnabled ? "activated enabled" : "activated disabled";
        if (record.isAwaitingUserApproval) states = "activated waiting for user";
        if (record.isUninstalling) states = "terminated waiting to uninstall on reboot";
        out += std::string(record.isEnabled ? "*" : " ") + "\t" + extensionBundleIdentifier + " (" +
               record.bundleShortVersion + "/" + record.bundleVersion + ")\t[" + states + "]\n";
    }
    return out;
}

// Each name is written as enabled and connected; no state is looked up here.
std::string vpnServicesListing(const std::vector<std::string>& tunnelInterfaces) {
    std::string out = "Available network connection services in the current set (*=enabled):\n";
    for (const std::string& name : tunnelInterfaces) out += "* (Connected)   " + name + "   tunnel interface\n";
    return out;
}

bool isNetworkRoute(std::string_view line) {
    const auto fields = routeFields(line);
    if (fields.empty()) return false;
    const std::string_view first = fields[0];
    if (first == "Routing") return false;
    if (first.starts_with("Internet")) return false;
    // The column header is kept, so a table without network routes still shows this one line
    // instead of "(none)".
    if (first == "Destination") return true;
    // A hardware address in the second column marks an entry for a single neighbour on the local
    // link, not a route to a network.
    if (fields.size() >= 2 && isLinkLayerAddress(fields[1])) return false;
    std::string lower(first);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Drops link-local and multicast destinations. The match runs on the lowercase copy, so
    // "FE80:" is caught as well; "default" matches none of these and stays.
    for (std::string_view prefix : {"fe80:", "ff0", "224.", "169.254"})
        if (lower.starts_with(prefix)) return false;
    if (first.starts_with("255.255.255.255")) return false;
    return true;
}

std::string otherNetworkSoftwareSection(const NetworkSoftwareOutputs& outputs, const PacketFilterReading& packetFilter) {
    std::vector<std::string> lines;
    lines.emplace_back("## Other network software");
    lines.emplace_back();
    appendListing(lines, "System extensions (systemextensionsctl list)",
                  filteredLines(outputs.systemExtensions,
                                [](const std::string& line) { return !line.ends_with("extension(s)"); }),
                  60);
    appendListing(lines, "VPN services (scutil --nc list)",
                  filteredLines(outputs.vpnServices,
                                [](const std::string& line) {
                                    return !line.starts_with("Available network connection services");
                                }),
                  30);
    const auto route = [](const std::string& line) { return isNetworkRoute(line); };
    appendListing(lines, "Routes, IPv4 (netstat -rn, network routes only)", filteredLines(outputs.routesV4, route), 120);
    appendListing(lines, "Routes, IPv6 (netstat -rn, network routes only)", filteredLines(outputs.routesV6, route), 120);
    if (const auto* notRead = std::get_if<PacketFilterReading::NotRead>(&packetFilter.value)) {
        lines.push_back("Packet filter (pf): not read \u2014 " + notRead->reason);
        lines.emplace_back();
    } else {
        // The lines are always present in this branch, so an empty reading shows "(none)" and not
        // "unavailable".
        appendListing(lines, "Packet filter (pf, read by the extension as root)",
                      std::get<PacketFilterReading::Lines>(packetFilter.value).lines, std::nullopt);
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Newlines go between entries only. The last entry is the empty one that closes the final
        // block, so the text ends with a single newline.
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

} // namespace muvelo
