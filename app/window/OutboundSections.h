#pragma once

// The kinds of outbound an outbound picker lists, and the picker's sections: policy groups, then proxies
// (with entries of a kind this build does not know), then direct entries; subscriptions in none.

#include <string>
#include <variant>
#include <vector>

namespace muvelo {

struct ProxyEntryKind {
    enum Case { unrecognized, proxy, direct, group, subscription };
    Case kind = proxy;
    std::string unrecognizedText; // unrecognized: the stored text

    friend bool operator==(const ProxyEntryKind&, const ProxyEntryKind&) = default;
};

// Items with a `kind` member of type ProxyEntryKind.
template <class Item>
struct OutboundPartition {
    std::vector<Item> groups;
    std::vector<Item> proxies;
    std::vector<Item> directs;
};

template <class Item>
OutboundPartition<Item> partitionedByKind(const std::vector<Item>& items) {
    OutboundPartition<Item> partition;
    for (const Item& item : items) {
        switch (item.kind.kind) {
        case ProxyEntryKind::group: partition.groups.push_back(item); break;
        case ProxyEntryKind::direct: partition.directs.push_back(item); break;
        case ProxyEntryKind::subscription: break;
        case ProxyEntryKind::proxy:
        case ProxyEntryKind::unrecognized: partition.proxies.push_back(item); break;
        }
    }
    return partition;
}

// The lists that are not empty, in the order given; the items are not merged.
template <class Item>
std::vector<std::vector<Item>> joinedSections(const OutboundPartition<Item>& partition) {
    std::vector<std::vector<Item>> sections;
    for (const std::vector<Item>* list : {&partition.groups, &partition.proxies, &partition.directs}) {
        if (!list->empty()) sections.push_back(*list);
    }
    return sections;
}

} // namespace muvelo
