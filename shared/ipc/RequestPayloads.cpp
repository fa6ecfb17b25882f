/*
 * Translates the app's request records to and from JSON, mostly by handing a single field to the
 * shared reader or writer. Two records need more: the discovery mode payload spreads one optional
 * target over two keys, and the acknowledgement is measured before it is decoded. Targets that
 * consist of a mode and an id go through writeTarget and readTarget, which must be given the same
 * two key names.
 */
#include "shared/ipc/RequestPayloads.h"

#include "shared/ipc/TargetCoding.h"
#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& json, const SyncRulesPayload& value) {
    json::Writer(json).set("rules", value.rules);
}

void from_json(const nlohmann::json& json, SyncRulesPayload& value) {
    value.rules = json::Reader(json).list<AppRuleDTO>("rules");
}

void to_json(nlohmann::json& json, const DefaultRulePayload& value) {
    json::Writer w(json);
    writeTarget(w, value.target, "mode", "proxyID");
}

void from_json(const nlohmann::json& json, DefaultRulePayload& value) {
    value.target = readTarget(json::Reader(json), "mode", "proxyID");
}

void to_json(nlohmann::json& json, const SetLoggingPayload& value) {
    json::Writer(json).set("enabled", value.enabled);
}

void from_json(const nlohmann::json& json, SetLoggingPayload& value) {
    value.enabled = json::Reader(json).required<bool>("enabled");
}

// The fallback becomes a kind and, for a proxy entry only, an id. An entry with id X gives kind
// proxy and id X, a direct fallback gives kind direct alone, and without a fallback neither key is
// written.
void to_json(nlohmann::json& json, const SetDiscoveryModePayload& value) {
    json::Writer w(json);
    w.set("enabled", value.enabled);
    if (value.fallback) {
        if (auto id = value.fallback->entryID()) {
            w.set("fallbackKind", DiscoveryFallbackKind::proxy);
            w.set("fallbackProxyID", *id);
        } else {
            // entryID() was empty, so whatever is not direct is written as block.
            w.set("fallbackKind", value.fallback->isDirect() ? DiscoveryFallbackKind::direct : DiscoveryFallbackKind::block);
        }
    }
    w.set("expiresAt", value.expiresAt);
}

void from_json(const nlohmann::json& json, SetDiscoveryModePayload& value) {
    json::Reader r(json);
    value.enabled = r.required<bool>("enabled");
    auto proxyID = r.optional<UUID>("fallbackProxyID");
    auto kind = r.optional<DiscoveryFallbackKind>("fallbackKind");
    // The kind decides whether there is a fallback at all. Clearing first keeps an old one from
    // surviving in a reused object, and a fallbackProxyID that comes without a kind is ignored.
    value.fallback.reset();
    if (kind) value.fallback = OutboundReference::fromDiscoveryFallback(*kind, proxyID);
    value.expiresAt = r.optional<Date>("expiresAt");
}

void to_json(nlohmann::json& json, const DNSConfigPayload& value) {
    json::Writer(json).set("config", value.config);
}

void from_json(const nlohmann::json& json, DNSConfigPayload& value) {
    value.config = json::Reader(json).required<DNSConfig>("config");
}

void to_json(nlohmann::json& json, const ProxySettingsPayload& value) {
    json::Writer(json).set("settings", value.settings);
}

void from_json(const nlohmann::json& json, ProxySettingsPayload& value) {
    value.settings = json::Reader(json).required<ProxySettings>("settings");
}

void to_json(nlohmann::json& json, const TestProxyGroupPayload& value) {
    json::Writer(json).set("groupID", value.groupID);
}

void from_json(const nlohmann::json& json, TestProxyGroupPayload& value) {
    value.groupID = json::Reader(json).required<UUID>("groupID");
}

void to_json(nlohmann::json& json, const ExtensionEventsAcknowledgement& value) {
    json::Writer(json).set("acknowledged", value.acknowledged);
}

void from_json(const nlohmann::json& json, ExtensionEventsAcknowledgement& value) {
    // The size is checked on the raw array so that an oversized list is refused before any
    // identifier is decoded: 200 entries pass, 201 throw. A missing key or a value that is no
    // array skips this check and is left to the reader below.
    const auto found = json.find("acknowledged");
    if (found != json.end() && found->is_array() && found->size() > ExtensionEventsAcknowledgement::maximumIdentifiers)
        throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, {}, "too many acknowledged events");
    value.acknowledged = json::Reader(json).list<UUID>("acknowledged");
}

} // namespace muvelo
