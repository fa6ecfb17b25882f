/*
 * Implements the service interfaces behind the root view, the main window's pages, the activity
 * export and the menu, reaching the app's state through the AppGraph. LiveRootViewServices builds
 * one LiveMainWindowServices at once and hands it out; that object makes a new widget for each
 * page request, while testers, monitors and sheets shared by the pages live in its members. These
 * members are built from one another, so their declaration order is part of the logic. Several
 * pages need an open model container and come back as nullptr without one. The graph has to
 * outlive the objects made here.
 */
#include "app/launch/AppWiring.h"

#include "app/launch/DashboardLibraryWiring.h"
#include "app/launch/HealthWiring.h"
#include "app/shell/SecretScrub.h"

#include "app/activity/ActivityLogger.h"
#include "app/activity/ActivityView.h"
#include "app/automation/AutomationView.h"
#include "app/configuration/ConfigurationListView.h"
#include "app/configuration/ConfigurationSwitchFailure.h"
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/dashboard/DashboardView.h"
#include "app/diagnostics/DiagnosticPrompts.h"
#include "app/diagnostics/Redaction.h"
#include "app/entities/AppRules.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/groups/ProxyGroupListView.h"
#include "app/groups/ProxyGroupMemberTest.h"
#include "app/groups/ProxyGroupMoveAnnouncer.h"
#include "app/groups/ProxyGroupStatusStore.h"
#include "app/health/CrashContext.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AutomationWiring.h"
#include "app/launch/CoexistenceWiring.h"
#include "app/launch/AppGraph.h"
#include "app/launch/ConnectionPageWiring.h"
#include "app/launch/DashboardWiring.h"
#include "app/launch/DiagnosticsWiring.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/HeartbeatWiring.h"
#include "app/launch/KillSwitchViewsWiring.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/OnboardingWiring.h"
#include "app/launch/ProxyFormWiring.h"
#include "app/launch/ProxyPageWiring.h"
#include "app/launch/QuitFlow.h"
#include "app/launch/RedactionWiring.h"
#include "app/launch/RuleEditorWiring.h"
#include "app/launch/RulePageWiring.h"
#include "app/launch/SettingsPageWiring.h"
#include "app/launch/SnapshotRestoreWiring.h"
#include "app/launch/SubscriptionPageWiring.h"
#include "app/launch/TrafficPageWiring.h"
#include "app/onboarding/OnboardingView.h"
#include "app/proxies/ProtocolFormSections.h"
#include "app/proxies/ProxyListView.h"
#include "app/proxies/SSHHostKeyTrustSheet.h"
#include "app/proxies/editing/LiveTLSPreflightChecks.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/RuleListView.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/AppLog.h"
#include "app/snapshot/ConfigSnapshot.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/subscriptions/SubscriptionSheetViews.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

#include <set>

namespace muvelo {

using platform::defaults::UserDefaults;

namespace {

// The activity page's export: the app's save panel, atomic write, version and clock, and the
// diagnostics report's redaction of what it exports and normalisation of older Wi-Fi details.
class LiveActivityExportServices final : public ActivityExportServices {
public:
    // Keeps a reference, so the graph must outlive each holder of the shared pointer that
    // liveActivityExportServices() returns.
    explicit LiveActivityExportServices(AppGraph& configuration) : configuration_(configuration) {}

