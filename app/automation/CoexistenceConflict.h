#pragma once

// Other network software that takes traffic out of the app's hands: a system proxy that points away
// from this computer, an automatic proxy configuration, or another program's tunnel interface that
// carries the default traffic. Pure rules over one reading of the system's network state.

#include "shared/network/SystemProxyEndpoints.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

enum class SystemProxyKind { http, https, socks };
// "http", "https", "socks".
std::string_view rawValue(SystemProxyKind kind);

// One of the routes a default-route choice looks at: the default route or a half of the address space.
struct RouteEntry {
    enum class Destination { v4Default, v4LowerHalf, v4UpperHalf, v6Default, v6LowerHalf, v6UpperHalf };
    Destination destination;
    std::string interfaceName;
    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// Half routes through a tunnel interface outrank the default route; half routes through any other
// interface only stand in when there is no default route.
std::optional<std::string> defaultRouteInterface(bool ipv6, const std::vector<RouteEntry>& routes,
                                                 const std::function<bool(std::string_view)>& isTunnelInterface);

// One reading of the three facts the conflicts are judged by.
struct SystemNetworkSnapshot {
    SystemProxySnapshot proxy;
    std::optional<std::string> defaultRouteInterfaceV4;
    std::optional<std::string> defaultRouteInterfaceV6;
    friend bool operator==(const SystemNetworkSnapshot&, const SystemNetworkSnapshot&) = default;
};

struct SystemProxyConflictEndpoint {
    SystemProxyKind kind;
    std::string host; // trimmed and lower-cased
    std::int64_t port = 0;
    friend bool operator==(const SystemProxyConflictEndpoint&, const SystemProxyConflictEndpoint&) = default;
};

struct CoexistenceConflict {
    enum class Kind { systemProxy, systemProxyPAC, tunFullTunnel }; // also the display order
    Kind kind;
    std::vector<SystemProxyConflictEndpoint> endpoints; // systemProxy only
    std::string interfaceName;                          // tunFullTunnel only

    static CoexistenceConflict systemProxy(std::vector<SystemProxyConflictEndpoint> endpoints) {
        return {Kind::systemProxy, std::move(endpoints), {}};
    }
    static CoexistenceConflict pac() { return {Kind::systemProxyPAC, {}, {}}; }
    static CoexistenceConflict fullTunnel(std::string interfaceName) {
        return {Kind::tunFullTunnel, {}, std::move(interfaceName)};
    }

    // Identifies the conflict across evaluations and launches: "system-proxy-pac", "tun" (whatever the
    // interface), "system-proxy:" and the endpoints as kind=host:port sorted by kind, joined by ",".
    std::string signature() const;
    // The English title and detail; the texts never name endpoints or interfaces.
    std::string title() const;
    std::string detail() const;

    friend bool operator==(const CoexistenceConflict&, const CoexistenceConflict&) = default;
};

struct CoexistenceDetection {
    // Whether a host is one of this computer's addresses (names never are).
    using HostTest = std::function<bool(std::string_view)>;
    struct Classified {
        SystemProxyConflictEndpoint endpoint;
        bool onThisComputer = false;
    };

    // The set endpoints in the order HTTP, HTTPS, SOCKS, each marked when it points at a listener on
    // this computer (a local host with a port 1 to 65535 that the proxy settings name).
    static std::vector<Classified> classifyProxyEndpoints(const SystemProxySnapshot& proxy, const HostTest& isThisComputer);
    // At most one conflict of each kind, in display order.
    static std::vector<CoexistenceConflict> detectConflicts(const SystemNetworkSnapshot& snapshot,
                                                            const HostTest& isThisComputer,
                                                            const std::function<bool(std::string_view)>& isTunnelInterface);
    static std::vector<SystemProxyConflictEndpoint> systemProxiesOnThisComputer(const SystemNetworkSnapshot& snapshot,
                                                                                const HostTest& isThisComputer);
};

// The on-this-computer proxies last seen, so that each new list is noted once.
struct SystemProxyOnThisComputerRecord {
    struct Outcome {
        enum class Kind { nothing, changed, cleared };
        Kind kind = Kind::nothing;
        std::vector<SystemProxyConflictEndpoint> endpoints;
    };
    std::optional<std::vector<SystemProxyConflictEndpoint>> last;

    // None forgets the list silently (the proxy is not running).
    Outcome update(const std::optional<std::vector<SystemProxyConflictEndpoint>>& next);
    // "HTTP 127.0.0.1:7890, SOCKS [::1]:7891. Requests that apps send through it ..."
    static std::string message(const std::vector<SystemProxyConflictEndpoint>& endpoints);
};

// Decides, from one evaluation to the next, what to notify, log and withdraw.
struct CoexistenceAlertStateMachine {
    struct Action {
        enum class Kind { postNotification, logNewConflicts, clearDeliveredNotification, logAllCleared };
        Kind kind;
        std::vector<CoexistenceConflict> conflicts;
        friend bool operator==(const Action&, const Action&) = default;
    };
    struct Step {
        std::vector<CoexistenceConflict> visible;
        std::vector<Action> actions;
    };

    std::set<std::string> notifiedSignatures;
    bool hadVisibleConflicts = false;
    std::set<std::string> loggedSignatures;
    bool hadDetectedConflicts = false;

    Step advance(const std::vector<CoexistenceConflict>& conflicts, const std::set<std::string>& dismissed);
};

} // namespace muvelo
