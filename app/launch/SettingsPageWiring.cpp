/*
 * Builds the settings page by placing small adapters between the tabs' service interfaces and the
 * app graph's long-lived objects. Parts owns the adapters along with the backup and uninstall
 * services, and its members are built in declaration order because later ones take references to
 * earlier ones. makePage gives the adapters the navigation object, creates sections and tabs over
 * them, then connects service signals to the tabs' row updates. A request thus goes from tab to
 * adapter to service, and a change comes back as a signal. Notification answers are posted to the
 * main actor's executor before the waiting coroutine resumes.
 */
#include "app/launch/SettingsPageWiring.h"

#include "app/automation/WiFiMonitorService.h"
#include "app/backup/BackupSettingsSection.h"
#include "app/backup/ConfigBackupArchive.h"
#include "app/diagnostics/DiagnosticPrompts.h"
#include "app/diagnostics/DiagnosticsSettingsSection.h"
#include "app/entities/AppRule.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionRequests.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/launch/BackupWiring.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/AppGraph.h"
#include "app/launch/DiagnosticsWiring.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/QuitFlow.h"
#include "app/launch/SettingsWiring.h"
#include "app/settings/AboutTab.h"
#include "app/settings/GeneralSettingsTab.h"
#include "app/settings/LiveUninstall.h"
#include "app/settings/NotificationServerStatus.h"
#include "app/settings/PermissionsSettingsTab.h"
#include "app/settings/SettingsPage.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/FeedbackPage.h"
#include "app/store/PersistenceStack.h"
#include "app/window/AppNavigation.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/system/UserFolders.h"
#include "shared/runtime/ResumeGate.h"

#include <asio/post.hpp>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace muvelo {

namespace {

using platform::defaults::UserDefaults;

class LiveGeneralServices final : public GeneralTabServices {
public:
    AppLanguage::Case language() override { return AppLanguage::currentChoice(); }
    // The choice is stored before it is applied: applyToApplication is given no language, so the
    // stored value has to be in place by then.
    void setLanguage(AppLanguage::Case language) override {
        AppLanguage::setStoredChoice(std::string(AppLanguage::rawValue(language)));
        AppLanguage::applyToApplication();
    }
    void visitWebsite() override {
        // Strict parsing leaves a malformed address invalid instead of repairing it, and the check
        // below then opens nothing.
        const QUrl address(QString::fromUtf8(websiteAddress), QUrl::StrictMode);
        if (address.isValid()) QDesktopServices::openUrl(address);
    }
    // The desktops' startup-application settings have no address to open.
    bool offersLoginItemSettings() override { return false; }
    void openLoginItemSettings() override {}

private:
    static constexpr const char* websiteAddress = "https://github.com/ravik/muvelo";
};

class LiveAboutServices final : public AboutServices {
public:
    explicit LiveAboutServices(AppGraph& configuration) : configuration_(configuration) {}
    std::optional<std::string> appVersion() override { return configuration_.extensionManager().appVersionLabel(); }
    // Every state other than notInstalled counts as installed, the error state included.
    bool extensionInstalled() override { return !configuration_.extensionManager().state().is(ExtensionState::notInstalled); }
    bool replacedOnDisk() override {
        // The check runs first because the flag is only read afterwards; without it the answer
        // would be the one left by an earlier check.
        ExtensionManager& manager = configuration_.extensionManager();
        manager.checkReplacedOnDisk();
        return manager.replacedOnDisk();
    }
    // Reinstalling goes through the uninstall request, with the action telling it apart from a
    // plain removal.
    void reinstallExtension() override {
        configuration_.extensionManager().requests().requestUninstall(ExtensionRequests::Action::reinstall);
    }
    void reopenApp() override { (void)relaunchApp(); }
    // The prompt's "collect logs" leads to the diagnostics section through it.
    AppNavigation* navigation = nullptr;
    // `navigation` is null until makePage sets it, so the prompt needs a page to have been made
    // before it can lead anywhere.
    void sendFeedback(QWidget*) override {
        promptBugReport(livePromptAnswers(), &configuration_.diagnostics().collector(), navigation);
    }
    void revealAppAndQuit() override {
        // The folder that holds the program, in the desktop's file manager.
        const QString program = QCoreApplication::applicationFilePath();
        // The folder is opened before quitting starts, while the app is still there to ask the
        // desktop. A program at /opt/muvelo/bin/muvelo opens /opt/muvelo/bin.
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(program).absolutePath()));
        liveQuitServices(configuration_.extensionManager(), configuration_.extensionPlatform())->quit();
    }

