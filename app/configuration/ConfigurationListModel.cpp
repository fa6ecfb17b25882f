/*
 * Supplies the configuration list with its rows and carries out activate, duplicate and delete.
 * The rows are rebuilt as a whole by reload, at construction and when a save touches
 * configurations or rules, so the actions never edit rows_ themselves. Failures reach the view as
 * the failed signal with a title and a message. Activation runs as a task on the main actor's
 * executor, while duplicating and deleting finish within the call.
 */
#include "app/configuration/ConfigurationListModel.h"

#include "app/configuration/ConfigurationEditingService.h"
#include "app/configuration/ConfigurationSwitchFailure.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoreDidSavePublisher.h"
#include "platform/runtime/Task.h"
#include "platform/store/Predicate.h"

#include <QPointer>

namespace muvelo {

namespace {

QString modelText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

} // namespace

ConfigurationListModel::ConfigurationListModel(std::shared_ptr<ModelContainer> store, OutboundDirectorySource& outbounds,
                                               ConfigurationSwitchService& switches, EditingEnvironment& editing,
                                               MainActor actor, QObject* parent)
    : QObject(parent), store_(std::move(store)), outbounds_(outbounds), switches_(switches), editing_(editing),
      actor_(actor) {
    connect(&switches_, &ConfigurationSwitchService::isSwitchingChanged, this, &ConfigurationListModel::isSwitchingChanged);
    connect(&switches_, &ConfigurationSwitchService::unappliedConfigurationChanged, this, &ConfigurationListModel::appliedChanged);
    // Rules are watched as well as configurations, because each row carries a rule count that goes
    // stale when only a rule is saved.
    EntityNames names{ConfigurationModel::appConfiguration, ConfigurationModel::appRule};
    saves_ = storeDidSavePublisher(std::move(names), [this] { reload(); }, actor_.executor());
    reload();
}

bool ConfigurationListModel::isSwitching() const { return switches_.isSwitching(); }

// False only for the one configuration the switch service names as unapplied. An inactive
// configuration therefore counts as applied too, so this does not tell which one is active.
bool ConfigurationListModel::isApplied(const AppConfiguration& configuration) const {
    return switches_.unappliedConfigurationID() != configuration.id();
}

// Counts only rules without a parent: three such rules, one of them with two children, give 3. A
// failed read gives 0, so that a row can still be shown.
std::int64_t ConfigurationListModel::ruleCount(const AppConfiguration& configuration) const {
    try {
        using platform::store::Predicate;
        return store_->mainContext().fetchCount(platform::store::FetchDescriptor(
            ConfigurationModel::appRule,
            Predicate::equal("configurationID", configuration.id()) && Predicate::isNil("parentRuleID")));
    } catch (const std::exception&) {
        return 0;
    }
}

void ConfigurationListModel::reload() {
    std::vector<AppConfiguration> configurations;
    try {
        configurations = AppConfiguration::fetchAll(store_->mainContext(), true);
    } catch (const std::exception& error) {
        // After a failed read the list stays empty, so the old rows are cleared and the view is
        // told, rather than keeping rows that may no longer match the store.
        AppLog::data().error(std::string("Failed to read the configurations: ") + error.what());
    }
    rows_.clear();
    for (const AppConfiguration& configuration : configurations) {
        // Checked before ruleCount, which reads the configuration's id. The count is a separate
        // query for each configuration.
        if (configuration.isDeleted()) continue;
        rows_.push_back({configuration, ruleCount(configuration)});
    }
    emit rowsChanged();
}

QString ConfigurationListModel::deleteMessage(const AppConfiguration& configuration) const {
    if (configuration.isDeleted()) return {};
    return AppLanguage::localizedForCurrentChoice(
               "Are you sure you want to delete \"%1\" and its %2 rule(s)? This action cannot be undone.")
        // In one pass: a "%2" in the name is the user's text, not a place for the count.
        .arg(QString::fromStdString(configuration.name()), QString::number(ruleCount(configuration)));
}

// Puts the groups before the proxies, as the form expects. The form gets a copy, so a later change
// of the directory does not show in a form already made.
std::unique_ptr<ConfigurationFormModel> ConfigurationListModel::makeForm(std::optional<AppConfiguration> mode) const {
    std::vector<OutboundDirectory::Entry> proxies = outbounds_.directory().groups;
    proxies.insert(proxies.end(), outbounds_.directory().proxies.begin(), outbounds_.directory().proxies.end());
    return std::make_unique<ConfigurationFormModel>(std::move(mode), std::move(proxies), store_->mainContext(), editing_);
}

// Returns at once and lets the switch run as a task. The id and name are read beforehand, since
// the configuration may change or be deleted while the switch is under way.
void ConfigurationListModel::activate(const AppConfiguration& configuration) {
    const UUID id = configuration.id();
    const QString name = QString::fromStdString(configuration.name());
    ConfigurationSwitchService* service = &switches_;
    // The model may be destroyed during the wait, so it is held weakly and tested before the
    // signal. The service is a plain pointer and must outlive the task.
    QPointer<ConfigurationListModel> self(this);
    platform::runtime::Task<void>::spawn(actor_.executor(), [self, service, id, name]() -> asio::awaitable<void> {
        const bool switched = co_await service->switchTo(id);
        if (switched) co_return;
        const std::optional<ConfigurationSwitchFailure> failure = switchFailure(*service, id, name);
        // No failure to describe means nothing is shown, even though the switch did not happen.
        if (!self || !failure) co_return;
        emit self->failed(failure->title, failure->message);
    });
}

// The copy appears in the list through the save subscription, which is why there is no reload
// here.
void ConfigurationListModel::duplicate(const AppConfiguration& configuration) {
    const QString name = QString::fromStdString(configuration.name());
    try {
        ConfigurationEditingService::duplicate(configuration, ChangeOrigin::window, store_->mainContext(), editing_);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to duplicate configuration: ") + error.what());
        emit failed(modelText("Change Not Saved"),
                    modelText("\u201c%1\u201d was not duplicated: %2").arg(name, QString::fromUtf8(error.what())));
    }
}

void ConfigurationListModel::deleteConfiguration(const AppConfiguration& configuration) {
    if (configuration.isDeleted()) return;
    // Read before the removal, because the failure text needs the name and the configuration may
    // not be readable afterwards.
    const QString name = QString::fromStdString(configuration.name());
    // Captures by reference, which holds because it is called only inside this function. The name
    // and reason are filled in together, so a "%2" in the name stays as typed.
    const auto tell = [&](const std::string& reason) {
        emit failed(modelText("Change Not Saved"), modelText("\u201c%1\u201d was not deleted: %2").arg(name, QString::fromUtf8(reason)));
    };
    try {
        ConfigurationEditingService::remove(configuration, store_->mainContext(), editing_);
    } catch (const ConfigurationEditingService::Failure& failure) {
        // Refusing to delete the last configuration is a rule and not an error, so it is neither
        // logged nor reported.
        if (failure.failureCase() == ConfigurationEditingService::Failure::Case::lastConfiguration) return;
        AppLog::data().error(std::string("Failed to delete configuration: ") + failure.what());
        tell(failure.what());
    } catch (const EditingSaveFailure& failure) {
        // This handler stands before the general one because the first match wins, and the reason
        // is wanted here instead of what().
        AppLog::data().error("Failed to delete configuration: EditingSaveFailure(reason: \"" + failure.reason + "\")");
        tell(failure.reason);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to delete configuration: ") + error.what());
        tell(error.what());
    }
}

} // namespace muvelo
