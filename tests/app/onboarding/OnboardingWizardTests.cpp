// The wizard offscreen, step by step on virtual time over an in-memory store: forward and back along
// each branch (a new proxy with its rule, a restored backup, skipping), the install step following the
// extension's state with its approval watch, the TLS warning, the kill switch's sheet and warning, the
// ready step's summary and start, the notification answer and the end. The app's readings are faked.
#include "app/backup/BackupImportSheet.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/extension/ExtensionApprovalGuidance.h"
#include "app/onboarding/OnboardingChoiceCard.h"
#include "app/onboarding/OnboardingNavigationButtons.h"
#include "app/onboarding/OnboardingPageKit.h"
#include "app/onboarding/OnboardingWizardView.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "app/shell/AppLanguage.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/Motion.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace muvelo {
namespace wizardpagestest {

using platform::store::ModelContext;
using Step = OnboardingStep;

// The wizard's app side as a fake: tests write the plain fields as readings and read the counters
// back. Writing a field announces nothing by itself, so a test either uses set() or emits
// changed() on its own.
struct Services final : OnboardingWizardServices {
    explicit Services(platform::runtime::testing::VirtualTimeExecutor& vt) : vt(vt) {}
    platform::runtime::testing::VirtualTimeExecutor& vt;
    ExtensionState state = ExtensionState(ExtensionState::installed);
    ExtensionApprovalStatus status = ExtensionApprovalStatus::awaitingApproval;
    std::optional<std::string> lastFailure;
    int installs = 0;
    int watchesRunning = 0;
    int watchesStarted = 0;
    int starts = 0;
    std::optional<std::string> startFailure;
    int notificationRequests = 0;
    KillSwitchFilterState filter = KillSwitchFilterState::notInstalled;
    std::function<void()> sheetInstalled;
    int sheetsPresented = 0;
    // This pointer and the context below are borrowed from the fixture, which fills them in SetUp
    // before it builds the wizard.
    BackupImporting* importer = nullptr;
    ModelContext* context = nullptr;
    // An empty value here, or in appFile, is what a cancelled chooser returns.
    std::optional<std::string> backupFile;
    std::optional<std::string> appFile;
    int completedMarks = 0;

    void set(ExtensionState next) {
        // The state is stored before the signal goes out, so a slot that reads extensionState()
        // finds the new one.
        state = std::move(next);
        emit changed();
    }

    ExtensionState extensionState() override { return state; }
    ExtensionApprovalStatus approvalStatus() override { return status; }
    std::optional<std::string> lastStartFailureMessage() override { return lastFailure; }
    void requestInstall() override { ++installs; }
    bool canOpenApprovalSettings() override { return false; }
    void openApprovalSettings() override {}
    // A watch that lasts until it is cancelled, as the tests advance the clock by 13 seconds at
    // most in one go. The running count comes down once the sleep returns, so it tells whether the
    // wizard has ended the watch, while the started count also shows a restart.
    asio::awaitable<void> watchApproval(Seconds, Seconds, Seconds) override {
        ++watchesStarted;
        ++watchesRunning;
        co_await platform::runtime::sleepUnlessCancelled(Seconds(100000), platform::runtime::ClockKind::continuous, vt.clock());
        --watchesRunning;
    }
    asio::awaitable<void> startProxy() override {
        // The start is counted before it can fail, so a failed one counts too. A successful start
        // leaves the state as it was; a test that wants a running proxy sets that state itself.
        ++starts;
        if (startFailure) throw std::runtime_error(*startFailure);
        co_return;
    }
    void requestNotificationAuthorization(std::function<void(bool)> completion) override {
        ++notificationRequests;
        // The answer is yes and comes before the request returns, so the wizard's completion runs
        // inside its own call.
        completion(true);
    }
    KillSwitchFilterState killSwitchFilter() override { return filter; }
    KillSwitchExtensionReadiness killSwitchReadiness() override { return KillSwitchExtensionReadiness::available; }
    QWidget* makeShortfallWarning(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent) override {
        // The button's text carries the cause, which lets a test check which shortfall the wizard
        // found. The object name the tests look it up by is not set here, so the caller gives it.
        auto* fix = new QPushButton(cause == KillSwitchShortfall::Cause::filterOff ? "filter off" : "filter missing", parent);
        QObject::connect(fix, &QPushButton::clicked, fix, [onFix] { onFix(); });
        return fix;
    }
    QWidget* makeKillSwitchHelp(QWidget* parent) override { return new QLabel("?", parent); }
    QWidget* presentKillSwitchInstall(QWidget* over, std::function<void()> onInstalled, std::function<void()> onClosed) override {
        ++sheetsPresented;
        // The install callback is kept for the test to call when it wants the install to finish;
        // nothing in the sheet calls it.
        sheetInstalled = std::move(onInstalled);
        auto* sheet = new QDialog(over);
        // Closing only schedules the deletion, so the dialog is gone after the next settle(),
        // which runs deferred deletes.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // finished comes for accept as well as reject, so onClosed runs whichever way the sheet is
        // closed.
        QObject::connect(sheet, &QDialog::finished, sheet, [onClosed] { onClosed(); });
        // open() returns at once. exec() would hold the test in a nested event loop until somebody
        // closed the sheet.
        sheet->open();
        return sheet;
    }
    BackupImporting* backupImporter() override { return importer; }
    ModelContext* modelContext() override { return context; }
    std::optional<std::string> chooseBackupFile(QWidget*) override { return backupFile; }
    std::optional<std::string> chooseApp(QWidget*) override { return appFile; }
    void markOnboardingCompleted() override { ++completedMarks; }
};

// The importer hands back the result a test prepared and looks at neither the plan nor the
// passwords. It writes nothing to the store, so what the ready step says about a restore comes
// from that result.
struct Importer final : BackupImporting {
    BackupImportResult result;
    int imports = 0;
    asio::awaitable<BackupImportResult> importBackup(const BackupImportPlan&, std::map<UUID, std::string>) override {
        ++imports;
        co_return result;
    }
    void reveal(const std::string&) override {}
};

// The fixture holds the virtual clock, a real in-memory store, the fakes and the wizard over them.
// Members are destroyed in reverse order of declaration, so the executor and the store, declared
// first, outlive what uses them.
struct WizardPages : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // This is a reference into the container, which therefore has to be declared before it.
    ModelContext& context = container->mainContext();
    // Left empty, the preflight finds nothing to object to and the proxy is saved without a
    // warning.
    std::optional<TLSPreflightFailure> finding;
    std::map<std::string, ResolvedApp> apps;
    std::optional<BackupImportPlan> plan;
    std::optional<std::string> planFailure;
    int preflights = 0;

