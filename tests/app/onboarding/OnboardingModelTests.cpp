// The wizard's model step by step on virtual time against an in-memory store: navigation with its
// history over every branch (a new proxy, a restored backup, skipping), the form's draft, the proxy
// save with its TLS preflight, the global behaviour, the first rule with its children and kill switch,
// and the restore. The app's edits are recorded by a fake environment; the checks are faked.
#include "app/configuration/ConfigurationDraft.h"
#include "app/entities/AppConfiguration.h"
#include "app/onboarding/OnboardingViewModel.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace muvelo {
namespace onboardingmodeltest {

using platform::store::ModelContext;
using Step = OnboardingStep;

// A main actor on virtual time over an empty in-memory configuration store.
struct WizardStore : ::testing::Test {
    // Time moves only when a test drives this executor. It is declared first, so it outlives the
    // store and everything the derived fixture adds.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();

    // The main actor is installed globally, which is why TearDown has to put the real main queue
    // and the system clock back.
    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override {
        // Work still queued may refer to the fixture's members, so it is drained while they exist
        // and while the virtual actor is still installed.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Inserts without saving, so a test that needs the object stored calls context.save()
    // afterwards. That call goes straight to the context and is not affected by saveFails.
    AppConfiguration configuration(const std::string& name, bool active, std::int64_t sortOrder) {
        AppConfiguration::Values values;
        values.name = name;
        values.isActive = active;
        values.sortOrder = sortOrder;
        values.defaultTarget = OutboundReference::direct();
        return AppConfiguration::insert(context, values);
    }
    ProxyServerProfile proxy(const std::string& name, ProxyType type, const std::string& host, std::int64_t port) {
        ProxyServerProfile::Values values;
        values.name = name;
        values.type = type;
        values.host = host;
        values.port = port;
        // Fixed dates that differ from each other, so that the two cannot be mixed up unnoticed.
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        return ProxyServerProfile::insert(context, values);
    }
    // Runs `body` on the main actor to its end.
    void run(asio::awaitable<void> body) {
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), std::move(body));
        bool ended = false;
        std::exception_ptr error;
        // A second task awaits the first and keeps its exception, because an exception thrown
        // inside a task does not reach the test by itself. It is rethrown below, once the executor
        // is idle.
        auto waiter = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await task.value();
            } catch (...) {
                error = std::current_exception();
            }
            ended = true;
        });
        vt.runUntilIdle();
        if (error) std::rethrow_exception(error);
        // runUntilIdle also returns when a task is stuck waiting for something that will not come.
        // The flag tells that case from a normal end.
        EXPECT_TRUE(ended) << "the task did not end";
    }
};

// Holds the model under test, the fake it talks to, and the switches and records through which a
// test steers that fake and sees what the model did.
struct Wizard : WizardStore {
    // One line for each recorded edit, as "title | details", with "-" in place of absent details.
    std::vector<std::string> activity;
    std::vector<ExtensionPush> pushes;
    bool saveFails = false;
    int preflights = 0;
    // Works once: the fake clears it before it presses again, so a second save that got past the
    // model's guard would not press a third time.
    bool pressAgainDuringPreflight = false;
    int targetResolutions = 0;
    // Runs while the rule save waits for the app's target, as the user would meanwhile.
    bool pressAgainDuringRuleSave = false;
    std::function<void()> duringRuleSave;
    // What the faked preflight answers. Empty means the check found nothing wrong.
    std::optional<TLSPreflightFailure> finding;
    // Runs while the preflight waits, as the user would meanwhile.
    std::function<void()> duringPreflight;
    // The apps the fake can resolve, by path. A path that is not here fails as not found.
    std::map<std::string, ResolvedApp> apps;
    std::map<std::string, std::vector<ComponentScanner::ScannedComponent>> components;
    // A resolution of this path lets the next one run to its end before it answers.
    std::optional<std::pair<std::string, std::string>> overtaken;
    std::optional<BackupImportPlan> plan;
    std::optional<std::string> planFailure;

