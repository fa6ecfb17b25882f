/*
 * Judges one reading of the network state by pure functions, then compares successive results to
 * decide what is worth telling. Proxy endpoints that point elsewhere become a conflict, next to
 * the automatic configuration and tunnel ones, while those on this computer form a separate list.
 * A conflict's signature() is its identity among the dismissed, notified and logged ones. The
 * record and the state machine remember their previous input, so evaluations have to reach them in
 * order.
 */
#include "app/automation/CoexistenceConflict.h"

#include "shared/network/AddressClasses.h"
#include "shared/network/LocalInterfaceAddressStore.h"
#include "shared/options/OptionText.h"

#include <algorithm>
#include <cctype>

namespace muvelo {

namespace {

bool isLowerHalf(RouteEntry::Destination d, bool ipv6) {
    return d == (ipv6 ? RouteEntry::Destination::v6LowerHalf : RouteEntry::Destination::v4LowerHalf);
}
bool isUpperHalf(RouteEntry::Destination d, bool ipv6) {
    return d == (ipv6 ? RouteEntry::Destination::v6UpperHalf : RouteEntry::Destination::v4UpperHalf);
}

// Two spellings of one host must give one signature: " Proxy.LAN" and "proxy.lan" both become
// "proxy.lan". The lambda takes unsigned char because std::tolower is undefined for negative
// values other than EOF.
std::string conflictHost(std::string_view host) {
    std::string text(optiontext::trimmed(host, optiontext::Blanks::whitespaceAndNewlines));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::set<std::string> signaturesOf(const std::vector<CoexistenceConflict>& conflicts) {
    std::set<std::string> out;
    for (const auto& c : conflicts) out.insert(c.signature());
    return out;
}

} // namespace

std::string_view rawValue(SystemProxyKind kind) {
    switch (kind) {
    case SystemProxyKind::http: return "http";
    case SystemProxyKind::https: return "https";
    case SystemProxyKind::socks: return "socks";
    }
    return "http";
}

// A single tunnel half is enough, and the first in list order is taken. With v4LowerHalf on tun0
// and v4Default on eth0 the answer is tun0; with that half on eth1, not a tunnel, it is eth0. No
// route of the asked family gives no value.
std::optional<std::string> defaultRouteInterface(bool ipv6, const std::vector<RouteEntry>& routes,
                                                 const std::function<bool(std::string_view)>& isTunnelInterface) {
    const RouteEntry::Destination whole = ipv6 ? RouteEntry::Destination::v6Default : RouteEntry::Destination::v4Default;
    std::vector<const RouteEntry*> halves;
    for (const auto& r : routes) {
        if (isLowerHalf(r.destination, ipv6) || isUpperHalf(r.destination, ipv6)) halves.push_back(&r);
    }
    for (const RouteEntry* h : halves) {
        if (isTunnelInterface(h->interfaceName)) return h->interfaceName;
    }
    for (const auto& r : routes) {
        if (r.destination == whole) return r.interfaceName;
    }
    if (!halves.empty()) return halves.front()->interfaceName;
    return std::nullopt;
}

std::string CoexistenceConflict::signature() const {
    switch (kind) {
    case Kind::systemProxyPAC: return "system-proxy-pac";
    // The interface name is left out, so a dismissed tunnel that comes back as tun1 instead of
    // tun0 stays dismissed.
    case Kind::tunFullTunnel: return "tun";
    case Kind::systemProxy: break;
    }
    // Sorting a copy keeps the order of the endpoints out of the identity: HTTP proxy.lan:8080 and
    // SOCKS proxy.lan:1080 give "system-proxy:http=proxy.lan:8080,socks=proxy.lan:1080" either way
    // round. The sort follows the declaration order of SystemProxyKind, so reordering that enum
    // would stop stored dismissals from matching.
    std::vector<SystemProxyConflictEndpoint> sorted = endpoints;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    std::string text = "system-proxy:";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) text += ",";
        text += std::string(rawValue(sorted[i].kind)) + "=" + sorted[i].host + ":" + std::to_string(sorted[i].port);
    }
    return text;
}

