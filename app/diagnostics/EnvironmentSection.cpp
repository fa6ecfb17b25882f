/*
 * Turns raw system texts into readings, and readings into the environment block of the report.
 * readingsFromTexts runs the parsers over whatever texts are present, and render then writes the
 * block from those readings together with the extension report, the saved configurations and the
 * last failure. An absent optional means that nothing could be read and prints as "unavailable",
 * while an empty list means that the reading worked and found nothing. The parsers keep no state
 * and pass over lines they don't know. The string views used along the way point into the caller's
 * text, so results are copied into strings before they are returned.
 */
#include "app/diagnostics/EnvironmentSection.h"

#include "app/diagnostics/DNSFilter.h"
#include "app/diagnostics/ProxyEntryLines.h"
#include "app/extension/TunnelStatus.h"

#include <algorithm>
#include <charconv>

namespace muvelo {

namespace {

// Splits at line feeds, dropping empty pieces.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    // The pieces are views into the given text and are valid only as long as it is. "a\n\nb" gives
    // "a" and "b"; a last line without a line feed counts too.
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Tabs and the space separators (U+0020, U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000), not
// line breaks.
std::size_t leadingBlankLength(std::string_view text) {
    // Gives the byte length of one blank at the start, or 0 when the text starts with something
    // else. The sizes are checked before the bytes are read, so a character cut short at the end
    // counts as no blank.
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text[0] == ' ' || text[0] == '\t') return 1;
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
    if (text.size() >= 3) {
        const unsigned a = byte(0), b = byte(1), c = byte(2);
        if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
        if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xAF)) return 3;
        if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
        if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    }
    return 0;
}

// Finds a blank at the end by trying the last 1, 2 and 3 bytes as a whole character. The blank has
// to fill the tried piece exactly: for a text ending in C2 A0, the piece A0 gives 0 and fails,
// then C2 A0 gives 2 and matches. A piece such as " a" gives 1 for 2 bytes, so a blank before a
// letter is not taken for a trailing one.
std::size_t trailingBlankLength(std::string_view text) {
    for (std::size_t length : {1u, 2u, 3u}) {
        if (text.size() < length) break;
        if (leadingBlankLength(text.substr(text.size() - length)) == length) return length;
    }
    return 0;
}

// Takes off one blank per round until the length found is 0, so mixed runs of tabs and wide spaces
// go too. A text of blanks alone ends up empty.
std::string_view trimmedBlanks(std::string_view text) {
    while (std::size_t n = leadingBlankLength(text)) text.remove_prefix(n);
    while (std::size_t n = trailingBlankLength(text)) text.remove_suffix(n);
    return text;
}

// Accepts a number only if it makes up the whole text: "8080" and "+8080" give 8080, while "80a",
// an empty text and a value beyond 64 bits give none.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // from_chars takes a minus sign but no plus, so the plus is removed by hand. The check after
    // it keeps "+-5" from being read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (text.starts_with('-') && text.size() == 1) return std::nullopt;
    return value;
}

std::string_view yesNo(bool value) { return value ? "yes" : "no"; }

} // namespace

std::string tunnelStatusText(std::int64_t status) {
    if (const std::optional<std::string_view> name = tunnelStatusName(status)) return std::string(*name);
    return "unknown (" + std::to_string(status) + ")";
}

