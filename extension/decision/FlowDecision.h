#pragma once

// The outcome of a flow decision as it travels through the extension: where the flow leaves
// (FlowRoute), what the rule store resolved before that (RouteTarget), and why (FlowDecision).

#include "extension/identity/AppIdentity.h"
#include "extension/identity/SharedText.h"
#include "platform/foundation/UUID.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/MatchLevel.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyMode.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

struct FlowAttribution;
struct TrafficAttribution;

// A proxy record shared by every decision that routes through it, so that deciding a flow does not
// copy the record; equality compares the records.
class SharedProxyProfile {
public:
    SharedProxyProfile() : profile_(std::make_shared<const ProxyProfileDTO>()) {}
    explicit SharedProxyProfile(ProxyProfileDTO profile)
        : profile_(std::make_shared<const ProxyProfileDTO>(std::move(profile))) {}
    explicit SharedProxyProfile(std::shared_ptr<const ProxyProfileDTO> profile) : profile_(std::move(profile)) {}

    const ProxyProfileDTO& operator*() const noexcept { return *profile_; }
    const ProxyProfileDTO* operator->() const noexcept { return profile_.get(); }
    const std::shared_ptr<const ProxyProfileDTO>& pointer() const noexcept { return profile_; }

    friend bool operator==(const SharedProxyProfile& a, const SharedProxyProfile& b) {
        return a.profile_ == b.profile_ || *a.profile_ == *b.profile_;
    }

private:
    std::shared_ptr<const ProxyProfileDTO> profile_;
};

// A large part of a decision that few flows have: kept once on the heap and shared by copies, since
// a decision is copied along a flow's way and kept by its relay for the flow's life. Compares by value.
template <class T>
class SharedOptional {
public:
    SharedOptional() = default;
    SharedOptional(std::nullopt_t) noexcept {}
    SharedOptional(T value) : value_(std::make_shared<const T>(std::move(value))) {}
    SharedOptional(const std::optional<T>& value) : value_(value ? std::make_shared<const T>(*value) : nullptr) {}
    SharedOptional(std::optional<T>&& value)
        : value_(value ? std::make_shared<const T>(std::move(*value)) : nullptr) {}

    explicit operator bool() const noexcept { return value_ != nullptr; }
    bool has_value() const noexcept { return value_ != nullptr; }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }
    void reset() noexcept { value_.reset(); }

    friend bool operator==(const SharedOptional& a, const SharedOptional& b) {
        if (a.value_ == b.value_) return true;
        return a.value_ && b.value_ && *a.value_ == *b.value_;
    }
    friend bool operator==(const SharedOptional& a, const T& b) { return a.value_ && *a.value_ == b; }
    friend bool operator==(const SharedOptional& a, std::nullopt_t) noexcept { return !a.value_; }

private:
    std::shared_ptr<const T> value_;
};

struct RouteTarget {
    struct Proxy {
        SharedProxyProfile _0;
        friend bool operator==(const Proxy&, const Proxy&) = default;
    };
    struct DirectEntry {
        DirectEntryDTO _0;
        friend bool operator==(const DirectEntry&, const DirectEntry&) = default;
    };
    struct Direct {
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    struct Reject {
        friend bool operator==(const Reject&, const Reject&) = default;
    };

    std::variant<Proxy, DirectEntry, Direct, Reject> value = Reject{};

    static RouteTarget proxy(SharedProxyProfile profile);
    static RouteTarget directEntry(DirectEntryDTO entry);
    static RouteTarget direct();
    static RouteTarget reject();

    friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

// A resolved target as the flow leaves with it: the same proxy, direct-entry and direct cases, and
// block where the target said reject or was missing.
struct FlowRoute {
    using Proxy = RouteTarget::Proxy;
    using DirectEntry = RouteTarget::DirectEntry;
    using Direct = RouteTarget::Direct;
    struct Block {
        friend bool operator==(const Block&, const Block&) = default;
    };

    std::variant<Proxy, DirectEntry, Direct, Block> value = Direct{};

    static FlowRoute proxy(SharedProxyProfile profile);
    static FlowRoute directEntry(DirectEntryDTO entry);
    static FlowRoute direct();
    static FlowRoute block();

    // Mode direct and block give themselves; proxy gives the target's route, block without one.
    static FlowRoute fromMode(ProxyMode mode, const std::optional<RouteTarget>& target);

    bool isProxy() const { return std::holds_alternative<Proxy>(value); }
    bool isDirectEntry() const { return std::holds_alternative<DirectEntry>(value); }
    bool isDirect() const { return std::holds_alternative<Direct>(value); }
    bool isBlock() const { return std::holds_alternative<Block>(value); }
    const ProxyProfileDTO* proxyProfile() const;
    const DirectEntryDTO* directEntryRecord() const;

    // proxy and directEntry count as proxy.
    ProxyMode mode() const;
    // "proxy(name)", "direct-entry(name via interface)", "direct" or "block".
    std::string logLabel() const;
    // The front proxies of a proxy route, from the hop this machine dials towards the route's own
    // proxy, joined with " → "; none without any.
    std::optional<std::string> frontProxiesText() const;