std::string CoexistenceConflict::title() const {
    switch (kind) {
    case Kind::systemProxy: return "System proxy is on";
    case Kind::systemProxyPAC: return "Automatic Proxy Configuration is on";
    case Kind::tunFullTunnel: return "A VPN or TUN app is on";
    }
    return {};
}

std::string CoexistenceConflict::detail() const {
    switch (kind) {
    case Kind::systemProxy:
        return "Connections that apps using the system proxy, such as browsers, make through it are not subject to "
               "Muvelo's rules.";
    case Kind::systemProxyPAC:
        return "Connections that apps using the system proxy, such as browsers, send to a proxy as the configuration "
               "directs are not subject to Muvelo's rules.";
    case Kind::tunFullTunnel:
        return "Another app's VPN/TUN is routing all traffic. If something isn't working, turn off the VPN/TUN and retry.";
    }
    return {};
}

std::vector<CoexistenceDetection::Classified> CoexistenceDetection::classifyProxyEndpoints(const SystemProxySnapshot& proxy,
                                                                                           const HostTest& isThisComputer) {
    const SystemProxyEndpoints listeners = SystemProxyEndpoints::fromSnapshot(proxy);
    std::vector<Classified> out;
    const std::pair<SystemProxyKind, const std::optional<SystemProxySnapshot::Endpoint>*> kinds[] = {
        {SystemProxyKind::http, &proxy.http}, {SystemProxyKind::https, &proxy.https}, {SystemProxyKind::socks, &proxy.socks}};
    for (const auto& [kind, set] : kinds) {
        if (!*set) continue;
        const std::string& host = (*set)->host;
        const std::int64_t port = (*set)->port;
        // Being local is necessary but not enough: the port must also match a listener derived
        // from the same proxy settings. The tests see the host as it was set; only the stored copy
        // is normalised.
        const bool local = NonProxyableNetworks::isLocalhostName(host) || isThisComputer(host);
        bool onThisComputer = false;
        // A port such as 0 or 70000 leaves the endpoint marked as not on this computer, so
        // detectConflicts() reports it even for a local host.
        if (local && port >= 1 && port <= 65535) {
            const auto samePort = [port](const SystemProxyEndpoints::Endpoint& e) { return e.port == port; };
            // A localhost name stands for no one address, so the port alone decides:
            // localhost:7890 matches a loopback listener on 7890 whatever its address.
            if (SystemProxyEndpoints::isLocalhostName(host)) {
                onThisComputer = std::any_of(listeners.loopback.begin(), listeners.loopback.end(), samePort);
            } else if (auto address = canonicalIPAddressText(host)) {
                // A literal must match one listener in both address and port, and is compared in
                // its canonical form. A host without one keeps false.
                const auto same = [&](const SystemProxyEndpoints::Endpoint& e) { return e.address == *address && e.port == port; };
                onThisComputer = std::any_of(listeners.loopback.begin(), listeners.loopback.end(), same) ||
                                 std::any_of(listeners.addressed.begin(), listeners.addressed.end(), same);
            }
        }
        out.push_back({{kind, conflictHost(host), port}, onThisComputer});
    }
    return out;
}

std::vector<CoexistenceConflict> CoexistenceDetection::detectConflicts(
    const SystemNetworkSnapshot& snapshot, const HostTest& isThisComputer,
    const std::function<bool(std::string_view)>& isTunnelInterface) {
    std::vector<CoexistenceConflict> conflicts;
    std::vector<SystemProxyConflictEndpoint> remote;
    for (auto& c : classifyProxyEndpoints(snapshot.proxy, isThisComputer)) {
        if (!c.onThisComputer) remote.push_back(std::move(c.endpoint));
    }
    // All remote endpoints share one conflict, so adding a SOCKS proxy beside an HTTP one changes
    // its signature instead of adding a second conflict.
    if (!remote.empty()) conflicts.push_back(CoexistenceConflict::systemProxy(std::move(remote)));
    if (snapshot.proxy.pacEnabled) conflicts.push_back(CoexistenceConflict::pac());
    for (const auto* name : {&snapshot.defaultRouteInterfaceV4, &snapshot.defaultRouteInterfaceV6}) {
        if (*name && isTunnelInterface(**name)) {
            conflicts.push_back(CoexistenceConflict::fullTunnel(**name));
            // When IPv4 and IPv6 both run through tunnels, one conflict is enough and it carries
            // the IPv4 interface.
            break;
        }
    }
    return conflicts;
}