    // One object plays all four roles, and its accessors hand out itself. Saves go through to the
    // in-memory store, so tests can count the records, while activity entries are dropped.
    struct Recorded final : EditingEnvironment, ProxyEditingService::Dependencies, OnboardingDependencies, OnboardingBackupRestore {
        WizardPages& test;
        explicit Recorded(WizardPages& test) : test(test) {}
        void save(ModelContext& context) override { context.save(); }
        void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
        PushTask startPush(ExtensionPush, ModelContext&) override {
            // The pushed task does nothing, but it is spawned on the virtual executor and so
            // completes when a test runs that executor.
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return test.vt.clock().wallNow(); }
        void activeConfigurationEdited() override {}
        EditingEnvironment& environment() override { return *this; }
        void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
            // An empty password is not written to the profile.
            if (!password.empty()) profile.setPassword(password);
        }
        void deletePassword(const UUID&) override {}
        std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
        std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
        std::string entrySummary(const ProxyDraft& draft) override { return draft.host; }
        std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return std::string(); }
        ProxyEditingService::Dependencies& proxies() override { return *this; }
        EditingEnvironment& rules() override { return *this; }
        EditingEnvironment& configurations() override { return *this; }
        asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
            // The count tells how often the wizard checked the server. The finding is not used up,
            // so a test that sets it gets the same refusal at the next attempt.
            ++test.preflights;
            co_return test.finding;
        }
        asio::awaitable<ResolvedApp> resolveApp(std::string path) override {
            auto found = test.apps.find(path);
            // The body has a co_return and is thus a coroutine, so this failure reaches the wizard
            // when it awaits the result, not at the call. A path outside the apps map counts as
            // not found.
            if (found == test.apps.end()) throw ResolveFailure(ResolveFailure::Case::notFound);
            co_return found->second;
        }
        asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string path) override {
            auto found = test.apps.find(path);
            if (found == test.apps.end()) throw ResolveFailure(ResolveFailure::Case::notFound);
            co_return RuleTargetResolver::Target{found->second.bundleID, found->second.name, found->second.path,
                                                 RuleTargetResolver::appType(found->second.type), {}};
        }
        BackupImportPlan loadPlan(const std::string& path, ModelContext&) override {
            // A set failure wins over a plan, and its text is joined to the path by a space: "Not
            // a backup:" with /tmp/notes.txt gives "Not a backup: /tmp/notes.txt". With no failure
            // set, the test must have set a plan, since reading an empty optional is undefined.
            if (test.planFailure) throw OnboardingRestoreFailure{*test.planFailure + " " + path};
            return *test.plan;
        }
    } recorded{*this};

    Services services{vt};
    Importer importer;
    int completions = 0;
    std::unique_ptr<OnboardingWizardView> wizard;

    void SetUp() override {
        testsupport::qtApplication();
        // The main actor is replaced for the whole process, so work started through it runs on
        // virtual time. It has to be in place before the wizard is built, and TearDown installs
        // the real one again.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        services.context = &context;
        services.importer = &importer;
        AppConfiguration::Values values;
        values.name = "Default";
        // The store begins with one active configuration that routes directly and with no proxies
        // or rules of the fixture's own, so the records counted at the end of a test are those the
        // wizard saved.
        values.isActive = true;
        values.defaultTarget = OutboundReference::direct();
        AppConfiguration::insert(context, values);
        context.save();
        ResolvedApp browser;
        browser.bundleID = "org.example.browser";
        browser.name = "Browser";
        browser.path = "/usr/share/applications/browser.desktop";
        // The map is keyed by path, the same text a test puts in appFile to have this app chosen.
        apps[browser.path] = browser;
        wizard = std::make_unique<OnboardingWizardView>(recorded, recorded, services, [this] { ++completions; },
                                                        MainActor(vt.executor(), vt.clock()));
        wizard->resize(600, 600);
        // isVisible() is false inside a window that is not shown, so the visible() checks depend
        // on this.
        wizard->show();
    }
    void TearDown() override {
        // The wizard goes first, then settle() lets the tasks it leaves behind and the pending
        // deletions finish on the virtual executor. Installing the real actor before that would
        // swap it under work still under way.
        wizard.reset();
        settle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Runs the actor's tasks and the window's posted work until both are quiet.
    void settle() {
        // A finished task can post work to the widgets, and a widget's event can start another
        // task, so the two are run in turn. Six rounds is a fixed bound; nothing here checks that
        // the last one was quiet.
        for (int round = 0; round < 6; ++round) {
            vt.runUntilIdle();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            // processEvents() does not carry out deleteLater() requests made outside a running
            // event loop, so they are sent by type. Without this, closed sheets and replaced
            // widgets would still be found by name.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    OnboardingViewModel& model() { return wizard->model(); }
    Step step() { return model().currentStep(); }
    template <class T = QWidget>
    T* find(const char* name) {
        // The search covers the whole wizard, and the result is null when no child has both the
        // name and the type.
        return wizard->findChild<T*>(QString::fromLatin1(name));
    }
    // A button of the step's navigation row: "back", "skip" or the main one.
    QPushButton* nav(const char* which) {
        // The row is looked for in the current page alone, so the buttons belong to the step now
        // shown. A page without a row gives null, and a word other than back or skip gives the
        // main button.
        auto* navigation = wizard->page()->findChild<OnboardingNavigationButtons*>();
        if (!navigation) return nullptr;
        if (std::string_view(which) == "back") return navigation->backButton();
        if (std::string_view(which) == "skip") return navigation->skipButton();
        return navigation->nextButton();
    }
    void press(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        // click() passes over a disabled button silently, so the state is checked first. A failed
        // ASSERT leaves this helper but not the test that called it, which is why tests assert the
        // step again before they build on it.
        ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
        button->click();
        settle();
    }
    void type(const char* field, const QString& text) {
        auto* edit = find<QLineEdit>(field);
        ASSERT_NE(edit, nullptr) << field;
        edit->clear();
        // Typed keys make the field emit textEdited as they do for a user; setText() would emit
        // textChanged alone. The field is cleared first because the keys add to what it holds.
        QTest::keyClicks(edit, text);
        settle();
    }
    void pickKind(int index) {
        auto* kinds = find<QComboBox>("type");
        kinds->setCurrentIndex(index);
        // setCurrentIndex() does not emit activated, which Qt keeps for a user's choice, so it is
        // emitted by hand. It goes out even when the index is unchanged, just as when a user picks
        // the entry already shown.
        emit kinds->activated(index);
        settle();
    }
    QString text(const char* name) {
        auto* label = find<QLabel>(name);
        // The marker text sets a missing label apart from one that is there but empty.
        return label ? label->text() : QStringLiteral("<none>");
    }
    bool visible(const char* name) {
        QWidget* widget = find(name);
        // A missing widget and a hidden one both give false, so tests that need to know it is
        // absent use find() instead.
        return widget && widget->isVisible();
    }
    void walkToSetup() {
        press(find<QPushButton>("getStarted"));
        // Next is enabled on the install step because the fake's extension state starts as
        // installed. A test that changes the state first cannot use this walk as it stands.
        press(nav("next"));
        ASSERT_EQ(step(), Step::setupMethod);
    }
};

TEST_F(WizardPages, ANewProxyAndRuleForwardAndBackToTheEnd) {
    EXPECT_FALSE(wizard->progressHeader()->isVisible()) << "no progress on the welcome step";
    press(find<QPushButton>("getStarted"));
    EXPECT_EQ(step(), Step::installExtension);
    EXPECT_TRUE(visible("successPanel"));
    press(nav("next"));
    ASSERT_EQ(step(), Step::setupMethod);
    OnboardingProgressHeader& header = *wizard->progressHeader();
    EXPECT_TRUE(header.isVisible());
    EXPECT_EQ(header.mark(0), OnboardingProgressHeader::Mark::done);
    EXPECT_EQ(header.mark(1), OnboardingProgressHeader::Mark::current) << "the setup method counts as the proxy step";
    // A finished step has no number in its marker, and a later one shows its index plus one, so
    // index 5 reads 6.
    EXPECT_EQ(header.markerText(0), QString());
    EXPECT_EQ(header.markerText(5), "6");
    EXPECT_EQ(nav("next")->text(), "Next");

    press(nav("next"));
    ASSERT_EQ(step(), Step::addProxy);
    EXPECT_FALSE(nav("next")->isEnabled()) << "no port yet";
    EXPECT_EQ(find<QComboBox>("type")->count(), 3);
    type("name", "Home");
    type("server", "10.0.0.2");
    // The port follows a real change of kind: index 1 writes 8080, the typed 1085 stays when index
    // 1 is picked again, and index 0 then replaces it with 1080.
    pickKind(1);
    EXPECT_EQ(find<QLineEdit>("port")->text(), "8080") << "a change of kind writes its port";
    type("port", "1085");
    pickKind(1);
    EXPECT_EQ(find<QLineEdit>("port")->text(), "1085") << "picking the kind shown keeps the typed port";
    pickKind(0);
    EXPECT_EQ(find<QLineEdit>("port")->text(), "1080");
    press(nav("next"));
    ASSERT_EQ(step(), Step::selectDefaultMode);
    ASSERT_TRUE(model().createdProxy());

    // The first Next has already saved the proxy. Going back and saving under a new name has to
    // update that record, or the store would hold two.
    press(nav("back"));
    ASSERT_EQ(step(), Step::addProxy);
    EXPECT_EQ(find<QLineEdit>("name")->text(), "Home") << "coming back shows what was typed";
    type("name", "Home 2");
    press(nav("next"));
    ASSERT_EQ(step(), Step::selectDefaultMode);
    EXPECT_EQ(ProxyServerProfile::fetchAll(context).size(), 1U) << "saved again in place";

    EXPECT_TRUE(find<OnboardingChoiceCard>("directCard")->isSelected());
    EXPECT_FALSE(visible("targetLine"));
    press(find<OnboardingChoiceCard>("proxyCard"));
    EXPECT_TRUE(visible("proxyTarget"));
    // The line shows the second name, so the edit made after coming back has reached this step.
    EXPECT_EQ(text("proxyTarget"), "Proxy: Home 2");
    press(nav("next"));
    ASSERT_EQ(step(), Step::addRule);

    EXPECT_TRUE(visible("pickPanel"));
    EXPECT_FALSE(nav("next")->isEnabled()) << "no app chosen";
    services.appFile = "/usr/share/applications/browser.desktop";
    press(find<QPushButton>("chooseApp"));
    EXPECT_TRUE(visible("chosenApp"));
    EXPECT_EQ(text("appName"), "Browser");
    EXPECT_TRUE(visible("routeLine"));
    press(nav("next"));
    ASSERT_EQ(step(), Step::startProxy);
    // The summary joins the last saved name, the server and the port that the final change of kind
    // wrote.
    EXPECT_EQ(text("summaryProxy"), "Home 2 (10.0.0.2:1080)");
    EXPECT_EQ(text("summaryRule"), "Browser");

    // A failed start shows its message and leaves the wizard on the step, with the proxy still to
    // be started.
    services.startFailure = "no active configuration";
    press(find<QPushButton>("startProxy"));
    EXPECT_EQ(services.starts, 1);
    EXPECT_TRUE(visible("error"));
    EXPECT_EQ(text("error"), "no active configuration");
    // The fake's start does not change the extension's state, so the test reports it as running.
    // The start button then gives way to the running panel.
    services.set(ExtensionState(ExtensionState::running));
    settle();
    EXPECT_FALSE(visible("startProxy"));
    EXPECT_TRUE(visible("running"));
    press(nav("next"));
    ASSERT_EQ(step(), Step::notifications);
    // The fake answers the request at once, so this one press both asks for permission and moves
    // to the last step.
    press(nav("next"));
    EXPECT_EQ(services.notificationRequests, 1);
    ASSERT_EQ(step(), Step::done);
    EXPECT_FALSE(wizard->progressHeader()->isVisible());
    EXPECT_TRUE(visible("routing")) << "the routing sentence while the proxy runs";
    press(find<QPushButton>("openMuvelo"));
    EXPECT_EQ(services.completedMarks, 1);
    EXPECT_EQ(completions, 1);
    // The rule step was left once, and neither the failed start nor the steps after it added
    // another rule.
    ASSERT_EQ(AppRule::fetchAll(context).size(), 1U);
}

TEST_F(WizardPages, RestoreFromABackupFileSkipsToTheReadyStep) {
    walkToSetup();
    press(find<OnboardingChoiceCard>("restoreCard"));
    EXPECT_EQ(nav("next")->text(), "Choose Backup\u2026");
    // backupFile is still empty here, which stands for a chooser closed without a file.
    press(nav("next"));
    EXPECT_FALSE(wizard->importSheet()) << "a cancelled chooser does nothing";
    services.backupFile = "/tmp/notes.txt";
    planFailure = "Not a backup:";
    press(nav("next"));
    EXPECT_TRUE(visible("restoreFailure"));
    EXPECT_EQ(text("restoreFailure"), "Not a backup: /tmp/notes.txt");
    EXPECT_FALSE(wizard->importSheet());
    EXPECT_EQ(nav("next")->text(), "Choose Backup\u2026");
    press(find<OnboardingChoiceCard>("restoreCard"));
    EXPECT_FALSE(visible("restoreFailure")) << "a tap on a card clears the failure";

    planFailure.reset();
    // An otherwise empty plan is enough to open the sheet, because the importer does not read it.
    plan = BackupImportPlan{};
    plan->proxyCount = 2;
    press(nav("next"));
    ASSERT_TRUE(wizard->importSheet());
    // Rejecting the sheet is the cancel path: the plan is dropped, nothing is reported as a
    // failure and the step stays the same.
    wizard->importSheet()->reject();
    settle();
    EXPECT_FALSE(model().restorePlan()) << "a cancelled sheet drops the plan";
    EXPECT_EQ(step(), Step::setupMethod);
    EXPECT_FALSE(visible("restoreFailure"));

    // Two proxies without a password make the passwords line appear, and the two bad filters give
    // one line each. The result's other lists are left empty, so their lines stay hidden.
    importer.result.proxiesStillNeedingPassword = 2;
    importer.result.invalidRuleFilters = {{"A", "Rule A: bad filter", UUID::random(), std::nullopt},
                                          {"B", "Rule B: bad filter", UUID::random(), std::nullopt}};
    press(nav("next"));
    ASSERT_TRUE(wizard->importSheet());
    wizard->importSheet()->startImport();
    settle();
    EXPECT_EQ(importer.imports, 1);
    ASSERT_EQ(step(), Step::startProxy);
    EXPECT_FALSE(wizard->importSheet()) << "the sheet closes itself after the import";
    EXPECT_TRUE(visible("restored"));
    EXPECT_TRUE(visible("passwordsMissing"));
    EXPECT_FALSE(visible("linksMissing"));
    EXPECT_EQ(wizard->page()->findChildren<QLabel*>("ruleFilterIssue").size(), 2);
    EXPECT_FALSE(visible("secretsMissing"));
    EXPECT_FALSE(visible("restoreWarning"));
    // After a restore, Back returns to the setup method, since the proxy and rule steps were not
    // part of this branch.
    press(nav("back"));
    EXPECT_EQ(step(), Step::setupMethod);
    EXPECT_TRUE(find<OnboardingChoiceCard>("restoreCard")->isSelected());

    // The sheet closes at once here, so what it would have said after the import stands in the summary.
    importer.result = BackupImportResult{};
    // The result was reset just before, so the passwords and filters of the first import do not
    // carry over. The summary turns the entry's key, proxies.ssh.privateKey, into the words
    // Private Key next to the proxy's name.
    importer.result.secretsStillMissing = {{UUID::random(), "Office", "office.example.net:22", "proxies.ssh.privateKey", false}};
    importer.result.warnings = {"The imported passwords and links were not all settled: locked"};
    press(nav("next"));
    ASSERT_TRUE(wizard->importSheet());
    wizard->importSheet()->startImport();
    settle();
    ASSERT_EQ(step(), Step::startProxy);
    EXPECT_TRUE(visible("secretsMissing"));
    EXPECT_TRUE(text("secretsMissing").contains(QStringLiteral("\u201COffice\u201D (Private Key)"))) << text("secretsMissing").toStdString();
    EXPECT_EQ(text("restoreWarning"), "The imported passwords and links were not all settled: locked");
}

// A step change moves the new step in from the side the wizard goes towards while the old step's picture
// leaves towards the other, both fading; once run to its end the live step is painted plainly.
TEST_F(WizardPages, StepsMoveInFromTheSideTheWizardGoesTowards) {
    walkToSetup();
    // The walk has made transitions of its own. They are finished and cleared away so that the
    // effect, picture and animation found below belong to the turn under test.
    finishTransitions(*wizard);
    settle();
    struct Turn {
        const char* button;
        bool forward;
    };
    // The order matters: Next leads from the setup method to the proxy step, and Back starts from
    // there.
    for (const Turn& turn : {Turn{"next", true}, Turn{"back", false}}) {
        // press() would settle, with further event processing and deferred deletes. Here just the
        // tasks and the posted events run, which catches the transition near its start.
        nav(turn.button)->click();
        vt.runUntilIdle();
        QCoreApplication::sendPostedEvents();
        ASSERT_EQ(step(), turn.forward ? Step::addProxy : Step::setupMethod);
        auto* effect = qobject_cast<SlideFadeEffect*>(wizard->page()->graphicsEffect());
        ASSERT_NE(effect, nullptr) << turn.button;
        EXPECT_LT(effect->opacity(), 1.0) << turn.button;
        // One comparison covers both turns: a shift above zero must be there going forward and
        // must not be there going back.
        EXPECT_EQ(effect->shift().x() > 0, turn.forward) << turn.button << ": from the trailing side going forward";
        QLabel* picture = wizard->findChild<QLabel*>("transitionPicture");
        ASSERT_NE(picture, nullptr) << turn.button;
        auto* leaving = qobject_cast<SlideFadeEffect*>(picture->graphicsEffect());
        ASSERT_NE(leaving, nullptr);
        auto* running = wizard->findChild<QVariantAnimation*>("muveloTransition");
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(running->duration(), 300);
        EXPECT_EQ(running->easingCurve().type(), QEasingCurve::InOutQuad);
        // This takes the animation to its end, but the picture is deleted only in the settle()
        // below, so its effect can still be read for the final shift and opacity.
        finishTransitions(*wizard);
        EXPECT_EQ(leaving->shift().x() < 0, turn.forward) << turn.button << ": the old step leaves the other way";
        EXPECT_EQ(leaving->opacity(), 0.0);
        EXPECT_EQ(wizard->page()->graphicsEffect(), nullptr) << turn.button;
        settle();
        EXPECT_EQ(wizard->findChild<QLabel*>("transitionPicture"), nullptr) << "the picture goes at the end";
    }
    EXPECT_EQ(step(), Step::setupMethod);
}

TEST_F(WizardPages, SkipEndsAtTheDoneStepWithoutSaving) {
    walkToSetup();
    press(nav("next"));
    type("name", "Unsaved");
    press(nav("skip"));
    EXPECT_EQ(step(), Step::done);
    // The typed name was held by the step alone; Skip leaves it without saving, so no proxy record
    // exists.
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context).empty());
    EXPECT_FALSE(visible("routing"));
    EXPECT_FALSE(wizard->page()->findChild<OnboardingNavigationButtons*>()) << "the end has only its own button";
}

