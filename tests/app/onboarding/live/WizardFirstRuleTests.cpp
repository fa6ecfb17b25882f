// The wizard end to end against a running MuveloCore: a first proxy to dante typed into the proxy
// step, the global behaviour left direct, a copy of curl chosen on the rule step with the live app
// resolver and saved; the routing the app builds from the store is started, and the copy's fetch goes
// through dante while curl itself, under no rule, goes direct.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingWizardView.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/rules/AppResolver.h"
#include "app/rules/RuleTargetResolver.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::store::ModelContext;

// Drives the wizard through its own buttons and fields, with two local objects answering it: one
// supplies the editing services over an in-memory store, the other reports the extension's state
// and the chosen app. What the wizard saves reaches the core only through that store, where the
// test reads it back, turns it into a routing configuration and starts a manager with it. Steps
// advance asynchronously, so the test pumps events until the expected one appears before it
// touches the next control. The objects the wizard refers to are declared ahead of it and outlive
// it.
struct WizardLiveScan final : RuleComponentScan {
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string) override {
        co_return std::vector<ComponentScanner::ScannedComponent>{};
    }
};

// The app's editing services over the test's store, the live resolver, and no TLS to check (SOCKS5).
struct WizardLiveDependencies final : EditingEnvironment, ProxyEditingService::Dependencies, OnboardingDependencies,
                                      OnboardingBackupRestore {
    // Keeps only a reference, so the resolver has to outlive this object.
    explicit WizardLiveDependencies(AppResolver& resolver) : resolver(resolver) {}
    AppResolver& resolver;
    WizardLiveScan scanner;

    void save(ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // Nothing is running while the wizard edits, so the push is a task that ends at once. The
    // lambda captures nothing, so the coroutine does not depend on a closure that is already gone.
    PushTask startPush(ExtensionPush, ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return MainActor::current().clock().wallNow(); }
    void activeConfigurationEdited() override {}
    EditingEnvironment& environment() override { return *this; }
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
        // An empty password is not stored. The test types none, so the profile it creates stays
        // without one.
        if (!password.empty()) profile.setPassword(password);
    }
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
    std::string entrySummary(const ProxyDraft& draft) override { return draft.host; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return std::string(); }

    // One object plays several roles, so these accessors hand back the object itself and the edits
    // go through the same save and clock.
    ProxyEditingService::Dependencies& proxies() override { return *this; }
    EditingEnvironment& rules() override { return *this; }
    EditingEnvironment& configurations() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
        // No value means no failure to report.
        co_return std::nullopt;
    }
    asio::awaitable<ResolvedApp> resolveApp(std::string path) override {
        ResolvedApp app = co_await resolver.resolvePath(std::move(path));
        co_return app;
    }
    // The path is taken by value, so the coroutine owns the string across its suspensions. The
    // scanner finds no components, so the scan adds none to the target.
    asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string path) override {
        RuleTargetResolver::Target target = co_await RuleTargetResolver::resolve(std::move(path), resolver, scanner);
        co_return target;
    }
    BackupImportPlan loadPlan(const std::string&, ModelContext&) override { throw OnboardingRestoreFailure{"no backups here"}; }
};

// The readings of the running app: the manager's state once it runs, the start through the app's start service.
struct WizardLiveServices final : OnboardingWizardServices {
    ModelContext* context = nullptr;
    std::optional<std::string> chosenApp;
    // Not owned. Null until the core runs, and set back to null before that core is ended.
    const ExtensionManager* runningManager = nullptr;
    int completedMarks = 0;