// Takes the other side of the classification that detectConflicts() uses, so with the same
// snapshot and host test an endpoint lands in exactly one of the two results.
std::vector<SystemProxyConflictEndpoint> CoexistenceDetection::systemProxiesOnThisComputer(const SystemNetworkSnapshot& snapshot,
                                                                                           const HostTest& isThisComputer) {
    std::vector<SystemProxyConflictEndpoint> out;
    for (auto& c : classifyProxyEndpoints(snapshot.proxy, isThisComputer)) {
        if (c.onThisComputer) out.push_back(std::move(c.endpoint));
    }
    return out;
}

SystemProxyOnThisComputerRecord::Outcome SystemProxyOnThisComputerRecord::update(
    const std::optional<std::vector<SystemProxyConflictEndpoint>>& next) {
    if (!next) {
        last.reset();
        return {};
    }
    if (last && *last == *next) return {};
    // Read before last is overwritten, since cleared is reported only after a non-empty list. The
    // inputs {}, {A}, {A}, {} give nothing, changed, nothing, cleared.
    const bool hadSome = last && !last->empty();
    last = next;
    if (!next->empty()) return {Outcome::Kind::changed, *next};
    if (hadSome) return {Outcome::Kind::cleared, {}};
    return {};
}

std::string SystemProxyOnThisComputerRecord::message(const std::vector<SystemProxyConflictEndpoint>& endpoints) {
    std::string text;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const auto& e = endpoints[i];
        if (i > 0) text += ", ";
        // A colon in the host marks an IPv6 literal, whose brackets keep its last group apart from
        // the port.
        const std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
        text += upper(rawValue(e.kind)) + " " + host + ":" + std::to_string(e.port);
    }
    return text + ". Requests that apps send through it follow the app's rule, or the configuration's default when it is "
                  "Block or Proxy; the rest go through the system proxy.";
}

// Logging follows all conflicts, notifying only those not dismissed, so each has its own set and
// flag. Dismissing the sole conflict therefore withdraws the notice without logging an all-clear.
CoexistenceAlertStateMachine::Step CoexistenceAlertStateMachine::advance(const std::vector<CoexistenceConflict>& conflicts,
                                                                        const std::set<std::string>& dismissed) {
    Step step;
    std::vector<CoexistenceConflict> newlyVisible, newlyDetected;
    for (const auto& c : conflicts) {
        const std::string signature = c.signature();
        if (!dismissed.contains(signature)) {
            step.visible.push_back(c);
            if (!notifiedSignatures.contains(signature)) newlyVisible.push_back(c);
        }
        if (!loggedSignatures.contains(signature)) newlyDetected.push_back(c);
    }
    using K = Action::Kind;
    if (!newlyVisible.empty()) step.actions.push_back({K::postNotification, newlyVisible});
    if (!newlyDetected.empty()) step.actions.push_back({K::logNewConflicts, newlyDetected});
    if (step.visible.empty() && hadVisibleConflicts) step.actions.push_back({K::clearDeliveredNotification, {}});
    if (conflicts.empty() && hadDetectedConflicts) step.actions.push_back({K::logAllCleared, {}});
    // The sets are replaced, not added to, so a conflict that goes away is forgotten: a tunnel
    // that is present, absent and present again is notified and logged twice.
    notifiedSignatures = signaturesOf(step.visible);
    loggedSignatures = signaturesOf(conflicts);
    hadVisibleConflicts = !step.visible.empty();
    hadDetectedConflicts = !conflicts.empty();
    return step;
}

} // namespace muvelo