private:
    AppGraph& configuration_;
};

// Answers the permissions tab from several services at once and keeps no copy of their state, so
// each question reads the services anew. The referenced services must outlive it.
class LivePermissionServices final : public PermissionServices {
public:
    LivePermissionServices(AppGraph& configuration, WiFiMonitorService& wifi, LaunchAtLoginService& launchAtLogin)
        : configuration_(configuration), wifi_(wifi), launchAtLogin_(launchAtLogin) {}

    AppNavigation* navigation = nullptr;

    // Collects one set of facts without waiting for anything. The filter and the login item are
    // whatever their services hold at this moment, so a caller that wants fresh values awaits
    // reloadFilter and refreshLoginItem first.
    PermissionFacts facts() override {
        ExtensionManager& manager = configuration_.extensionManager();
        PermissionFacts facts;
        facts.extension = manager.state().kind();
        facts.filter = configuration_.killSwitch().coordinator().filter();
        facts.readiness = killSwitchExtensionReadiness(manager);
        facts.killSwitchRuleCount = storedKillSwitchRules();
        facts.locationStatus = wifi_.locationStatus();
        facts.autoActivateEnabled = wifi_.autoActivateEnabled();
        facts.loginItem = launchAtLogin_.status();
        return facts;
    }
    // No desktop pane answers these addresses here.
    bool offers(PermissionStanding::Action action) override {
        using Action = PermissionStanding::Action;
        // The actions refused here match the pane-opening methods below. Three of those have empty
        // bodies, so offering their action would give a button that does nothing;
        // openExtensionSettings does forward, but is still not offered.
        return action != Action::openExtensionSettings && action != Action::openNotificationSettings &&
               action != Action::openLocationSettings && action != Action::openLoginItems;
    }
    void showDashboard() override {
        if (navigation) navigation->setSelectedItem(NavigationItem::dashboard);
    }
    void openExtensionSettings() override { configuration_.extensionManager().openRecommendedSettingsPane(); }
    // Finishes when the user's answer arrives, whether yes or no: the bool is dropped, and
    // notificationStatus has to be asked for the outcome. The actor is captured before suspending,
    // so that the callback knows which executor to return to.
    asio::awaitable<void> requestNotifications() override {
        const MainActor actor = MainActor::current();
        UserNotifier* notifier = &configuration_.notifier();
        // The answer comes on the server's thread.
        auto ask = [actor, notifier](GatedContinuation<void> gate) {
            notifier->requestAuthorization([gate, actor](bool) { asio::post(actor.executor(), [gate] { gate.resume(); }); });
        };
        co_await withGatedThrowingContinuation<void>(ask);
    }
    void openNotificationSettings() override {}
    void requestLocation() override { wifi_.requestLocationPermission(); }
    void openLocationSettings() override {}
    void openLoginItems() override {}
    // Works in two steps: the desktop's authorization is awaited and turned into a number, then
    // notificationStatusWithServer combines that number with the notification server's status. The
    // permission object is held by shared pointer here and in the callback's closure, so it stays
    // alive while the answer is pending.
    asio::awaitable<int> notificationStatus() override {
        std::shared_ptr<UserNotifier::Permission> permission = configuration_.notifier().permission();
        const MainActor actor = MainActor::current();
        auto ask = [permission, actor](GatedContinuation<int> gate) {
            permission->settings([gate, actor](UserNotifier::Authorization answer) {
                // Resuming through a post keeps the rest of the coroutine on the main actor,
                // whatever thread delivered the answer.
                asio::post(actor.executor(), [gate, answer] { gate.resume(authorizationValue(answer)); });
            });
        };
        const int authorization = co_await withGatedThrowingContinuation<int>(ask);
        co_return co_await notificationStatusWithServer(authorization, std::string());
    }
    asio::awaitable<void> refreshLoginItem() override { co_await launchAtLogin_.refresh(); }
    asio::awaitable<void> reloadFilter() override {
        platform::runtime::Task<void> reading = configuration_.killSwitch().coordinator().reloadFilter();
        co_await reading.value();
    }
    asio::awaitable<void> removeFilter() override {
        KillSwitchCoordinator* coordinator = &configuration_.killSwitch().coordinator();
        // Removal goes through the coordinator's operations queue instead of being called
        // directly, so it takes its place among the other filter operations. The closure captures
        // the coordinator and not this adapter.
        platform::runtime::Task<void> removal =
            coordinator->operations().enqueue([coordinator] { return coordinator->removeFilter(); });
        co_await removal.value();
    }
    void openFilterInstallSheet(QWidget* parent) override {
        configuration_.killSwitch().openInstallSheet(parent, std::nullopt, {});
    }

private:
    // Turns the enum into the plain number that notificationStatusWithServer takes. An answer of
    // `other` shares 1 with `denied`, so an unrecognised state is never reported as permission;
    // `authorized` gives 2.
    static int authorizationValue(UserNotifier::Authorization answer) {
        switch (answer) {
        case UserNotifier::Authorization::notDetermined: return 0;
        case UserNotifier::Authorization::denied: return 1;
        case UserNotifier::Authorization::authorized: return 2;
        case UserNotifier::Authorization::provisional: return 3;
        case UserNotifier::Authorization::other: return 1;
        }
        // Reached only by a value outside the enumerators. With no default label in the switch, a
        // compiler can still warn when a new enumerator is left out.
        return 1;
    }
    // Every stored rule of every configuration.
    int storedKillSwitchRules() {
        // With no open store the count is 0, so the tab cannot tell that case from a store without
        // such rules.
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        if (!store) return 0;
        std::vector<AppRuleDTO> rules;
        for (const AppRule& rule : AppRule::fetchAll(store->mainContext())) rules.push_back(rule.makeDTO());
        // What counts as a kill switch rule is decided in killSwitchRuleCount; this method only
        // hands over plain copies of the stored rows.
        return killSwitchRuleCount(std::move(rules));
    }

