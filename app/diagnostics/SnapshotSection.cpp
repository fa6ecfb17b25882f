/*
 * Builds a plain-text report section by collecting lines in a vector and joining them once at the
 * end. renderConfigurationSnapshot sets the order: the active configuration with its settings, the
 * choice for other Wi-Fi networks, the outbound entries by kind, then the rules. The functions for
 * single entries return finished lines with their own indentation, which the caller only appends.
 * Trigger networks leave here inside marks and application paths with the home folder's name
 * replaced, so a new line that shows either has to go through markWiFiName or anonymizedUserPath
 * as well.
 */
#include "app/diagnostics/SnapshotSection.h"

#include "app/diagnostics/ProxyEntryLines.h"
#include "app/diagnostics/WiFiMarks.h"

#include <algorithm>
#include <cmath>

namespace muvelo {

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Truncation drops the fraction toward zero: 2.9 prints as 2 and 0.5 as 0. The value must be
// finite and fit in 64 bits for the cast to be defined.
std::string wholeSeconds(double seconds) {
    return std::to_string(static_cast<std::int64_t>(std::trunc(seconds)));
}

// An empty filter text counts as no filter, the same as an absent one, so both end up as * in the
// rule's filter line.
bool presentFilter(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string out;
    // Each line gets its own line feed, the last one too, and an empty string in the list becomes
    // a blank line.
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// A path that starts with `prefix` followed by one folder name, as the account's home folder does.
std::optional<std::size_t> homeFolderEnd(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    // The search begins behind the prefix, so the slash that ends the prefix is not taken for the
    // end of the name. In /home/ann/x the prefix is 6 long and the result is 9.
    std::size_t end = path.find('/', prefix.size());
    if (end == std::string_view::npos) end = path.size();
    // There is no name to replace in /home/ or /home//x.
    if (end == prefix.size()) return std::nullopt;
    return end;
}

} // namespace

// What follows the folder name is kept, so /home/ann/bin/tool still shows /bin/tool behind the
// placeholder. /root and the paths below it also come out under /home, with the 5 characters of
// /root cut off.
std::string anonymizedUserPath(const std::optional<std::string>& path) {
    if (!path || path->empty()) return "\u2014";
    const std::string_view text = *path;
    for (std::string_view prefix : {"/home/", "/Users/"}) {
        if (const auto end = homeFolderEnd(text, prefix))
            return std::string(prefix) + "<user>" + std::string(text.substr(*end));
    }
    // The superuser's home names the account as surely as /home/NAME does.
    if (text == "/root" || text.starts_with("/root/")) return "/home/<user>" + std::string(text.substr(5));
    // Reached by paths outside these folders, /rooted/x among them, since the check for the
    // superuser's home wants the whole name or a slash after it.
    return *path;
}

std::vector<std::string> renderEffectiveSettings(const ProxySettings& settings) {
    constexpr std::string_view gap = "   \u00B7   ";
    std::vector<std::string> lines;
    lines.emplace_back("Effective settings (global \u2014 Settings \u2192 General; identical for every configuration):");
    // Each choice tests for one value and lets the other branch cover the rest, so a value added
    // to one of these enums would print as Off, Proxy or, for the failure behavior below, Block
    // until it gets its own case.
    lines.push_back("  DNS routing: " +
                    std::string(settings.dnsRedirectMode == DNSRedirectMode::proxyAppsOnly ? "Apps using proxy" : "Off") +
                    std::string(gap) + "Resolve via: " +
                    (settings.dnsResolutionMode == DNSResolutionMode::local ? "This computer" : "Proxy"));
    lines.push_back("  Remote DNS: " + settings.remoteDNSServer + ":" + std::to_string(settings.remoteDNSPort) +
                    std::string(gap) + "Proxy failure: " +
                    (settings.proxyFailureBehavior == ProxyFailureBehavior::direct ? "Direct" : "Block") +
                    std::string(gap) + "Bypass private nets: " + (settings.bypassPrivateNetworks ? "on" : "off") +
                    " (master switch; each proxy may opt in above)");
    // Only an absent list gives the dash; a present but empty one prints nothing after the colon.
    lines.push_back("  Always real IP: " + settings.alwaysRealIPDomains.value_or("\u2014"));
    lines.push_back(std::string("  Close connections when switching a group: ") +
                    (settings.interruptsConnectionsOnGroupSwitch ? "on" : "off"));
    const TimeoutSettings& t = settings.timeouts;
    lines.push_back("  Timeouts(s): TCP " + wholeSeconds(t.tcpConnectTimeout) + " \u00B7 UDP idle " +
                    wholeSeconds(t.udpIdleTimeout) + " \u00B7 DNS " + wholeSeconds(t.dnsTimeout) + " \u00B7 SOCKS5 " +
                    wholeSeconds(t.socks5HandshakeTimeout));
    return lines;
}

std::string renderDirectEntryLine(const SnapshotProxy& entry) {
    std::string out = "  \u2022 " + quoted(entry.name) + "  direct  ";
    out += entry.isEnabled ? "enabled" : "disabled";
    out += "  DNS: ";
    out += entry.dnsFollowsInterface ? "through the interface" : "system";
    out += "  private nets: ";
    out += entry.canReachPrivateNetwork ? "through the interface" : "system routing";
    out += "  interface: ";
    // The fallback note belongs to a chosen interface; without one the line ends with auto.
    if (entry.outboundInterface) {
        out += entry.outboundInterface->name;
        if (entry.outboundInterface->fallsBackToDefault) out += ", falls back";
    } else {
        out += "auto";
    }
    return out;
}

// Gives at least two lines, the name and the path. The filter, inheritance and kill switch lines
// are added only when they have something to tell, so the caller must not count on a fixed number.
std::vector<std::string> renderRuleLines(const SnapshotRule& rule) {
    std::vector<std::string> lines;
    std::string first = "  \u2022 " + rule.displayName;
    if (rule.parentDisplayName) first += " (child of " + *rule.parentDisplayName + ")";
    first += "   " + (rule.bundleID.empty() ? std::string("\u2014") : rule.bundleID);
    first += rule.isEnabled ? "   enabled" : "   disabled";
    // The arrow needs both the proxy mode and a known name. A proxy rule without a name takes the
    // other branch and prints just proxy, and a name left beside direct or block is not shown.
    if (rule.proxyMode == "proxy" && rule.targetProxyName)
        first += "   proxy \u2192 " + quoted(*rule.targetProxyName);
    else
        first += "   " + rule.proxyMode;
    lines.push_back(first);
    lines.push_back("      path: " + anonymizedUserPath(rule.appPath));
    const bool hosts = presentFilter(rule.targetHosts);
    const bool ports = presentFilter(rule.targetPorts);
    // One present part is enough for the line, and a missing one then shows as *. With ports 443,
    // no hosts and 3 matches it reads hosts:*  ports:443  matches:3; with a count of 0 the matches
    // part is left out.
    if (hosts || ports || rule.matchCount > 0) {
        std::string filter = "      hosts:" + (hosts ? *rule.targetHosts : std::string("*"));
        filter += "  ports:" + (ports ? *rule.targetPorts : std::string("*"));
        if (rule.matchCount > 0) filter += "  matches:" + std::to_string(rule.matchCount);
        lines.push_back(filter);
    }
    if (rule.spawnedProcessesInherit) lines.emplace_back("      spawned processes: follow this rule");
    if (rule.killSwitch) lines.emplace_back("      kill switch: on");
    return lines;
}

// Without a configuration the settings and the rules are left out, whatever the rules argument
// holds, while the choice for other networks and the outbound entries are still printed.
std::string renderConfigurationSnapshot(const std::optional<SnapshotConfiguration>& configuration,
                                        const std::optional<std::string>& otherWiFiConfigurationName,
                                        const std::vector<SnapshotProxy>& proxies,
                                        const std::vector<SnapshotRule>& rules) {
    std::vector<std::string> lines;
    lines.emplace_back("## Configuration Snapshot (active configuration only)");
    lines.emplace_back();
    if (!configuration) {
        lines.emplace_back("Active configuration: none");
        lines.emplace_back();
    } else {
        lines.push_back("Active configuration: " + quoted(configuration->name) + "  (icon: " + configuration->icon + ")");
        std::string mode = "  Default mode: " + configuration->defaultMode;
        if (configuration->defaultProxyName) mode += " \u2192 " + quoted(*configuration->defaultProxyName);
        lines.push_back(mode);
        std::string triggers;
        for (std::size_t i = 0; i < configuration->triggerSSIDs.size(); ++i) {
            if (i > 0) triggers += ", ";
            // Marking each name here is what lets pseudonymizeWiFiNames find it later. A marked
            // name is never empty, so the dash below stands for an empty list only.
            triggers += markWiFiName(configuration->triggerSSIDs[i]);
        }
        lines.push_back("  Trigger SSIDs: " + (triggers.empty() ? std::string("\u2014") : triggers));
        lines.emplace_back();
        // The returned vector lives until the loop ends, so its lines can be moved out instead of
        // copied.
        for (std::string& line : renderEffectiveSettings(configuration->settings)) lines.push_back(std::move(line));
        lines.emplace_back();
    }
    lines.push_back("Other Wi-Fi networks \u2192 " +
                    (otherWiFiConfigurationName ? quoted(*otherWiFiConfigurationName) : std::string("\u2014")));
    lines.emplace_back();
    // Groups and subscriptions are counted by their own names, not as proxies.
    const auto groups = std::count_if(proxies.begin(), proxies.end(), [](const SnapshotProxy& p) { return p.groupDescription.has_value(); });
    const auto subscriptions =
        std::count_if(proxies.begin(), proxies.end(), [](const SnapshotProxy& p) { return p.subscriptionDescription.has_value(); });
    // Direct entries stay in the first count. For 7 entries with 2 groups and 1 subscription the
    // heading is Proxies (4), policy groups (2), subscriptions (1). The subtraction relies on no
    // entry having both descriptions, as such an entry would be taken off twice.
    std::string heading = "Proxies (" + std::to_string(static_cast<long long>(proxies.size()) - groups - subscriptions) + ")";
    if (groups > 0) heading += ", policy groups (" + std::to_string(groups) + ")";
    if (subscriptions > 0) heading += ", subscriptions (" + std::to_string(subscriptions) + ")";
    lines.push_back(heading + ":");
    // This looks at the whole list, not at the first count: a list of groups alone gives Proxies
    // (0) and goes straight on to the groups.
    if (proxies.empty()) lines.emplace_back("  (none)");
    // Separate passes over the same list group the output by kind and keep the caller's order
    // within a kind. This pass has to exclude what the later ones print, or an entry would appear
    // twice.
    for (const SnapshotProxy& proxy : proxies)
        if (!proxy.isDirectEntry && !proxy.groupDescription && !proxy.subscriptionDescription)
            lines.push_back(renderProxyLine(proxy));
    for (const SnapshotProxy& proxy : proxies)
        if (proxy.isDirectEntry) lines.push_back(renderDirectEntryLine(proxy));
    for (const SnapshotProxy& proxy : proxies)
        if (proxy.groupDescription)
            lines.push_back("  \u2022 " + quoted(proxy.name) + "  group  " + (proxy.isEnabled ? "enabled" : "disabled") +
                            "  " + *proxy.groupDescription);
    for (const SnapshotProxy& proxy : proxies) {
        if (!proxy.subscriptionDescription) continue;
        std::string line = "  \u2022 " + quoted(proxy.name) + "  subscription  " +
                           (proxy.isEnabled ? "enabled" : "disabled") + "  " + *proxy.subscriptionDescription;
        if (proxy.outboundInterface) line += "  interface: " + proxy.outboundInterface->name;
        lines.push_back(line);
    }
    if (configuration) {
        lines.emplace_back();
        // The count is of rules, not of lines, as one rule can fill several.
        lines.push_back("Rules in " + quoted(configuration->name) + " (" + std::to_string(rules.size()) + "):");
        if (rules.empty()) lines.emplace_back("  (none)");
        for (const SnapshotRule& rule : rules)
            for (std::string& line : renderRuleLines(rule)) lines.push_back(std::move(line));
    }
    return joinedLines(lines);
}

} // namespace muvelo
