#pragma once

// The well-known servers both programs probe to learn whether traffic flows: the app through the
// tunnel, the extension on its own connections outside it. One list, so that the two probes ask the
// same servers.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace muvelo {

struct ProbeTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string label;

    // Two public resolvers' IPv4 addresses on 443, then the desktop's connectivity-check host on 80.
    static const std::vector<ProbeTarget>& defaultTargets();

    friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

// One TCP connection probe.
class DataPlaneProber {
public:
    virtual ~DataPlaneProber() = default;
    // True when a connection to the endpoint became ready within the timeout; never throws.
    virtual asio::awaitable<bool> probe(std::string host, std::uint16_t port, double timeout) = 0;
};

} // namespace muvelo