    // One object plays the app's editing environment, the proxy service's dependencies, the
    // wizard's dependencies and its backup loader. All edits therefore end up in the same records,
    // whichever interface the model uses.
    struct Recorded final : EditingEnvironment, ProxyEditingService::Dependencies, OnboardingDependencies, OnboardingBackupRestore {
        Wizard& test;
        explicit Recorded(Wizard& test) : test(test) {}
        void save(ModelContext& context) override {
            // Throws before the context is saved, so the changes are still pending in the context
            // and the caller has to roll them back.
            if (test.saveFails) throw std::runtime_error("disk full");
            context.save();
        }
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.activity.push_back(title + " | " + details.value_or("-"));
        }
        // Notes the push and returns a task that ends as soon as it runs, so nothing waits for a
        // real extension.
        PushTask startPush(ExtensionPush push, ModelContext&) override {
            test.pushes.push_back(push);
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return test.vt.clock().wallNow(); }
        void activeConfigurationEdited() override {}

        EditingEnvironment& environment() override { return *this; }
        // Puts the password on the profile itself instead of in a keychain and marks it as not
        // migrated, so that a test can read it back from the profile. An empty password leaves the
        // profile as it is.
        void savePassword(const std::string& password, const ProxyServerProfile& profile) override {
            if (password.empty()) return;
            profile.setPassword(password);
            profile.setPasswordKeychainMigrated(false);
        }
        void deletePassword(const UUID&) override {}
        std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
        std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
        std::string entrySummary(const ProxyDraft& draft) override { return draft.host; }
        // Compares names and nothing else. A change from "Home" to "Office" gives "Home → Office",
        // and an edit that keeps the name gives an empty summary.
        std::string changeSummary(const ProxyDraft& before, const ProxyDraft& after) override {
            return before.name == after.name ? std::string() : before.name + " → " + after.name;
        }

        ProxyEditingService::Dependencies& proxies() override { return *this; }
        EditingEnvironment& rules() override { return *this; }
        EditingEnvironment& configurations() override { return *this; }
        asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft, std::optional<ProxyServerProfile>) override {
            // Counted before anything else, so a second press that slipped through would show as
            // 2.
            ++test.preflights;
            if (test.pressAgainDuringPreflight) {
                test.pressAgainDuringPreflight = false;
                // Presses save again from inside the first save, which is still waiting for this
                // answer. The nested call must return at once for the first one to go on.
                co_await test.model.saveProxy(test.context);
            }
            // The draft was passed by value before this runs, so what the hook types into the form
            // cannot reach the draft being checked.
            if (test.duringPreflight) test.duringPreflight();
            co_return test.finding;
        }
        asio::awaitable<ResolvedApp> resolveApp(std::string path) override {
            if (test.overtaken && test.overtaken->first == path) {
                const std::string later = test.overtaken->second;
                test.overtaken.reset();
                // Runs the later request to its end before this one looks up its own app, so the
                // earlier request is the last to answer.
                co_await test.model.resolveApp(later);
            }
            auto found = test.apps.find(path);
            if (found == test.apps.end()) throw ResolveFailure(ResolveFailure::Case::notFound);
            // The identifier "lib" marks an entry as a library in these tests, so that this
            // failure needs no real file.
            if (found->second.bundleID == "lib") throw ResolveFailure(ResolveFailure::Case::notAProcess);
            co_return found->second;
        }
        asio::awaitable<RuleTargetResolver::Target> resolveTarget(std::string path) override {
            // Counts how many rule saves got as far as asking for the target.
            ++test.targetResolutions;
            if (test.pressAgainDuringRuleSave) {
                test.pressAgainDuringRuleSave = false;
                co_await test.model.saveRule(test.context);
            }
            if (test.duringRuleSave) test.duringRuleSave();
            auto found = test.apps.find(path);
            if (found == test.apps.end()) throw ResolveFailure(ResolveFailure::Case::notFound);
            // A path without an entry in components gets an empty list from operator[], which
            // gives a rule without children.
            co_return RuleTargetResolver::Target{found->second.bundleID, found->second.name, found->second.path,
                                                 RuleTargetResolver::appType(found->second.type), test.components[path]};
        }
        BackupImportPlan loadPlan(const std::string& path, ModelContext&) override {
            // Adds the path to the text, so "not a backup:" with "/tmp/notes.txt" reads "not a
            // backup: /tmp/notes.txt". The test then also sees that the chosen path was passed on.
            if (test.planFailure) throw OnboardingRestoreFailure{*test.planFailure + " " + path};
            // A test must set the plan before it loads one without a failure text, because an
            // empty optional has nothing to dereference.
            return *test.plan;
        }
    } recorded{*this};

    // The same fake serves as the wizard's dependencies and as its backup loader. The model is
    // declared after it, so it is built later and destroyed earlier.
    OnboardingViewModel model{recorded, recorded};

    // Registers an app under its path. Its name is the identifier followed by " app", so the rule
    // for "com.example.a" appears in the activity as "com.example.a app".
    void app(const std::string& path, const std::string& bundleID, ResolvedApp::Type type = ResolvedApp::Type::app) {
        ResolvedApp resolved;
        resolved.bundleID = bundleID;
        resolved.name = bundleID + " app";
        resolved.path = path;
        resolved.type = type;
        apps[path] = resolved;
    }
    void fillProxy(const std::string& name = "Home", const std::string& host = "10.0.0.2", const std::string& port = "1080") {
        model.setProxyName(name);
        model.setProxyHost(host);
        model.setProxyPort(port);
    }
    // Uses next() alone, so the step must be the current one or lie ahead. Since next() stays on
    // done, a step already passed would keep the loop running for ever.
    void walkTo(Step step) {
        while (model.currentStep() != step) model.next();
    }
    // Gives "-" when there is no error, so that a test can compare with plain text.
    std::string error() const { return model.errorMessage().value_or("-"); }
    std::vector<Step> history() const { return model.stepHistory(); }
};

