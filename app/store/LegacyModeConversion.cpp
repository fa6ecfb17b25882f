/*
 * Turns a stored mode and optional entry id into an outbound reference, and a reference back into
 * such a pair. The labelled conversions differ only in how they name the record; all end in
 * `convert`, which leaves the reading to OutboundReference::fromMode and adds a warning when the
 * halves disagree. The normalizers send only a disagreeing pair through that route and write the
 * result back, so a repaired record counts as consistent on the next pass.
 */
#include "app/store/LegacyModeConversion.h"

#include "app/shell/AppLog.h"
#include "app/store/StoredValues.h"

#include <nlohmann/json.hpp>

namespace muvelo {

using platform::store::ModelObject;
using platform::store::Value;
using namespace stored;

namespace {

// A proxy mode without an id is read as block, so block and a null id are stored; direct with an
// id stays direct and loses the id. A mode text that is not recognised and has no id reads as
// block without an id, which agrees, so that text stays as stored.
bool normalizeStoredPair(ModelObject& object, const char* modeProperty, const char* idProperty,
               OutboundReference (*convert)(ProxyMode, const std::optional<UUID>&, const ModelObject&)) {
    const ProxyMode mode = LegacyModeConversion::storedMode(object.value(modeProperty));
    const std::optional<UUID> id = storedUUID(object, idProperty);
    if (isConsistent(mode, id)) return false;
    auto [newMode, newID] = LegacyModeConversion::storedPair(convert(mode, id, object));
    // Both halves are written because the conversion can change either one: the mode when an id is
    // missing, the id when the mode takes none.
    object.setValue(modeProperty, std::string(rawValue(newMode)));
    object.setValue(idProperty, newID ? Value(*newID) : Value());
    return true;
}

} // namespace

bool isConsistent(ProxyMode mode, const std::optional<UUID>& proxyID) {
    return mode == ProxyMode::proxy ? proxyID.has_value() : !proxyID.has_value();
}

OutboundReference LegacyModeConversion::convert(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                                const std::function<std::string()>& subject) {
    const OutboundReference reference = OutboundReference::fromMode(storedMode, proxyID);
    if (!isConsistent(storedMode, proxyID)) {
        // Named from the reference and not from the stored mode, so the line shows what the
        // traffic will do: a proxy mode without an entry logs "block".
        const char* result = reference.isEntry() ? "proxy" : reference.isDirect() ? "direct" : "block";
        AppLog::data().warning(subject() + ": " + std::string(rawValue(storedMode)) +
                               (proxyID ? " with an entry id" : " without an entry") + ", read as " + result);
    }
    return reference;
}

OutboundReference LegacyModeConversion::legacyRule(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                                   const ModelObject& rule) {
    // The label is put together only if `convert` has to warn. Capturing `rule` by reference is
    // enough, since `convert` calls the function before it returns and does not keep it.
    return convert(storedMode, proxyID,
                   [&] { return "Moved rule " + storedTextOrEmpty(rule, "appName") + " (" + storedTextOrEmpty(rule, "bundleID") + ")"; });
}

OutboundReference LegacyModeConversion::legacyConfiguration(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                                            const ModelObject& configuration) {
    return convert(storedMode, proxyID, [&] { return "Moved configuration \"" + storedTextOrEmpty(configuration, "name") + "\""; });
}

OutboundReference LegacyModeConversion::configuration(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                                      const ModelObject& configuration) {
    return convert(storedMode, proxyID, [&] { return "Configuration \"" + storedTextOrEmpty(configuration, "name") + "\""; });
}

OutboundReference LegacyModeConversion::rule(ProxyMode storedMode, const std::optional<UUID>& proxyID,
                                             const ModelObject& rule) {
    return convert(storedMode, proxyID,
                   [&] { return "Rule " + storedTextOrEmpty(rule, "appName") + " (" + storedTextOrEmpty(rule, "bundleID") + ")"; });
}

OutboundReference LegacyModeConversion::globalDefault(ProxyMode storedMode, const std::optional<UUID>& proxyID) {
    return convert(storedMode, proxyID, [] { return std::string("The default from before configurations"); });
}

// An id is returned only with the proxy mode, so a pair from here satisfies isConsistent.
std::pair<ProxyMode, std::optional<UUID>> LegacyModeConversion::storedPair(const OutboundReference& reference) {
    if (auto id = reference.entryID()) return {ProxyMode::proxy, id};
    return {reference.isDirect() ? ProxyMode::direct : ProxyMode::block, std::nullopt};
}

ProxyMode LegacyModeConversion::storedMode(const Value& value) {
    const auto* text = std::get_if<std::string>(&value);
    // Starts as block, so a decode that left `mode` untouched would stop the traffic and not send
    // it out directly. A value that holds no text is decoded as an empty one and takes the same
    // path as an unknown text.
    ProxyMode mode = ProxyMode::block;
    from_json(nlohmann::json(text ? *text : std::string()), mode);
    return mode;
}

// Passes the converter for the store's own rules, so a warning says "Rule" and not "Moved rule".
bool LegacyModeConversion::normalizeRuleTarget(ModelObject& rule) {
    return normalizeStoredPair(rule, "proxyMode", "targetProxyID", &LegacyModeConversion::rule);
}

bool LegacyModeConversion::normalizeConfigurationDefault(ModelObject& configuration) {
    return normalizeStoredPair(configuration, "defaultMode", "defaultProxyID", &LegacyModeConversion::configuration);
}

} // namespace muvelo