    ExtensionState extensionState() override {
        // Without a manager the wizard sees an installed extension that is not running; with one
        // it sees the manager's own state at the moment it asks.
        return runningManager ? runningManager->state() : ExtensionState(ExtensionState::installed);
    }
    ExtensionApprovalStatus approvalStatus() override { return ExtensionApprovalStatus::active; }
    std::optional<std::string> lastStartFailureMessage() override { return std::nullopt; }
    void requestInstall() override {}
    bool canOpenApprovalSettings() override { return false; }
    void openApprovalSettings() override {}
    asio::awaitable<void> watchApproval(Seconds, Seconds, Seconds) override { co_return; }
    // Starts nothing: the test brings the core up itself, after reading the saved rule back from
    // the store.
    asio::awaitable<void> startProxy() override { co_return; }
    void requestNotificationAuthorization(std::function<void(bool)> completion) override { completion(false); }
    KillSwitchFilterState killSwitchFilter() override { return KillSwitchFilterState::notInstalled; }
    KillSwitchExtensionReadiness killSwitchReadiness() override { return KillSwitchExtensionReadiness::available; }
    QWidget* makeShortfallWarning(KillSwitchShortfall::Cause, std::function<void()>, QWidget* parent) override {
        // The label is created with the caller's parent, which then deletes it.
        return new QLabel(parent);
    }
    QWidget* makeKillSwitchHelp(QWidget* parent) override { return new QLabel(parent); }
    QWidget* presentKillSwitchInstall(QWidget*, std::function<void()>, std::function<void()>) override { return nullptr; }
    BackupImporting* backupImporter() override { return nullptr; }
    ModelContext* modelContext() override { return context; }
    std::optional<std::string> chooseBackupFile(QWidget*) override { return std::nullopt; }
    std::optional<std::string> chooseApp(QWidget*) override { return chosenApp; }
    // Counted rather than flagged, so that marking completion twice would show up as 2.
    void markOnboardingCompleted() override { ++completedMarks; }
};

QPushButton* wizardLiveNext(OnboardingWizardView& wizard) {
    // Searches the current page rather than the whole wizard, so it finds the buttons of the step
    // on show. The result is null on a page without navigation buttons, so call it only on a step
    // that has them.
    auto* navigation = wizard.page()->findChild<OnboardingNavigationButtons*>();
    return navigation ? navigation->nextButton() : nullptr;
}

bool wizardLiveReaches(OnboardingWizardView& wizard, OnboardingStep step) {
    // Processes events while waiting, because the saves and coroutines behind a step change need
    // the main thread's loop to run.
    return testsupport::eventuallyProcessingEvents([&] { return wizard.model().currentStep() == step; }, std::chrono::seconds(60));
}

void wizardLiveType(OnboardingWizardView& wizard, const char* field, const std::string& text) {
    auto* edit = wizard.findChild<QLineEdit*>(QString::fromLatin1(field));
    // A fatal assertion needs a function returning void, and it leaves only this helper, not the
    // test that called it.
    ASSERT_NE(edit, nullptr) << field;
    // Key events make the field emit its editing signals as for a user; setText would not emit
    // textEdited.
    QTest::keyClicks(edit, QString::fromStdString(text));
}