TEST(OnboardingStepTest, OrderLabelsAndRawValues) {
    EXPECT_EQ(onboardingStepFromRawValue(3), Step::addProxy);
    EXPECT_EQ(onboardingStepFromRawValue(9), std::nullopt);
    EXPECT_EQ(onboardingStepFromRawValue(-1), std::nullopt);
    EXPECT_EQ(shortLabel(Step::setupMethod), shortLabel(Step::addProxy));
    EXPECT_EQ(shortLabel(Step::notifications), "Alerts");
    EXPECT_EQ(nextStep(Step::done), std::nullopt);
    EXPECT_EQ(nextStep(Step::addRule), Step::startProxy);
}

TEST_F(Wizard, ForwardBackAndHistory) {
    model.back();
    EXPECT_EQ(model.currentStep(), Step::welcome) << "Back with no history does nothing";
    EXPECT_TRUE(model.isGoingForward());
    walkTo(Step::addProxy);
    // The history holds the steps that were left, oldest first, and not the current one.
    EXPECT_EQ(history(), (std::vector<Step>{Step::welcome, Step::installExtension, Step::setupMethod}));
    model.back();
    model.back();
    EXPECT_EQ(model.currentStep(), Step::installExtension);
    EXPECT_FALSE(model.isGoingForward());
    EXPECT_EQ(history(), (std::vector<Step>{Step::welcome}));
    model.next();
    EXPECT_TRUE(model.isGoingForward());
    model.goTo(Step::setupMethod);
    EXPECT_FALSE(model.isGoingForward()) << "a move onto the same step counts as backwards";
    // The move onto setupMethod from itself still pushed it: the history was welcome and
    // installExtension before, and has a third entry now.
    EXPECT_EQ(history(), (std::vector<Step>{Step::welcome, Step::installExtension, Step::setupMethod}));
    model.skip();
    EXPECT_EQ(model.currentStep(), Step::done);
    model.next();
    EXPECT_EQ(model.currentStep(), Step::done) << "nothing follows done";
}

