#include "shared/traffic/ProxyUDPHealthTracker.h"

#include <utility>

namespace muvelo {

ProxyUDPHealthTracker& ProxyUDPHealthTracker::shared() {
    static ProxyUDPHealthTracker* const tracker = new ProxyUDPHealthTracker();
    return *tracker;
}

std::optional<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::markUnhealthy(const UUID& proxyID,
                                                                                  const std::string& proxyName,
                                                                                  UDPFailureKind kind, Date now) {
    UDPHealthState::FailureRecord record{proxyID, proxyName, kind, now,
                                         kind == UDPFailureKind::associateRejected ? rejectedCooldown : cooldown};
    std::lock_guard lock(mutex_);
    silence_.lastFailure.erase(proxyID);
    auto [it, inserted] = state_.lastFailure.try_emplace(proxyID, record);
    const bool wasMarked = !inserted && now.timeIntervalSince(it->second.at) < it->second.cooldown;
    it->second = record;
    if (wasMarked) return std::nullopt;
    return record;
}

std::vector<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::reset() {
    std::vector<UDPHealthState::FailureRecord> records;
    std::lock_guard lock(mutex_);
    records.reserve(state_.lastFailure.size());
    for (auto& [id, record] : state_.lastFailure) records.push_back(std::move(record));
    state_.lastFailure.clear();
    silence_.lastFailure.clear();
    return records;
}

} // namespace muvelo
