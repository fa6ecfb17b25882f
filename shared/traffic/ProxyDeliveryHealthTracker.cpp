/*
 * Keeps a time-ordered list of recent outcomes for each proxy and counts them up on request.
 * Recording and reading both prune the list to the window and the size cap, so no timer is needed,
 * and one mutex guards all lists. While isEnabled_ answers false, nothing is recorded and queries
 * come back empty, but samples already held stay.
 */
#include "shared/traffic/ProxyDeliveryHealthTracker.h"

#include <algorithm>
#include <utility>

namespace muvelo {

ProxyDeliveryHealthTracker::ProxyDeliveryHealthTracker(std::function<bool()> isEnabled,
                                                       platform::runtime::Clock& clock)
    : isEnabled_(std::move(isEnabled)), clock_(clock) {}

// The list is in time order: only its front is cut.
void ProxyDeliveryHealthTracker::prune(Samples& samples, HealthInstant reference) {
    // With the reference at 500 s the cut-off is 380 s: a sample at 380 goes, one at 380.5 stays.
    const HealthInstant cutOff = healthInstantAfter(reference, -window);
    auto firstKept = std::find_if(samples.begin(), samples.end(), [cutOff](const Sample& s) { return s.at > cutOff; });
    samples.erase(samples.begin(), firstKept);
    if (samples.size() > samplesPerProxy) {
        samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(samplesPerProxy));
    }
}

void ProxyDeliveryHealthTracker::record(Sample sample, const UUID& proxyID) {
    if (!isEnabled_()) {
        return;
    }
    // The date is taken out as it is converted, so a stored sample carries only its boot instant.
    if (sample.date) sample.at = healthInstantOf(*std::exchange(sample.date, std::nullopt), clock_);
    std::lock_guard lock(mutex_);
    auto& list = samples_[proxyID];
    list.push_back(sample);
    prune(list, sample.at);
}

void ProxyDeliveryHealthTracker::record(Sample::Outcome outcome, const UUID& proxyID) {
    record(Sample(clock_.continuousNow(), outcome), proxyID);
}

std::optional<ProxyDeliveryHealth> ProxyDeliveryHealthTracker::health(const UUID& proxyID, HealthInstant now) {
    if (!isEnabled_()) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto found = samples_.find(proxyID);
    if (found == samples_.end()) {
        return std::nullopt;
    }
    prune(found->second, now);
    // The emptied list stays in the map; answering none keeps the proxy out of snapshots.
    if (found->second.empty()) {
        return std::nullopt;
    }
    ProxyDeliveryHealth health;
    for (const auto& sample : found->second) {
        // Two carriedData, one zeroData and one connectFailed give samples 3, zeroDataCloses 1 and
        // connectFailures 1.
        switch (sample.outcome) {
        case Sample::Outcome::carriedData: ++health.samples; break;
        case Sample::Outcome::zeroData: ++health.samples; ++health.zeroDataCloses; break;
        case Sample::Outcome::connectFailed: ++health.connectFailures; break;
        }
    }
    return health;
}

std::map<UUID, ProxyDeliveryHealth> ProxyDeliveryHealthTracker::snapshot() { return snapshot(clock_.continuousNow()); }

std::map<UUID, ProxyDeliveryHealth> ProxyDeliveryHealthTracker::snapshot(HealthInstant now) {
    std::map<UUID, ProxyDeliveryHealth> answers;
    if (!isEnabled_()) {
        return answers;
    }
    // The ids are copied first and the lock released, because health() takes the same
    // non-recursive mutex for each proxy.
    std::vector<UUID> proxies;
    {
        std::lock_guard lock(mutex_);
        proxies.reserve(samples_.size());
        for (const auto& [id, list] : samples_) proxies.push_back(id);
    }
    for (const auto& id : proxies) {
        if (auto answer = health(id, now)) answers.emplace(id, *answer);
    }
    return answers;
}

void ProxyDeliveryHealthTracker::removeAll() {
    std::lock_guard lock(mutex_);
    samples_.clear();
}

} // namespace muvelo