TEST_F(Wizard, EveryAssignmentAnnouncesItselfAndObserversCloseTheInstallSheet) {
    int announcements = 0;
    QObject::connect(&model, &OnboardingViewModel::changed, [&] { ++announcements; });
    model.setProxyName("");
    model.setProxyName("");
    // Both assignments leave the name empty, and each still emits changed. Observers cannot take
    // the signal as proof of a new value.
    EXPECT_EQ(announcements, 2) << "equal values announce too";

    app("/opt/a", "a");
    walkTo(Step::addRule);
    model.setRuleBundleID("a");
    // The switch stays off while the filter is missing. The request opens the install sheet, and
    // killSwitchInstalled() turns the switch on afterwards.
    model.setRuleKillSwitch(true, KillSwitchFilterState::notInstalled, KillSwitchExtensionReadiness::available);
    EXPECT_TRUE(model.showingKillSwitchInstall());
    EXPECT_FALSE(model.ruleKillSwitch());
    model.killSwitchInstalled();
    EXPECT_TRUE(model.ruleKillSwitch());
    model.setRuleBundleID("a");
    EXPECT_TRUE(model.ruleKillSwitch()) << "the same identifier keeps the switch";
    // Another identifier means another app, and the switch chosen for the first one must not carry
    // over to it.
    model.setRuleBundleID("b");
    EXPECT_FALSE(model.ruleKillSwitch());
    // An enabled filter is not enough. An extension that needs an upgrade leads to the sheet as
    // well.
    model.setRuleKillSwitch(true, KillSwitchFilterState::enabled, KillSwitchExtensionReadiness::needsUpgrade);
    EXPECT_TRUE(model.showingKillSwitchInstall());
    model.next();
    EXPECT_FALSE(model.showingKillSwitchInstall()) << "leaving the rule step closes the sheet";
    model.back();
    // The model is back on the rule step here, but the sheet was closed on leaving it, so this
    // completion belongs to nothing on screen.
    model.killSwitchInstalled();
    EXPECT_FALSE(model.ruleKillSwitch()) << "the completion of a sheet no longer shown changes nothing";
    model.setRuleKillSwitch(true, KillSwitchFilterState::enabled, KillSwitchExtensionReadiness::available);
    EXPECT_TRUE(model.ruleKillSwitch());
    // Blank characters alone do not count as an identifier.
    model.setRuleBundleID(" \t");
    EXPECT_FALSE(model.hasChosenApp());
    model.setRuleKillSwitch(true, KillSwitchFilterState::enabled, KillSwitchExtensionReadiness::available);
    EXPECT_FALSE(model.ruleKillSwitch()) << "no app, no kill switch";
}

TEST_F(Wizard, PortTextAndDraft) {
    struct Row {
        std::string text;
        std::optional<std::int64_t> port;
    };
    // The whole text has to be a number. A sign is accepted, while a leading space, a trailing
    // letter and a value too large for 64 bits give no draft. The row "-1" does give one, because
    // the draft reads the number and leaves the range to isProxyInputValid.
    for (const Row& row : {Row{"8080", 8080}, Row{"+8080", 8080}, Row{"-1", -1}, Row{"", std::nullopt}, Row{" 80", std::nullopt},
                           Row{"80a", std::nullopt}, Row{"99999999999999999999", std::nullopt}}) {
        model.setProxyPort(row.text);
        const auto draft = model.proxyDraft();
        // Without a draft there is no port to read, so both sides are compared as optionals.
        EXPECT_EQ(draft ? std::optional(draft->port) : std::nullopt, row.port) << row.text;
    }
    fillProxy();
    model.setProxyUsername("");
    ASSERT_TRUE(model.proxyDraft());
    EXPECT_EQ(model.proxyDraft()->username, std::string()) << "an empty user name, not none";
    EXPECT_TRUE(model.isProxyInputValid());
    // A readable number, but above 65535, the highest port there is.
    model.setProxyPort("70000");
    EXPECT_FALSE(model.isProxyInputValid());
    for (auto [type, port] : {std::pair{ProxyType::http, "8080"}, std::pair{ProxyType::https, "8443"}, std::pair{ProxyType::socks5, "1080"}}) {
        model.setProxyType(type);
        // Replaces whatever the field holds. The first pass starts from "70000", the later ones
        // from the default of the kind before.
        model.applyDefaultPort();
        EXPECT_EQ(model.proxyPort(), port);
    }
}

