#pragma once

// The transfer record of one policy group.

#include "platform/foundation/UUID.h"
#include "shared/model/OutboundReference.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

enum class ProxyGroupKind { select, urlTest, fallback, loadBalance };
enum class ProxyGroupBalanceStrategy { consistentHashing, random, roundRobin, stickySessions };

std::string_view rawValue(ProxyGroupKind value);
std::optional<ProxyGroupKind> proxyGroupKindFromRawValue(std::string_view text);
const std::vector<ProxyGroupKind>& proxyGroupKindAllCases();

std::string_view rawValue(ProxyGroupBalanceStrategy value);
std::optional<ProxyGroupBalanceStrategy> proxyGroupBalanceStrategyFromRawValue(std::string_view text);
const std::vector<ProxyGroupBalanceStrategy>& proxyGroupBalanceStrategyAllCases();

struct ProxyGroupDTO {
    UUID id;
    std::string name;
    bool isEnabled = true;
    ProxyGroupKind kind = ProxyGroupKind::select;
    std::vector<OutboundReference> members;  // in the user's order; duplicates stay
    std::optional<OutboundReference> selection;
    std::string testURL;
    int64_t intervalSeconds = 600;
    int64_t toleranceMilliseconds = 100;
    int64_t timeoutMilliseconds = 5000;
    ProxyGroupBalanceStrategy balanceStrategy = ProxyGroupBalanceStrategy::consistentHashing;
    bool notifiesOnChange = true;

    friend bool operator==(const ProxyGroupDTO&, const ProxyGroupDTO&) = default;
};

void to_json(nlohmann::json& json, const ProxyGroupKind& value);
void from_json(const nlohmann::json& json, ProxyGroupKind& value);
void to_json(nlohmann::json& json, const ProxyGroupBalanceStrategy& value);
void from_json(const nlohmann::json& json, ProxyGroupBalanceStrategy& value);
// Members and selection that name nothing, and an unknown balance strategy, are dropped silently; an
// unknown kind fails the group.
void to_json(nlohmann::json& json, const ProxyGroupDTO& value);
void from_json(const nlohmann::json& json, ProxyGroupDTO& value);

} // namespace muvelo