    std::string redact(const std::string& text) override {
        std::map<std::string, int> wifiNumbers;
        // Works from the inside out: the proxy rules are applied first, then the Wi-Fi names are
        // replaced in what is left. The rules are gathered anew for each call, so a proxy added
        // meanwhile is covered. The number map is local, so Wi-Fi numbering is not carried from
        // one text to the next.
        return redactWiFiNames(LogRedactor::redact(text, proxyRedactionRules(liveRedactionInputs(configuration_.switches(), configuration_.keychain()))), wifiNumbers);
    }
    std::string normalizeDetails(std::string_view details) override { return normalizedWiFiDetails(details); }
    // Returns nothing both when the user cancels the panel and when the app has no active window
    // to attach it to; the caller cannot tell the two apart.
    std::optional<std::string> chooseFile(const std::string& proposedName) override {
        QWidget* window = QApplication::activeWindow();
        if (!window) return std::nullopt;
        const QString path = QFileDialog::getSaveFileName(window, QString(), QString::fromStdString(proposedName),
                                                          QStringLiteral("Text (*.txt)"));
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    }
    void write(const std::string& path, const std::string& text) override {
        // The replacement reports failure as an error number, with 0 for success. Here it becomes
        // an exception carrying the readable text, so callers have to be ready to catch it.
        if (const int error = platform::system::replaceFileAtomically(path, text); error != 0) {
            throw std::runtime_error(platform::system::errorText(error));
        }
    }
    std::optional<std::string> appVersion() override {
        const QString version = QCoreApplication::applicationVersion();
        // An application version that was not set is an empty string in Qt; it is turned into
        // nullopt so that the export can tell it from a real one.
        if (version.isEmpty()) return std::nullopt;
        return version.toStdString();
    }
    // Taken from the actor's clock, not straight from the system, so the export follows whatever
    // clock the main actor was given.
    Date now() override { return MainActor::current().clock().wallNow(); }

private:
    AppGraph& configuration_;
};

} // namespace

std::shared_ptr<ActivityExportServices> liveActivityExportServices(AppGraph& configuration) {
    return std::make_shared<LiveActivityExportServices>(configuration);
}

namespace {

// Where MuveloCore's local proxy listens, as it reports it on its control socket.
class LiveLocalProxyAddresses final : public LocalProxyAddressModel::Source {
public:
    LiveLocalProxyAddresses(LiveExtensionPlatform& platform, ExtensionManager& manager) : platform_(platform), manager_(manager) {}
    // The short form: the answer holds addresses alone, so an empty list does not say why it is
    // empty. fetchWithReason() is the one that tells.
    void fetch(std::function<void(std::vector<std::string>)> answer) override {
        platform_.fetchLocalProxyAddresses(std::move(answer));
    }
    void fetchWithReason(std::function<void(std::vector<std::string>, std::optional<std::string>)> answer) override {
        // The callback captures copies of the answer, the manager's address and a weak token, and
        // not this object, which may be gone by the time the reply comes.
        ExtensionManager* manager = &manager_;
        // The answer can come after the app's graph, and its manager, have gone.
        std::weak_ptr<const void> alive = manager_.aliveToken();
        // The token is tested first, and the || stops there when it has expired, so the manager
        // pointer is not followed after its object has gone. The answer is called in either case.
        // For a stopped core with a reason set, the reason is cleared and the addresses are passed
        // on; for a running one the reason goes through.
        platform_.fetchLocalProxy([answer, manager, alive](LiveExtensionPlatform::LocalProxyAnswer reply) {
            // A MuveloCore that is not running has nothing listening; only one that runs can fail to answer.
            if (alive.expired() || !coreMeantToRun(manager->state())) reply.unanswered.reset();
            answer(std::move(reply.addresses), std::move(reply.unanswered));
        });
    }

private:
    // Installed, starting and stopping count besides running, so a missing answer in those states
    // keeps its reason. In other states, an error among them, it is dropped.
    static bool coreMeantToRun(const ExtensionState& state) {
        return state == ExtensionState::installed || state == ExtensionState::starting || state == ExtensionState::running ||
               state == ExtensionState::stopping;
    }

    LiveExtensionPlatform& platform_;
    ExtensionManager& manager_;
};

// Owns what the main window's pages share and what has to outlast a single page: latency results,
// the health monitor, the connections and traffic models, the editor sheets. Many members take
// references to others, so a member must be declared after those its constructor uses. Destruction
// runs in the reverse order.
class LiveMainWindowServices final : public MainWindowServices {
public:
    // Members are initialised in declaration order, not in the order of this list. The heartbeat
    // and both dashboard members are declared before configuration_, so they are built from the
    // parameter and not from the member, which has no value yet. The settings page is made in the
    // body because it needs latency_, which is declared after it.
    LiveMainWindowServices(MainActor actor, AppGraph& configuration)
        : heartbeat_(configuration.dataPlaneHeartbeat(), &configuration.coreCondition()),
          dashboardActions_(configuration.extensionManager(), configuration.startup(),
                            std::make_shared<LiveProxyStartNotice>(UserDefaults::standard(), runProxyStartNoticeAlert, actor),
                            actor),
          dashboardSwitching_(configuration.switches(), actor),
          configuration_(configuration),
          hostKeyFetcher_(actor.clock()) {
        // A proxy that takes connections and returns nothing is announced by its name ("Proxy" when the
        // directory has none for it).
        QObject::connect(&health_, &ProxyHealthMonitor::deliveryFailing, &health_, [this](UUID id, qint64 zeroData, qint64 samples) {
            // The name is looked up when the signal arrives, so a proxy renamed since the start is
            // announced by its present name.
            std::string name = configuration_.outbounds().directory().displayName(id).value_or("Proxy");
            configuration_.notifier().notifyProxyDelivery(id, std::move(name), zeroData, samples);
        });
        // Started after the connection above is in place, so that a failure reported at once still
        // has a listener.
        health_.start(configuration_.extensionManager());
        // The settings' services from the first window on: the stored look applied, the login item read,
        // a failed settings push sent again, the uninstall's quit-time hook.
        settingsPage_ = std::make_unique<LiveSettingsPage>(configuration_, configuration_.automation().wifi(), latency_);
        // Group statuses and member-switch notices from the first window on, not from the first visit
        // to the Policy Groups page.
        followGroupStatuses();
    }

