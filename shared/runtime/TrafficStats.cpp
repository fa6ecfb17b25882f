#include "shared/runtime/TrafficStats.h"

#include <algorithm>
#include <utility>

namespace muvelo {

TrafficStats& TrafficStats::shared() {
    static auto* stats = new TrafficStats;
    return *stats;
}

TrafficStats::TrafficStats(asio::any_io_executor target)
    : Actor("com.ravik.Muvelo.traffic-stats", std::move(target)) {}

asio::awaitable<void> TrafficStats::tcpConnectionOpened(std::string appKey) {
    auto open = [this, appKey = std::move(appKey)] {
        ++activeTCPConnections_;
        ++connectionsByApp_[appKey];
    };
    co_await isolated(std::move(open));
}

asio::awaitable<void> TrafficStats::udpSessionOpened(std::string appKey) {
    auto open = [this, appKey = std::move(appKey)] {
        ++activeUDPSessions_;
        ++connectionsByApp_[appKey];
    };
    co_await isolated(std::move(open));
}

asio::awaitable<void> TrafficStats::tcpConnectionClosed(std::string appKey) {
    auto close = [this, appKey = std::move(appKey)] {
        activeTCPConnections_ = std::max<std::int64_t>(0, activeTCPConnections_ - 1);
        connectionClosed(appKey);
    };
    co_await isolated(std::move(close));
}

asio::awaitable<void> TrafficStats::udpSessionClosed(std::string appKey) {
    auto close = [this, appKey = std::move(appKey)] {
        activeUDPSessions_ = std::max<std::int64_t>(0, activeUDPSessions_ - 1);
        connectionClosed(appKey);
    };
    co_await isolated(std::move(close));
}

void TrafficStats::connectionClosed(const std::string& appKey) {
    auto found = connectionsByApp_.find(appKey);
    if (found == connectionsByApp_.end()) {
        return;
    }
    if (--found->second <= 0) {
        connectionsByApp_.erase(found);
    }
}

asio::awaitable<void> TrafficStats::reset() {
    co_await isolated([this] {
        activeTCPConnections_ = 0;
        activeUDPSessions_ = 0;
        connectionsByApp_.clear();
    });
}

asio::awaitable<std::int64_t> TrafficStats::activeConnections() {
    co_return co_await isolated([this] { return activeTCPConnections_ + activeUDPSessions_; });
}

asio::awaitable<std::int64_t> TrafficStats::activeAppsCount() {
    co_return co_await isolated([this] { return static_cast<std::int64_t>(connectionsByApp_.size()); });
}

} // namespace muvelo
