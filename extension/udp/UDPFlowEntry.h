#pragma once

// What becomes of a UDP flow the provider took: the flow decision engine decides it and the route's
// carrier takes its datagrams. Flows routed direct pass through a socket of their own; flows the
// rules block, or whose proxy carries no UDP, are refused; a route whose carrier is not part of
// this build (a proxy's datagram relay, a direct entry, Target Hosts that sort datagrams one by
// one) is refused too rather than sent another way than its rule says.

#include "extension/decision/FlowDecision.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Awaitable.h"
#include "shared/model/ProxyType.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

class PubLog;

// Why a UDP flow's datagrams are not carried.
struct UDPRefusal {
    struct Blocked {
        bool writesRow = false;
        friend bool operator==(const Blocked&, const Blocked&) = default;
    };
    struct ProxyIsTCPOnly {
        std::string proxyName;
        friend bool operator==(const ProxyIsTCPOnly&, const ProxyIsTCPOnly&) = default;
    };
    struct ProxyTypeHasNoUDP {
        ProxyType type = ProxyType::http;
        friend bool operator==(const ProxyTypeHasNoUDP&, const ProxyTypeHasNoUDP&) = default;
    };
    struct DiscoveryFallback {
        friend bool operator==(const DiscoveryFallback&, const DiscoveryFallback&) = default;
    };

    std::variant<Blocked, ProxyIsTCPOnly, ProxyTypeHasNoUDP, DiscoveryFallback> value = Blocked{};

    // "[" + tag + "] ..." as the refusal is logged.
    std::string logLine(std::string_view tag) const;
    friend bool operator==(const UDPRefusal&, const UDPRefusal&) = default;
};

class UDPFlowEntry {
public:
    using UDPFlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    // The label a pass-through session marks its log lines with.
    static constexpr std::string_view passThroughLabel = "Direct UDP pass-through";

    struct Environment {
        // The flow's decision; the engine reads no destination from a UDP flow.
        std::function<asio::awaitable<FlowDecision>(UDPFlowPtr flow)> decide;
        // The decision's rule holds Target Hosts (its datagrams are then sorted one by one).
        std::function<bool(const FlowDecision& decision)> hasTargetFilter;
        // Starts and registers the direct pass-through session of the flow.
        std::function<void(UDPFlowPtr flow, std::string bundleID, std::string label)> startPassThrough;
        const PubLog* log = nullptr;  // none: the "flow" category

        std::vector<std::string> unsetHooks() const;
    };

    // How a decided flow is carried.
    struct Carriage {
        enum class Kind { passThrough, refused, notCarriedHere };
        Kind kind = Kind::passThrough;
        std::optional<UDPRefusal> refusal;  // refused
        friend bool operator==(const Carriage&, const Carriage&) = default;
    };

    explicit UDPFlowEntry(Environment environment);

    static Carriage carriage(const FlowDecision& decision, bool hasTargetFilter);

    // Decides the flow and hands it to its carrier, or refuses it; never throws.
    asio::awaitable<void> handle(UDPFlowPtr flow) const;

private:
    const PubLog& log() const;
    Environment environment_;
};

} // namespace muvelo
