#pragma once

// The plan of one UDP flow: how its datagrams are carried (the carriage), the routing generation it
// was made under, the flow's decision and the keys its fake addresses are filed under.

#include "extension/decision/FlowDecision.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/decision/PrivateNetworkReach.h"
#include "extension/rules/RuleStore.h"
#include "shared/model/ProxySettings.h"
#include "shared/model/ProxyType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

// Why a UDP flow's datagrams are not carried.
struct UDPRefusal {
    struct Blocked {
        bool writesRow = false;
        friend bool operator==(const Blocked&, const Blocked&) = default;
    };
    struct ProxyIsTCPOnly {
        std::string proxyName;
        friend bool operator==(const ProxyIsTCPOnly&, const ProxyIsTCPOnly&) = default;
    };
    struct ProxyTypeHasNoUDP {
        ProxyType type = ProxyType::http;
        friend bool operator==(const ProxyTypeHasNoUDP&, const ProxyTypeHasNoUDP&) = default;
    };
    struct DiscoveryFallback {
        friend bool operator==(const DiscoveryFallback&, const DiscoveryFallback&) = default;
    };

    std::variant<Blocked, ProxyIsTCPOnly, ProxyTypeHasNoUDP, DiscoveryFallback> value = Blocked{};

    // "[" + tag + "] ..." as the refusal is logged.
    std::string logLine(std::string_view tag) const;
    friend bool operator==(const UDPRefusal&, const UDPRefusal&) = default;
};

// Which carrier takes a flow's datagrams, with what it needs; `settings` are the provider's settings
// as they were when the plan was made.
struct UDPCarriage {
    // Through the proxy's UDP relays (the datagram pump). `filter` sorts the datagrams by the rule's
    // Target Hosts (its pump identifier is the proxy's); a filter without terms carries every one.
    struct Proxy {
        SharedProxyProfile proxy;
        RuleStore::UDPFilterContext filter;
        ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
        ProxySettings settings;
        friend bool operator==(const Proxy&, const Proxy&) = default;
    };
    // The flow's DNS answered on the device or over TCP through the proxy; its other UDP not carried.
    struct DNSOverTCP {
        SharedProxyProfile proxy;
        PrivateNetworkReach privateReach;
        ProxySettings settings;
        friend bool operator==(const DNSOverTCP&, const DNSOverTCP&) = default;
    };
    // `filter`: present only when the rule's Target Hosts or Ports hold a term.
    struct DirectEntry {
        DirectEntryDTO entry;
        bool fallsBack = false;
        std::optional<RuleStore::UDPFilterContext> filter;
        ProxySettings settings;
        friend bool operator==(const DirectEntry&, const DirectEntry&) = default;
    };
    // A direct rule with Target Hosts whose default route is not direct.
    struct FilteredDirect {
        RuleStore::FilteredDirectUDPContext context;
        bool bypassPrivateNetworks = true;
        friend bool operator==(const FilteredDirect&, const FilteredDirect&) = default;
    };
    // A block rule with Target Hosts: misses follow the default route as far as UDP allows.
    struct FilteredBlock {
        RuleStore::FilteredBlockUDPContext context;
        ProxySettings settings;
        friend bool operator==(const FilteredBlock&, const FilteredBlock&) = default;
    };
    struct Refused {
        UDPRefusal refusal;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct PassThrough {
        friend bool operator==(const PassThrough&, const PassThrough&) = default;
    };

    std::variant<Proxy, DNSOverTCP, DirectEntry, FilteredDirect, FilteredBlock, Refused, PassThrough> value =
        PassThrough{};

    // The route as log lines name it ("SOCKS5 proxy Tokyo", "DNS over TCP via Tokyo", "direct", ...).
    std::string routeDescription() const;
    friend bool operator==(const UDPCarriage&, const UDPCarriage&) = default;
};

struct PlannedUDPRoute {
    static constexpr std::string_view passThroughLabel = "Direct UDP pass-through";

    UDPCarriage carriage;
    std::uint64_t generation = 0;
    FlowDecision decision;
    // None: the carrier derives the holder from the decision.
    std::optional<FakeIPHolder> holder;
    // How a pass-through carrier marks its log lines.
    std::string label{passThroughLabel};
};

} // namespace muvelo
