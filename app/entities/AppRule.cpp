/*
 * Gives typed access to one stored rule record and builds, orders, copies and ages such rules. An
 * AppRule keeps no field values of its own: getters decode the record on each call and setters
 * write straight to it, so two wrappers over one record see each other's changes. Mode and proxy
 * id are two stored fields that together say where traffic goes; outboundReference reads them as
 * one value and setOutboundReference writes both. Sorting runs through a single comparison on
 * records, whether the caller holds wrappers or records. Cloning assigns the new ids first, then
 * fills the copies, because parent links are translated through those ids.
 */
#include "app/entities/AppRule.h"

#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "app/store/OutboundOrder.h"
#include "app/store/StoredValues.h"
#include "platform/store/Predicate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::Predicate;
using platform::store::Value;
using namespace stored;

namespace {

// An absent optional becomes an empty Value, so a setter given nullopt overwrites what was stored
// instead of leaving it.
template <class T>
Value optionalValue(const std::optional<T>& value) {
    return value ? Value(*value) : Value();
}

std::vector<AppRule> wrapRules(std::vector<std::shared_ptr<ModelObject>> objects) {
    std::vector<AppRule> rules;
    rules.reserve(objects.size());
    for (auto& object : objects) rules.emplace_back(std::move(object));
    return rules;
}

} // namespace

// Writes each field, the absent optionals included, so the record depends on `values` and not on
// schema defaults. Mode and proxy id go in as given, without a pass through an OutboundReference;
// a caller whose pair may disagree can run normalizeOutbound afterwards.
AppRule AppRule::insert(ModelContext& context, const Values& values) {
    AppRule rule(context.insert(ConfigurationModel::appRule, values.id));
    ModelObject& o = *rule.object();
    o.setValue("bundleID", values.bundleID);
    o.setValue("appName", values.appName);
    o.setValue("customName", optionalValue(values.customName));
    o.setValue("isEnabled", values.isEnabled);
    o.setValue("proxyMode", std::string(rawValue(values.proxyMode)));
    o.setValue("appPath", optionalValue(values.appPath));
    o.setValue("targetProxyID", optionalValue(values.targetProxyID));
    o.setValue("parentRuleID", optionalValue(values.parentRuleID));
    o.setValue("configurationID", optionalValue(values.configurationID));
    o.setValue("appType", std::string(rawValue(values.appType)));
    o.setValue("childrenInherit", values.childrenInherit);
    o.setValue("spawnedProcessesInherit", values.spawnedProcessesInherit);
    o.setValue("killSwitch", values.killSwitch);
    o.setValue("matchCount", values.matchCount);
    o.setValue("lastMatchTime", optionalValue(values.lastMatchTime));
    o.setValue("createdAt", values.createdAt);
    o.setValue("targetHosts", optionalValue(values.targetHosts));
    o.setValue("targetPorts", optionalValue(values.targetPorts));
    o.setValue("sortOrder", optionalValue(values.sortOrder));
    return rule;
}

std::vector<AppRule> AppRule::fetchAll(ModelContext& context) {
    return wrapRules(context.fetch(FetchDescriptor(ConfigurationModel::appRule)));
}

// Matches on the stored parent id alone, so it finds direct children and does not look at their
// configuration.
std::vector<AppRule> AppRule::fetchChildren(ModelContext& context, const UUID& parent) {
    return wrapRules(context.fetch(FetchDescriptor(ConfigurationModel::appRule, Predicate::equal("parentRuleID", parent))));
}

std::string AppRule::bundleID() const { return storedTextOrEmpty(*object(), "bundleID"); }
void AppRule::setBundleID(const std::string& value) const { object()->setValue("bundleID", value); }
std::string AppRule::appName() const { return storedTextOrEmpty(*object(), "appName"); }
void AppRule::setAppName(const std::string& value) const { object()->setValue("appName", value); }
// storedText hands out a pointer, null when there is no text. Copying the text into the optional
// frees the caller from the record's lifetime and later writes.
std::optional<std::string> AppRule::customName() const {
    const std::string* text = storedText(*object(), "customName");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}
void AppRule::setCustomName(const std::optional<std::string>& value) const { object()->setValue("customName", optionalValue(value)); }
bool AppRule::isEnabled() const { return storedFlag(*object(), "isEnabled"); }
void AppRule::setEnabled(bool value) const { object()->setValue("isEnabled", value); }
// Reading goes through the store's own decoding, while the setter writes the plain raw text. Keep
// the read on this path so that stored modes mean the same here as elsewhere in the store.
ProxyMode AppRule::proxyMode() const { return LegacyModeConversion::storedMode(object()->value("proxyMode")); }
void AppRule::setProxyMode(ProxyMode value) const { object()->setValue("proxyMode", std::string(rawValue(value))); }
std::optional<std::string> AppRule::appPath() const {
    const std::string* text = storedText(*object(), "appPath");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}