TEST_F(WizardPages, TheInstallStepFollowsTheExtensionAndWatchesOnlyWhileItWaits) {
    // The state is set before the wizard reaches the install step, so the step opens on its
    // install panel with Next disabled.
    services.set(ExtensionState(ExtensionState::notInstalled));
    press(find<QPushButton>("getStarted"));
    EXPECT_TRUE(visible("installPanel"));
    EXPECT_FALSE(nav("next")->isEnabled());
    press(find<QPushButton>("installExtension"));
    EXPECT_EQ(services.installs, 1);

    struct Row {
        ExtensionState state;
        const char* panel;
        bool next;
        bool watching;
    };
    // The three guidance rows stand next to each other and each expects one running watch, so the
    // watch must neither end nor double as one waiting state turns into another. The rows around
    // them expect none.
    const Row rows[] = {
        {ExtensionState::error("denied"), "errorPanel", false, false},
        {ExtensionState::awaitingApproval(), "guidancePanel", false, true},
        {ExtensionState::needsUserAction("Restart required"), "guidancePanel", false, true},
        {ExtensionState(ExtensionState::disabled), "guidancePanel", false, true},
        {ExtensionState(ExtensionState::starting), "waitPanel", false, false},
        {ExtensionState(ExtensionState::installed), "successPanel", true, false},
        {ExtensionState(ExtensionState::running), "successPanel", true, false},
    };
    for (const Row& row : rows) {
        services.set(row.state);
        settle();
        EXPECT_TRUE(visible(row.panel)) << row.state.description();
        EXPECT_EQ(nav("next")->isEnabled(), row.next) << row.state.description();
        EXPECT_EQ(services.watchesRunning, row.watching ? 1 : 0) << row.state.description();
    }
    services.set(ExtensionState::awaitingApproval());
    settle();
    // The count is taken while one waiting state holds. Moving to another waiting state would
    // raise it if the watch were started anew.
    const int started = services.watchesStarted;
    services.set(ExtensionState(ExtensionState::pendingApproval));
    settle();
    EXPECT_EQ(services.watchesStarted, started) << "the watch is keyed by waiting, not by the state";
    services.set(ExtensionState(ExtensionState::installed));
    settle();
    press(nav("next"));
    EXPECT_EQ(services.watchesRunning, 0);
}

