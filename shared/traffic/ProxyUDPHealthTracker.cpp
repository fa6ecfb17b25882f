/*
 * Keeps the failure marks of proxies' UDP relays and the runs of unanswered writes that can lead
 * to one. A write first passes through observe, which lifts an expired mark, and then joins or
 * starts its proxy's run; a run that is long enough sets a mark through markLocked. A relay
 * response wipes both. A proxy has no run while its mark lasts, and one mutex guards the two maps
 * together.
 */
#include "shared/traffic/ProxyUDPHealthTracker.h"

#include <cerrno>
#include <utility>

namespace muvelo {

std::optional<UDPFailureKind> udpFailureKindForRelayWriteError(const platform::net::NWError& error,
                                                               bool relayHasAnswered) {
    // A refusal counts only before the relay's first answer; another error, or a later refusal,
    // gives no failure kind.
    if (!relayHasAnswered && error.isPOSIX(ECONNREFUSED)) return UDPFailureKind::refusedRelay;
    return std::nullopt;
}

UDPHealthState::Observation UDPHealthState::observe(const UUID& proxyID, HealthInstant now) {
    auto it = lastFailure.find(proxyID);
    if (it == lastFailure.end()) return {};
    // A 60 s mark set at 100 s holds at 159 s and is lifted at 160 s.
    if (secondsBetween(it->second.at, now) < it->second.cooldown) return {false, std::nullopt};
    // The record is moved out before erase destroys it.
    Observation observation{true, std::move(it->second)};
    lastFailure.erase(it);
    return observation;
}

ProxyUDPHealthTracker::ProxyUDPHealthTracker(platform::runtime::Clock& clock) : clock_(clock) {}

UDPHealthState::Observation ProxyUDPHealthTracker::observe(const UUID& proxyID) {
    return observe(proxyID, clock_.continuousNow());
}

UDPHealthState::Observation ProxyUDPHealthTracker::observe(const UUID& proxyID, HealthInstant now) {
    std::lock_guard lock(mutex_);
    return state_.observe(proxyID, now);
}

std::optional<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::markFailure(const UUID& proxyID,
                                                                                const std::string& proxyName,
                                                                                UDPFailureKind kind) {
    return markFailure(proxyID, proxyName, kind, clock_.continuousNow());
}

std::optional<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::markFailure(const UUID& proxyID,
                                                                                const std::string& proxyName,
                                                                                UDPFailureKind kind, HealthInstant now) {
    std::lock_guard lock(mutex_);
    return markLocked(proxyID, proxyName, kind, now);
}

std::optional<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::markLocked(const UUID& proxyID,
                                                                               const std::string& proxyName,
                                                                               UDPFailureKind kind, HealthInstant now) {
    // The mark replaces the run, so counting starts from nothing once the mark is gone.
    silence_.forget(proxyID);
    UDPHealthState::FailureRecord record{proxyID, proxyName, kind, now, udpFailureCooldown(kind)};
    // try_emplace leaves an earlier record in place, so its age can be checked before it is
    // overwritten. With a 60 s mark from 100 s, a failure at 150 s answers none but restarts the
    // mark at 150 s; had it come at 160 s, it would be answered as new.
    auto [it, inserted] = state_.lastFailure.try_emplace(proxyID, record);
    const bool wasMarked = !inserted && secondsBetween(it->second.at, now) < it->second.cooldown;
    it->second = record;
    if (wasMarked) return std::nullopt;
    return record;
}

ProxyUDPHealthTracker::RelayWriteUpdate ProxyUDPHealthTracker::recordRelayWrite(const UUID& proxyID,
                                                                                const std::string& proxyName,
                                                                                std::uint16_t port) {
    return recordRelayWrite(proxyID, proxyName, port, clock_.continuousNow());
}

ProxyUDPHealthTracker::RelayWriteUpdate ProxyUDPHealthTracker::recordRelayWrite(const UUID& proxyID,
                                                                                const std::string& proxyName,
                                                                                std::uint16_t port, HealthInstant now) {
    RelayWriteUpdate update;
    std::lock_guard lock(mutex_);
    UDPHealthState::Observation observation = state_.observe(proxyID, now);
    if (!observation.isHealthy) {
        silence_.forget(proxyID);
        return update;
    }
    update.recovered = std::move(observation.recovered);
    // Checked after the expired mark is taken, so a write to 443 still reports a recovery; it
    // neither extends nor restarts a run.
    if (port == 443) return update;
    auto [run, fresh] = silence_.runs.try_emplace(proxyID, UDPRelaySilenceRun::Run{1, now, now});
    if (fresh) return update;
    if (secondsBetween(run->second.lastWriteAt, now) >= UDPRelaySilenceRun::gap) {
        run->second = {1, now, now};
        return update;
    }
    run->second.datagrams += 1;
    run->second.lastWriteAt = now;
    const double elapsed = secondsBetween(run->second.startedAt, now);
    // Both limits must be met. With a write every 0.5 s, the seventh reaches 3 s but is too few;
    // the tenth, at 4.5 s, marks with 10 datagrams.
    if (run->second.datagrams > UDPRelaySilenceRun::datagrams && elapsed >= UDPRelaySilenceRun::seconds) {
        update.verdict = UDPRelaySilenceRun::Verdict{run->second.datagrams, elapsed};
        // The mutex is already held, so markFailure, which locks it, cannot be used here. This
        // call also erases the run, which is why the verdict is copied out first and run is not
        // used again.
        markLocked(proxyID, proxyName, UDPFailureKind::silentRelay, now);
    }
    return update;
}

std::optional<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::recordRelayResponse(const UUID& proxyID) {
    std::lock_guard lock(mutex_);
    silence_.forget(proxyID);
    auto it = state_.lastFailure.find(proxyID);
    if (it == state_.lastFailure.end()) return std::nullopt;
    UDPHealthState::FailureRecord record = std::move(it->second);
    state_.lastFailure.erase(it);
    return record;
}

bool ProxyUDPHealthTracker::isUnhealthy(const UUID& proxyID, HealthInstant now) {
    std::lock_guard lock(mutex_);
    auto it = state_.lastFailure.find(proxyID);
    return it != state_.lastFailure.end() && secondsBetween(it->second.at, now) < it->second.cooldown;
}

std::vector<UDPHealthState::FailureRecord> ProxyUDPHealthTracker::reset() {
    std::vector<UDPHealthState::FailureRecord> records;
    std::lock_guard lock(mutex_);
    records.reserve(state_.lastFailure.size());
    // Expired marks are included; the map's order gives the order by id.
    for (auto& [id, record] : state_.lastFailure) records.push_back(std::move(record));
    state_.lastFailure.clear();
    silence_.runs.clear();
    return records;
}

} // namespace muvelo