    friend bool operator==(const FlowRoute&, const FlowRoute&) = default;
};

// What the caller stated about the flow when it asked for the decision.
struct FlowQuestion {
    std::optional<std::string> statedHost;
    std::optional<std::uint16_t> statedPort;
    std::optional<std::string> addressName;
    friend bool operator==(const FlowQuestion&, const FlowQuestion&) = default;
};

// Which of an app's flows the provider takes.
struct InterceptVerdict {
    bool tcp = false;
    bool udp = false;
    bool servesDNS = false;

    static InterceptVerdict forRoute(ProxyMode mode, bool ruleFiltered, bool fallbackIsDirect);
    friend bool operator==(const InterceptVerdict&, const InterceptVerdict&) = default;
};

// The kind of a rule's outbound, or no such rule.
enum class RuleTargetKind { entry, direct, block, noSuchRule };

struct FlowDecision {
    FlowRoute route;
    // The app's label and executable path, shared with the identity they were read from.
    SharedText bundleID;
    std::optional<UUID> matchedRuleID;
    std::optional<UUID> parentRuleID;
    std::optional<std::string> parentBundleID;
    std::optional<MatchLevel> matchLevel;
    bool killSwitch = false;
    SharedText executablePath;
    std::optional<std::string> matchedVia;
    SharedOptional<HostIdentity> hostProcess;
    std::optional<std::string> filterMissParentBundleID;
    std::optional<UUID> fellFromRuleID;
    std::optional<UUID> fellFromTrafficRuleID;
    std::vector<ProxyGroupDTO> groups;  // outermost first
    std::optional<FlowQuestion> question;

    // The last group passed when it is a load-balance group that still has to pick a member.
    const ProxyGroupDTO* balancingGroup() const;

    // The groups' names joined with " → "; none without groups.
    std::optional<std::string> proxyGroupsText() const;
    // Who the flow is logged for; the caller sets proxyGroups and frontProxies.
    FlowAttribution flowAttribution() const;
    // What the traffic ledger counts the flow under (a child rule's traffic under its parent).
    TrafficAttribution trafficAttribution() const;
    // A proxied TCP flow may fall back to direct only through a plain proxy of a rule without kill
    // switch whose password could be read.
    ProxyFailureBehavior tcpFailureBehavior() const;

    // Whether the provider still has to handle a flow of this decision (a direct flow of a filtered
    // rule, a direct flow chosen by a policy group, anything not direct).
    bool requiresInterception(const std::function<RuleTargetKind(const UUID&)>& targetKind,
                              const std::function<bool(const UUID&)>& isFiltered, bool fallbackIsDirect) const;
    bool recordsDirectFlow(const std::function<RuleTargetKind(const UUID&)>& targetKind,
                           const std::function<bool(const UUID&)>& isFiltered, bool fallbackIsDirect) const {
        return requiresInterception(targetKind, isFiltered, fallbackIsDirect);
    }

    friend bool operator==(const FlowDecision&, const FlowDecision&) = default;
};

// The key of pending decisions: the identifier, or the identifier, U+0000, "@" and the host chain.
std::string pendingDecisionKey(std::string_view identifier, const std::optional<HostIdentity>& host);

// A path component with the extension "xpc", case-sensitive.
bool pathHasXPCComponent(std::string_view path);

// The level's label in connection-log rows ("Level 0" ... "Discovery Fallback"); none for none.
std::optional<std::string_view> logLabel(std::optional<MatchLevel> level);

namespace FilteredProxyUDPRoutePolicy {
struct DefaultRoute {
    struct Through {
        UUID _0;
        friend bool operator==(const Through&, const Through&) = default;
    };
    struct Direct {
        friend bool operator==(const Direct&, const Direct&) = default;
    };
    struct Block {
        friend bool operator==(const Block&, const Block&) = default;
    };
    std::variant<Through, Direct, Block> value = Block{};

    static DefaultRoute through(UUID id);
    static DefaultRoute direct();
    static DefaultRoute block();
    friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// What a proxy UDP relay needs to send each datagram of a filtered rule its own way.
struct Context {
    bool hasFilter = false;
    std::optional<UUID> pumpProxyID;
    DefaultRoute defaultRoute;
    friend bool operator==(const Context&, const Context&) = default;
};

// Where one outgoing datagram goes.
enum class DatagramWay {
    flowRoute,    // the flow's own route (no filter, DNS, or a filter hit)
    relayOwnWay,  // a miss sent out the relay's own proxy, counted as a filter miss
    direct,       // a miss sent directly
    drop,         // a miss whose default is block or another outbound
};
// `filterHit` is asked only when the policy applies.
DatagramWay wayOf(const Context& context, std::uint16_t destinationPort, const std::function<bool()>& filterHit);
} // namespace FilteredProxyUDPRoutePolicy

} // namespace muvelo
