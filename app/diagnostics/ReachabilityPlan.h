#pragma once

// What the report's reachability section probes: the proxies, subscription nodes and direct entries
// that the enabled rules and the default of the active configuration can send traffic to.

#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/entities/ProxyServerProfile.h"
#include "app/entities/SubscriptionProfile.h"
#include "app/reachability/ProbeRecords.h"
#include "platform/store/ModelContext.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct ReachabilityPlan {
    std::vector<ProxyProbeTarget> targets;
    std::string dnsServer;
    std::uint16_t dnsPort = 53;
    std::vector<DirectEntryReachability> directEntries;
};

struct ReachabilityPlanSources {
    platform::store::ModelContext* context = nullptr;
    ProxyServerProfile::PasswordReader readPassword;
    SubscriptionProfile::LegacyRead readSubscriptionSecrets;
    std::set<std::string> connectedInterfaces;
    std::string dnsServer;
    std::uint16_t dnsPort = 53;
};

ProxyProbeTarget probeTarget(const ProxyProfileDTO& profile);

// None without a store, when a fetch fails, or when no configuration is active.
std::optional<ReachabilityPlan> makeReachabilityPlan(const ReachabilityPlanSources& sources);
// Every target probed at once; the section text with the results in target order.
asio::awaitable<std::string> probeReachability(ReachabilityPlan plan, std::shared_ptr<const ProxyProbing> prober);

} // namespace muvelo
