#include "app/automation/AutomationPageModel.h"

#include "app/automation/WiFiRuleText.h"
#include "app/automation/WiFiSwitchTarget.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "shared/options/OptionText.h"

#include <algorithm>

namespace muvelo {

namespace {

AutomationConfigurationChoice choiceOf(const AppConfiguration& c) {
    return {c.id(), c.name(), c.icon(), c.isActive()};
}

} // namespace

std::vector<AppConfiguration> automationConfigurations(platform::store::ModelContext& context) {
    std::vector<AppConfiguration> all = AppConfiguration::fetchAll(context);
    std::stable_sort(all.begin(), all.end(),
                     [](const AppConfiguration& a, const AppConfiguration& b) { return a.sortOrder() < b.sortOrder(); });
    return all;
}

AutomationPageModel::AutomationPageModel(std::shared_ptr<ModelContainer> store, EditingEnvironment& editing,
                                         WiFiMonitorService& monitor, MainActor actor, QObject* parent)
    : QObject(parent), store_(std::move(store)), editing_(editing), monitor_(monitor), actor_(std::move(actor)) {
    saves_ = storeDidSavePublisher({ConfigurationModel::appConfiguration}, [this] { reload(); }, actor_.executor());
    connect(&monitor_, &WiFiMonitorService::autoActivateEnabledChanged, this, &AutomationPageModel::changed);
    connect(&monitor_, &WiFiMonitorService::locationStatusChanged, this, &AutomationPageModel::changed);
    reload();
}

void AutomationPageModel::reload() {
    std::vector<Rule> rules;
    std::vector<AutomationConfigurationChoice> choices;
    const std::vector<AppConfiguration> all = automationConfigurations(context());
    for (const AppConfiguration& c : all) {
        choices.push_back(choiceOf(c));
        for (const std::string& ssid : c.triggerSSIDList()) rules.push_back({ssid, choices.back()});
    }
    std::optional<UUID> target;
    if (auto other = WiFiSwitchTarget::otherNetworksTarget(all)) target = other->id();
    rules_ = std::move(rules);
    configurations_ = std::move(choices);
    otherNetworksTarget_ = target;
    emit changed();
}

AutomationPageModel::Location AutomationPageModel::location() const {
    if (monitor_.locationStatus() == static_cast<int>(LocationStatus::authorizedAlways)) return Location::authorized;
    if (monitor_.isLocationDenied()) return Location::refused;
    return Location::undecided;
}

void AutomationPageModel::setAutoActivateEnabled(bool enabled) {
    if (monitor_.autoActivateEnabled() == enabled) return;
    monitor_.setAutoActivateEnabled(enabled);
}

bool AutomationPageModel::removeRule(const std::string& ssid, const UUID& configurationID) {
    platform::store::ModelContext& context = this->context();
    const std::string name(optiontext::trimmed(ssid, optiontext::Blanks::spacesAndTabs));
    std::string problem;
    std::optional<AppConfiguration> configuration = AppConfiguration::fetch(context, configurationID);
    std::vector<std::string> names = configuration ? configuration->triggerSSIDList() : std::vector<std::string>{};
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        problem = "The name is no longer assigned to this configuration.";
    } else {
        if (context.hasChanges()) {
            try {
                editing_.save(context);
            } catch (const std::exception&) {
                // Someone else's pending edits: the removal goes on and saves them again below.
            }
        }
        std::vector<std::string> kept;
        for (const std::string& n : names) {
            if (n != name) kept.push_back(n);
        }
        std::string joined;
        for (const std::string& n : kept) joined += (joined.empty() ? "" : ", ") + n;
        configuration->setTriggerSSIDs(kept.empty() ? std::nullopt : std::optional<std::string>(joined));
        configuration->setUpdatedAt(editing_.now());
        try {
            editing_.save(context);
        } catch (const std::exception& error) {
            context.rollback();
            problem = EditingSaveFailure(error.what()).reason;
        }
    }
    if (!problem.empty()) {
        AppLog::data().error("Failed to remove Wi-Fi rule: " + problem);
        failure_ = Failure{"Failed to remove Wi-Fi rule: ", problem};
        reload();
        return false;
    }
    editing_.recordActivity(ActivityLogCategory::app, "Automation Removed", wifiRuleDetails(name, configuration->name()));
    failure_.reset();
    reload();
    return true;
}

bool AutomationPageModel::selectOtherNetworksConfiguration(const std::optional<UUID>& id) {
    platform::store::ModelContext& context = this->context();
    const std::vector<AppConfiguration> all = automationConfigurations(context);
    std::optional<AppConfiguration> target;
    if (id) {
        for (const AppConfiguration& c : all) {
            if (c.id() == *id) {
                target = c;
                break;
            }
        }
    }
    try {
        WiFiTriggerService::setOtherNetworksTarget(target, all, context, editing_, ChangeOrigin::window);
    } catch (const std::exception& error) {
        failure_ = Failure{"Failed to set the configuration for other Wi-Fi networks: ", error.what()};
        AppLog::data().error(failure_->what + failure_->reason);
        reload();
        return false;
    }
    failure_.reset();
    reload();
    return true;
}

} // namespace muvelo