TEST(WizardFirstRule, TheRuleTheWizardSavesRoutesItsProgramThroughDante) {
    testsupport::LiveOpening opening("muvelo-wizard-flow");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    // The direct default is what later sends curl, which has no rule, past dante.
    configuration.defaultTarget = OutboundReference::direct();
    AppConfiguration::insert(context, configuration);
    context.save();

    const std::string& curl = opening.curl;
    // The same binary under a second path: the rule names only the copy's path, so path is what
    // separates the two programs.
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    const std::string viaDante = (programs / "curl-wizard").string();
    fs::copy_file(curl, viaDante);

    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    WizardLiveDependencies dependencies(resolver);
    WizardLiveServices services;
    services.context = &context;
    int completions = 0;
    {
        // The same object is passed twice because it fills two of the wizard's interfaces. The
        // enclosing block destroys the wizard before the activity log is reset.
        OnboardingWizardView wizard(dependencies, dependencies, services, [&] { ++completions; });
        wizard.resize(600, 600);
        // Needed for the later check too, since a child widget is visible only when its window is
        // shown.
        wizard.show();
        wizard.findChild<QPushButton*>("getStarted")->click();
        ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::installExtension));
        wizardLiveNext(wizard)->click();
        ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::setupMethod));
        wizardLiveNext(wizard)->click();
        ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::addProxy));
        wizardLiveType(wizard, "name", "Dante");
        wizardLiveType(wizard, "server", "127.0.0.1");
        wizardLiveType(wizard, "port", std::to_string(opening.dante().port));
        // Clicking a disabled button does nothing, so without this check a rejected field would
        // only surface as a 60 second timeout.
        ASSERT_TRUE(wizardLiveNext(wizard)->isEnabled());
        wizardLiveNext(wizard)->click();
        ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::selectDefaultMode)) << wizard.model().errorMessage().value_or("-");
        wizardLiveNext(wizard)->click();
        ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::addRule)) << wizard.model().errorMessage().value_or("-");
        // Must be set before the click, because the chooser returns this value when the button
        // asks for it. Resolving the app then runs asynchronously, hence the wait.
        services.chosenApp = viaDante;
        wizard.findChild<QPushButton*>("chooseApp")->click();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return wizard.model().hasChosenApp(); }, std::chrono::seconds(30)))
            << wizard.model().errorMessage().value_or("-");
        wizardLiveNext(wizard)->click();
        ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::startProxy)) << wizard.model().errorMessage().value_or("-");

        const auto rules = AppRule::fetchAll(context);
        // Fatal, because front() on an empty list is undefined.
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules.front().appPath(), std::optional<std::string>(viaDante));
        const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
        const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
        ASSERT_TRUE(stored.has_value());
        ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
        if (testsupport::runLiveCore(manager)) {
            // Set before the signal: it carries no state here, so a listener has to ask
            // extensionState() again and must find the manager there.
            services.runningManager = &manager;
            emit services.changed();
            EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
                // Looked up afresh on each try, as the widget may not exist yet on the first ones.
                auto* running = wizard.findChild<QWidget*>("running");
                return running && running->isVisible();
            })) << "the ready step follows the running proxy";

            testsupport::LiveWebPeer web(opening.address, "answered\r\n");
            const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
            const auto fetch = [&](const std::string& program) {
                // Both programs use the same local port, so the calling program is the only
                // difference. The host name is passed on unresolved, leaving the lookup to the
                // proxy side.
                return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                                "127.0.0.1:" + std::to_string(liveCore.localPort), url});
            };
            EXPECT_EQ(fetch(viaDante).output, "answered\r\n");
            const auto logs = testsupport::liveCoreLogs(manager.ipc());
            // Points into logs, so it is valid only while that list lives. If several rows match,
            // the last one wins.
            const ConnectionLogDTO* proxied = nullptr;
            for (const auto& row : logs)
                if (row.appPath == viaDante && row.protocolType == "TCP") proxied = &row;
            ASSERT_NE(proxied, nullptr);
            EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy);
            EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante"));
            // With dante gone the copy is no longer answered, while curl under no rule still is (direct).
            opening.dante().process.reset();
            // Failure is the expected result: the rule's traffic must not fall back to a direct
            // connection when its proxy is gone.
            EXPECT_NE(fetch(viaDante).exitCode, 0);
            EXPECT_EQ(fetch(curl).output, "answered\r\n");
            // The copy's first fetch and curl's direct one make 2; a third would mean the failed
            // fetch had reached the server after all.
            EXPECT_EQ(web.requests(), 2);

            wizardLiveNext(wizard)->click();
            ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::notifications));
            wizardLiveNext(wizard)->click();
            ASSERT_TRUE(wizardLiveReaches(wizard, OnboardingStep::done));
            wizard.findChild<QPushButton*>("openMuvelo")->click();
            EXPECT_EQ(services.completedMarks, 1);
            EXPECT_EQ(completions, 1);
            // Cleared before the core ends, because the wizard is still alive and could ask for
            // the state again.
            services.runningManager = nullptr;
            testsupport::endLiveCore(manager, liveCore.socket);
        }
    }
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    // Also removes the copied curl, which lies in the programs folder under this root.
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
