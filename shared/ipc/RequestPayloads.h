#pragma once

// The small payload records of the app's requests.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/model/AppRuleDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxySettings.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace muvelo {

// Replaces the per-app rules; one unreadable rule fails the whole payload.
struct SyncRulesPayload {
    std::vector<AppRuleDTO> rules;
};

// Where the traffic of apps without a matching rule goes; coded as "mode" and "proxyID".
struct DefaultRulePayload {
    OutboundReference target;
};

struct SetLoggingPayload {
    bool enabled = false;
};

// Coded as "enabled", "fallbackKind", "fallbackProxyID" and "expiresAt".
struct SetDiscoveryModePayload {
    bool enabled = false;
    // Where apps without a rule go while discovery mode is on.
    std::optional<OutboundReference> fallback;
    std::optional<Date> expiresAt;  // absent: no set end
};

struct DNSConfigPayload {
    DNSConfig config;
};

struct ProxySettingsPayload {
    ProxySettings settings;
};

struct TestProxyGroupPayload {
    UUID groupID;
};

// The getExtensionEvents request: the events of the previous reply that the app kept, which the
// extension may now drop. A request without it acknowledges nothing.
struct ExtensionEventsAcknowledgement {
    static constexpr std::size_t maximumIdentifiers = 200;
    std::vector<UUID> acknowledged;
};

void to_json(nlohmann::json& json, const SyncRulesPayload& value);
void from_json(const nlohmann::json& json, SyncRulesPayload& value);
void to_json(nlohmann::json& json, const DefaultRulePayload& value);
void from_json(const nlohmann::json& json, DefaultRulePayload& value);
void to_json(nlohmann::json& json, const SetLoggingPayload& value);
void from_json(const nlohmann::json& json, SetLoggingPayload& value);
void to_json(nlohmann::json& json, const SetDiscoveryModePayload& value);
void from_json(const nlohmann::json& json, SetDiscoveryModePayload& value);
void to_json(nlohmann::json& json, const DNSConfigPayload& value);
void from_json(const nlohmann::json& json, DNSConfigPayload& value);
void to_json(nlohmann::json& json, const ProxySettingsPayload& value);
void from_json(const nlohmann::json& json, ProxySettingsPayload& value);
void to_json(nlohmann::json& json, const TestProxyGroupPayload& value);
void from_json(const nlohmann::json& json, TestProxyGroupPayload& value);
void to_json(nlohmann::json& json, const ExtensionEventsAcknowledgement& value);
// Throws json::DecodingError past maximumIdentifiers.
void from_json(const nlohmann::json& json, ExtensionEventsAcknowledgement& value);

} // namespace muvelo