namespace environment {

std::vector<std::string> linkNetworkTexts(const LocalInterfaceAddressSnapshot& snapshot) {
    std::vector<std::string> texts;
    for (const auto& network : snapshot.linkNetworks) {
        if (network.network.size() != 4 && network.network.size() != 16) continue;
        const auto address = ipAddressText(network.network);
        if (!address) continue;
        texts.push_back(*address + "/" + std::to_string(network.prefixLength));
    }
    return texts;
}

// Reads "key : value" lines. "  HTTPPort : 8080" is trimmed, split at the first " : " and stored
// as the number 8080. Unknown keys are ignored, a key that comes twice keeps its last value, and a
// missing key leaves the default, so a proxy that isn't mentioned counts as off.
SystemProxyInfo parseSystemProxy(std::string_view text) {
    SystemProxyInfo info;
    for (std::string_view raw : nonEmptyLines(text)) {
        // Trimming first also cuts the blank after a colon with no value, so such a line no longer
        // holds " : " and is passed over; its field stays unset.
        const std::string_view line = trimmedBlanks(raw);
        const std::size_t separator = line.find(" : ");
        if (separator == std::string_view::npos) continue;
        const std::string_view key = trimmedBlanks(line.substr(0, separator));
        const std::string value(trimmedBlanks(line.substr(separator + 3)));
        if (key == "HTTPEnable") info.httpEnabled = value == "1";
        else if (key == "HTTPProxy") info.httpHost = value;
        else if (key == "HTTPPort") info.httpPort = decimalInteger(value);
        else if (key == "HTTPSEnable") info.httpsEnabled = value == "1";
        else if (key == "HTTPSProxy") info.httpsHost = value;
        else if (key == "HTTPSPort") info.httpsPort = decimalInteger(value);
        else if (key == "SOCKSEnable") info.socksEnabled = value == "1";
        else if (key == "SOCKSProxy") info.socksHost = value;
        else if (key == "SOCKSPort") info.socksPort = decimalInteger(value);
        else if (key == "ProxyAutoConfigEnable") info.pacEnabled = value == "1";
    }
    return info;
}

std::optional<std::string> parseDefaultInterface(std::string_view text) {
    for (std::string_view raw : nonEmptyLines(text)) {
        const std::string_view line = trimmedBlanks(raw);
        if (!line.starts_with("interface:")) continue;
        // 10 is the length of "interface:". The first line with that label decides: "  interface:
        // en0" gives "en0", and an empty name gives none without looking further.
        const std::string_view name = trimmedBlanks(line.substr(10));
        if (name.empty()) return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

std::vector<std::string> parseTunnelInterfaces(std::string_view text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        // Splits at single spaces and line feeds. Runs of them produce empty pieces, which the
        // prefix test drops. "lo0 utun3\nutun4" gives "utun3" and "utun4" in that order.
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(at, end - at);
        if (piece.starts_with("utun")) names.emplace_back(piece);
        at = end + 1;
    }
    return names;
}

// The host is not printed as it stands; only what hostLocality returns for it goes between the
// brackets. Without a host the text stops at "on".
std::string proxyStateText(bool enabled, const std::optional<std::string>& host) {
    if (!enabled) return "off";
    if (!host || host->empty()) return "on";
    return "on \u2192 [" + hostLocality(*host) + "]";
}

std::string defaultRouteText(const std::optional<std::string>& interfaceName) {
    return defaultRouteText(interfaceName, false);
}

std::string defaultRouteText(const std::optional<std::string>& interfaceName, bool isTunnelKind) {
    if (!interfaceName || interfaceName->empty()) return "\u2014";
    // Either sign is enough: the caller's knowledge of the kind, or the name's prefix. So "wg0"
    // counts as a tunnel only when the caller says so, "utun3" in any case.
    const bool tunnel = isTunnelKind || interfaceName->starts_with("utun");
    return *interfaceName + (tunnel ? "  \u26A0 full-tunnel active" : "  (not a tunnel)");
}

EnvironmentReadings readingsFromTexts(const EnvironmentTexts& texts) {
    EnvironmentReadings readings;
    if (texts.proxy) readings.systemProxy = parseSystemProxy(*texts.proxy);
    if (texts.dns) readings.dns = filterDNSConfiguration(*texts.dns);
    const auto v4 = texts.routeV4 ? parseDefaultInterface(*texts.routeV4) : std::nullopt;
    const auto v6 = texts.routeV6 ? parseDefaultInterface(*texts.routeV6) : std::nullopt;
    // One default route or the interface listing is enough for routing information, even if the
    // listing is empty. Tunnel interfaces known by kind don't count here, so with them alone the
    // routing stays unavailable.
    if (v4 || v6 || texts.interfaces) {
        TUNInfo tun;
        tun.defaultInterfaceV4 = v4;
        tun.defaultInterfaceV6 = v6;
        if (texts.interfaces) tun.utunInterfaces = parseTunnelInterfaces(*texts.interfaces);
        // Adds the interfaces known by kind without doubling any: a listing with "utun3" and the
        // kinds "utun3" and "wg0" end as "utun3", "wg0". render relies on this merged list to
        // recognise tunnels by name.
        for (const std::string& name : texts.tunnelInterfaces)
            if (std::find(tun.utunInterfaces.begin(), tun.utunInterfaces.end(), name) == tun.utunInterfaces.end())
                tun.utunInterfaces.push_back(name);
        const auto isTunnel = [&](const std::optional<std::string>& name) {
            if (!name) return false;
            return name->starts_with("utun") ||
                   std::find(texts.tunnelInterfaces.begin(), texts.tunnelInterfaces.end(), *name) !=
                       texts.tunnelInterfaces.end();
        };
        // One address family is enough: IPv4 over "en0" with IPv6 over "wg0" sets the flag if
        // "wg0" is among the tunnel kinds.
        tun.defaultIsTunnel = isTunnel(v4) || isTunnel(v6);
        readings.tun = std::move(tun);
    }
    readings.localLinkNetworks = texts.localLinkNetworks;
    return readings;
}

std::string render(const EnvironmentReadings& readings, const std::optional<ExtensionSystemReport>& report,
                   const std::optional<std::vector<ProxyConfigurationInfo>>& configurations,
                   const std::optional<std::string>& lastStartFailure) {
    // Collects the block line by line and adds the line feeds at the end, so an entry here must
    // not bring its own. An empty entry separates one part from the next.
    std::vector<std::string> lines;
    lines.emplace_back("## Environment");
    lines.emplace_back();

    if (!readings.systemProxy) {
        lines.emplace_back("System proxy (scutil --proxy): unavailable");
    } else {
        const SystemProxyInfo& p = *readings.systemProxy;
        lines.emplace_back("System proxy (scutil --proxy):");
        lines.push_back("  HTTP: " + proxyStateText(p.httpEnabled, p.httpHost) + " \u00B7 HTTPS: " +
                        proxyStateText(p.httpsEnabled, p.httpsHost) + " \u00B7 SOCKS: " +
                        proxyStateText(p.socksEnabled, p.socksHost) + " \u00B7 PAC: " + (p.pacEnabled ? "on" : "off"));
    }
    lines.emplace_back();

    if (!readings.tun) {
        lines.emplace_back("Network routing: unavailable");
    } else {
        const TUNInfo& tun = *readings.tun;
        lines.emplace_back("Network routing:");
        // TUNInfo doesn't keep which interfaces were known by kind, so the merged list stands in
        // for that: a default interface found in it is shown as a tunnel whatever its name.
        const auto listed = [&](const std::optional<std::string>& name) {
            return name && std::find(tun.utunInterfaces.begin(), tun.utunInterfaces.end(), *name) != tun.utunInterfaces.end();
        };
        lines.push_back("  Default route (IPv4): " + defaultRouteText(tun.defaultInterfaceV4, listed(tun.defaultInterfaceV4)));
        lines.push_back("  Default route (IPv6): " + defaultRouteText(tun.defaultInterfaceV6, listed(tun.defaultInterfaceV6)));
        std::string tunnels = "  utun interfaces: ";
        if (tun.utunInterfaces.empty()) {
            tunnels += "(none)";
        } else {
            for (std::size_t i = 0; i < tun.utunInterfaces.size(); ++i) tunnels += (i ? ", " : "") + tun.utunInterfaces[i];
            tunnels += " (" + std::to_string(tun.utunInterfaces.size()) + " present)";
        }
        lines.push_back(tunnels);
        lines.emplace_back(tun.defaultIsTunnel ? "  \u2192 A third-party full-tunnel (utun) owns the default route \u2014 "
                                                 "it may capture traffic before/around Muvelo."
                                               : "  \u2192 No third-party full-tunnel on the default route.");
    }
    lines.emplace_back();

    if (!readings.dns) {
        lines.emplace_back("DNS (scutil --dns): unavailable");
    } else {
        lines.emplace_back("DNS (scutil --dns):");
        if (readings.dns->empty()) lines.emplace_back("  (none)");
        for (const std::string& entry : *readings.dns) lines.push_back("  " + entry);
    }
    lines.emplace_back();

    lines.emplace_back("Local link networks:");
    std::string networks;
    for (std::size_t i = 0; i < readings.localLinkNetworks.size(); ++i)
        networks += (i ? ", " : "") + readings.localLinkNetworks[i];
    lines.push_back("  " + (networks.empty() ? std::string("(none)") : networks));
    lines.emplace_back();

    if (!report) {
        lines.emplace_back("System extension: unavailable");
    } else if (report->records.empty()) {
        lines.emplace_back("System extension: no record \u2014 not installed");
    } else {
        lines.push_back("System extension (" + std::to_string(report->records.size()) +
                        (report->records.size() == 1 ? " record" : " records") + "):");
        // Gathered over all records, because the verdict below speaks of the current record only
        // and an older one may be the one still being removed.
        bool anyUninstalling = false;
        for (const ExtensionSystemRecord& record : report->records) {
            std::string version = record.bundleShortVersion;
            // The build version is added only when it differs: "1.2" with build "45" reads "1.2
            // (45)", while two equal values are printed once.
            if (record.bundleVersion != record.bundleShortVersion) version += " (" + record.bundleVersion + ")";
            lines.push_back("  \u2022 " + version + "  enabled: " + std::string(yesNo(record.isEnabled)) +
                            " \u00B7 awaiting approval: " + std::string(yesNo(record.isAwaitingUserApproval)) +
                            " \u00B7 uninstalling: " + std::string(yesNo(record.isUninstalling)));
            anyUninstalling = anyUninstalling || record.isUninstalling;
        }
        // There may be no current record although the list has entries, so this is tested first.
        // Enabled is tested before awaiting approval and wins if both are set; "switched off" is
        // what remains when neither is.
        const auto current = report->currentRecord();
        std::string verdict = "  \u2192 ";
        if (!current) verdict += "Not installed.";
        else if (current->isEnabled) verdict += "Enabled.";
        else if (current->isAwaitingUserApproval) verdict += "Waiting for approval in the desktop's settings.";
        else verdict += "Activated but switched off in the desktop's settings.";
        lines.push_back(verdict);
        if (anyUninstalling) lines.emplace_back("  \u2192 A previous version is still waiting for a reboot to be uninstalled.");
    }
    lines.emplace_back();

    if (!configurations) {
        lines.emplace_back("Proxy configurations: unavailable");
    } else if (configurations->empty()) {
        lines.emplace_back("Proxy configurations: none");
    } else {
        lines.push_back("Proxy configurations (" + std::to_string(configurations->size()) + "):");
        for (const ProxyConfigurationInfo& configuration : *configurations)
            lines.push_back("  \u2022 enabled: " + std::string(yesNo(configuration.isEnabled)) +
                            " \u00B7 status: " + configuration.status);
        if (configurations->size() > 1)
            lines.emplace_back("  \u2192 \u26A0 more than one configuration is saved; a start should find exactly one.");
    }
    lines.emplace_back();

    lines.push_back("Last start failure: " + lastStartFailure.value_or("none"));
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

} // namespace environment

} // namespace muvelo
