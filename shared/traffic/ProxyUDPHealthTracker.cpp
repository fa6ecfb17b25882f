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
    silence_.erase(proxyID);
    auto [it, inserted] = state_.lastFailure.try_emplace(proxyID, record);
    const bool wasMarked = !inserted && now.timeIntervalSince(it->second.at) < it->second.cooldown;
    it->second = record;
    if (wasMarked) return std::nullopt;
    return record;
}

std::optional<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::clearMark(const UUID& proxyID) {
    std::lock_guard lock(mutex_);
    silence_.erase(proxyID);
    auto it = state_.lastFailure.find(proxyID);
    if (it == state_.lastFailure.end()) return std::nullopt;
    UDPHealthState::FailureRecord record = std::move(it->second);
    state_.lastFailure.erase(it);
    return record;
}

ProxyUDPHealthTracker::RelayWriteUpdate ProxyUDPHealthTracker::recordRelayWrite(const UUID& proxyID,
                                                                                const std::string& proxyName,
                                                                                std::uint16_t port, Date now) {
    RelayWriteUpdate update;
    std::lock_guard lock(mutex_);
    if (auto it = state_.lastFailure.find(proxyID); it != state_.lastFailure.end()) {
        if (now.timeIntervalSince(it->second.at) < it->second.cooldown) {
            silence_.erase(proxyID);
            return update;
        }
        update.recovered = std::move(it->second);
        state_.lastFailure.erase(it);
    }
    if (port == 443) return update;
    auto [run, fresh] = silence_.try_emplace(proxyID, UDPRelaySilenceRun::Run{1, now, now});
    if (fresh) return update;
    if (now.timeIntervalSince(run->second.lastWriteAt) >= UDPRelaySilenceRun::gap) {
        run->second = {1, now, now};
        return update;
    }
    run->second.datagrams += 1;
    run->second.lastWriteAt = now;
    const double elapsed = now.timeIntervalSince(run->second.startedAt);
    if (run->second.datagrams > UDPRelaySilenceRun::datagrams && elapsed >= UDPRelaySilenceRun::seconds) {
        update.verdict = UDPRelaySilenceRun::Verdict{run->second.datagrams, elapsed};
        silence_.erase(run);
        state_.lastFailure[proxyID] = {proxyID, proxyName, UDPFailureKind::silentRelay, now, cooldown};
    }
    return update;
}

bool ProxyUDPHealthTracker::isUnhealthy(const UUID& proxyID, Date now) {
    std::lock_guard lock(mutex_);
    auto it = state_.lastFailure.find(proxyID);
    return it != state_.lastFailure.end() && now.timeIntervalSince(it->second.at) < it->second.cooldown;
}

std::vector<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::reset() {
    std::vector<UDPHealthState::FailureRecord> records;
    std::lock_guard lock(mutex_);
    records.reserve(state_.lastFailure.size());
    for (auto& [id, record] : state_.lastFailure) records.push_back(std::move(record));
    state_.lastFailure.clear();
    silence_.clear();
    return records;
}

} // namespace muvelo