// Every line of the install step's success and of the setup method's cards is whole: each text gets
// the height its lines need at the width it is drawn at, in both languages.
TEST_F(WizardPages, TheSuccessAndTheChoiceTextsAreNotCutAtTheBottom) {
    // A wrapped label's height depends on its width, and its size hint is made for a width of its
    // own choosing, so it is asked for the height at the width it really has. An unwrapped label
    // must fit its hint both ways.
    const auto whole = [](QLabel* label) {
        if (label->wordWrap()) return label->height() >= label->heightForWidth(label->width());
        return label->width() >= label->sizeHint().width() && label->height() >= label->sizeHint().height();
    };
    // The stored choice is not put back afterwards, so the last entry, English, is the one that
    // stays.
    for (const char* language : {"zh-Hans", "en"}) {
        SCOPED_TRACE(language);
        AppLanguage::setStoredChoice(language);
        settle();
        model().goTo(Step::installExtension);
        services.set(ExtensionState(ExtensionState::installed));
        settle();
        QWidget* success = find("successPanel");
        ASSERT_NE(success, nullptr);
        QLabel* said = nullptr;
        // The label is found by its text in the language of this round. If no label matches, the
        // pointer stays null and the assertion below stops the test.
        for (QLabel* label : success->findChildren<QLabel*>())
            if (label->text() == AppLanguage::localizedForCurrentChoice("Extension installed successfully")) said = label;
        ASSERT_NE(said, nullptr);
        EXPECT_TRUE(whole(said)) << said->width() << "x" << said->height();
        // bottom() is the top plus the height minus one, so a label 20 high at 100 gives 119 and
        // fits a panel of 120.
        EXPECT_LE(said->geometry().bottom(), success->height()) << "inside its panel";

        model().goTo(Step::setupMethod);
        settle();
        for (const char* card : {"manualCard", "restoreCard"}) {
            SCOPED_TRACE(card);
            auto* shown = find<OnboardingChoiceCard>(card);
            ASSERT_NE(shown, nullptr);
            QLabel* description = shown->descriptionLabel();
            EXPECT_TRUE(whole(description)) << description->width() << "x" << description->height() << " needs "
                                            << description->heightForWidth(description->width());
            // With this margin, a card 80 high lets its description reach down to 66 at most.
            EXPECT_LE(description->geometry().bottom(), shown->height() - 14) << "within the card's padding";
        }
    }
}

