#include "shared/runtime/TrafficStats.h"

#include <algorithm>
#include <utility>

namespace muvelo {

asio::awaitable<void> TrafficStats::tcpConnectionOpened(std::string appKey) {
    std::lock_guard lock(mutex_);
    ++activeTCPConnections_;
    ++connectionsByApp_[std::move(appKey)];
    return done();
}

asio::awaitable<void> TrafficStats::udpSessionOpened(std::string appKey) {
    std::lock_guard lock(mutex_);
    ++activeUDPSessions_;
    ++connectionsByApp_[std::move(appKey)];
    return done();
}

asio::awaitable<void> TrafficStats::tcpConnectionClosed(std::string appKey) {
    tcpConnectionClosedNow(appKey);
    return done();
}

void TrafficStats::tcpConnectionClosedNow(const std::string& appKey) {
    std::lock_guard lock(mutex_);
    activeTCPConnections_ = std::max<std::int64_t>(0, activeTCPConnections_ - 1);
    connectionClosed(appKey);
}

asio::awaitable<void> TrafficStats::udpSessionClosed(std::string appKey) {
    std::lock_guard lock(mutex_);
    activeUDPSessions_ = std::max<std::int64_t>(0, activeUDPSessions_ - 1);
    connectionClosed(appKey);
    return done();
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
    std::lock_guard lock(mutex_);
    activeTCPConnections_ = 0;
    activeUDPSessions_ = 0;
    connectionsByApp_.clear();
    return done();
}

asio::awaitable<std::int64_t> TrafficStats::activeConnections() {
    std::lock_guard lock(mutex_);
    return ready(activeTCPConnections_ + activeUDPSessions_);
}

asio::awaitable<std::int64_t> TrafficStats::activeAppsCount() {
    std::lock_guard lock(mutex_);
    return ready(static_cast<std::int64_t>(connectionsByApp_.size()));
}

} // namespace muvelo