TEST_F(Wizard, ProxySavedOnceThenChangedInPlace) {
    walkTo(Step::addProxy);
    // The second character is the letter o, so there is no port and no draft. The save ends with
    // the message before any preflight starts.
    model.setProxyPort("8o");
    run(model.saveProxy(context));
    EXPECT_EQ(error(), "Please fill in all required fields with valid values");
    EXPECT_EQ(preflights, 0);

    fillProxy();
    model.setProxyPassword("secret");
    // The fake presses save from within the preflight. If the model did not refuse it, preflights
    // would reach 2.
    pressAgainDuringPreflight = true;  // a second press while the first waits
    run(model.saveProxy(context));
    EXPECT_EQ(preflights, 1) << "the second press returned at once";
    EXPECT_FALSE(model.isSavingProxy());
    ASSERT_TRUE(model.createdProxy());
    EXPECT_EQ(model.createdProxy()->readPassword({}), "secret");
    EXPECT_EQ(model.currentStep(), Step::selectDefaultMode);
    EXPECT_EQ(error(), "-");
    ASSERT_TRUE(model.routeTarget());
    EXPECT_EQ(model.routeTarget()->address, "10.0.0.2:1080");

    // Going back keeps the created proxy, and the next save edits that one instead of inserting
    // another.
    model.back();
    model.setProxyName("Office");
    run(model.saveProxy(context));
    EXPECT_EQ(ProxyServerProfile::fetchAll(context).size(), 1u) << "no duplicate";
    EXPECT_EQ(model.createdProxy()->name(), "Office");
    EXPECT_EQ(activity.back(), "Proxy \"Office\" Modified | Home → Office, via Onboarding");

    // Stored directly and not through the wizard, so the name is taken by a proxy that the wizard
    // did not create.
    proxy("Work", ProxyType::socks5, "10.0.0.7", 1080);
    context.save();
    model.back();
    model.setProxyName("Work");
    run(model.saveProxy(context));
    EXPECT_EQ(error(), "A proxy named \"Work\" already exists. Choose another name.");
    // The refused name has not touched the stored proxy, and the wizard stays on the form so that
    // the user can pick another.
    EXPECT_EQ(model.createdProxy()->name(), "Office");
    EXPECT_EQ(model.currentStep(), Step::addProxy);
}

TEST_F(Wizard, TheCheckedDraftIsTheOneSaved) {
    walkTo(Step::addProxy);
    fillProxy("Home", "checked.example");
    // The form changes while the check of "checked.example" is under way. Reading the form again
    // after the check would store the later host.
    duringPreflight = [&] { model.setProxyHost("unchecked.example"); };
    run(model.saveProxy(context));
    ASSERT_TRUE(model.createdProxy());
    EXPECT_EQ(model.createdProxy()->host(), "checked.example") << "a host typed during the check was never checked";

    // A finding: nothing is stored until the user confirms, and then the draft that was checked.
    model.back();
    // Its content does not matter here. That there is a finding at all is what opens the warning.
    finding = TLSPreflightFailure{};
    duringPreflight = [&] { model.setProxyHost("late.example"); };
    model.setProxyHost("warned.example");
    run(model.saveProxy(context));
    EXPECT_TRUE(model.showingTLSWarning());
    EXPECT_FALSE(model.isSavingProxy());
    // The proxy from the first save still has its old host, because an edit with a finding waits
    // for the confirmation.
    EXPECT_EQ(model.createdProxy()->host(), "checked.example");
    // Three hosts are in play now: "checked.example" is stored, "warned.example" was checked and
    // gave the finding, and "late.example" is in the form. Confirming must store the second.
    model.confirmTLSWarning(context);
    // One preflight for each of the two saves, and none for the confirmation.
    EXPECT_EQ(preflights, 2) << "confirming runs no second preflight";
    EXPECT_FALSE(model.showingTLSWarning());
    EXPECT_EQ(model.createdProxy()->host(), "warned.example");
    EXPECT_EQ(model.currentStep(), Step::selectDefaultMode);
}