TEST_F(WizardPages, TheMissedDialogHelpComesAfterTheDelayOnlyWhileAwaiting) {
    auto guidance = [&](ExtensionState state, ExtensionApprovalStatus status) {
        // The view is built directly, without the wizard, with a delay of 12 seconds on the
        // virtual clock.
        return std::make_unique<ExtensionApprovalGuidanceView>(state, status, std::chrono::seconds(12), nullptr, [] {},
                                                               nullptr, MainActor(vt.executor(), vt.clock()));
    };
    auto waiting = guidance(ExtensionState::awaitingApproval(), ExtensionApprovalStatus::notFound);
    settle();
    EXPECT_FALSE(waiting->findChild<QWidget*>("openSettings")) << "no settings page to open on this desktop";
    EXPECT_EQ(waiting->steps().size(), 3U);
    // 11.5 seconds is still short of the delay; one more makes 12.5 and crosses it.
    vt.advance(platform::runtime::Seconds(11.5));
    settle();
    EXPECT_FALSE(waiting->showsMissedDialogHint());
    vt.advance(platform::runtime::Seconds(1));
    settle();
    EXPECT_TRUE(waiting->showsMissedDialogHint());
    EXPECT_FALSE(waiting->findChild<QPushButton*>("requestAgain"));
    // The button depends on the approval status as well as on the expanded help: notFound offers
    // it, while the queued request below, with the same help open, does not.
    waiting->setMissedDialogHelpExpanded(true);
    EXPECT_TRUE(waiting->findChild<QPushButton*>("requestAgain")) << "offered for a request the system has no record of";

    auto queued = guidance(ExtensionState(ExtensionState::pendingApproval), ExtensionApprovalStatus::awaitingApproval);
    vt.advance(platform::runtime::Seconds(13));
    settle();
    queued->setMissedDialogHelpExpanded(true);
    EXPECT_FALSE(queued->findChild<QPushButton*>("requestAgain"));

    auto off = guidance(ExtensionState(ExtensionState::disabled), ExtensionApprovalStatus::disabled);
    // 13 seconds would be enough for the hint in a waiting view, so its absence here comes from
    // the disabled state and not from the time.
    vt.advance(platform::runtime::Seconds(13));
    settle();
    EXPECT_FALSE(off->showsMissedDialogHint());
    EXPECT_EQ(off->findChild<QPushButton*>("approved")->text(), "I've Turned It On");

    auto other = guidance(ExtensionState::needsUserAction("Restart required"), ExtensionApprovalStatus::unknown);
    EXPECT_TRUE(other->steps().empty()) << "another message shows the state alone";
    EXPECT_FALSE(other->findChild<QWidget*>("approved"));
}

