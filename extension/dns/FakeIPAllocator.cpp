#include "extension/dns/FakeIPAllocator.h"

#include "extension/decision/FlowDecision.h"
#include "shared/network/AddressClasses.h"
#include "shared/transport/DomainNameText.h"

#include <algorithm>

namespace muvelo {

FakeIPHolder FakeIPHolder::make(const FlowDecision& decision) {
    FakeIPHolder holder;
    if (decision.bundleID && !decision.bundleID->empty() && *decision.bundleID != "a.out") {
        std::string key = *decision.bundleID;
        key += '\0';
        key += decision.executablePath.value_or("");
        key += '\0';
        key += '@';
        if (decision.hostProcess) key += decision.hostProcess->bundleID;
        holder.keys.insert(std::move(key));
    }
    if (decision.parentBundleID && !decision.parentBundleID->empty() &&
        decision.parentBundleID->find_first_of(":*") == std::string::npos)
        holder.keys.insert(*decision.parentBundleID);
    return holder;
}

FakeNameAgreement fakeNameAgreement(std::string_view flowHostname, std::string_view mappedDomain) {
    auto host = normalizedDNSName(flowHostname);
    if (!host || !validatedDomainName(*host) || *host == ".") return {FakeNameAgreement::Kind::unusable, {}};
    auto mapped = normalizedDNSName(mappedDomain);
    if (mapped && *mapped == *host) return {FakeNameAgreement::Kind::same, {}};
    return {FakeNameAgreement::Kind::otherName, *host};
}

bool FakeIPAllocator::inRange(std::string_view ipText) {
    const auto value = ipv4AddressValue(ipText);
    return value && inRange(*value);
}

void FakeIPAllocator::touch(List::iterator node, Date now) {
    node->lastTouched = now;
    if (std::next(node) != lru_.end()) lru_.splice(lru_.end(), lru_, node);
}

FakeIPAllocator::List::iterator* FakeIPAllocator::findIP(std::uint32_t ip) {
    auto it = byIP_.find(ip);
    return it == byIP_.end() ? nullptr : &it->second;
}

std::optional<IPv4Address> FakeIPAllocator::allocate(std::string_view domain, const std::set<std::string>& holders,
                                                     const std::optional<ObservedResolvers::Endpoint>& resolver,
                                                     Date now) {
    auto name = normalizedDNSName(domain);
    if (!name) return std::nullopt;
    std::lock_guard lock(lock_);
    if (auto it = byDomain_.find(*name); it != byDomain_.end()) {
        auto node = it->second;
        touch(node, now);
        node->holders.insert(holders.begin(), holders.end());
        if (resolver) node->resolver = resolver;
        return IPv4Address::fromHostOrder(node->ipValue);
    }
    std::optional<std::uint32_t> ip;
    if (static_cast<int>(byDomain_.size()) < maxEntries_ && nextOffset_ <= 65535) {
        std::uint32_t offset = nextOffset_;
        while (offset <= 65535 && ((offset & 0xFF) == 0 || (offset & 0xFF) == 0xFF)) ++offset;
        if (offset <= 65535) {
            nextOffset_ = offset + 1;
            ip = rangeBase + offset;
        } else {
            nextOffset_ = 65536;
        }
    }
    if (!ip) {
        if (lru_.empty() || !(now.timeIntervalSince(lru_.front().lastTouched) > idleEviction_)) return std::nullopt;
        auto head = lru_.begin();
        ip = head->ipValue;
        byDomain_.erase(head->domain);
        byIP_.erase(head->ipValue);
        lru_.erase(head);
    }
    lru_.push_back(Node{*name, *ip, now, holders, resolver, std::nullopt});
    auto node = std::prev(lru_.end());
    byDomain_.emplace(*name, node);
    byIP_.emplace(*ip, node);
    return IPv4Address::fromHostOrder(*ip);
}

std::optional<ObservedResolvers::Endpoint> FakeIPAllocator::resolver(std::string_view domain) const {
    auto name = normalizedDNSName(domain);
    if (!name) return std::nullopt;
    std::lock_guard lock(lock_);
    auto it = byDomain_.find(*name);
    return it == byDomain_.end() ? std::nullopt : it->second->resolver;
}

bool FakeIPAllocator::isMapped(std::string_view domain) const {
    auto name = normalizedDNSName(domain);
    if (!name) return false;
    std::lock_guard lock(lock_);
    return byDomain_.contains(*name);
}

std::optional<std::string> FakeIPAllocator::domainForIP(std::uint32_t ip, Date now) {
    std::lock_guard lock(lock_);
    auto* node = findIP(ip);
    if (!node) return std::nullopt;
    touch(*node, now);
    return (*node)->domain;
}

std::optional<std::string> FakeIPAllocator::domainForIP(std::string_view ipText, Date now) {
    auto address = parseDottedIPv4(ipText);
    if (!address) return std::nullopt;
    return domainForIP(address->hostOrder(), now);
}

bool FakeIPAllocator::isHeld(std::string_view ipText, const std::set<std::string>& holders, Date now) {
    if (holders.empty()) return false;
    auto address = parseDottedIPv4(ipText);
    if (!address) return false;
    std::lock_guard lock(lock_);
    auto* node = findIP(address->hostOrder());
    if (!node) return false;
    const auto& held = (*node)->holders;
    bool shares = std::any_of(holders.begin(), holders.end(), [&](const std::string& k) { return held.contains(k); });
    if (shares) touch(*node, now);
    return shares;
}

bool FakeIPAllocator::addHolders(const std::set<std::string>& holders, std::string_view ipText, Date now) {
    auto address = parseDottedIPv4(ipText);
    if (!address) return false;
    std::lock_guard lock(lock_);
    auto* node = findIP(address->hostOrder());
    if (!node) return false;
    (*node)->holders.insert(holders.begin(), holders.end());
    touch(*node, now);
    return true;
}

std::optional<FakeIPAllocator::LocalProxyHandoff> FakeIPAllocator::localProxyHandoff(std::string_view ipText,
                                                                                     Date now) {
    auto address = parseDottedIPv4(ipText);
    if (!address) return std::nullopt;
    std::lock_guard lock(lock_);
    auto* node = findIP(address->hostOrder());
    if (!node || !(*node)->localProxyHandoff) return std::nullopt;
    const auto& [handoff, at] = *(*node)->localProxyHandoff;
    if (now.timeIntervalSince(at) > handoffWindow) return std::nullopt;
    LocalProxyHandoff result = handoff;
    touch(*node, now);
    return result;
}

void FakeIPAllocator::recordLocalProxyHandoff(LocalProxyHandoff handoff, std::uint32_t ip, Date now) {
    std::lock_guard lock(lock_);
    auto* node = findIP(ip);
    if (node) (*node)->localProxyHandoff = std::make_pair(std::move(handoff), now);
}

std::size_t FakeIPAllocator::count() const {
    std::lock_guard lock(lock_);
    return byDomain_.size();
}

} // namespace muvelo
