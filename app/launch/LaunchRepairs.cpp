// The repairs the launch runs on the configuration store's data before any service reads it.

#include "app/health/ProxySettingsDefaults.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LegacyModeConversion.h"
#include "app/store/StoredValues.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "shared/json/Coding.h"

#include <set>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using platform::store::ModelObject;
using platform::store::StoreError;
using platform::store::Value;
using Objects = std::vector<std::shared_ptr<ModelObject>>;

namespace {

// A configuration with the defaults a repair gives it.
std::shared_ptr<ModelObject> insertGeneral(ModelContext& context, ProxyMode mode, std::optional<UUID> proxy, Date now) {
    auto configuration = context.insert(ConfigurationModel::appConfiguration);
    configuration->setValue("name", std::string("General"));
    configuration->setValue("icon", std::string("network"));
    configuration->setValue("isActive", true);
    configuration->setValue("triggerSSIDs", Value());
    configuration->setValue("switchesOnOtherWiFi", false);
    configuration->setValue("defaultMode", std::string(rawValue(mode)));
    configuration->setValue("defaultProxyID", proxy ? Value(*proxy) : Value());
    configuration->setValue("proxySettingsData", Value());
    configuration->setValue("sortOrder", std::int64_t{0});
    configuration->setValue("createdAt", now);
    configuration->setValue("updatedAt", now);
    return configuration;
}

// Rules without a configuration join `configuration`; how many did.
std::int64_t assignUnowned(ModelContext& context, const UUID& configuration) {
    std::int64_t assigned = 0;
    for (const auto& rule : context.fetch(FetchDescriptor(ConfigurationModel::appRule))) {
        if (stored::storedUUID(*rule, "configurationID")) continue;
        rule->setValue("configurationID", configuration);
        ++assigned;
    }
    return assigned;
}

} // namespace

void MuveloApp::cleanupOrphanedRules(ModelContainer& container) {
    ModelContext& context = container.mainContext();
    try {
        Objects rules = context.fetch(FetchDescriptor(ConfigurationModel::appRule));
        std::set<UUID> topLevel;
        for (const auto& rule : rules) {
            if (!stored::storedUUID(*rule, "parentRuleID")) topLevel.insert(rule->id());
        }
        Objects orphans;
        for (const auto& rule : rules) {
            auto parent = stored::storedUUID(*rule, "parentRuleID");
            if (parent && topLevel.count(*parent) == 0) orphans.push_back(rule);
        }
        if (orphans.empty()) return;
        for (const auto& orphan : orphans) context.remove(orphan);
        context.save();
        AppLog::data().info("Cleaned up " + std::to_string(orphans.size()) + " orphaned child rules");
    } catch (const StoreError& error) {
        AppLog::data().error("Failed to cleanup orphaned rules: " + error.description());
    }
}

void MuveloApp::migrateConfiguration(ModelContainer& container, platform::defaults::UserDefaults& defaults, Date now) {
    ModelContext& context = container.mainContext();
    try {
        if (context.fetchCount(FetchDescriptor(ConfigurationModel::appConfiguration)) > 0) {
            defaults.removeObject("defaultMode");
            defaults.removeObject("defaultProxyID");
            return;
        }
        const std::string storedMode = defaults.string("defaultMode").value_or("direct");
        const ProxyMode mode = proxyModeFromRawValue(storedMode).value_or(ProxyMode::block);
        std::optional<UUID> proxy;
        if (auto text = defaults.string("defaultProxyID")) proxy = UUID::fromString(*text);
        const ProxySettings settings = ProxySettingsDefaults::load(defaults);
        auto [defaultMode, defaultProxy] =
            LegacyModeConversion::storedPair(LegacyModeConversion::globalDefault(mode, proxy));
        auto configuration = insertGeneral(context, defaultMode, defaultProxy, now);
        configuration->setValue("proxySettingsData", json::encodeJSONData(settings));
        const std::int64_t migrated = assignUnowned(context, configuration->id());
        context.save();
        defaults.removeObject("defaultMode");
        defaults.removeObject("defaultProxyID");
        AppLog::data().info("Configuration migration: created default configuration, migrated " + std::to_string(migrated) +
                            " rules");
    } catch (const StoreError& error) {
        AppLog::data().error("Configuration migration failed: " + error.description());
    }
}

void MuveloApp::ensureDataIntegrity(ModelContainer& container, Date now) {
    ModelContext& context = container.mainContext();
    try {
        Objects configurations = context.fetch(FetchDescriptor(ConfigurationModel::appConfiguration));
        if (!configurations.empty()) {
            auto active = std::find_if(configurations.begin(), configurations.end(),
                                       [](const auto& c) { return stored::storedFlag(*c, "isActive"); });
            if (active == configurations.end()) {
                active = configurations.begin();
                (*active)->setValue("isActive", true);
                AppLog::data().warning("Data integrity: reactivated configuration \"" +
                                       stored::storedTextOrEmpty(**active, "name") + "\"");
            }
            const std::int64_t assigned = assignUnowned(context, (*active)->id());
            if (assigned >= 1) {
                AppLog::data().warning("Data integrity: assigned " + std::to_string(assigned) +
                                       " orphaned rules to active configuration");
            }
        } else {
            insertGeneral(context, ProxyMode::direct, std::nullopt, now);
            AppLog::data().warning("Data integrity: created missing default configuration");
        }
        for (const auto& rule : context.fetch(FetchDescriptor(ConfigurationModel::appRule))) {
            LegacyModeConversion::normalizeRuleTarget(*rule);
        }
        for (const auto& configuration : configurations) LegacyModeConversion::normalizeConfigurationDefault(*configuration);
        auto count = [&](const char* model) { return std::to_string(context.fetchCount(FetchDescriptor(model))); };
        const std::string rules = count(ConfigurationModel::appRule);
        const std::string proxies = count(ConfigurationModel::proxyServerProfile);
        const std::string directs = count(ConfigurationModel::directEntryProfile);
        const std::string groups = count(ConfigurationModel::proxyGroupProfile);
        const std::string subscriptions = count(ConfigurationModel::subscriptionProfile);
        AppLog::data().info("Data summary: " + std::to_string(configurations.size()) + " configs, " + proxies + " proxies, " +
                            directs + " direct entries, " + groups + " policy groups, " + subscriptions +
                            " subscriptions, " + rules + " rules");
        if (context.hasChanges()) context.save();
    } catch (const StoreError& error) {
        AppLog::data().error("Data integrity validation failed: " + error.description());
    }
}

void MuveloApp::pruneStoreHistory(const std::vector<std::pair<std::string, ModelContainer*>>& stores, Date now) {
    for (const auto& [name, container] : stores) {
        try {
            PersistenceStack::pruneHistory(container->mainContext(), now);
        } catch (const StoreError& error) {
            AppLog::data().error("Could not prune the " + name + " store's history: " + error.localizedDescription());
        }
    }
}

} // namespace muvelo
