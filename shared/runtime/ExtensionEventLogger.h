#pragma once

#include "platform/runtime/Actor.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/runtime/LogBuffer.h"
#include "shared/traffic/UDPFailureKind.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

// The user-visible history of what the extension did or suffered, pulled by the app for its
// activity log. Always recorded (the connection-log switch does not apply); the newest 200 kept.
class ExtensionEventLogger : public platform::runtime::Actor {
public:
    static constexpr std::size_t bufferSize = 200;
    // Events per getExtensionEvents reply.
    static constexpr std::size_t drainLimit = 50;

    explicit ExtensionEventLogger(std::size_t maxSize = bufferSize,
                                  asio::any_io_executor target = platform::runtime::Executor::shared().executor());

    // level: "info", "warning" or "error"; category: "proxy", "extension" or "ipc".
    asio::awaitable<void> log(std::string level, std::string category, std::string title,
                              std::optional<std::string> details = std::nullopt,
                              std::optional<std::string> bundleID = std::nullopt,
                              std::optional<std::string> proxyName = std::nullopt);

    asio::awaitable<void> udpRelayMarkedUnhealthy(std::string proxyName, UDPFailureKind kind, std::string reason);
    asio::awaitable<void> udpRelayHealthMarkCleared(std::string proxyName, std::string reason,
                                                    double previousCooldown);
    asio::awaitable<void> proxyIPv6MarkedUnhealthy(std::string proxyName, std::string reason);
    asio::awaitable<void> proxyIPv6HealthMarkCleared(std::string proxyName, std::string reason,
                                                     double previousCooldown);
    asio::awaitable<void> discoveryFallbackProxyMissing();
    // Without a label: the configuration default names the missing proxy.
    asio::awaitable<void> ruleProxyMissing(std::optional<std::string> ruleLabel,
                                           std::optional<std::string> bundleID);

    // The getExtensionEvents reply: the oldest events (at most 50) go to `encode`, and leave the
    // buffer only once it has returned; when it throws they stay for the next request.
    template <class Encode>
    auto drainEvents(Encode encode) {
        return buffer_.drain(drainLimit, std::move(encode));
    }

    // The getExtensionEvents reply under acknowledgement: the events the app says it kept leave the
    // buffer, and the oldest of the rest (at most 50) are returned and stay until the app
    // acknowledges them. Unknown identifiers are ignored.
    asio::awaitable<std::vector<ExtensionEventDTO>> acknowledgeThenPending(std::vector<UUID> acknowledged);

    LogBuffer<ExtensionEventDTO>& buffer() noexcept { return buffer_; }

private:
    asio::awaitable<void> record(ExtensionEventDTO event);

    LogBuffer<ExtensionEventDTO> buffer_;
};

} // namespace muvelo