TEST_F(Wizard, GlobalBehaviour) {
    walkTo(Step::selectDefaultMode);
    model.setSelectedDefaultMode(ProxyMode::block);
    // The store has no configuration at all yet, so there is nothing to write the mode to and the
    // step does not change.
    model.saveDefaultMode(context);
    EXPECT_EQ(error(), "No active configuration found");
    EXPECT_EQ(model.currentStep(), Step::selectDefaultMode);

    auto active = configuration("Default", true, 0);
    context.save();
    // Sending everything through a proxy needs one, and the wizard has created none here, so the
    // save fails.
    model.setSelectedDefaultMode(ProxyMode::proxy);
    model.saveDefaultMode(context);
    // Finding the prefix at position 0 means that the text begins with it. The reason after it is
    // left open.
    EXPECT_EQ(error().rfind("Failed to save default mode: ", 0), 0u) << error();
    EXPECT_EQ(ConfigurationDraft::of(active).defaultMode, ProxyMode::direct);

    model.setSelectedDefaultMode(ProxyMode::block);
    model.saveDefaultMode(context);
    EXPECT_EQ(error(), "-");
    EXPECT_EQ(ConfigurationDraft::of(active).defaultMode, ProxyMode::block);
    EXPECT_EQ(model.currentStep(), Step::addRule);
    EXPECT_TRUE(activity.back().ends_with("via Onboarding")) << activity.back();

    model.back();
    // The mode stored before this is block. The live object is read again below, so the check also
    // covers the copy in memory and not just what was written.
    saveFails = true;
    model.setSelectedDefaultMode(ProxyMode::direct);
    model.saveDefaultMode(context);
    EXPECT_EQ(error(), "Failed to save default mode: disk full");
    EXPECT_EQ(ConfigurationDraft::of(active).defaultMode, ProxyMode::block) << "rolled back";
}

TEST_F(Wizard, ResolvingTheApp) {
    app("/usr/bin/tool", "tool", ResolvedApp::Type::cli);
    app("/usr/lib/libx.so", "lib");
    app("/opt/b", "b");
    run(model.resolveApp("/usr/bin/tool"));
    EXPECT_EQ(model.ruleAppType(), AppType::cli);
    EXPECT_EQ(model.ruleBundleID(), "tool");
    // A library and a missing path both fail after an app was resolved. The message changes, but
    // the chosen app stays usable.
    for (auto [path, text] : {std::pair{"/usr/lib/libx.so", "This is a library, not a program — it never runs as its own process"},
                              std::pair{"/nowhere", "Path does not exist"}}) {
        run(model.resolveApp(path));
        EXPECT_EQ(error(), text);
        EXPECT_EQ(model.ruleBundleID(), "tool") << "the fields keep the previous app";
    }
    // The request for the tool starts first, and the one for "/opt/b" begins and ends while it
    // waits. The tool's answer then comes last, and the model drops it because requestedAppPath
    // already names the other path.
    overtaken = std::pair{std::string("/usr/bin/tool"), std::string("/opt/b")};
    run(model.resolveApp("/usr/bin/tool"));
    EXPECT_EQ(model.ruleBundleID(), "b") << "the earlier request, answering last, is dropped";
    EXPECT_EQ(model.requestedAppPath(), "/opt/b");
}

