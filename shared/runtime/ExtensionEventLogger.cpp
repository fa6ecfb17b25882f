#include "shared/runtime/ExtensionEventLogger.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace muvelo {
namespace {

constexpr std::int64_t ipv6FilterSeconds = 1800;
constexpr const char* proxyNotFoundTitle = "Proxy Not Found, Traffic Blocked";

std::int64_t udpRetrySeconds(UDPFailureKind kind) {
    return kind == UDPFailureKind::associateRejected ? 1800 : 60;
}

// The whole seconds of a cooldown, fraction dropped; a value that is no number reads as 0.
std::int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    constexpr auto largest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (seconds >= largest) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (seconds <= -largest) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(seconds);
}

std::string quotedName(const std::string& name) {
    return "\"" + name + "\"";
}

std::string clearedDetails(const std::string& proxyName, const std::string& reason, double previousCooldown) {
    return quotedName(proxyName) + " \xE2\x80\x94 " + reason + "; cleared the previous " +
           std::to_string(wholeSeconds(previousCooldown)) + "-second cooldown.";
}

} // namespace

ExtensionEventLogger::ExtensionEventLogger(std::size_t maxSize, asio::any_io_executor target)
    : Actor("com.ravik.Muvelo.extension-events", target), buffer_(maxSize) {}

asio::awaitable<std::vector<ExtensionEventDTO>> ExtensionEventLogger::acknowledgeThenPending(
    std::vector<UUID> acknowledged) {
    std::sort(acknowledged.begin(), acknowledged.end());
    const auto kept = [&acknowledged](const ExtensionEventDTO& event) {
        return std::binary_search(acknowledged.begin(), acknowledged.end(), event.id);
    };
    std::vector<ExtensionEventDTO> pending = co_await buffer_.acknowledgeThenPeek(kept, drainLimit);
    co_return pending;
}

asio::awaitable<void> ExtensionEventLogger::record(ExtensionEventDTO event) {
    auto keep = [this, event = std::move(event)]() mutable -> asio::awaitable<void> {
        co_await buffer_.append(std::move(event));
    };
    co_await isolated(std::move(keep));
}

asio::awaitable<void> ExtensionEventLogger::log(std::string level, std::string category, std::string title,
                                                std::optional<std::string> details, std::optional<std::string> bundleID,
                                                std::optional<std::string> proxyName) {
    co_await record(ExtensionEventDTO::make(std::move(level), std::move(category), std::move(title), std::move(details),
                                            std::move(bundleID), std::move(proxyName)));
}

asio::awaitable<void> ExtensionEventLogger::udpRelayMarkedUnhealthy(std::string proxyName, UDPFailureKind kind,
                                                                    std::string reason) {
    std::string details = quotedName(proxyName) + " \xE2\x80\x94 " + reason + "; UDP will be retried after " +
                          std::to_string(udpRetrySeconds(kind)) + " seconds.";
    co_await record(ExtensionEventDTO::make("warning", "proxy", "UDP Relay Marked Unhealthy", std::move(details),
                                            std::nullopt, std::move(proxyName)));
}

asio::awaitable<void> ExtensionEventLogger::udpRelayHealthMarkCleared(std::string proxyName, std::string reason,
                                                                      double previousCooldown) {
    std::string details = clearedDetails(proxyName, reason, previousCooldown);
    co_await record(ExtensionEventDTO::make("info", "proxy", "UDP Relay Health Mark Cleared", std::move(details),
                                            std::nullopt, std::move(proxyName)));
}

asio::awaitable<void> ExtensionEventLogger::proxyIPv6MarkedUnhealthy(std::string proxyName, std::string reason) {
    std::string details = quotedName(proxyName) + " \xE2\x80\x94 " + reason + "; AAAA answers will be filtered for " +
                          std::to_string(ipv6FilterSeconds) + " seconds.";
    co_await record(ExtensionEventDTO::make("warning", "proxy", "Proxy IPv6 Marked Unhealthy", std::move(details),
                                            std::nullopt, std::move(proxyName)));
}

asio::awaitable<void> ExtensionEventLogger::proxyIPv6HealthMarkCleared(std::string proxyName, std::string reason,
                                                                       double previousCooldown) {
    std::string details = clearedDetails(proxyName, reason, previousCooldown);
    co_await record(ExtensionEventDTO::make("info", "proxy", "Proxy IPv6 Health Mark Cleared", std::move(details),
                                            std::nullopt, std::move(proxyName)));
}

asio::awaitable<void> ExtensionEventLogger::discoveryFallbackProxyMissing() {
    co_await record(ExtensionEventDTO::make(
        "error", "proxy", proxyNotFoundTitle,
        "Discovery's fallback points at a proxy the extension does not have, so traffic from apps without a rule is "
        "blocked instead of leaving directly. Turn Discovery off and on again to choose the fallback."));
}

asio::awaitable<void> ExtensionEventLogger::ruleProxyMissing(std::optional<std::string> ruleLabel,
                                                             std::optional<std::string> bundleID) {
    std::string details =
        ruleLabel ? "The rule " + quotedName(*ruleLabel) +
                        " points at a proxy the extension does not have, so the traffic it covers is blocked instead "
                        "of leaving directly. Stop and start protection to send the configuration again; if this "
                        "comes back, choose the rule's proxy again."
                  : "The configuration default points at a proxy the extension does not have, so traffic from apps "
                    "without a rule is blocked instead of leaving directly. Stop and start protection to send the "
                    "configuration again; if this comes back, choose the default proxy again.";
    co_await record(
        ExtensionEventDTO::make("error", "proxy", proxyNotFoundTitle, std::move(details), std::move(bundleID)));
}

} // namespace muvelo