    // Makes a new widget at each call and keeps no pointer to it, so the caller owns the result. A
    // nullptr means that the page cannot be made now, in most cases because the store is not open;
    // the caller has to allow for it.
    QWidget* makePage(NavigationItem item, AppNavigation& navigation) override {
        switch (item) {
        case NavigationItem::dashboard: {
            // The summary follows the store from the first dashboard on, once the store is open.
            if (!summaryStarted_) {
                // The flag is set only after a start with a real store. A dashboard made while the
                // store is still closed is shown without the summary running, and the next
                // dashboard made tries again.
                if (std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer()) {
                    summary_.start(store);
                    summaryStarted_ = true;
                }
            }
            // A new model for each dashboard, connected below to the services that outlive it. Qt
            // drops those connections when the model is destroyed, so nothing has to be
            // disconnected by hand.
            auto* model = new DashboardPageModel(summary_, configuration_.killSwitch(), heartbeat_, dashboardSwitching_, configuration_.automation().wifi(), dashboardActions_);
            QObject::connect(&configuration_.switches(), &ConfigurationSwitchService::isSwitchingChanged, model,
                             &DashboardPageModel::switchingChanged);
            QObject::connect(&configuration_.switches(), &ConfigurationSwitchService::unappliedConfigurationChanged, model,
                             &DashboardPageModel::switchingChanged);
            // The stall and network notices follow the data-plane heartbeat's verdict, the status card
            // also MuveloCore's silence and the network's absence.
            QObject::connect(&configuration_.dataPlaneHeartbeat(), &DataPlaneHeartbeat::healthStateChanged, model,
                             &DashboardPageModel::changed);
            QObject::connect(&configuration_.coreCondition(), &CoreConditionWatch::changed, model, &DashboardPageModel::healthChanged);
            followExtensionManager(*model, configuration_.extensionManager());
            auto* page = new DashboardView(*model, navigation,
                                           std::make_shared<LiveLocalProxyAddresses>(configuration_.extensionPlatform(), configuration_.extensionManager()),
                                           &dashboardLibrary_, nullptr, configuration_.actor().clock());
            // The view holds the model by reference, and this makes it the owner as well: the
            // model goes with its page and not before.
            model->setParent(page);
            // A pointer is taken so that the lambda below can copy it. The lambda runs when the
            // sheet is asked for, long after this function's locals are gone, while the kill
            // switch itself belongs to the graph.
            LiveKillSwitch* killSwitch = &configuration_.killSwitch();
            page->setShortfallCard(makeKillSwitchShortfallCard(
                killSwitch->coordinator(), [killSwitch](QWidget* at) { killSwitch->openInstallSheet(at, std::nullopt, {}); }, page));
            LiveCoexistence& coexistence = configuration_.coexistence();
            // The page is the parent and so deletes the banner; the connection to the monitor ends
            // with it.
            auto* banner = new CoexistenceBanner(coexistence, page);
            QObject::connect(&coexistence.monitor(), &CoexistenceMonitor::activeConflictsChanged, banner,
                             &CoexistenceBanner::refresh);
            page->setCoexistenceBanner(banner);
            // MuveloCore coming up, moving or going changes where (and whether) it listens; so does its
            // connection ending (its process is gone), or its silence beginning or ending.
            QObject::connect(&configuration_.extensionManager(), &ExtensionManager::stateChanged,
                             &page->localProxyAddress(), &LocalProxyAddressModel::refresh);
            QObject::connect(&configuration_.extensionManager(), &ExtensionManager::hostConnectionLost,
                             &page->localProxyAddress(), &LocalProxyAddressModel::refresh);
            QObject::connect(&configuration_.coreCondition(), &CoreConditionWatch::changed, &page->localProxyAddress(),
                             &LocalProxyAddressModel::refresh);
            return page;
        }
        // The page comes from a member that stays, so leaving and reopening it does not start its
        // model over.
        case NavigationItem::connections: return connections_.makePage();
        case NavigationItem::traffic: return traffic_.makePage();
        case NavigationItem::proxies: {
            std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
            // The list model cannot work without a container, so no page is made. The other
            // store-based cases below answer in the same way.
            if (!store) return nullptr;
            // The view takes ownership of the list model, while the deletion, the testers and the
            // sheets are borrowed from this object. The page must therefore be gone before these
            // services are.
            return new ProxyListView(std::make_unique<ProxyListModel>(store, configuration_.outbounds(), *deletion_,
                                                                      latency_, health_, UserDefaults::standard(),
                                                                      &configuration_.health().networkChanges()),
                                     *sheets_);
        }
        case NavigationItem::subscriptions: return subscriptions_.makePage();
        case NavigationItem::policyGroups: {
            std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
            if (!store) return nullptr;
            // Already called in the constructor, and repeated calls are cheap because of the check
            // on groupTest_. It guarantees that groupTest_.get() below is not null.
            followGroupStatuses();
            // Read as the page is made, with the built-in address when nothing is stored. A
            // setting changed later reaches the next page made, not one already open.
            const std::string testURL = UserDefaults::standard().string(StoredActiveRouting::testURLDefaultsKey)
                                            .value_or(StoredActiveRouting::defaultConnectivityCheckURL);
            return new ProxyGroupListView(std::make_unique<ProxyGroupListModel>(store, configuration_.outbounds(), configuration_.groupStatuses(),
                                                                                configuration_.editing(),
                                                                                [this] { return connections_.discoveryFallbackEntry(); },
                                                                                groupTest_.get(), MainActor::current(), nullptr, &latency_),
                                          UserDefaults::standard(), QString::fromStdString(testURL));
        }
        case NavigationItem::configurations: {
            std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
            if (!store) return nullptr;
            return new ConfigurationListView(std::make_unique<ConfigurationListModel>(
                store, configuration_.outbounds(), configuration_.switches(), configuration_.editing()));
        }
        case NavigationItem::automation: {
            std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
            if (!store) return nullptr;
            return new AutomationView(std::make_unique<AutomationPageModel>(store, configuration_.editing(), configuration_.automation().wifi()));
        }
        case NavigationItem::rules: {
            std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
            if (!store) return nullptr;
            // Takes the active rules from a member rather than making its own reading, so
            // successive Rules pages share one.
            auto model = std::make_unique<RuleListModel>(store, configuration_.outbounds(), configuration_.editing(),
                                                         *activeRules_, configuration_.killSwitch(), UserDefaults::standard());
            // Connected while the model is still held here. Moving the unique_ptr into the view
            // below does not move the model itself, so the connection stays good.
            QObject::connect(&configuration_.switches(), &ConfigurationSwitchService::activeConfigurationChanged, model.get(),
                             &RuleListModel::activeConfigurationChanged);
            return new RuleListView(std::move(model), *ruleSheets_, *ruleScripts_, RuleSheetServices{ruleShare_, configuration_.ruleRescan(), *ruleDialogs_});
        }
        case NavigationItem::activity: {
            std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
            // Unlike the store-based pages, this one is made without a store too; it then gets a
            // null context and works from the activity logger.
            return new ActivityView(configuration_.activity(), configuration_.background(), store ? &store->mainContext() : nullptr,
                                    liveActivityExportServices(configuration_));
        }
        case NavigationItem::settings: return settingsPage_->makePage(navigation);
        }
        // Reached only for a value that no case above handles. The switch has no default label, so
        // a compiler can warn when an item is added to the enumeration without a page.
        return nullptr;
    }
    SidebarPages sidebarPages() override {
        // Subscriptions and Policy Groups stay listed with none: an empty page still says what it would hold.
        return SidebarPages{true, true};
    }
    void recordPage(NavigationItem item) override {
        // Keeps the current page's raw name in the crash context, so that a crash can be related
        // to the page last recorded.
        configuration_.health().crashContext().setPage(std::string(rawValue(item)));
    }
    // The app's own crash is asked about first; MuveloCore's at the next window, as one prompt is shown at a time.
    bool takePendingCrashNotice() override {
        // Takes one pending notice per call and clears its mark before anything is shown, so a
        // notice is offered once. With both marks set, the first call clears the app's and returns
        // true, the second does the same for MuveloCore, and the third returns false.
        UserDefaults& defaults = UserDefaults::standard();
        for (const ExtensionCrashHarvester::Records& records :
             {ExtensionCrashHarvester::appRecords, ExtensionCrashHarvester::extensionRecords}) {
            if (!defaults.boolForKey(records.pendingKey)) continue;
            defaults.removeObject(records.pendingKey);
            // Remembered for presentCrashNotice(), which has no argument to tell it whose crash it
            // is about. Comparing the keys avoids relying on the position in the list above.
            pendingCrashIsTheApps_ = records.pendingKey == ExtensionCrashHarvester::appRecords.pendingKey;
            return true;
        }
        return false;
    }
    // To be called after takePendingCrashNotice() has returned true, since that call chooses the
    // prompt. The navigation is passed by address and used while the prompt is awaited, so it has
    // to live until the coroutine ends.
    asio::awaitable<void> presentCrashNotice(AppNavigation& navigation) override {
        DiagnosticCollector* collector = &configuration_.diagnostics().collector();
        if (pendingCrashIsTheApps_) {
            co_await presentAppCrashNotice(livePromptAnswers(), collector, &navigation);
        } else {
            co_await presentExtensionCrashNotice(livePromptAnswers(), collector, &navigation);
        }
    }
    void reportBug(AppNavigation& navigation) override {
        promptBugReport(livePromptAnswers(), &configuration_.diagnostics().collector(), &navigation);
    }
    SeenFeatureDefaults& whatsNewDefaults() override { return whatsNewDefaults_; }
    // The one tester of the run: the pages, the backups and the first-run wizard's restore share it.
    ProxyLatencyTester& latencyTester() noexcept { return latency_; }

private:
    DashboardSummary summary_;
    bool summaryStarted_ = false;
    bool pendingCrashIsTheApps_ = false;
    HeartbeatDashboardHealth heartbeat_;
    // Kept for the run (the uninstall lives in it).
    std::unique_ptr<LiveSettingsPage> settingsPage_;
    LiveDashboardActions dashboardActions_;
    LiveDashboardSwitching dashboardSwitching_;