TEST_F(Wizard, FirstRuleCreatedUpdatedReplacedAndCleared) {
    app("/opt/A.app", "com.example.a");
    app("/opt/B.app", "com.example.b");
    // The first component is the app itself, under the same identifier, and adds no rule of its
    // own. The helper and the service become children, so saving gives 1 + 2 = 3 rules.
    components["/opt/A.app"] = {{"1", "com.example.a", "A", "/opt/A.app", ComponentScanner::ComponentType::mainApp, {}},
                                {"2", "com.example.a.helper", "H1", "/opt/A.app/h1", ComponentScanner::ComponentType::helperApp, {}},
                                {"3", "com.example.a.xpc", "H2", "/opt/A.app/h2", ComponentScanner::ComponentType::xpcService, {}}};
    walkTo(Step::addRule);
    run(model.resolveApp("/opt/A.app"));
    // The app is known, but no proxy exists yet. The save must also release its busy flag on this
    // way out, or later saves would be refused.
    run(model.saveRule(context));
    EXPECT_EQ(error(), "No proxy configured");
    EXPECT_FALSE(model.isSavingRule());

    // Inserted before the other one but with the higher sort order. Taking the first inserted
    // would therefore pick the wrong configuration.
    configuration("Second", false, 1);
    auto first = configuration("First", false, 0);
    auto server = proxy("Home", ProxyType::socks5, "10.0.0.2", 1080);
    context.save();
    model.goTo(Step::addProxy);
    // The name "Home" is already taken by the proxy above, so the wizard's own needs another one.
    fillProxy("Mine");
    run(model.saveProxy(context));
    // Passes the global behaviour step without saving a choice, which the rule does not need.
    walkTo(Step::addRule);
    run(model.resolveApp("/opt/A.app"));
    run(model.saveRule(context));
    EXPECT_EQ(error(), "-");
    EXPECT_EQ(model.currentStep(), Step::startProxy);
    ASSERT_TRUE(model.createdRule());
    EXPECT_EQ(model.createdRule()->configurationID(), first.id()) << "none active: the first by sort order";
    EXPECT_EQ(AppRule::fetchAll(context).size(), 3u);
    EXPECT_EQ(activity.back(), "Rule \"com.example.a app\" Created | 3 rules, via Onboarding");

    // Taken before the unchanged save, so that an extra activity line or push would show as a
    // difference.
    const std::size_t recorded = activity.size(), pushed = pushes.size();
    model.back();
    run(model.saveRule(context));
    EXPECT_EQ(model.currentStep(), Step::startProxy) << "nothing changed, yet the wizard moves on";
    EXPECT_EQ(activity.size(), recorded);
    EXPECT_EQ(pushes.size(), pushed);

    model.back();
    // Choosing another app replaces the rule that onboarding made. The three rules of the first
    // app go and one comes, since the second app has no components listed.
    run(model.resolveApp("/opt/B.app"));
    run(model.saveRule(context));
    const auto rules = AppRule::fetchAll(context);
    ASSERT_EQ(rules.size(), 1u) << "A's rule and its children are gone";
    EXPECT_EQ(rules.front().bundleID(), "com.example.b");

    model.back();
    // With a context given, the stored rule is deleted too, and not just the fields of the form.
    model.clearRuleApp(&context);
    EXPECT_FALSE(model.createdRule());
    EXPECT_TRUE(AppRule::fetchAll(context).empty());
    EXPECT_EQ(model.ruleBundleID(), "");
    EXPECT_EQ(model.ruleAppType(), AppType::unknown);
}

TEST_F(Wizard, RuleFailures) {
    app("/opt/A.app", "com.example.a");
    model.goTo(Step::addProxy);
    fillProxy();
    // Gives the rule its proxy, so that the missing configuration is the first thing the save
    // fails on.
    run(model.saveProxy(context));
    model.goTo(Step::addRule);
    run(model.resolveApp("/opt/A.app"));
    run(model.saveRule(context));
    EXPECT_EQ(error(), "No active configuration found");
    EXPECT_EQ(model.currentStep(), Step::addRule);

    configuration("Default", true, 0);
    context.save();
    // Set after the configuration was stored. From here on, saves that go through the fake throw.
    saveFails = true;
    run(model.saveRule(context));
    EXPECT_EQ(error(), "Failed to save rule: disk full");
    // The rule was inserted before the save failed, so an empty result shows that the insertion
    // was undone.
    EXPECT_TRUE(AppRule::fetchAll(context).empty());
    EXPECT_FALSE(model.isSavingRule());
}

TEST_F(Wizard, RestoreJumpsToTheReadyStepAndBackReturnsToTheChoice) {
    walkTo(Step::setupMethod);
    // The loader's text is shown unchanged, and a failed load leaves no plan behind.
    planFailure = "not a backup:";
    model.loadRestorePlan("/tmp/notes.txt", context);
    EXPECT_EQ(model.restoreFailure(), "not a backup: /tmp/notes.txt");
    EXPECT_FALSE(model.restorePlan());
    planFailure.reset();
    plan = BackupImportPlan{};
    plan->proxyCount = 2;
    model.loadRestorePlan("/tmp/backup.json", context);
    EXPECT_FALSE(model.restoreFailure()) << "a good file right after clears the text";
    ASSERT_TRUE(model.restorePlan());

    // Onboarding saves a proxy of its own before the restore. Two steps back lead from the default
    // mode over the proxy form to the choice of method.
    model.goTo(Step::addProxy);
    fillProxy();
    run(model.saveProxy(context));
    model.back();
    model.back();
    EXPECT_EQ(model.currentStep(), Step::setupMethod);
    BackupImportResult result;
    result.proxyCount = 2;
    // Jumps over the steps in between and forgets the created proxy, which a later save would
    // otherwise try to edit although the restore has replaced it.
    model.finishRestore(result);
    EXPECT_EQ(model.currentStep(), Step::startProxy);
    EXPECT_FALSE(model.createdProxy()) << "the restored setup replaces what onboarding saved";
    EXPECT_EQ(model.restoredResult()->proxyCount, 2);
    // The jump put just the step it started from into the history, so one press returns to the
    // choice and not to a step that was skipped.
    model.back();
    EXPECT_EQ(model.currentStep(), Step::setupMethod);
    EXPECT_FALSE(model.isGoingForward());
}