void AppRule::setAppPath(const std::optional<std::string>& value) const { object()->setValue("appPath", optionalValue(value)); }
std::optional<UUID> AppRule::targetProxyID() const { return storedUUID(*object(), "targetProxyID"); }
void AppRule::setTargetProxyID(const std::optional<UUID>& value) const { object()->setValue("targetProxyID", optionalValue(value)); }
std::optional<UUID> AppRule::parentRuleID() const { return storedUUID(*object(), "parentRuleID"); }
std::optional<UUID> AppRule::configurationID() const { return storedUUID(*object(), "configurationID"); }
AppType AppRule::appType() const {
    return appTypeFromRawValue(storedTextOrEmpty(*object(), "appType")).value_or(AppType::unknown);
}
void AppRule::setAppType(AppType value) const { object()->setValue("appType", std::string(rawValue(value))); }
bool AppRule::childrenInherit() const { return storedFlag(*object(), "childrenInherit"); }
void AppRule::setChildrenInherit(bool value) const { object()->setValue("childrenInherit", value); }
bool AppRule::spawnedProcessesInherit() const { return storedFlag(*object(), "spawnedProcessesInherit"); }
void AppRule::setSpawnedProcessesInherit(bool value) const { object()->setValue("spawnedProcessesInherit", value); }
bool AppRule::killSwitch() const { return storedFlag(*object(), "killSwitch"); }
void AppRule::setKillSwitch(bool value) const { object()->setValue("killSwitch", value); }
std::int64_t AppRule::matchCount() const { return storedInteger(*object(), "matchCount").value_or(0); }
// get_if yields null for an empty value and for one of another type, so both read as never
// matched. createdAt does the same test but has no absent form and falls back to a default Date.
std::optional<Date> AppRule::lastMatchTime() const {
    const auto* date = std::get_if<Date>(&object()->value("lastMatchTime"));
    return date ? std::optional<Date>(*date) : std::nullopt;
}
Date AppRule::createdAt() const {
    const auto* date = std::get_if<Date>(&object()->value("createdAt"));
    return date ? *date : Date{};
}
std::optional<std::string> AppRule::targetHosts() const {
    const std::string* text = storedText(*object(), "targetHosts");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}
void AppRule::setTargetHosts(const std::optional<std::string>& value) const { object()->setValue("targetHosts", optionalValue(value)); }
std::optional<std::string> AppRule::targetPorts() const {
    const std::string* text = storedText(*object(), "targetPorts");
    return text ? std::optional<std::string>(*text) : std::nullopt;
}
void AppRule::setTargetPorts(const std::optional<std::string>& value) const { object()->setValue("targetPorts", optionalValue(value)); }
std::optional<std::int64_t> AppRule::sortOrder() const { return storedInteger(*object(), "sortOrder"); }
void AppRule::setSortOrder(const std::optional<std::int64_t>& value) const { object()->setValue("sortOrder", optionalValue(value)); }

// Built from the decoded mode, not the raw text, so both fields pass through the shared
// conversion. A stored proxy mode with no id comes out as block.
OutboundReference AppRule::outboundReference() const { return OutboundReference::fromMode(proxyMode(), targetProxyID()); }

// Change the target through this method when both parts change: setProxyMode or setTargetProxyID
// alone leaves the other field at its old value. A pair without an id also clears an id left by an
// earlier target.
void AppRule::setOutboundReference(const OutboundReference& reference) const {
    const auto [mode, id] = LegacyModeConversion::storedPair(reference);
    setProxyMode(mode);
    setTargetProxyID(id);
}

// Works on the stored fields themselves, whereas outboundReference only interprets them and leaves
// the record untouched.
bool AppRule::normalizeOutbound() const { return LegacyModeConversion::normalizeRuleTarget(*object()); }

// Reads through the getters, so the result holds their fallbacks and not raw stored values: a
// missing match count becomes 0 and an unknown app type becomes unknown. Mode and proxy id travel
// as the single `target`.
AppRuleDTO AppRule::makeDTO() const {
    AppRuleDTO dto;
    dto.id = id();
    dto.bundleID = bundleID();
    dto.appName = appName();
    dto.customName = customName();
    dto.isEnabled = isEnabled();
    dto.target = outboundReference();
    dto.appPath = appPath();
    dto.parentRuleID = parentRuleID();
    dto.configurationID = configurationID();
    dto.appType = appType();
    dto.childrenInherit = childrenInherit();
    dto.spawnedProcessesInherit = spawnedProcessesInherit();
    dto.killSwitch = killSwitch();
    dto.matchCount = matchCount();
    dto.lastMatchTime = lastMatchTime();
    dto.createdAt = createdAt();
    dto.targetHosts = targetHosts();
    dto.targetPorts = targetPorts();
    return dto;
}

// Since precedes ends on the id, two rules tie only when their ids are the same; the stable sort
// then keeps the order they came in.
void AppRule::sort(std::vector<AppRule>& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const AppRule& a, const AppRule& b) { return precedes(a, b); });
}