TEST_F(WizardPages, TheTLSWarningCancelsOnReturnOrSavesAnywayWhenPressed) {
    walkToSetup();
    press(nav("next"));
    type("name", "Office");
    type("server", "proxy.example");
    // Index 2 is the https kind. Picking it writes a port, so Next is enabled although the test
    // types none.
    pickKind(2);
    // The finding stays set through the test, so the second attempt is refused like the first.
    finding = TLSPreflightFailure{TLSPeerRejection::untrusted("self-signed certificate"), std::nullopt};
    press(nav("next"));
    ASSERT_TRUE(wizard->tlsWarning());
    EXPECT_EQ(wizard->tlsWarning()->informativeText(),
              tlsHandshakeFailureMessage(ProxyType::https, finding->rejection, AppLanguage::currentChoice()))
        << "the warning tells what the server's certificate was refused for";
    // Return cancels: saving over a refused certificate takes a press of its own.
    QTest::keyClick(wizard->tlsWarning(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(model().showingTLSWarning());
    EXPECT_EQ(step(), Step::addProxy);
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context).empty());
    press(nav("next"));
    ASSERT_TRUE(wizard->tlsWarning());
    // Saving anyway goes ahead with the proxy as typed and makes no further check: the two presses
    // of Next account for both preflights.
    wizard->tlsWarning()->findChild<QPushButton*>("saveAnyway")->click();
    settle();
    EXPECT_EQ(step(), Step::selectDefaultMode);
    EXPECT_EQ(ProxyServerProfile::fetchAll(context).size(), 1U);
    EXPECT_EQ(preflights, 2);
}

