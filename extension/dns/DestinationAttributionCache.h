#pragma once

// The names that DNS answers gave for a destination address, per app and for all apps, so that a
// flow to a bare address can still be matched by host name and named in logs.

#include "extension/dns/DNSResponseParser.h"
#include "platform/foundation/Date.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace muvelo {

struct HostnameCandidate {
    std::string hostname;  // lower-cased
    Date expiresAt;
    AttributionSource source = AttributionSource::dnsA;
    // A set holds each name once.
    friend bool operator==(const HostnameCandidate& a, const HostnameCandidate& b) { return a.hostname == b.hostname; }
};
struct HostnameCandidateHash {
    std::size_t operator()(const HostnameCandidate& c) const { return std::hash<std::string>()(c.hostname); }
};

class DestinationAttributionCache {
public:
    static constexpr std::size_t maxAddresses = 8192;
    static constexpr std::size_t maxBundles = 256;

    using Candidates = std::unordered_set<HostnameCandidate, HostnameCandidateHash>;
    using AddressMap = std::unordered_map<std::string, Candidates>;
    struct State {
        AddressMap global;
        std::unordered_map<std::string, AddressMap> perBundle;
        std::uint64_t version = 0;
    };

    explicit DestinationAttributionCache(std::function<Date()> now = &Date::now) : now_(std::move(now)) {}

    // Learns the response's records (nothing for a response without any).
    void record(std::span<const std::uint8_t> response, std::optional<std::string_view> bundleID);
    void record(const std::vector<DNSResponseParser::ParsedRecord>& records, std::optional<std::string_view> bundleID);

    // Unexpired names for the address: the app's own first, then those learned from other apps.
    static std::vector<std::string> candidateHostnames(const State& state, std::optional<std::string_view> bundleID,
                                                       std::string_view address, Date now);
    std::vector<std::string> candidateHostnames(std::optional<std::string_view> bundleID, std::string_view address,
                                                Date now) const;

    std::uint64_t version() const;
    // A copy of the state, for tests and diagnostics.
    State stateCopy() const;

private:
    static void learn(AddressMap& map, const std::string& ip, const HostnameCandidate& candidate);
    static void pruneAddresses(AddressMap& map, Date now);
    void prune(Date now);

    mutable std::mutex lock_;
    State state_;
    std::function<Date()> now_;
};

} // namespace muvelo