    // The groups' statuses are followed from the main window on; the page's member test is made with its first page.
    void followGroupStatuses() {
        // Comes before the early return, so the statuses are asked to start on each call, while
        // the member test is made just once.
        configuration_.startGroupStatuses();
        if (groupTest_) return;
        // Made first because the test below is built on it. It is also declared before groupTest_,
        // so it is destroyed after the test that uses it.
        groupTestExtension_ = ProxyGroupMemberTest::over(configuration_.extensionManager(), configuration_.health().statisticsPoller());
        groupTest_ = std::make_unique<ProxyGroupMemberTest>(*groupTestExtension_, MainActor::current().clock());
    }

    AppGraph& configuration_;
    // Kept as a member because whatsNewDefaults() returns a reference to it.
    StandardSeenFeatureDefaults whatsNewDefaults_{UserDefaults::standard()};
    std::unique_ptr<ProxyGroupMemberTest::Extension> groupTestExtension_;
    std::unique_ptr<ProxyGroupMemberTest> groupTest_;
    // The proxies page's: its latency results outlive the page.
    StoredProxyLatencySubjects latencySubjects_{configuration_.switches().modelContainer(), &configuration_.subscriptionSecrets(),
                                                [keychain = &configuration_.keychain()](const UUID& proxy) {
                                                    // The password is read from the keychain when a test
                                                    // asks for it, so a changed one is used by the next
                                                    // test.
                                                    return keychain->password(proxy);
                                                }};
    // A proxy behind a front proxy is tested by MuveloCore.
    std::unique_ptr<FrontProxiedLatencyTests> extensionLatencyTests_ = FrontProxiedLatencyTests::over(configuration_.extensionManager());
    // One dialer for the run, made with the app's TLS identities; the probe below borrows it.
    std::unique_ptr<latency::ExchangeDialer> latencyDialer_ = latency::ExchangeDialer::live(configuration_.tlsIdentities());
    // Built from the three members above, which therefore have to stay declared before it. The
    // probe is handed over in a shared pointer, but the subjects, the dialer and the extension
    // tests it refers to are owned here.
    ProxyLatencyTester latency_{std::make_shared<ExchangeLatencyProbe>(latencySubjects_, *latencyDialer_, *extensionLatencyTests_,
                                                                       configuration_.vlessSessions(),
                                                                       MainActor::current().clock()),
                                UserDefaults::standard(), MainActor::current().clock(), nullptr,
                                &configuration_.health().networkChanges()};
    ProxyHealthMonitor health_;
    // The page's delete asks the connections page (made below, read only when a delete runs) for a
    // running Discovery's fallback.
    std::unique_ptr<ProxyDeletion> deletion_ =
        liveProxyDeletion(configuration_.editing(), configuration_.keychain(), [this] { return connections_.discoveryFallbackEntry(); });
    // One component scanner for every page that looks inside an app's install folder.
    // The rule editor the Rules page and the other pages open (through ruleEditor_.opening()).
    LiveRuleEditor ruleEditor_{configuration_, configuration_.componentScanner()};
    // The rules page's.
    std::unique_ptr<ActiveConfigurationReading> activeRules_ = activeConfigurationReading(configuration_.switches());
    // The lambda asks the rule editor for its opening when a sheet is wanted, and not once at
    // construction.
    std::unique_ptr<RuleEditorSheets> ruleSheets_ = presentedRuleEditorSheets([this] { return ruleEditor_.opening(); });
    // The connections page's model and its services: the log outlives the page.
    LiveConnectionsPage connections_{configuration_, ruleEditor_.resolver(), *ruleSheets_};
    // The traffic page's model lives as long as the services, which the main navigation views share.
    LiveTrafficPage traffic_{configuration_, ruleEditor_.resolver()};
    // Looks for installed script packages from the home folder, with the background executor for
    // the work that should not hold up the main thread.
    std::unique_ptr<ScriptPackageSource> ruleScripts_ = installedScriptPackageSource(platform::system::homeFolder(), configuration_.background());
    // The child-rules window's re-scan and the rule file sheets'.
    RuleShareService ruleShare_{platform::system::homeFolder()};
    std::unique_ptr<RuleFileDialogs> ruleDialogs_ = RuleFileDialogs::desktop();
    // The proxy sheet: the TLS preflight (the extension's check behind a front proxy), the host-key
    // check with the app's own fetch, and the trust sheet it asks through.
    IPCExtensionProxyTests extensionTests_{configuration_.extensionManager().ipc()};
    // The first of a chain: these checks feed the preflight, the preflight and the host-key check
    // feed formChecks_, and that feeds the form services. Each is given its predecessor by
    // reference, so reordering the members would hand over objects not yet built.
    LiveTLSPreflightChecks preflightChecks_{extensionTests_, configuration_.tlsIdentities()};
    TLSPreflight preflight_{preflightChecks_};
    // Declared here but initialised in the constructor's list, where the actor's clock is at hand.
    // The host-key check and the protocol sections both use this one fetcher, so it has to come
    // before them.
    LiveSSHHostKeyFetcher hostKeyFetcher_;
    SaveHostKeyCheck hostKeyCheck_{hostKeyFetcher_};
    ProxyFormChecks formChecks_{preflight_, hostKeyCheck_};
    // The discovery fallback is asked for through a lambda, so the form gets the value that holds
    // when it needs it and not the one at start-up.
    std::unique_ptr<ProxyFormServices> formServices_ = liveProxyFormServices(
        configuration_, formChecks_, configuration_.outbounds(), [this] { return connections_.discoveryFallbackEntry(); });
    SSHHostKeyTrustSheet hostKeyTrust_;
    // The protocol sections, over the same fetch; key files are read off the main thread.
    ProtocolFormSections sections_{hostKeyFetcher_, KeyFileChooser::openPanel(), configuration_.background()};
    // Brings together the form's services, its protocol sections and the trust sheet; the last two
    // are passed as addresses of members and stay owned here.
    ProxyFormPresenter presenter_{*formServices_, configuration_.background(), &sections_, &hostKeyTrust_};
    // The proxies page and the dashboard's library both open their proxy sheets through this
    // object, and so through the one presenter.
    std::unique_ptr<ProxyEditorSheets> sheets_ = presentedProxyEditorSheets(presenter_);
    // The dashboard's plus buttons.
    LiveDashboardLibrary dashboardLibrary_{*sheets_, subscriptions_, ruleEditor_, configuration_, latency_};
    // The subscriptions page's: its updates go through the app's one updater.
    UpdaterSubscriptionUpdates subscriptionUpdates_{configuration_.subscriptionUpdater()};
    // Declared after dashboardLibrary_, which is already given a reference to it. The library's
    // constructor may therefore keep that reference but must not use it.
    LiveSubscriptionPage subscriptions_{configuration_, subscriptionUpdates_, latency_, health_, configuration_.health().networkChanges()};
};

} // namespace

// Each call builds a complete set with its own latency tester and health monitor, and starts the
// monitor. Code that wants to share a set has to pass the returned pointer on and not call this
// again.
std::shared_ptr<MainWindowServices> liveMainWindowServices(MainActor actor, AppGraph& configuration) {
    return std::make_shared<LiveMainWindowServices>(actor, configuration);
}

namespace {

// Answers the root view's questions about what to show, and carries out the restore, the push and
// the quit it asks for. The page services are built in the constructor, so health monitoring and
// the settings' services start even when onboarding is shown first.
class LiveRootViewServices final : public RootViewServices {
public:
    LiveRootViewServices(MainActor actor, AppGraph& configuration)
        : configuration_(configuration), pages_(std::make_shared<LiveMainWindowServices>(actor, configuration)) {}