TEST_F(WizardPages, ProxyWithoutATargetKeepsTheBehaviourStepFromSaving) {
    walkToSetup();
    press(nav("next"));
    press(nav("skip"));
    // Skip has left the wizard without a created proxy, and the jump back reaches the behaviour
    // step in that state, so the proxy card has nothing to route to.
    model().goTo(Step::selectDefaultMode);
    settle();
    press(find<OnboardingChoiceCard>("proxyCard"));
    EXPECT_TRUE(visible("missingProxy"));
    EXPECT_FALSE(nav("next")->isEnabled());
    // Direct routing needs no proxy, so choosing it makes Next available again.
    press(find<OnboardingChoiceCard>("directCard"));
    EXPECT_FALSE(visible("targetLine"));
    EXPECT_TRUE(nav("next")->isEnabled());
}

TEST_F(WizardPages, TheKillSwitchOpensItsSheetAndWarnsWhileTheFilterIsOff) {
    walkToSetup();
    press(nav("next"));
    type("name", "Home");
    type("server", "10.0.0.2");
    type("port", "1080");
    press(nav("next"));
    // The second press accepts the behaviour step as it stands, with direct routing.
    press(nav("next"));
    ASSERT_EQ(step(), Step::addRule);
    find<QWidget>("dropArea");
    services.appFile = "/usr/share/applications/browser.desktop";
    press(find<QPushButton>("chooseApp"));
    auto* toggle = find<QCheckBox>("killSwitch");
    ASSERT_NE(toggle, nullptr);
    toggle->click();
    settle();
    EXPECT_EQ(services.sheetsPresented, 1) << "the filter is missing: the sheet comes first";
    // The click alone would have checked the box. It reads unchecked because the kill switch stays
    // off until the filter is installed.
    EXPECT_FALSE(toggle->isChecked());
    ASSERT_TRUE(wizard->killSwitchSheet());
    // The filter is set before the callback runs, so a reading taken inside it finds the filter
    // enabled.
    services.filter = KillSwitchFilterState::enabled;
    services.sheetInstalled();
    settle();
    EXPECT_FALSE(wizard->killSwitchSheet()) << "the finished install closes the sheet";
    // The switch comes on by itself after the install; the user does not have to click it again.
    EXPECT_TRUE(model().ruleKillSwitch());
    EXPECT_FALSE(find<QWidget>("killSwitchWarning"));
    services.filter = KillSwitchFilterState::disabled;
    // The filter was written directly, so the change is announced by hand. The kill switch is on,
    // which is why a disabled filter now brings the warning.
    emit services.changed();
    settle();
    auto* warning = find<QPushButton>("killSwitchWarning");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->text(), "filter off");
    // The warning's button runs the wizard's fix, which opens the install sheet a second time.
    press(warning);
    EXPECT_EQ(services.sheetsPresented, 2);
    ASSERT_TRUE(wizard->killSwitchSheet());
    // The kill switch belongs to the rule being made, so clearing the app takes back the switch as
    // well as the sheet opened for it.
    press(find<QPushButton>("clearApp"));
    EXPECT_FALSE(wizard->killSwitchSheet()) << "clearing the app closes the sheet";
    EXPECT_TRUE(visible("pickPanel"));
    EXPECT_FALSE(model().ruleKillSwitch());
}

} // namespace wizardpagestest
} // namespace muvelo
