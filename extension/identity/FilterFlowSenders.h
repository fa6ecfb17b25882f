#pragma once

// The senders of UDP socket flows as the content filter saw them, so that the proxy provider can
// judge a UDP flow that names this extension as its source by its real sender. Records live 10
// seconds; at most 2048 are held.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace muvelo {

namespace platform::provider {
class AppProxyFlow;
}

class FilterFlowSenders {
public:
    static constexpr double lifetime = 10.0;
    static constexpr std::size_t capacity = 2048;

    struct Recorded {
        Bytes auditToken;
        double recordedAt = 0;
    };
    struct Table {
        std::unordered_map<UUID, Recorded> senders;
        std::vector<UUID> arrivals;
        std::size_t head = 0;
    };

    // Seconds of monotonic uptime.
    using Clock = std::function<double()>;

    // Seconds of the system's uptime.
    static Clock uptime();
    explicit FilterFlowSenders(Clock clock);

    void record(const UUID& identifier, const Bytes& auditToken);
    // The recorded sender of a flow that names this extension (ownPID) as its source; none otherwise,
    // and none when the record names this extension too.
    std::optional<Bytes> recordedSender(const std::optional<Bytes>& appToken, const std::optional<UUID>& identifier,
                                        std::int32_t ownPID);
    static std::optional<std::int32_t> tokenPID(const Bytes& token);

    std::size_t count() const;
    double now() const { return clock_(); }

private:
    mutable std::mutex lock_;
    Table table_;
    Clock clock_;
};

// The tag on an app-proxy flow naming its real sender.
class FilteredSender {
public:
    explicit FilteredSender(Bytes auditToken) : auditToken(std::move(auditToken)) {}
    const Bytes auditToken;
};

// Looks the flow's sender up and, when one was recorded, tags the flow with it and returns its token.
std::optional<Bytes> attachFilteredSender(FilterFlowSenders& table, platform::provider::AppProxyFlow& flow);
// The tag, when the flow has one.
std::shared_ptr<const FilteredSender> filteredSender(const platform::provider::AppProxyFlow& flow);

} // namespace muvelo
