/*
 * Keeps the state behind a form that appends one Wi-Fi name to a configuration's trigger names:
 * the typed text, the chosen id, a snapshot of the configurations and the last save error.
 * Setters, store saves and monitor signals lead to changed(), after which a listener reads the
 * getters again. Checks during typing use the snapshot from reload(), while saveRule() fetches the
 * configurations anew and checks once more before writing. Saving needs a selected id and a name
 * that passes the check.
 */
#include "app/automation/WiFiRuleFormModel.h"

#include "app/automation/WiFiRuleText.h"
#include "app/automation/WiFiSwitchTarget.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "shared/options/OptionText.h"

#include <type_traits>
#include <variant>

namespace muvelo {

namespace {

// The log's words for a problem the name check found at save time.
std::string problemText(const WiFiTriggerService::Problem& problem) {
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            // Only the branch for the held type is compiled, so configurationName is read just
            // where it exists. The last branch covers NotAssigned, which validate() does not
            // return.
            if constexpr (std::is_same_v<P, WiFiTriggerService::AlreadyAssigned>) {
                return "Already assigned to \"" + p.configurationName + "\"";
            } else if constexpr (std::is_same_v<P, WiFiTriggerService::CommaInName>) {
                return "Wi-Fi names with a comma are not supported.";
            } else if constexpr (std::is_same_v<P, WiFiTriggerService::EmptyName>) {
                return "The Wi-Fi name is empty.";
            } else {
                return "The Wi-Fi name is not assigned.";
            }
        },
        problem);
}

} // namespace

WiFiRuleFormModel::WiFiRuleFormModel(std::shared_ptr<ModelContainer> store, EditingEnvironment& editing,
                                     WiFiMonitorService& monitor, MainActor actor, QObject* parent)
    : QObject(parent), store_(std::move(store)), editing_(editing), monitor_(monitor), actor_(std::move(actor)) {
    // saves_ is declared last and so destroyed first, before the members that its callback writes
    // through reload().
    saves_ = storeDidSavePublisher({ConfigurationModel::appConfiguration}, [this] { reload(); }, actor_.executor());
    connect(&monitor_, &WiFiMonitorService::currentSSIDChanged, this, &WiFiRuleFormModel::changed);
    connect(&monitor_, &WiFiMonitorService::locationStatusChanged, this, &WiFiRuleFormModel::changed);
    reload();
}

std::vector<AppConfiguration> WiFiRuleFormModel::current() { return automationConfigurations(store_->mainContext()); }

void WiFiRuleFormModel::reload() {
    // live_ keeps the entities that validate() needs, configurations_ the plain values for
    // display. Both come from one fetch so that they agree. The selected id is left alone, even if
    // its configuration is gone.
    live_ = current();
    std::vector<AutomationConfigurationChoice> choices;
    for (const AppConfiguration& c : live_) choices.push_back({c.id(), c.name(), c.icon(), c.isActive()});
    configurations_ = std::move(choices);
    emit changed();
}

std::optional<std::string> WiFiRuleFormModel::currentNetwork() const {
    if (monitor_.locationStatus() != static_cast<int>(LocationStatus::authorizedAlways)) return std::nullopt;
    return monitor_.currentSSID();
}

bool WiFiRuleFormModel::canUseCurrentNetwork() const {
    const auto network = currentNetwork();
    // This compares exact bytes: with "Cafe " typed and "Cafe" joined, the button stays usable and
    // replaces the text.
    return network && *network != ssidInput_;
}

std::optional<WiFiRuleFormModel::Message> WiFiRuleFormModel::validationMessage() const {
    const auto problem = WiFiTriggerService::validate(ssidInput_, live_);
    if (!problem) return std::nullopt;
    if (const auto* assigned = std::get_if<WiFiTriggerService::AlreadyAssigned>(&*problem)) {
        return Message{"Already assigned to \"%1\"", assigned->configurationName};
    }
    if (std::holds_alternative<WiFiTriggerService::CommaInName>(*problem)) {
        return Message{"Wi-Fi names with a comma are not supported.", std::nullopt};
    }
    // An empty name ends here without a warning, yet canSave() still refuses it.
    return std::nullopt;
}

bool WiFiRuleFormModel::canSave() const {
    return selectedConfigID_ && !WiFiTriggerService::validate(ssidInput_, live_);
}

void WiFiRuleFormModel::setSSIDInput(std::string text) {
    // Unchanged text emits nothing and leaves a shown save failure in place.
    if (text == ssidInput_) return;
    ssidInput_ = std::move(text);
    saveFailure_.reset();
    emit changed();
}

void WiFiRuleFormModel::useCurrentNetwork() {
    if (auto network = currentNetwork()) setSSIDInput(*network);
}

void WiFiRuleFormModel::selectConfiguration(const UUID& id) {
    if (selectedConfigID_ == id) return;
    selectedConfigID_ = id;
    saveFailure_.reset();
    emit changed();
}

void WiFiRuleFormModel::preselectConfiguration() {
    // This replaces any earlier selection, and clears it when there are no configurations.
    std::optional<UUID> chosen;
    for (const auto& c : configurations_) {
        if (c.isActive) {
            chosen = c.id;
            break;
        }
    }
    if (!chosen && !configurations_.empty()) chosen = configurations_.front().id;
    selectedConfigID_ = chosen;
    emit changed();
}

void WiFiRuleFormModel::failSave(const std::string& reason) {
    AppLog::data().error("Failed to save Wi-Fi rule: " + reason);
    saveFailure_ = Message{"Failed to save Wi-Fi rule: %1", reason};
    emit changed();
}

bool WiFiRuleFormModel::saveRule() {
    if (!canSave()) return false;
    const std::vector<AppConfiguration> configurations = current();
    std::optional<AppConfiguration> target;
    for (const AppConfiguration& c : configurations) {
        if (c.id() == *selectedConfigID_) {
            target = c;
            break;
        }
    }
    if (!target) return false;
    // The snapshot behind canSave() may be older than this fetch, so the name is checked against
    // the fresh list too.
    if (const auto problem = WiFiTriggerService::validate(ssidInput_, configurations)) {
        failSave(problemText(*problem));
        return false;
    }
    const std::string name(optiontext::trimmed(ssidInput_, optiontext::Blanks::whitespace));
    platform::store::ModelContext& context = store_->mainContext();
    // Saving earlier edits first means that a rollback below undoes only this rule, provided this
    // save succeeds.
    if (context.hasChanges()) {
        try {
            editing_.save(context);
        } catch (const std::exception&) {
            // Someone else's pending edits: the final save below decides.
        }
    }
    // Names "Home" and "Office" plus "Cafe" become "Home, Office, Cafe"; with no names yet the
    // result is just "Cafe".
    std::string joined;
    for (const std::string& n : target->triggerSSIDList()) joined += n + ", ";
    target->setTriggerSSIDs(joined + name);
    target->setUpdatedAt(editing_.now());
    try {
        editing_.save(context);
    } catch (const std::exception& error) {
        // The rollback comes before failSave(), whose changed() makes listeners read the state
        // again.
        context.rollback();
        failSave(EditingSaveFailure(error.what()).reason);
        return false;
    }
    // Recorded only after the save succeeded, so a failed attempt leaves no activity entry.
    editing_.recordActivity(ActivityLogCategory::app, "Automation Added", wifiRuleDetails(name, target->name()));
    saveFailure_.reset();
    return true;
}

} // namespace muvelo
