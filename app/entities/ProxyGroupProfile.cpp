/*
 * Moves a policy group between its stored row and the typed values used elsewhere. Reading goes
 * through settings(), which turns the plain texts and numbers into one value; draft() and
 * makeDTO() both build on it and return none when it does. setSettings() is its counterpart, so
 * the property names and text forms of the two must change together. Each read goes back to the
 * stored properties, and nothing here saves the context.
 */
#include "app/entities/ProxyGroupProfile.h"

#include "app/store/ConfigurationSchema.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;

namespace {

// Keeps the stored order and any repeats. A piece that fromText() cannot read is dropped alone, so
// one bad entry costs neither its neighbours nor the group.
std::vector<OutboundReference> members(const std::optional<std::string>& text) {
    std::vector<OutboundReference> references;
    if (!text) return references;
    for (std::string_view piece : optiontext::split(*text, ",", true)) {
        if (auto reference = OutboundReference::fromText(piece)) references.push_back(*reference);
    }
    return references;
}

// Unreadable ids are skipped in the same way. A repeated source stays repeated here without
// doubling nodes later, since effectiveMembers() takes each node id once.
std::vector<UUID> subscriptionSources(const std::optional<std::string>& text) {
    std::vector<UUID> sources;
    if (!text) return sources;
    for (std::string_view piece : optiontext::split(*text, ",", true)) {
        if (auto id = UUID::fromString(piece)) sources.push_back(*id);
    }
    return sources;
}

} // namespace

// Leaves the settings properties untouched; they are written through setSettings(). The id is
// handed over with the insert itself rather than set afterwards.
ProxyGroupProfile ProxyGroupProfile::insert(ModelContext& context, const Values& values) {
    ProxyGroupProfile group(context.insert(ConfigurationModel::proxyGroupProfile, values.id));
    group.setName(values.name);
    group.setEnabled(values.isEnabled);
    group.setOptional("sortOrder", values.sortOrder);
    group.set("createdAt", values.createdAt);
    group.set("updatedAt", values.updatedAt);
    return group;
}

std::vector<ProxyGroupProfile> ProxyGroupProfile::fetchAll(ModelContext& context) {
    std::vector<ProxyGroupProfile> groups;
    // The descriptor is given no filter or order, so a caller that needs sorted groups has to sort
    // them, and rows whose settings() is none come along too.
    for (auto& object : context.fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile))) {
        groups.emplace_back(std::move(object));
    }
    return groups;
}

std::optional<ProxyGroupSettings> ProxyGroupProfile::settings() const {
    // The kind alone decides whether the row is usable: absent and unknown text both end the
    // reading here.
    const auto kindText = optionalText("kindRaw");
    const auto kind = kindText ? proxyGroupKindFromRawValue(*kindText) : std::nullopt;
    if (!kind) return std::nullopt;
    ProxyGroupSettings settings;
    settings.kind = *kind;
    settings.members = members(optionalText("members"));
    if (const auto selection = optionalText("selection")) settings.selection = OutboundReference::fromText(*selection);
    settings.testURL = optionalText("testURL");
    // Defaults replace absent numbers, not unusual ones: a stored interval of 5 comes back as 5,
    // although the draft's lower bound is 10.
    settings.intervalSeconds = optionalInteger("intervalSeconds").value_or(ProxyGroupSettings::defaultIntervalSeconds);
    settings.toleranceMilliseconds =
        optionalInteger("toleranceMilliseconds").value_or(ProxyGroupSettings::defaultToleranceMilliseconds);
    settings.timeoutMilliseconds =
        optionalInteger("timeoutMilliseconds").value_or(ProxyGroupSettings::defaultTimeoutMilliseconds);
    const auto strategy = optionalText("balanceStrategyRaw");
    // Unlike the kind, an unknown strategy text does not make the group unusable; it is read as
    // consistent hashing, just like an absent one.
    settings.balanceStrategy = (strategy ? proxyGroupBalanceStrategyFromRawValue(*strategy) : std::nullopt)
                                   .value_or(ProxyGroupBalanceStrategy::consistentHashing);
    settings.notifiesOnChange = optionalFlag("notifiesOnChange").value_or(true);
    settings.subscriptionSources = subscriptionSources(optionalText("subscriptionSources"));
    settings.nodeFilter = optionalText("nodeFilter");
    settings.nodeExcludeFilter = optionalText("nodeExcludeFilter");
    return settings;
}