    AppGraph& configuration_;
    WiFiMonitorService& wifi_;
    LaunchAtLoginService& launchAtLogin_;
};

// Lets the uninstall reach the kill switch through the app graph, looking the coordinator up at
// each call instead of keeping a pointer to it.
class WiredKillSwitch final : public UninstallKillSwitch {
public:
    explicit WiredKillSwitch(AppGraph& configuration) : configuration_(configuration) {}
    KillSwitchCoordinator* coordinator() override { return &configuration_.killSwitch().coordinator(); }

private:
    AppGraph& configuration_;
};

} // namespace

// Holds what the page's widgets refer to, so it must outlive them. Member order matters:
// `settings` comes before `permissions`, `backupArchive` and `killSwitch` before the uninstall
// members that take them, and `uninstall` last. Destruction runs the other way, so `uninstall`
// goes before anything it refers to.
class LiveSettingsPage::Parts {
public:
    Parts(AppGraph& configuration, WiFiMonitorService& wifi, ProxyLatencyTester& latency)
        : configuration(configuration), wifi(wifi),
          settings(configuration.settings()),
          activity(configuration.activity()), about(configuration), permissions(configuration, wifi, settings.launchAtLogin()),
          backupArchive(ConfigBackupArchive::defaultDirectory()),
          backups(configuration, wifi, latency, UserDefaults::standard(),
                  BackupWiring::safetyCopyFolderFor([]() -> std::optional<std::string> {
                      // The folder is derived from the snapshot's path in the app group's
                      // container: a root of /data/group gives /data/group/config-snapshot.json.
                      // Without a root, nullopt is passed on and no path is made up.
                      std::optional<std::string> root = PersistenceStack::appGroupBaseURL(MuveloApp::appGroup);
                      if (!root) return std::nullopt;
                      return *root + "/config-snapshot.json";
                  }()),
                  MainActor::current()),
          killSwitch(configuration), uninstallPlatform(configuration.extensionManager(), killSwitch),
          cleaner(configuration.keychain(), backupArchive, nullptr, platform::system::userDataFolder()),
          uninstall(uninstallPlatform, cleaner, activity,
                    UninstallFolders{platform::system::userDataFolder(), platform::system::userConfigFolder(),
                                     platform::system::userStateFolder()}) {
        // The quit-time stage, only after a completed run (the service checks).
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &uninstall,
                         [this] { uninstall.finishAfterQuit(); });
    }

    AppGraph& configuration;
    WiFiMonitorService& wifi;
    LiveSettings& settings;
    LoggerSettingsActivity activity;
    LiveGeneralServices general;
    LiveAboutServices about;
    LivePermissionServices permissions;
    LiveBackupFilePanels panels;
    ConfigBackupArchive backupArchive;
    BackupWiring backups;
    WiredKillSwitch killSwitch;
    LiveUninstallPlatform uninstallPlatform;
    LiveUninstallDataCleaner cleaner;
    UninstallService uninstall;
};