    std::shared_ptr<MainWindowServices> pages() override { return pages_; }
    bool hasOutbounds() override { return !configuration_.outbounds().directory().isEmpty(); }
    // A store that is not open counts as having no rules; the question is not put off until it
    // opens.
    bool hasRules() override {
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        return store && hasAnyAppRule(store->mainContext());
    }
    bool shouldShowOnboarding(bool outbounds, bool rules) override {
        // The namespace is needed: inside the class the bare name finds this two-argument member,
        // which hides the free function of the same name.
        return muvelo::shouldShowOnboarding(UserDefaults::standard(), outbounds, rules);
    }
    QWidget* makeOnboarding(std::function<void()> done) override {
        // Lends the pages' tester to the wizard, so that a restore made there and the pages work
        // with the same one.
        return makeLiveOnboardingWizard(configuration_, pages_->latencyTester(), std::move(done));
    }
    // Gives nothing back in two cases: a restore is not possible now, or the file cannot be read
    // as a snapshot. The file is not opened in the first case.
    std::optional<Snapshot> readSnapshot(const std::string& path) override {
        // A snapshot that cannot be restored is not offered: the alert says the store was reset instead.
        if (!snapshotRestore_.canRestore()) return std::nullopt;
        std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer();
        // Without a store there is no sealer to pass, and the reader gets a null pointer in its
        // place.
        std::optional<ConfigSnapshot> snapshot = ConfigSnapshot::read(path, store ? store->configuration().sealer.get() : nullptr);
        if (!snapshot) return std::nullopt;
        // Braces evaluate their entries from left to right, so the date and the counts are read
        // before the snapshot is moved into the std::any. Putting the document first would read
        // from a moved-from object.
        return Snapshot{snapshot->exportedAt, snapshot->proxies.size(), snapshot->rules.size(), std::any(std::move(*snapshot))};
    }
    Restored restore(const Snapshot& snapshot) override {
        // The document must be one that readSnapshot() packed; with another type inside, any_cast
        // throws std::bad_any_cast.
        ConfigRestoreService::Restored restored = snapshotRestore_.restore(std::any_cast<const ConfigSnapshot&>(snapshot.document));
        // The issue list starts empty and is filled below with the messages alone, so the caller
        // does not depend on the restore service's own issue type.
        Restored made{restored.proxies, restored.configurations, restored.rules, {}};
        for (const auto& issue : restored.ruleFilterIssues) made.ruleFilterIssues.push_back(issue.message);
        return made;
    }
    void refreshActiveConfiguration() override { configuration_.switches().refresh(); }
    asio::awaitable<void> pushActiveConfiguration() override {
        ConfigurationSwitchService& switches = configuration_.switches();
        // This copy of the shared pointer lives in the coroutine's frame and keeps the container
        // alive while the push is suspended, even if the switch service lets go of its own.
        std::shared_ptr<ModelContainer> store = switches.modelContainer();
        if (!store) co_return;
        std::string failure;
        try {
            (void)co_await switches.pushRouting(store->mainContext());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // A standard exception from the push ends here as a log entry with its secrets taken out;
        // the caller is not told, so a finished push does not mean a successful one.
        if (!failure.empty()) AppLog::ipc().error("Failed to push the active configuration: " + withoutSecrets(failure));
    }
    void releaseRecoveryHold(const std::string& answer) override { configuration_.recoveryHold().release(answer); }
    asio::awaitable<void> quitAfterStoppingProxy() override {
        // The quit services are made for this one call and passed into the awaited coroutine.
        co_await stopProxyAndQuit(liveQuitServices(configuration_.extensionManager(), configuration_.extensionPlatform()));
    }
    void revealFiles(const std::vector<std::string>& paths) override {
        // The file manager is asked for each file's folder: the desktop offers no portable way to select a file.
        std::set<QString> folders;
        for (const std::string& path : paths) folders.insert(QFileInfo(QString::fromStdString(path)).absolutePath());
        for (const QString& folder : folders) QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
    }
    void askNotificationPermission() override { configuration_.notifier().requestAuthorization(); }

private:
    AppGraph& configuration_;
    // Made once: the pages of one main window share one traffic model.
    std::shared_ptr<LiveMainWindowServices> pages_;
    LiveSnapshotRestore snapshotRestore_{configuration_};
};

} // namespace

// The main window's factory calls this for each root view it makes, so page services are not
// carried over from one opening of the window to the next.
std::shared_ptr<RootViewServices> liveRootViewServices(MainActor actor, AppGraph& configuration) {
    return std::make_shared<LiveRootViewServices>(actor, configuration);
}

namespace {

// Looks up each value through the scenes when asked and stores none, so the menu reads the state
// of the moment it is rebuilt. It is created inside the AppScenes constructor, so its own
// constructor must do no more than keep the reference.
class LiveMenuBarServices final : public MenuBarServices {
public:
    LiveMenuBarServices(AppScenes& scenes, MainActor actor) : scenes_(scenes), actor_(actor) {}

