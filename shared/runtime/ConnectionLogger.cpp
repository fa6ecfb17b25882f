#include "shared/runtime/ConnectionLogger.h"

#include <utility>

namespace muvelo {

ConnectionLogger::ConnectionLogger(LoggingStateBox& state, std::size_t maxSize, asio::any_io_executor target)
    : Actor("com.ravik.Muvelo.connection-logger", target), state_(state), buffer_(maxSize) {}

asio::awaitable<void> ConnectionLogger::log(ConnectionLogDTO row) {
    logNow(std::move(row));
    co_return;
}

void ConnectionLogger::logNow(ConnectionLogDTO row) {
    // On the caller's thread: the switch is read under the state's lock and the buffer is its own
    // lock, and a row is written for every flow.
    if (isEnabled()) buffer_.push(std::move(row));
}

void ConnectionLogger::logNow(PackedConnectionRow row) {
    if (isEnabled()) buffer_.pushStored(std::move(row));
}

bool ConnectionLogger::isEnabled() const {
    return read([](const LoggingState& s) { return s.isEnabled; });
}

bool ConnectionLogger::isDiscoveryMode() const {
    return read([](const LoggingState& s) { return s.isDiscoveryMode; });
}

std::optional<DiscoveryFallbackKind> ConnectionLogger::discoveryFallbackKind() const {
    return read([](const LoggingState& s) { return s.discoveryFallbackKind; });
}

std::optional<UUID> ConnectionLogger::discoveryFallbackProxyID() const {
    return read([](const LoggingState& s) { return s.discoveryFallbackProxyID; });
}

std::optional<Date> ConnectionLogger::discoveryDeadline() const {
    return read([](const LoggingState& s) { return s.discoveryDeadline; });
}

asio::awaitable<void> ConnectionLogger::setEnabled(bool enabled) {
    auto apply = [this, enabled] { state_.withLock([enabled](LoggingState& s) { s.isEnabled = enabled; }); };
    co_await isolated(apply);
}

asio::awaitable<void> ConnectionLogger::setDiscoveryMode(bool enabled,
                                                         std::optional<DiscoveryFallbackKind> fallbackKind,
                                                         std::optional<UUID> fallbackProxyID,
                                                         std::optional<Date> deadline) {
    auto apply = [this, enabled, fallbackKind, fallbackProxyID, deadline] {
        state_.withLock([&](LoggingState& s) {
            s.isDiscoveryMode = enabled;
            s.discoveryFallbackKind = enabled ? fallbackKind : std::nullopt;
            s.discoveryFallbackProxyID =
                enabled && fallbackKind == DiscoveryFallbackKind::proxy ? fallbackProxyID : std::nullopt;
            s.discoveryDeadline = enabled ? deadline : std::nullopt;
        });
    };
    co_await isolated(apply);
}

asio::awaitable<bool> ConnectionLogger::expireDiscoveryMode(Date deadline) {
    auto expire = [this, deadline] {
        return state_.withLock([deadline](LoggingState& s) {
            if (!s.isDiscoveryMode || s.discoveryDeadline != deadline) {
                return false;
            }
            s.isDiscoveryMode = false;
            s.discoveryFallbackKind.reset();
            s.discoveryFallbackProxyID.reset();
            s.discoveryDeadline.reset();
            return true;
        });
    };
    co_return co_await isolated(expire);
}

} // namespace muvelo
