#pragma once

// Keeps a proxy server running on this machine from having its own connections routed back into
// itself: a flow whose executable is a known proxy server path, or whose process is found listening
// on the local port of the proxy its decision routes to, is a routing loop and must go direct. A
// newly found server path is learned by the rule store and reported once as an extension event.

#include "extension/decision/FlowDecision.h"
#include "platform/runtime/Awaitable.h"
#include "shared/runtime/LogThrottle.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

class ExtensionEventLogger;
class PubLog;
class RuleStore;
class RuleStoreSnapshot;
class SenderIdentity;

class RoutingLoopGuard {
public:
    struct Sources {
        const SenderIdentity* sender = nullptr;  // the listener search
        // The standardised executable path a process runs now; none when it cannot be read.
        std::function<std::optional<std::string>(std::int32_t pid)> executablePath;
        ExtensionEventLogger* events = nullptr;   // none: no event is written
        const PubLog* log = nullptr;             // none: the "flow" category
        platform::runtime::Clock* clock = &platform::runtime::Clock::system();
    };

    explicit RoutingLoopGuard(Sources sources);
    RoutingLoopGuard(const RoutingLoopGuard&) = delete;
    RoutingLoopGuard& operator=(const RoutingLoopGuard&) = delete;

    // True when the flow's process serves a local proxy and must not be routed into one.
    asio::awaitable<bool> isRoutingLoop(FlowDecision decision, std::int32_t pid, std::string executablePath,
                                        RuleStore& ruleStore);
    // The process listens on the port and still runs that executable.
    bool confirmsProxyListener(int port, std::int32_t pid, std::string_view executablePath);
    // The token's process is a known proxy server path or listens on the port.
    bool isLocalProxySender(int port, std::span<const std::uint8_t> auditToken, const RuleStoreSnapshot& snapshot);

private:
    const PubLog& log() const;

    Sources sources_;
    LogThrottle listenerCheckThrottle_;
};

} // namespace muvelo