TEST_F(Wizard, RuleSaveGuardsAndAFailedClear) {
    app("/opt/A.app", "com.example.a");
    configuration("Default", true, 0);
    context.save();
    model.goTo(Step::addProxy);
    fillProxy();
    run(model.saveProxy(context));
    model.goTo(Step::addRule);
    run(model.resolveApp("/opt/A.app"));
    // Two things happen while the save waits for the target: a second press, and then an attempt
    // to turn on the kill switch. Neither may have an effect.
    pressAgainDuringRuleSave = true;
    duringRuleSave = [&] {
        model.setRuleKillSwitch(true, KillSwitchFilterState::enabled, KillSwitchExtensionReadiness::available);
    };
    run(model.saveRule(context));
    duringRuleSave = nullptr;
    EXPECT_EQ(targetResolutions, 1) << "a second press while the save runs does nothing";
    EXPECT_FALSE(model.ruleKillSwitch()) << "the switch stays off while a save runs";
    ASSERT_TRUE(model.createdRule());
    // The stored rule is checked as well as the form, since a switch accepted too late could
    // appear in one and not in the other.
    EXPECT_FALSE(model.createdRule()->killSwitch());

    model.back();
    saveFails = true;
    // The form is emptied although the deletion fails. The model keeps its hold on the rule, so
    // that it still knows the rule is in the store.
    model.clearRuleApp(&context);
    EXPECT_TRUE(model.createdRule()) << "the rule that could not be deleted is still onboarding's";
    EXPECT_EQ(model.ruleBundleID(), "");
    EXPECT_EQ(error(), "-") << "a failed deletion is only logged";
}

TEST_F(Wizard, AnotherKindForgetsTheStoredUDPChoice) {
    model.goTo(Step::addProxy);
    fillProxy();
    run(model.saveProxy(context));
    ASSERT_TRUE(model.createdProxy());
    // Asserted because the checks below mean nothing for a kind that has no UDP choice.
    ASSERT_TRUE(ProxyDraft::carriesUDPChoice(ProxyType::socks5));
    // Changed on the stored proxy and not in the form, so the value in the draft can come from
    // nowhere but the created proxy.
    model.createdProxy()->setSupportedProtocols(SupportedProtocols::both);
    EXPECT_EQ(model.proxyDraft()->supportsUDP, true) << "the same kind keeps the stored choice";
    model.setProxyType(ProxyType::http);
    // The form now has another kind than the stored proxy, so the draft leaves the choice open
    // instead of taking it over.
    EXPECT_EQ(model.proxyDraft()->supportsUDP, std::nullopt);
}

TEST_F(Wizard, AModelGoneWhileItsSaveWaitsIsNotTouchedAgain) {
    // Made with new rather than as a fixture member, because it has to be destroyed in the middle
    // of its own save. The hook below deletes it, so nothing else may.
    auto* closing = new OnboardingViewModel(recorded, recorded);
    closing->setProxyName("Home");
    closing->setProxyHost("10.0.0.2");
    closing->setProxyPort("1080");
    duringPreflight = [&] { delete closing; };  // the wizard window closes meanwhile
    // The preflight answers after the model is gone. The save must then end without an exception,
    // which run would rethrow, and without storing the proxy.
    run(closing->saveProxy(context));
    EXPECT_TRUE(ProxyServerProfile::fetchAll(context).empty());
}

} // namespace onboardingmodeltest
} // namespace muvelo
