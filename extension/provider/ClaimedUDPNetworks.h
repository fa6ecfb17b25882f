#pragma once

// Which outbound UDP the tunnel claims (by destination network), the link-local DNS servers it
// claims one by one, and the real-time relay destinations it never claims.

#include <string>
#include <vector>

namespace muvelo {

struct ClaimedUDPNetworks {
    struct Network {
        std::string address;
        int prefix = 0;
        friend bool operator==(const Network&, const Network&) = default;
    };

    // All IPv4 but 0.0.0.0/8 and 127.0.0.0/8, as the fewest blocks (13).
    static const std::vector<Network>& ipv4();
    // All IPv6 but ::/16 and fe80::/10 (24).
    static const std::vector<Network>& ipv6();
    // ipv4() then ipv6() (37).
    static const std::vector<Network>& all();

    // The fe80::/10 servers among these texts, each once (first kept), as /128 networks.
    static std::vector<Network> linkLocalDNSServers(const std::vector<std::string>& servers);
};

struct AppleRealTimeRelay {
    struct Exclusion {
        std::string address;
        int prefix = 0;
        int port = 0;
        friend bool operator==(const Exclusion&, const Exclusion&) = default;
    };

    // Four networks, UDP ports 3478 to 3497 each (80 entries), network by network.
    static const std::vector<Exclusion>& exclusions();
};

} // namespace muvelo
