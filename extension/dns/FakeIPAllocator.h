#pragma once

// Fake IPv4 addresses from 198.19.0.0/16, one per name, mapped back to the name, the apps they were
// handed to, the resolver those apps asked, and a recent hand-off into a proxy server on this host.

#include "extension/dns/DNSNames.h"
#include "extension/dns/ObservedResolvers.h"
#include "platform/foundation/Date.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace muvelo {

struct FlowDecision;

// The keys that identify the app a fake address was handed to.
struct FakeIPHolder {
    std::set<std::string> keys;

    static FakeIPHolder make(const FlowDecision& decision);
    friend bool operator==(const FakeIPHolder&, const FakeIPHolder&) = default;
};

// The provider's verdict on a TCP flow whose destination may be a fake address.
struct FakeIPFlowDisposition {
    enum class Kind { handleMapped, handleHandedBack, notCandidate, passThroughUnowned, handleRecoverableUnmapped };
    Kind kind = Kind::notCandidate;
    std::string domain;  // with handleMapped and handleHandedBack

    static FakeIPFlowDisposition handleMapped(std::string domain) { return {Kind::handleMapped, std::move(domain)}; }
    static FakeIPFlowDisposition handleHandedBack(std::string domain) {
        return {Kind::handleHandedBack, std::move(domain)};
    }
    static FakeIPFlowDisposition notCandidate() { return {Kind::notCandidate, {}}; }
    static FakeIPFlowDisposition passThroughUnowned() { return {Kind::passThroughUnowned, {}}; }
    static FakeIPFlowDisposition handleRecoverableUnmapped() { return {Kind::handleRecoverableUnmapped, {}}; }
    friend bool operator==(const FakeIPFlowDisposition&, const FakeIPFlowDisposition&) = default;
};

// How the hostname the system gave a flow compares with the name behind its fake address.
struct FakeNameAgreement {
    enum class Kind { same, otherName, unusable };
    Kind kind = Kind::unusable;
    std::string otherName;  // the normalised hostname, with otherName
    friend bool operator==(const FakeNameAgreement&, const FakeNameAgreement&) = default;
};
FakeNameAgreement fakeNameAgreement(std::string_view flowHostname, std::string_view mappedDomain);

class FakeIPAllocator {
public:
    struct LocalProxyHandoff {
        std::string name;
        std::uint16_t proxyPort = 0;
        friend bool operator==(const LocalProxyHandoff&, const LocalProxyHandoff&) = default;
    };

    static constexpr std::uint32_t rangeBase = 0xC6130000;  // 198.19.0.0
    static constexpr int sharedMaxEntries = 65021;
    static constexpr double sharedIdleEviction = 600;
    static constexpr double handoffWindow = 20;

    // Whether an address (host byte order, or IPv4 text) lies in the range this allocator hands out.
    static constexpr bool inRange(std::uint32_t ip) { return (ip & 0xFFFF0000u) == rangeBase; }
    static bool inRange(std::string_view ipText);

    explicit FakeIPAllocator(int maxEntries = sharedMaxEntries, double idleEviction = sharedIdleEviction)
        : maxEntries_(maxEntries), idleEviction_(idleEviction) {}
    FakeIPAllocator(const FakeIPAllocator&) = delete;
    FakeIPAllocator& operator=(const FakeIPAllocator&) = delete;

    // The name's address (the same one while its entry lives), or none when the name is empty or
    // the table is full and its least recently used entry was touched within idleEviction.
    std::optional<IPv4Address> allocate(std::string_view domain, const std::set<std::string>& holders,
                                        const std::optional<ObservedResolvers::Endpoint>& resolver, Date now);
    std::optional<ObservedResolvers::Endpoint> resolver(std::string_view domain) const;
    bool isMapped(std::string_view domain) const;
    // The name behind an address (host byte order, or dotted text); touches it.
    std::optional<std::string> domainForIP(std::uint32_t ip, Date now);
    std::optional<std::string> domainForIP(std::string_view ipText, Date now);
    bool isHeld(std::string_view ipText, const std::set<std::string>& holders, Date now);
    bool addHolders(const std::set<std::string>& holders, std::string_view ipText, Date now);
    std::optional<LocalProxyHandoff> localProxyHandoff(std::string_view ipText, Date now);
    void recordLocalProxyHandoff(LocalProxyHandoff handoff, std::uint32_t ip, Date now);

    std::size_t count() const;

private:
    struct Node {
        std::string domain;
        std::uint32_t ipValue = 0;
        Date lastTouched;
        std::set<std::string> holders;
        std::optional<ObservedResolvers::Endpoint> resolver;
        std::optional<std::pair<LocalProxyHandoff, Date>> localProxyHandoff;
    };
    using List = std::list<Node>;  // least recently touched first

    void touch(List::iterator node, Date now);
    List::iterator* findIP(std::uint32_t ip);

    mutable std::mutex lock_;
    List lru_;
    std::unordered_map<std::string, List::iterator> byDomain_;
    std::unordered_map<std::uint32_t, List::iterator> byIP_;
    std::uint32_t nextOffset_ = 4;
    const int maxEntries_;
    const double idleEviction_;
};

} // namespace muvelo
