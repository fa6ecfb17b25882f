#include "extension/dns/DestinationAttributionCache.h"


#include <algorithm>
#include <cctype>
#include <limits>

namespace muvelo {

void DestinationAttributionCache::record(std::span<const std::uint8_t> response,
                                         std::optional<std::string_view> bundleID) {
    auto records = DNSResponseParser::parse(response);
    if (!records.empty()) record(records, bundleID);
}

void DestinationAttributionCache::learn(AddressMap& map, const std::string& ip, const HostnameCandidate& candidate) {
    auto& set = map[ip];
    set.erase(candidate);
    set.insert(candidate);
}

void DestinationAttributionCache::record(const std::vector<DNSResponseParser::ParsedRecord>& records,
                                         std::optional<std::string_view> bundleID) {
    if (records.empty()) return;
    Date now = now_();
    std::lock_guard lock(lock_);
    AddressMap* bundle = nullptr;
    if (bundleID && !bundleID->empty()) bundle = &state_.perBundle[std::string(*bundleID)];
    for (const auto& r : records) {
        HostnameCandidate candidate{r.hostname, now.addingTimeInterval(r.ttl == 0 ? 1.0 : double(r.ttl)), r.source};
        std::transform(candidate.hostname.begin(), candidate.hostname.end(), candidate.hostname.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        learn(state_.global, r.ip, candidate);
        if (bundle) learn(*bundle, r.ip, candidate);
    }
    ++state_.version;
    bool overBundle = std::any_of(state_.perBundle.begin(), state_.perBundle.end(),
                                  [](const auto& kv) { return kv.second.size() > maxAddresses; });
    if (state_.global.size() > maxAddresses || state_.perBundle.size() > maxBundles || overBundle) prune(now);
}

void DestinationAttributionCache::pruneAddresses(AddressMap& map, Date now) {
    for (auto it = map.begin(); it != map.end();) {
        std::erase_if(it->second, [now](const HostnameCandidate& c) { return !(c.expiresAt > now); });
        it = it->second.empty() ? map.erase(it) : std::next(it);
    }
    if (map.size() <= maxAddresses) return;
    std::vector<std::pair<Date, std::pair<std::string, std::string>>> pairs;
    for (const auto& [ip, set] : map)
        for (const auto& c : set) pairs.push_back({c.expiresAt, {ip, c.hostname}});
    std::size_t excess = map.size() - maxAddresses;
    std::partial_sort(pairs.begin(), pairs.begin() + std::ptrdiff_t(excess), pairs.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < excess; ++i) {
        auto it = map.find(pairs[i].second.first);
        if (it == map.end()) continue;
        it->second.erase(HostnameCandidate{pairs[i].second.second, {}, AttributionSource::dnsA});
        if (it->second.empty()) map.erase(it);
    }
}

void DestinationAttributionCache::prune(Date now) {
    pruneAddresses(state_.global, now);
    for (auto it = state_.perBundle.begin(); it != state_.perBundle.end();) {
        pruneAddresses(it->second, now);
        it = it->second.empty() ? state_.perBundle.erase(it) : std::next(it);
    }
    if (state_.perBundle.size() <= maxBundles) return;
    std::vector<std::pair<Date, std::string>> earliest;
    for (const auto& [bundle, map] : state_.perBundle) {
        Date first{std::numeric_limits<double>::infinity()};
        for (const auto& [ip, set] : map)
            for (const auto& c : set) first = std::min(first, c.expiresAt);
        earliest.push_back({first, bundle});
    }
    std::sort(earliest.begin(), earliest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t excess = state_.perBundle.size() - maxBundles;
    for (std::size_t i = 0; i < excess; ++i) state_.perBundle.erase(earliest[i].second);
}

std::vector<std::string> DestinationAttributionCache::candidateHostnames(const State& state,
                                                                         std::optional<std::string_view> bundleID,
                                                                         std::string_view address, Date now) {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    auto add = [&](const AddressMap& map) {
        auto it = map.find(std::string(address));
        if (it == map.end()) return;
        for (const auto& c : it->second)
            if (c.expiresAt > now && seen.insert(c.hostname).second) result.push_back(c.hostname);
    };
    if (bundleID && !bundleID->empty())
        if (auto it = state.perBundle.find(std::string(*bundleID)); it != state.perBundle.end()) add(it->second);
    add(state.global);
    return result;
}

std::vector<std::string> DestinationAttributionCache::candidateHostnames(std::optional<std::string_view> bundleID,
                                                                         std::string_view address, Date now) const {
    std::lock_guard lock(lock_);
    return candidateHostnames(state_, bundleID, address, now);
}

std::uint64_t DestinationAttributionCache::version() const {
    std::lock_guard lock(lock_);
    return state_.version;
}

DestinationAttributionCache::State DestinationAttributionCache::stateCopy() const {
    std::lock_guard lock(lock_);
    return state_;
}

} // namespace muvelo
