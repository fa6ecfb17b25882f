#pragma once

// Keeps a proxy server running on this machine from having its own connections routed back into
// itself: a flow whose executable is a known proxy server path, or whose process is found listening
// on the local port of the proxy its decision routes to, is a routing loop and must go direct. A
// newly found server path is learned by the rule store and reported once as an extension event.

#include "extension/decision/FlowDecision.h"
#include "extension/identity/SenderIdentity.h"
#include "platform/runtime/Awaitable.h"
#include "shared/runtime/LogThrottle.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

class ExtensionEventLogger;
class PubLog;
class RuleStore;
class RuleStoreSnapshot;

class RoutingLoopGuard {
public:
    // How long the listener search's answer for a process and port is kept: every proxied flow of
    // an app asks it, and it reads the process's descriptors. A process that opens or closes a
    // listener is seen once this has passed.
    static constexpr std::chrono::seconds listenerAnswerLifetime{2};
    static constexpr std::size_t listenerAnswerLimit = 1024;

    struct Sources {
        const SenderIdentity* sender = nullptr;  // the listener search; required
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
    // The same for a flow the store has already said is not from a known proxy server and is routed
    // to a local proxy port: only the listener test, and the store's learning when it confirms.
    asio::awaitable<bool> isRoutingLoopToLocalPort(FlowDecision decision, std::int32_t pid, std::string executablePath,
                                                   RuleStore& ruleStore);
    // The process listens on the port and still runs that executable.
    bool confirmsProxyListener(int port, std::int32_t pid, std::string_view executablePath);
    // The token's process is a known proxy server path or listens on the port.
    bool isLocalProxySender(int port, std::span<const std::uint8_t> auditToken, const RuleStoreSnapshot& snapshot);

private:
    const PubLog& log() const;
    SocketSearchOutcome listenerSearch(std::int32_t pid, std::uint16_t port);

    struct ListenerAnswer {
        SocketSearchOutcome outcome;
        std::chrono::nanoseconds at{};
    };

    Sources sources_;
    LogThrottle listenerCheckThrottle_;
    std::mutex answersMutex_;
    std::map<std::pair<std::int32_t, std::uint16_t>, ListenerAnswer> answers_;
};

} // namespace muvelo