// Picks the largest unit that fits and drops the remainder. 90 seconds gives 1 with the minute
// key, and 13 days (1123200 s) gives 1123200 / 604800 = 1 with the week key. Under a minute, or
// with `date` later than `now`, no unit fits and the text is "Just now".
QString AppRule::relativeTimeText(Date date, Date now, AppLanguage::Case language) {
    const double interval = now.timeIntervalSince(date);
    // Toward zero, and kept inside the 64-bit range so a far date cannot overflow the cut.
    const double bounded = std::clamp(interval, -9.0e18, 9.0e18);
    // Clamping turns an infinite interval into a finite one but lets NaN through, and casting NaN
    // to an integer is undefined; it counts as 0 instead.
    const std::int64_t s = std::isfinite(bounded) ? static_cast<std::int64_t>(std::trunc(bounded)) : 0;
    struct Unit {
        std::int64_t seconds;
        const char* key;
    };
    // Must stay in descending order, because the loop takes the first unit that fits. A month is
    // 30 days and a year 365, so 362 days still shows as 12 months.
    static constexpr Unit units[] = {{31536000, "%1y"}, {2592000, "%1mo"}, {604800, "%1w"},
                                     {86400, "%1d"},    {3600, "%1h"},     {60, "%1m"}};
    for (const Unit& unit : units) {
        if (s >= unit.seconds) return AppLanguage::localized(unit.key, language).arg(static_cast<qlonglong>(s / unit.seconds));
    }
    return AppLanguage::localized("Just now", language);
}

std::string AppRule::displayName(const ModelObject& rule) {
    const std::string* custom = storedText(rule, "customName");
    if (custom && !custom->empty()) return *custom;
    return storedTextOrEmpty(rule, "appName");
}

// A missing sortOrder is compared as the largest integer. With orders 3, none and 1 the result is
// 1, 3, none, and rules without an order fall to the name comparison among themselves. The final
// id comparison keeps rules with equal names in the same order from one run to the next.
bool AppRule::precedes(const ModelObject& a, const ModelObject& b) {
    constexpr std::int64_t last = std::numeric_limits<std::int64_t>::max();
    const std::int64_t orderA = storedInteger(a, "sortOrder").value_or(last);
    const std::int64_t orderB = storedInteger(b, "sortOrder").value_or(last);
    if (orderA != orderB) return orderA < orderB;
    const int byName = localizedStandardCompare(displayName(a), displayName(b));
    if (byName != 0) return byName < 0;
    return a.id().uuidString() < b.id().uuidString();
}

// Takes the records as they are and dereferences each one, so the vector must hold no null
// pointers.
void AppRule::sortForDisplay(std::vector<std::shared_ptr<ModelObject>>& rules) {
    std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return precedes(*a, *b); });
}

// The copies come back in the order of `rules`, so an index in one matches the same index in the
// other. Fields are copied wholesale first, and those that must differ are overwritten after that;
// moving an overwrite above the copying loop would bring the source's value back.
std::vector<std::shared_ptr<platform::store::ModelObject>> AppRule::cloneRules(platform::store::ModelContext& context,
                                                                       const std::vector<std::shared_ptr<platform::store::ModelObject>>& rules,
                                                                       const UUID& configuration) {
    std::map<UUID, UUID> copiedIDs;
    // New ids are drawn for the whole list before any copy is made, so a child listed ahead of its
    // parent still finds the parent's new id.
    for (const auto& rule : rules) copiedIDs.emplace(rule->id(), UUID::random());
    std::vector<std::shared_ptr<platform::store::ModelObject>> copies;
    copies.reserve(rules.size());
    for (const auto& rule : rules) {
        auto copy = context.insert(ConfigurationModel::appRule, copiedIDs.at(rule->id()));
        const auto& properties = rule->entity().properties;
        // Copies by schema, so a property added later is carried over without a change here,
        // unless it needs a reset below. Starting at 1 leaves out the first property; the copy
        // keeps the id it was inserted with.
        for (std::size_t i = 1; i < properties.size(); ++i) copy->setValue(properties[i].name, rule->value(properties[i].name));
        copy->setValue("configurationID", configuration);
        // Both wrappers share their records with `rule` and `copy`, so writes through `copied`
        // land in the new record.
        const AppRule source(rule), copied(copy);
        // A parent left behind is in another configuration: the copy stands on its own there.
        Value parentCopy;
        // With parent P and child C both in the list and P mapped to P2, C's copy stores P2. With
        // C alone the lookup fails and the empty value replaces the copied link to P.
        if (auto parent = source.parentRuleID()) {
            auto mapped = copiedIDs.find(*parent);
            if (mapped != copiedIDs.end()) parentCopy = Value(mapped->second);
        }
        copy->setValue("parentRuleID", parentCopy);
        // The copy has matched nothing yet, and a proxy rule that names no proxy would route nowhere:
        // it arrives as the block rule it already acts as.
        copied.setOutboundReference(source.outboundReference());
        copy->setValue("matchCount", std::int64_t{0});
        copy->setValue("lastMatchTime", Value());
        // The move empties `copy`, so further writes to it belong above this line.
        copies.push_back(std::move(copy));
    }
    return copies;
}

} // namespace muvelo
