#include "app/screenshots/RuleSheetScreenshots.h"

#include "app/killswitch/KillSwitchShortfallViews.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/rules/RuleFormView.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>

#include <functional>
#include <optional>

namespace muvelo {

namespace {

// Nothing is saved from the pictures' sheets.
class PictureRuleEditing final : public EditingEnvironment {
public:
    void save(platform::store::ModelContext&) override {}
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{0}; }
    void activeConfigurationEdited() override {}
};

class PictureComponents final : public RuleComponentScanning {
public:
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string) override {
        co_return std::vector<ComponentScanner::ScannedComponent>{};
    }
};

// Waits (at most two seconds) for the sheet's resolutions, the pause after a written path included.
void settleRuleSheet(RuleFormView& sheet) {
    QElapsedTimer waited;
    waited.start();
    int settled = 0;
    while (waited.elapsed() < 2000 && settled < 5) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        settled = sheet.model().pathStatus() == RuleFormModel::PathStatus::resolving ? 0 : settled + 1;
    }
}

bool saveRuleSheet(RuleFormView& sheet, const QDir& folder, const QString& name) {
    sheet.show();
    settleRuleSheet(sheet);
    const bool saved = sheet.grab().save(folder.filePath(name + ".png"), "PNG");
    sheet.hide();
    return saved;
}

} // namespace

bool saveRuleSheetScreenshots(const QDir& folder, const QString& suffix) {
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values work;
    work.name = "Work";
    work.icon = "briefcase";
    work.isActive = true;
    AppConfiguration::insert(context, work);
    AppConfiguration::Values home;
    home.name = "Home";
    home.icon = "house";
    home.sortOrder = 1;
    AppConfiguration::insert(context, home);
    const UUID tokyo = UUID::random();
    AppRule::Values values;
    values.bundleID = "cli:/usr/bin/curl";
    values.appName = "curl";
    values.appPath = "/usr/bin/curl";
    values.appType = AppType::cli;
    values.configurationID = work.id;
    values.killSwitch = true;
    values.targetPorts = "443, 8443";
    values.spawnedProcessesInherit = true;
    values.proxyMode = ProxyMode::proxy;
    values.targetProxyID = tokyo;
    const AppRule stored = AppRule::insert(context, values);
    context.save();

    std::vector<OutboundDirectory::Entry> outbounds = {
        OutboundDirectory::Entry::named(UUID::random(), "Fallback", ProxyEntryKind{ProxyEntryKind::group, {}}),
        OutboundDirectory::Entry::named(tokyo, "Tokyo", ProxyEntryKind{ProxyEntryKind::proxy, {}}),
        OutboundDirectory::Entry::named(UUID::random(), "Home Wi-Fi", ProxyEntryKind{ProxyEntryKind::direct, {}})};

    PictureRuleEditing editing;
    PictureComponents components;
    std::unique_ptr<ToolIdentitySource> identities = ToolIdentitySource::live();
    std::unique_ptr<InstalledAppLocator> locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock(), true};

    bool allSaved = true;
    {
        RuleFormView sheet(std::make_unique<RuleFormModel>(environment, std::nullopt, outbounds));
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add" + suffix) && allSaved;
    }
    {
        RuleFormView sheet(std::make_unique<RuleFormModel>(environment, std::nullopt, outbounds, std::nullopt, std::string("/usr/bin/env")));
        settleRuleSheet(sheet);
        sheet.model().setSelectedProxyID(tokyo);
        sheet.model().toggleConfiguration(home.id);
        sheet.model().setTargetHosts("*.example.com");
        sheet.model().setAdvancedOptionsExpanded(true);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-program" + suffix) && allSaved;
        // Further down: the filters' notes with their symbols, and the configurations.
        if (auto* area = sheet.findChild<QScrollArea*>()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-add-program-notes" + suffix) && allSaved;
    }
    {
        RuleFormView sheet(std::make_unique<RuleFormModel>(environment, stored, outbounds));
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-edit" + suffix) && allSaved;
    }
    {
        // The kill switch on while the content filter is turned off: the warning under it.
        struct PictureFilter final : RuleKillSwitchFilter {
            State current = State::enabled;
            bool extensionAvailable() override { return true; }
            std::optional<State> state() override { return current; }
            bool hasConsent() override { return false; }
            void enableQuietly(std::function<void(std::optional<QString>)>) override {}
            void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override {}
            void readAgain() override {}
            std::shared_ptr<void> followState(std::function<void()>) override { return nullptr; }
            // The form shows no row's mark.
            QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
            QWidget* makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override {
                return new KillSwitchShortfallWarning(ruleShortfallCause(shortfall), std::move(onFix), parent);
            }
        } filter;
        RuleFormEnvironment withFilter = environment;
        withFilter.killSwitchFilter = &filter;
        RuleFormView sheet(std::make_unique<RuleFormModel>(withFilter, stored, outbounds));
        sheet.model().setKillSwitch(true);
        filter.current = RuleKillSwitchFilter::State::disabled;
        sheet.model().setProxyMode(ProxyMode::direct);
        sheet.model().setProxyMode(ProxyMode::proxy);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-edit-kill-switch-off" + suffix) && allSaved;
        filter.current = RuleKillSwitchFilter::State::unconfirmed;
        sheet.model().setProxyMode(ProxyMode::direct);
        sheet.model().setProxyMode(ProxyMode::proxy);
        allSaved = saveRuleSheet(sheet, folder, "sheet-rule-edit-kill-switch-unconfirmed" + suffix) && allSaved;
    }
    return allSaved;
}

} // namespace muvelo
