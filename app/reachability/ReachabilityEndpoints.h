#pragma once

// The outside servers every reachability probe aims at: the web server whose "/generate_204" answers the
// egress request through each tunnel, and the resolver name each DNS question asks for; and the page a
// direct entry's latency test fetches from the same host. One place, so that a test can point all of
// them at servers on 127.0.0.1.

#include <cstdint>
#include <string>

namespace muvelo {

struct ReachabilityEndpoints {
    // The connectivity-check host: asked for plain HTTP on `egressPort` through every tunnel.
    std::string egressHost = "connectivitycheck.gstatic.com";
    uint16_t egressPort = 80;
    std::string egressPath = "/generate_204";
    // A public name that always resolves, asked as type A of the DNS test server.
    std::string resolverName = "dns.google";
    // The plain-HTTP page a direct entry is tested with, whatever test URL the user chose.
    std::string directEntryPath = "/hotspot-detect.html";

    std::string directEntryTestURL() const {
        return "http://" + egressHost + (egressPort == 80 ? "" : ":" + std::to_string(egressPort)) + directEntryPath;
    }

    static ReachabilityEndpoints defaults() { return {}; }
};

} // namespace muvelo