LiveSettingsPage::LiveSettingsPage(AppGraph& configuration, WiFiMonitorService& wifi, ProxyLatencyTester& latency)
    : parts_(std::make_unique<Parts>(configuration, wifi, latency)) {}

// Defined here because the header only declares Parts, and unique_ptr needs the complete type to
// delete it.
LiveSettingsPage::~LiveSettingsPage() = default;

// Creates a new set of widgets on each call, while the services in Parts are shared between calls.
// No parent is given to the page, so the caller has to place it in a window or own it.
QWidget* LiveSettingsPage::makePage(AppNavigation& navigation) {
    Parts& parts = *parts_;
    // Set before any tab exists, so no tab can call an adapter that still has a null navigation. A
    // later call points both adapters at the newer object.
    parts.permissions.navigation = &navigation;
    parts.about.navigation = &navigation;
    const MainActor actor = MainActor::current();
    QWidget* backup = nullptr;
    // Without a backup service there is no backup section, and the general tab receives null in
    // its place.
    if (ConfigBackupService* service = parts.backups.service()) backup = new BackupSettingsSection(*service, parts.panels, actor);
    QWidget* diagnostics = new DiagnosticsSettingsSection(parts.configuration.diagnostics().collector(), actor.clock(),
                                                          livePromptAnswers(), actor.executor());
    auto* general = new GeneralSettingsTab(
        GeneralTabParts{parts.settings.environment(), UserDefaults::standard(), parts.settings.updater(), navigation,
                        parts.settings.launchAtLogin(), parts.activity, parts.configuration.outbounds(), parts.general},
        backup, diagnostics, actor);
    // An import sets the look, the language and the proxy's start with its preferences, under the tab's rows.
    if (auto* section = qobject_cast<BackupSettingsSection*>(backup)) {
        QObject::connect(section, &BackupSettingsSection::imported, general, &GeneralSettingsTab::updateRows);
    }
    auto* permissions = new PermissionsSettingsTab(parts.permissions, actor);
    ExtensionManager& manager = parts.configuration.extensionManager();
    // The tab is the receiver in each of these connections, so Qt drops them when the tab is
    // destroyed, although the services live on.
    QObject::connect(&manager, &ExtensionManager::stateChanged, permissions, &PermissionsSettingsTab::updateRows);
    QObject::connect(&parts.wifi, &WiFiMonitorService::locationStatusChanged, permissions, &PermissionsSettingsTab::updateRows);
    QObject::connect(&parts.wifi, &WiFiMonitorService::autoActivateEnabledChanged, permissions,
                     &PermissionsSettingsTab::updateRows);
    QObject::connect(&parts.settings.launchAtLogin(), &LaunchAtLoginService::changed, permissions,
                     &PermissionsSettingsTab::updateRows);
    KillSwitchCoordinator& killSwitch = parts.configuration.killSwitch().coordinator();
    QObject::connect(&killSwitch, &KillSwitchCoordinator::filterChanged, permissions, &PermissionsSettingsTab::updateRows);
    // The rules that want the kill switch changed.
    QObject::connect(&killSwitch, &KillSwitchCoordinator::wantedAppCountChanged, permissions,
                     &PermissionsSettingsTab::updateRows);
    // Permissions can be changed in other programs without a signal reaching this one. Coming back
    // to the foreground therefore starts a full refresh, where the signals above only update the
    // rows.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, permissions, [permissions](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) permissions->startRefresh();
    });
    auto* about = new AboutTab(parts.about, parts.uninstall, ThirdPartyLicenseFolders::installed(), actor);
    // The about tab shows facts taken from the extension manager, such as the version and whether
    // it is installed, so it follows the same signal.
    QObject::connect(&manager, &ExtensionManager::stateChanged, about, &AboutTab::updateRows);
    return new SettingsPage(navigation, general, permissions, about);
}

} // namespace muvelo