    // Updates come from the package manager: the app never has one pending of its own.
    std::optional<std::string> pendingUpdateVersion() override { return std::nullopt; }
    // Empty because the interface requires it while there is nothing for the app to check.
    void checkForUpdates() override {}
    bool isFirstStateCheckPending() override { return manager().isFirstStateCheckPending(); }
    MenuBarExtensionReadings extension() override {
        // The values are matched by position, and several of them are booleans. Two in the wrong
        // order would still compile, so a change to the structure's fields has to be followed
        // here.
        return MenuBarExtensionReadings{manager().state(), manager().needsUpgrade(), manager().coreStoppedOutside(),
                                        scenes_.configuration().coreCondition().condition(), manager().coreNotAnswering(),
                                        manager().platform().hostIsRoots()};
    }
    void stopProxy() override { manager().startStop().stop(false); }
    std::shared_ptr<UnwatchedStartServices> startServices() override {
        return std::make_shared<LiveUnwatchedStartServices>(manager(), actor_.clock());
    }
    std::shared_ptr<ProxyStartNoticePresenter> startNotice() override {
        // Uses the same defaults and the same alert as the dashboard's start, so both ways of
        // starting the proxy share the stored answer and the wording.
        return std::make_shared<LiveProxyStartNotice>(UserDefaults::standard(), runProxyStartNoticeAlert, actor_);
    }
    std::optional<StatsPayload> stats() override { return manager().ipc().stats(); }
    // Only whether there is a conflict matters to the menu; which ones they are is left to the
    // dashboard's banner.
    bool hasConflicts() override { return !scenes_.configuration().coexistence().monitor().activeConflicts().empty(); }
    std::optional<KillSwitchFilterState> killSwitchFilter() override { return killSwitch().filter(); }
    int protectedAppCount() override { return killSwitch().heldAppCount(); }
    int wantedAppCount() override { return killSwitch().wantedAppCount(); }
    // Turns the coordinator's reading round: the menu asks whether the state is unconfirmed, which
    // is the case while the host does not answer.
    bool killSwitchUnconfirmed() override { return !killSwitch().hostAnswers(); }
    // What MuveloCore reports while it runs; nothing before the main window first showed.
    std::optional<std::string> groupCurrentMember(const UUID& group) override {
        const ProxyGroupStatusStore::Statuses& statuses = scenes_.configuration().groupStatuses().statuses();
        const auto found = statuses.find(group);
        // A group without an entry gives nullopt instead of an error, so the menu can list a group
        // for which no status has come in.
        return found == statuses.end() ? std::nullopt : found->second.current;
    }
    void switchConfiguration(const UUID& configuration) override {
        switchTellingFailure(scenes_.configuration().switches(), configuration, actor_);
    }
    std::optional<UUID> unappliedConfiguration() override {
        return scenes_.configuration().switches().unappliedConfigurationID();
    }
    void openMainWindow() override { scenes_.showMainWindow(); }
    // Goes through the same confirmation, with the same services, as the window's quit shortcut.
    void requestQuit() override { confirmQuit(liveQuitServices(scenes_.configuration().extensionManager(),
                                                                     scenes_.configuration().extensionPlatform())); }
    // Runs the callback on a change in any of three sources and returns a handle that stands for
    // the subscription. The caller has to keep the handle: dropping its last copy ends the
    // notifications.
    std::shared_ptr<void> followChanges(std::function<void()> changed) override {
        auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
        // The sender is also the context object, so the connection goes when the sender does. Each
        // connection holds its own copy of the callback, and what the callback captures must stay
        // valid until the handle is released.
        connections->push_back(QObject::connect(&killSwitch(), &KillSwitchCoordinator::stateChanged, &killSwitch(), changed));
        CoexistenceMonitor& monitor = scenes_.configuration().coexistence().monitor();
        connections->push_back(QObject::connect(&monitor, &CoexistenceMonitor::activeConflictsChanged, &monitor, changed));
        ConfigurationSwitchService& switches = scenes_.configuration().switches();
        connections->push_back(QObject::connect(&switches, &ConfigurationSwitchService::unappliedConfigurationChanged,
                                                &switches, changed));
        // The handle owns no object, but a shared_ptr made from nullptr with a deleter still runs
        // that deleter when the last copy goes. It compares equal to null all the same, so a
        // caller must not test it to see whether following succeeded. Disconnecting a connection
        // that has already ended does no harm.
        return std::shared_ptr<void>(nullptr, [connections](void*) {
            for (const QMetaObject::Connection& connection : *connections) QObject::disconnect(connection);
        });
    }

private:
    // This and the next helper go through the scenes at each call, so no reference to the graph's
    // parts is stored here.
    ExtensionManager& manager() { return scenes_.configuration().extensionManager(); }
    KillSwitchCoordinator& killSwitch() { return scenes_.configuration().killSwitch().coordinator(); }

    AppScenes& scenes_;
    MainActor actor_;
};

} // namespace

// Returns a unique_ptr because the menu view is the one owner; the scenes passed in must outlive
// it.
std::unique_ptr<MenuBarServices> liveMenuBarServices(AppScenes& scenes, MainActor actor) {
    return std::make_unique<LiveMenuBarServices>(scenes, actor);
}

} // namespace muvelo
