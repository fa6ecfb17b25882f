#pragma once

#include "platform/runtime/Awaitable.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace muvelo {

// The connections the extension carries right now, in total and per app (TCP and UDP together).
// Each operation is one critical section on the caller's thread, done when called (its awaitable is
// ready): every flow opens and closes a count, and a queue of its own would cost each two thread
// switches. A close without a matching open (or after reset) changes nothing visible: totals never go
// below 0 and no app is kept with a count of 0 or less.
class TrafficStats {
public:
    TrafficStats() = default;

    asio::awaitable<void> tcpConnectionOpened(std::string appKey);
    asio::awaitable<void> udpSessionOpened(std::string appKey);
    asio::awaitable<void> tcpConnectionClosed(std::string appKey);
    // The same, for a caller that is no coroutine (a relay's end).
    void tcpConnectionClosedNow(const std::string& appKey);
    asio::awaitable<void> udpSessionClosed(std::string appKey);
    asio::awaitable<void> reset();

    // TCP connections plus UDP sessions.
    asio::awaitable<std::int64_t> activeConnections();
    // Apps with at least one live connection.
    asio::awaitable<std::int64_t> activeAppsCount();

private:
    void connectionClosed(const std::string& appKey);
    static asio::awaitable<void> done() { co_return; }
    static asio::awaitable<std::int64_t> ready(std::int64_t value) { co_return value; }

    std::mutex mutex_;

    std::int64_t activeTCPConnections_ = 0;
    std::int64_t activeUDPSessions_ = 0;
    std::unordered_map<std::string, std::int64_t> connectionsByApp_;
};

} // namespace muvelo