void ProxyGroupProfile::setSettings(const std::optional<ProxyGroupSettings>& value) const {
    // Clearing kindRaw would be enough to make settings() return none; the other eleven go with it
    // so that no old value stays behind in the row.
    if (!value) {
        for (const char* property : {"kindRaw", "members", "selection", "testURL", "intervalSeconds",
                                     "toleranceMilliseconds", "timeoutMilliseconds", "balanceStrategyRaw",
                                     "notifiesOnChange", "subscriptionSources", "nodeFilter", "nodeExcludeFilter"}) {
            set(property, platform::store::Value());
        }
        return;
    }
    set("kindRaw", std::string(rawValue(value->kind)));
    std::string joined;
    // Members "a" and "b" become "a,b". Without members the property holds an empty text instead
    // of being absent.
    for (const OutboundReference& member : value->members) joined += (joined.empty() ? "" : ",") + member.text();
    set("members", joined);
    setOptional("selection", value->selection ? std::optional<std::string>(value->selection->text()) : std::nullopt);
    setOptional("testURL", value->testURL);
    set("intervalSeconds", value->intervalSeconds);
    set("toleranceMilliseconds", value->toleranceMilliseconds);
    set("timeoutMilliseconds", value->timeoutMilliseconds);
    set("balanceStrategyRaw", std::string(rawValue(value->balanceStrategy)));
    set("notifiesOnChange", value->notifiesOnChange);
    std::optional<std::string> sources;
    // The optional also marks the first item: it has no value until a source is seen, so an empty
    // list clears the property.
    for (const UUID& source : value->subscriptionSources) sources = (sources ? *sources + "," : "") + source.uuidString();
    setOptional("subscriptionSources", sources);
    setOptional("nodeFilter", value->nodeFilter);
    setOptional("nodeExcludeFilter", value->nodeExcludeFilter);
}

std::optional<ProxyGroupDraft> ProxyGroupProfile::draft() const {
    auto stored = settings();
    if (!stored) return std::nullopt;
    // The name goes in as stored; tidying it is the work of ProxyGroupDraft::normalized().
    return ProxyGroupDraft{name(), std::move(*stored)};
}

std::optional<ProxyGroupDTO> ProxyGroupProfile::makeDTO(const std::string& defaultTestURL,
                                                         const SubscriptionPools& pools) const {
    const auto stored = settings();
    if (!stored) return std::nullopt;
    ProxyGroupDTO dto;
    dto.id = id();
    dto.name = name();
    dto.isEnabled = isEnabled();
    dto.kind = stored->kind;
    // Sources and node patterns are resolved here and do not reach the DTO, so the list is only as
    // current as `pools`. With entries A and B stored, no patterns and a pool of B and C, it
    // becomes A, B, C.
    dto.members = stored->effectiveMembers(pools);
    dto.selection = stored->selection;
    // Only an absent URL falls back; a stored empty text would be passed on as it is.
    dto.testURL = stored->testURL.value_or(defaultTestURL);
    dto.intervalSeconds = stored->intervalSeconds;
    dto.toleranceMilliseconds = stored->toleranceMilliseconds;
    dto.timeoutMilliseconds = stored->timeoutMilliseconds;
    dto.balanceStrategy = stored->balanceStrategy;
    dto.notifiesOnChange = stored->notifiesOnChange;
    return dto;
}

} // namespace muvelo
