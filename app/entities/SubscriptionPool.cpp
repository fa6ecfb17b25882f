/*
 * Builds the list of usable members from a subscription's content and settings. The constructor
 * passes each node through the include filter, the exclude filter and the limit, in that order,
 * and counts the nodes it drops; the rest get a prefixed name, an identifier and a UDP flag from
 * carriesUDP.
 */
#include "app/entities/SubscriptionPool.h"

#include "app/entities/SubscriptionNameFilter.h"

namespace muvelo {

bool SubscriptionPool::carriesUDP(const SubscriptionNode& node, SubscriptionUDPOverride override) {
    bool capable = false;
    switch (node.type) {
    case ProxyType::socks5:
    case ProxyType::socks5TLS:
    case ProxyType::trojan:
    case ProxyType::shadowsocks:
    case ProxyType::vless:
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::anytls:
    case ProxyType::h2Connect:
    case ProxyType::masque: capable = true; break;
    // VMess without options counts as capable; only a stated security of zero rules it out.
    case ProxyType::vmess: capable = !(node.vmess && node.vmess->security == VMessSecurity::zero); break;
    case ProxyType::http:
    case ProxyType::https:
    case ProxyType::trustTunnel:
    case ProxyType::ssh: capable = false; break;
    }
    // Comes before the override, so `on` cannot give UDP to a kind that does not carry it.
    if (!capable) return false;
    switch (override) {
    case SubscriptionUDPOverride::asGiven: return node.statedUDP.value_or(false);
    case SubscriptionUDPOverride::on: return true;
    case SubscriptionUDPOverride::off: return false;
    }
    return false;
}

SubscriptionPool::SubscriptionPool(const std::optional<SubscriptionContent>& content,
                                   const SubscriptionSettings& settings, const UUID& subscriptionID) {
    if (!content) return;
    const auto include = SubscriptionNameFilter::compile(settings.includeFilter);
    auto exclude = SubscriptionNameFilter::compile(settings.excludeFilter);
    // Dropped here, an invalid exclude filter is skipped below, while an invalid include filter
    // stays and matches no name.
    if (exclude && exclude->isInvalid()) exclude.reset();
    const std::string prefix = settings.namePrefix.value_or("");
    members.reserve(std::min(content->nodes.size(), memberLimit));
    for (const SubscriptionNode& node : content->nodes) {
        if (include && !include->findsMatch(node.name)) {
            ++filteredOut;
            continue;
        }
        if (exclude && exclude->findsMatch(node.name)) {
            ++filteredOut;
            continue;
        }
        // Checked after the filters: of 1200 nodes with 100 filtered out, 1000 become members and
        // overLimit ends at 100.
        if (members.size() >= memberLimit) {
            ++overLimit;
            continue;
        }
        Member member;
        member.name = prefix + node.name;
        // Hashes the prefixed name, so changing the prefix changes every member's identifier.
        member.id = nameBasedUUID(subscriptionID, member.name);
        member.node = node;
        member.carriesUDP = carriesUDP(node, settings.udp);
        members.push_back(std::move(member));
    }
}

} // namespace muvelo
