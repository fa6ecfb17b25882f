/*
 * Maps configuration objects in a store context to typed values and back. The setters change
 * objects in the context, and of the functions here deleteWithRules alone saves, so after the
 * others the caller has to. The default target is kept as two fields, a mode and a proxy id, which
 * are read and written as a pair. Setting the active flag does not clear it on other
 * configurations, so callers must keep it to one at a time.
 */
#include "app/entities/AppConfiguration.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "platform/store/Predicate.h"
#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::Predicate;
using platform::store::Value;

namespace {
std::vector<AppConfiguration> wrap(std::vector<std::shared_ptr<platform::store::ModelObject>> objects) {
    std::vector<AppConfiguration> configurations;
    configurations.reserve(objects.size());
    for (auto& object : objects) configurations.emplace_back(std::move(object));
    return configurations;
}
} // namespace

// The object joins the context first and is then filled through the setters, so the default target
// is split into mode and id by the same code that handles later changes.
AppConfiguration AppConfiguration::insert(ModelContext& context, const Values& values) {
    AppConfiguration configuration(context.insert(ConfigurationModel::appConfiguration, values.id));
    configuration.setName(values.name);
    configuration.setIcon(values.icon);
    configuration.setActive(values.isActive);
    configuration.setTriggerSSIDs(values.triggerSSIDs);
    configuration.setSwitchesOnOtherWiFi(values.switchesOnOtherWiFi);
    configuration.setDefaultTarget(values.defaultTarget);
    configuration.setProxySettingsData(values.proxySettingsData);
    configuration.setSortOrder(values.sortOrder);
    // The class offers no setter for createdAt, so it is written by its key here.
    configuration.set("createdAt", values.createdAt);
    configuration.setUpdatedAt(values.updatedAt);
    return configuration;
}

std::vector<AppConfiguration> AppConfiguration::fetchAll(ModelContext& context, bool bySortOrder) {
    std::vector<platform::store::SortDescriptor> sort;
    // The flag asks for ascending order, as in deleteWithRules, where the first result is the
    // lowest.
    if (bySortOrder) sort.push_back({"sortOrder", true});
    return wrap(context.fetch(FetchDescriptor(ConfigurationModel::appConfiguration, std::nullopt, sort)));
}

// No sort is given, so with a limit of 1 and several active ones the store decides which comes
// back.
std::vector<AppConfiguration> AppConfiguration::fetchActive(ModelContext& context, std::optional<std::int64_t> limit) {
    return wrap(context.fetch(
        FetchDescriptor(ConfigurationModel::appConfiguration, Predicate::equal("isActive", true), {}, limit)));
}

std::optional<AppConfiguration> AppConfiguration::fetch(ModelContext& context, const UUID& id) {
    auto found = context.fetch(FetchDescriptor(ConfigurationModel::appConfiguration, Predicate::equal("id", id), {}, 1));
    if (found.empty()) return std::nullopt;
    return AppConfiguration(std::move(found.front()));
}

ProxyMode AppConfiguration::defaultMode() const {
    return LegacyModeConversion::storedMode(object()->value("defaultMode"));
}

// This only reads: a pair that disagrees is interpreted here but stays in the store until
// normalizeDefaultTarget repairs it.
OutboundReference AppConfiguration::defaultTarget() const {
    return OutboundReference::fromMode(defaultMode(), defaultProxyID());
}

void AppConfiguration::setDefaultTarget(const OutboundReference& target) const {
    auto [mode, id] = LegacyModeConversion::storedPair(target);
    set("defaultMode", std::string(rawValue(mode)));
    // The id is written even when there is none, so that the id of an earlier proxy does not stay
    // beside a new mode.
    setOptional("defaultProxyID", id);
}

std::vector<std::string> AppConfiguration::triggerSSIDList() const {
    std::vector<std::string> names;
    // The pieces below are views into this string, so it has to outlive the loop; the result gets
    // its own copies.
    const std::optional<std::string> stored = triggerSSIDs();
    if (!stored) return names;
    // A stored text of "Home, Office,," gives Home and Office. A comma separates wherever it
    // stands, so a network name that contains one is read as two.
    for (std::string_view piece : optiontext::split(*stored, ",", false)) {
        piece = optiontext::trimmed(piece, optiontext::Blanks::whitespace);
        if (!piece.empty()) names.emplace_back(piece);
    }
    return names;
}

void AppConfiguration::updateProxySettings(const ProxySettings& settings) const {
    try {
        setProxySettingsData(json::encodeJSONData(settings));
    } catch (const std::exception& error) {
        AppLog::data().error("Failed to encode configuration proxy settings for " + name() + ": " + error.what());
        // The former settings are dropped here, not kept, and updatedAt moves on all the same.
        setProxySettingsData(std::nullopt);
    }
    setUpdatedAt(MainActor::current().clock().wallNow());
}

bool AppConfiguration::normalizeDefaultTarget() const {
    return LegacyModeConversion::normalizeConfigurationDefault(*object());
}

AppConfiguration::Deletion AppConfiguration::deleteWithRules(ModelContext& context) const {
    const UUID configurationID = id();
    auto rules = context.fetch(FetchDescriptor(ConfigurationModel::appRule, Predicate::equal("configurationID", configurationID)));
    for (const auto& rule : rules) context.remove(rule);
    Deletion deletion;
    deletion.deletedRuleCount = static_cast<std::int64_t>(rules.size());
    // The flag is read before the object is removed. Deleting an inactive configuration hands
    // nothing on and leaves newlyActive empty.
    if (isActive()) {
        // This configuration is not removed yet, so the query must exclude its id, or it could be
        // chosen as its own successor. With A active at sortOrder 0, B at 1 and C at 2, deleting A
        // activates B.
        auto others = context.fetch(FetchDescriptor(ConfigurationModel::appConfiguration,
                                                    Predicate::notEqual("id", configurationID), {{"sortOrder", true}}));
        if (!others.empty()) {
            AppConfiguration successor(others.front());
            successor.setActive(true);
            deletion.newlyActive = successor;
        }
    }
    context.remove(object());
    // One save at the end covers the removed rules, the moved flag and the removed configuration
    // together.
    context.save();
    return deletion;
}

} // namespace muvelo
