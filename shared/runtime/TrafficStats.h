#pragma once

#include "platform/runtime/Actor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace muvelo {

// The connections the extension carries right now, in total and per app (TCP and UDP together).
// An actor: callers await each operation. A close without a matching open (or after reset) changes
// nothing visible: totals never go below 0 and no app is kept with a count of 0 or less.
class TrafficStats : public platform::runtime::Actor {
public:
    // The process-wide instance, made on first use.
    static TrafficStats& shared();

    explicit TrafficStats(asio::any_io_executor target = platform::runtime::Executor::shared().executor());

    asio::awaitable<void> tcpConnectionOpened(std::string appKey);
    asio::awaitable<void> udpSessionOpened(std::string appKey);
    asio::awaitable<void> tcpConnectionClosed(std::string appKey);
    asio::awaitable<void> udpSessionClosed(std::string appKey);
    asio::awaitable<void> reset();

    // TCP connections plus UDP sessions.
    asio::awaitable<std::int64_t> activeConnections();
    // Apps with at least one live connection.
    asio::awaitable<std::int64_t> activeAppsCount();

private:
    void connectionClosed(const std::string& appKey);

    std::int64_t activeTCPConnections_ = 0;
    std::int64_t activeUDPSessions_ = 0;
    std::unordered_map<std::string, std::int64_t> connectionsByApp_;
};

} // namespace muvelo
