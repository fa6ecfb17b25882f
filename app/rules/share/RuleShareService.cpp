/*
 * Turns stored rules into rule file text and back into stored rules. On the way out, each chosen
 * rule is copied to a shared record, given its child rules and encoded. On the way in, the text is
 * decoded and its filters checked, the groups can be split into new and already present ones, and
 * the import writes what it is given as new rules in one save. Records keep the shortened home
 * paths until they are compared or stored, so the same home folder serves both directions.
 */
#include "app/rules/share/RuleShareService.h"

#include "app/entities/AppRule.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"

#include <set>

namespace muvelo {
namespace {

using platform::store::ModelObject;

// Tells port errors from host errors by the alternative the error holds. Any alternative other
// than these three counts as a host error, so a new port error must be added here or its message
// will name Target Hosts.
bool shareServiceIsPortError(const HostPortMatcherError& error) {
    return std::holds_alternative<HostPortMatcherError::InvalidPortToken>(error.value()) ||
           std::holds_alternative<HostPortMatcherError::PortOutOfRange>(error.value()) ||
           std::holds_alternative<HostPortMatcherError::PortRangeReversed>(error.value());
}

// Checks both filters of one rule and returns nothing when they are valid. `parent` is set only
// for a child rule, and its presence later selects the child wording of the message.
std::optional<RuleShareError> shareServiceCheck(const std::optional<std::string>& hosts, const std::optional<std::string>& ports,
                                                const std::string& name, const std::optional<std::string>& parent) {
    const auto outcome = StoredRuleFilterValidation::validate(hosts ? std::optional<std::string_view>(*hosts) : std::nullopt,
                                                              ports ? std::optional<std::string_view>(*ports) : std::nullopt);
    if (outcome.isValid()) return std::nullopt;
    RuleShareError e;
    e.kind = RuleShareError::Kind::invalidFilter;
    e.ruleName = name;
    e.parentRule = parent;
    // A failed outcome may carry no parser error; an invalid host token with empty text then
    // stands in, so `filterError` is set on every error made here.
    e.filterError = outcome.invalid->parserError.value_or(HostPortMatcherError::invalidHostToken(""));
    return e;
}

// A rule's mode read from the file: unknown texts were read as proxy already.
bool shareServiceIsUnrecognisedOrProxy(ProxyMode mode) { return mode == ProxyMode::proxy; }

// Fills the fields that group and child records have in common, so one body serves both types. The
// two switches that only a group has are set by `exportData` afterwards.
template <typename Record>
Record shareServiceRecord(const ModelObject& rule, const std::string& home) {
    Record r;
    r.name = AppRule::displayName(rule);
    r.bundleID = RuleShareFile::shortenedIdentifier(stored::storedTextOrEmpty(rule, "bundleID"), home);
    if (const std::string* path = stored::storedText(rule, "appPath")) r.appPath = RuleShareFile::shortenedPath(*path, home);
    r.appType = appTypeFromRawValue(stored::storedTextOrEmpty(rule, "appType")).value_or(AppType::unknown);
    // A stored mode that is missing or unknown is exported as blocking, so a damaged rule does not
    // come out as one that lets traffic through.
    const auto mode = proxyModeFromRawValue(stored::storedTextOrEmpty(rule, "proxyMode")).value_or(ProxyMode::block);
    r.proxyMode = RuleShareFile::writtenMode(mode, stored::storedUUID(rule, "targetProxyID"));
    if (const std::string* hosts = stored::storedText(rule, "targetHosts")) r.targetHosts = *hosts;
    if (const std::string* ports = stored::storedText(rule, "targetPorts")) r.targetPorts = *ports;
    return r;
}

} // namespace

std::string RuleShareError::errorDescription() const {
    switch (kind) {
    case Kind::unsupportedVersion: return "Unsupported rule file version: " + text;
    case Kind::decodingFailed: return "Failed to read rule file: " + text;
    case Kind::proxyRequired: return "Rules in Proxy mode need a proxy to bind to";
    case Kind::invalidFilter: {
        const std::string failure = filterError ? filterError->description() : std::string();
        if (parentRule) return "Child rule \"" + ruleName + "\" under \"" + *parentRule + "\" has an invalid filter: " + failure;
        return "Rule \"" + ruleName + "\" has an invalid filter: " + failure;
    }
    }
    // Each case above returns, so this is reached only by a value outside the enumeration.
    return {};
}

std::string RuleShareError::userMessage() const {
    switch (kind) {
    case Kind::unsupportedVersion: return "This rule file uses unsupported version " + text + ".";
    case Kind::decodingFailed: return "Muvelo could not read this rule file: " + text;
    case Kind::proxyRequired: return "Choose a proxy server for the rules in Proxy mode, then import again.";
    case Kind::invalidFilter: {
        const bool ports = filterError && shareServiceIsPortError(*filterError);
        // Both phrases begin with the closing quotation mark because they follow directly on a
        // rule name. A port error in child A of B reads: Child rule “A” under “B” has an invalid
        // Target Ports entry, then the parser's description.
        const std::string phrase = ports ? "\u201D has an invalid Target Ports entry: " : "\u201D has an invalid Target Hosts entry: ";
        const std::string failure = filterError ? filterError->description() : std::string();
        if (parentRule) return "Child rule \u201C" + ruleName + "\u201D under \u201C" + *parentRule + phrase + failure;
        return "Rule \u201C" + ruleName + phrase + failure;
    }
    }
    return {};
}

RuleShareService::RuleShareService(std::string home) : home_(std::move(home)) {}

// `rules` holds the rules to export as groups, while children are looked up in `allRules`, so a
// child is written even if it was not chosen itself. Only direct children are collected: a child's
// own children would not be, as a child record has no place for them.
std::string RuleShareService::exportData(const Rules& rules, const Rules& allRules, Date now) const {
    std::vector<SharedRuleGroup> groups;
    for (const auto& rule : rules) {
        auto group = shareServiceRecord<SharedRuleGroup>(*rule, home_);
        for (const auto& candidate : allRules) {
            // The stored parent is optional, and an empty optional never equals an identifier, so
            // rules without a parent are passed over.
            if (stored::storedUUID(*candidate, "parentRuleID") == rule->id()) {
                group.children.push_back(shareServiceRecord<SharedChildRule>(*candidate, home_));
            }
        }
        group.spawnedProcessesInherit = stored::storedFlag(*rule, "spawnedProcessesInherit");
        group.killSwitch = stored::storedFlag(*rule, "killSwitch");
        groups.push_back(std::move(group));
    }
    return RuleShareFile::encode(RuleSharePayload::make(std::move(groups), now));
}

// A file that decodes well can still be refused here because of a filter, so a payload that is
// returned has passed both the format and the filter checks.
std::variant<RuleSharePayload, RuleShareError> RuleShareService::decodePayload(std::string_view bytes) const {
    auto read = RuleShareFile::decode(bytes);
    if (auto* failure = std::get_if<RuleShareReadFailure>(&read)) {
        RuleShareError e;
        e.kind = failure->kind == RuleShareReadFailure::Kind::unsupportedVersion ? RuleShareError::Kind::unsupportedVersion
                                                                                 : RuleShareError::Kind::decodingFailed;
        e.text = failure->detail;
        return e;
    }
    auto& payload = std::get<RuleSharePayload>(read);
    if (auto invalid = validateFilters(payload.groups)) return *invalid;
    // `payload` is a reference into `read`, so without the explicit move the whole payload would
    // be copied into the result.
    return std::move(payload);
}

// Stops at the first invalid filter in file order, a group before its own children, so one error
// is reported at a time.
std::optional<RuleShareError> RuleShareService::validateFilters(const std::vector<SharedRuleGroup>& groups) {
    for (const auto& g : groups) {
        if (auto e = shareServiceCheck(g.targetHosts, g.targetPorts, g.name, std::nullopt)) return e;
        for (const auto& c : g.children) {
            if (auto e = shareServiceCheck(c.targetHosts, c.targetPorts, c.name, g.name)) return e;
        }
    }
    return std::nullopt;
}

std::string RuleShareService::expandIdentifier(std::string_view bundleID) const {
    return RuleShareFile::expandedIdentifier(bundleID, home_);
}

// A group is skipped when either its path or its identifier is already known; its children play no
// part. The comparison uses expanded values, but the groups are returned as they were read, since
// the import expands them itself.
RuleShareService::Partition RuleShareService::partition(const std::vector<SharedRuleGroup>& groups, const Rules& existingRules) const {
    std::set<std::string> paths, identifiers;
    for (const auto& rule : existingRules) {
        if (const std::string* path = stored::storedText(*rule, "appPath")) paths.insert(*path);
        identifiers.insert(stored::storedTextOrEmpty(*rule, "bundleID"));
    }
    Partition out;
    for (const auto& g : groups) {
        const std::string path = g.appPath ? RuleShareFile::expandedPath(*g.appPath, home_) : std::string();
        const std::string identifier = expandIdentifier(g.bundleID);
        // The sets also grow with each accepted group, so of two groups in the file with the same
        // identifier the first is imported and the second skipped.
        if ((!paths.empty() && paths.contains(path)) || identifiers.contains(identifier)) {
            out.skipped.push_back(g);
            continue;
        }
        // An empty path means that the group has none. Were it added, each later group without a
        // path would match it and be skipped, even with a new identifier.
        if (!path.empty()) paths.insert(path);
        identifiers.insert(identifier);
        out.toImport.push_back(g);
    }
    return out;
}

// A single child in Proxy mode is enough, even under a parent that blocks or connects directly.
bool RuleShareService::needsProxy(const std::vector<SharedRuleGroup>& groups) {
    for (const auto& g : groups) {
        if (shareServiceIsUnrecognisedOrProxy(g.proxyMode)) return true;
        for (const auto& c : g.children) {
            if (shareServiceIsUnrecognisedOrProxy(c.proxyMode)) return true;
        }
    }
    return false;
}

std::optional<RuleShareError> RuleShareService::importGroups(const std::vector<SharedRuleGroup>& groups, const UUID& configurationID,
                                                             std::optional<UUID> proxyID, platform::store::ModelContainer& container,
                                                             Date now) const {
    // Both checks come before the context is made, so a refused import creates no rules at all.
    // The filters are checked again because the groups come from the caller and need not have
    // passed through `decodePayload`.
    if (auto invalid = validateFilters(groups)) return invalid;
    if (!proxyID && needsProxy(groups)) return RuleShareError{RuleShareError::Kind::proxyRequired};
    // A context of its own: a failed save drops only what this import made, and a good one saves
    // nothing but it.
    const auto scratch = container.makeContext();
    // Creates one rule from a group or a child record. The two switches are parameters because a
    // child record has no such fields.
    const auto insert = [&](const auto& record, std::optional<UUID> parent, bool killSwitch, bool spawned) {
        const auto outbound = OutboundReference::fromMode(record.proxyMode, proxyID);
        // The stored mode is derived from the outbound, not copied from the record, so that it
        // agrees with the proxy identifier set below. What is neither an entry nor direct becomes
        // blocking.
        const ProxyMode mode = outbound.isEntry() ? ProxyMode::proxy : outbound.isDirect() ? ProxyMode::direct : ProxyMode::block;
        auto rule = scratch->insert(ConfigurationModel::appRule);
        rule->setValue("bundleID", expandIdentifier(record.bundleID));
        rule->setValue("appName", record.name);
        // The file does not say whether a rule was enabled, so an imported one starts enabled.
        rule->setValue("isEnabled", true);
        rule->setValue("proxyMode", std::string(rawValue(mode)));
        if (outbound.isEntry()) rule->setValue("targetProxyID", *outbound.entryID());
        if (record.appPath) rule->setValue("appPath", RuleShareFile::expandedPath(*record.appPath, home_));
        if (parent) rule->setValue("parentRuleID", *parent);
        rule->setValue("configurationID", configurationID);
        rule->setValue("appType", std::string(rawValue(record.appType)));
        rule->setValue("childrenInherit", true);
        rule->setValue("spawnedProcessesInherit", spawned);
        // A direct rule never keeps the kill switch: a group with the switch on and Direct mode is
        // stored with it off.
        rule->setValue("killSwitch", killSwitch && mode != ProxyMode::direct);
        rule->setValue("matchCount", std::int64_t{0});
        rule->setValue("createdAt", now);
        if (record.targetHosts) rule->setValue("targetHosts", *record.targetHosts);
        if (record.targetPorts) rule->setValue("targetPorts", *record.targetPorts);
        return rule;
    };
    for (const auto& g : groups) {
        auto parent = insert(g, std::nullopt, g.killSwitch, g.spawnedProcessesInherit);
        // Read back from the stored parent, not from the file, so children follow the adjusted
        // value. Under a direct parent they all get false; under a blocking parent with the switch
        // on, a blocking child gets true and a direct child still false.
        const bool parentKill = stored::storedFlag(*parent, "killSwitch");
        for (const auto& c : g.children) insert(c, parent->id(), parentKill, false);
    }
    try {
        scratch->save();
    } catch (const platform::store::StoreError& error) {
        scratch->rollback();
        AppLog::data().error("RuleShare: failed to save imported rules: " + error.description());
        throw;
    }
    return std::nullopt;
}

} // namespace muvelo
