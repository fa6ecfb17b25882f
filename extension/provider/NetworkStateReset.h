#pragma once

// Dropping everything that holds only on one network: proxy-health verdicts, group test results,
// delivery samples, observed resolvers, DNS-over-TCP channels and the session pools.

#include "platform/foundation/UUID.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyHealthResetReport {
    enum class Kind { udpRelay, ipv6 };
    struct Entry {
        UUID proxyID;
        std::string proxyName;
        double cooldown = 0;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    struct Row {
        Kind kind = Kind::udpRelay;
        std::string proxyName;
        double cooldown = 0;
        friend bool operator==(const Row&, const Row&) = default;
    };

    std::string reason;
    std::vector<Row> rows;  // UDP ones first

    // Sorted by the proxy identifier's text.
    static std::vector<Row> rowsOf(std::vector<Entry> entries, Kind kind);
    // None when nothing was cleared.
    std::optional<std::string> logLine() const;

    friend bool operator==(const ProxyHealthResetReport&, const ProxyHealthResetReport&) = default;
};

// The steps of the reset, in the order they run; an empty one does nothing. Each takes a
// continuation to call when it is done.
struct NetworkStateResetSteps {
    using Step = std::function<void(std::function<void()> done)>;
    // Takes the UDP failure verdicts and the IPv6 verdicts and forgets them.
    std::function<void(std::function<void(std::vector<ProxyHealthResetReport::Entry> udp,
                                          std::vector<ProxyHealthResetReport::Entry> ipv6)>)>
        takeProxyHealth;
    std::function<void(const ProxyHealthResetReport::Row& row, const std::string& reason, std::function<void()> done)>
        recordClearedVerdict;
    Step dropGroupTestResults;
    Step clearDeliverySamples;
    Step clearObservedResolvers;
    Step closeDNSChannels;
    Step letSessionPoolsGo;

    std::vector<std::string> unsetHooks() const;
};

void networkStateReset(const NetworkStateResetSteps& steps, std::string reason, std::function<void()> done);

} // namespace muvelo
