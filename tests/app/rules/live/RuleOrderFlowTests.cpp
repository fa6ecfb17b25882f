// The order on the Rules page decides between two rules that claim the same program, in a running
// MuveloCore. A rule made in the editor for a link `fetch` (to a first copy of curl) sends it through
// dante; a rule for a second copy blocks it. Once the link is moved to the second copy, as an upgrade
// would, both rules claim that copy and the higher one wins. Dragging the lower rule above it on the
// page saves the order and pushes it through the app's own editing environment, and the next fetch
// takes the other route; dragging again brings the first back.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/rules/AppResolver.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/RuleListView.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/ScriptPackageSource.h"
#include "app/rules/SignatureExtractor.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/ListColumnViews.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "tests/app/rules/live/RuleFlow.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LivePushes.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QMimeData>
#include <QTableView>

#include <filesystem>
#include <memory>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

// Gives the page a fixed active configuration, the one the test inserted, so the rules it lists
// are those made there and no stored choice is consulted.
struct ActiveIs final : ActiveConfigurationReading {
    UUID id;
    explicit ActiveIs(UUID id) : id(id) {}
    std::optional<UUID> activeConfigurationID() override { return id; }
};

// No rule here has a kill switch; the filter counts as in effect.
struct FilterInEffect final : RuleKillSwitchFilter {
    bool extensionAvailable() override { return true; }
    std::optional<State> state() override { return State::enabled; }
    bool hasConsent() override { return true; }
    // The callback is called before this returns, with no value. A caller therefore has to be
    // ready for its completion to run inside its own call.
    void enableQuietly(std::function<void(std::optional<QString>)> done) override { done(std::nullopt); }
    void openInstallSheet(QWidget*, const std::optional<QString>&, std::function<void()>) override {}
    void readAgain() override {}
    // The follower is dropped and never called, which fits a state that always reads enabled and
    // so has no change to report.
    std::shared_ptr<void> followState(std::function<void()>) override { return nullptr; }
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
};

// The page needs something to open its editors with, but the rules here are made beforehand
// through makeRule, so both requests do nothing.
struct NoEditorSheets final : RuleEditorSheets {
    void openForAdd(QWidget*, const std::optional<std::string>&, const std::optional<std::string>&) override {}
    void openForEdit(const UUID&, QWidget*) override {}
};

struct NoScripts final : ScriptPackageSource {
    asio::awaitable<std::vector<ScannedScript>> scanAll() override { co_return std::vector<ScannedScript>{}; }
};

// Both choosers answer with no file, as when a dialog is cancelled, so no native dialog can open
// and hold up the test.
struct NoRuleFiles final : RuleFileDialogs {
    std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override { return std::nullopt; }
};

// The display names stand for the rules in the order checks. They are the file names typed into
// the editor, "fetch" and "curl-2", and differ from each other, so a swap always shows.
std::vector<std::string> ruleOrderNames(const std::vector<AppRule>& rules) {
    std::vector<std::string> names;
    for (const auto& rule : rules) names.push_back(rule.displayName());
    return names;
}

TEST(RuleOrderFlow, DraggingARuleAboveAnotherForTheSameProgramChangesWhichRouteItsNextFetchTakes) {
    testsupport::LiveOpening opening("muvelo-rule-order");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    configuration.defaultTarget = OutboundReference::direct();
    const AppConfiguration active = AppConfiguration::insert(context, configuration);
    ProxyServerProfile::Values values;
    values.name = "Dante";
    values.type = ProxyType::socks5;
    values.host = "127.0.0.1";
    values.port = opening.dante().port;
    (void)ProxyServerProfile::insert(context, values);
    context.save();

    const std::string& curl = opening.curl;
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    // The link starts out pointing to curl-1, so its rule and the one for curl-2 concern different
    // files while they are being made.
    const std::string first = (programs / "curl-1").string(), second = (programs / "curl-2").string();
    const std::string link = (programs / "fetch").string();
    fs::copy_file(curl, first);
    fs::copy_file(curl, second);
    fs::create_symlink(first, link);

    // The manager is taken from the app configuration already here, because the editing
    // environment needs it before any rule exists. In the editor tests it comes from
    // managerStartingWith, which can run only once the routing has been built.
    ExtensionManager& manager = appConfiguration.extensionManager();
    testsupport::LivePushes editing(manager);

    ruleflowtest::NoRuleComponents components;
    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    const RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock()};
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    std::vector<OutboundDirectory::Entry> outbounds = directory.groups;
    outbounds.insert(outbounds.end(), directory.proxies.begin(), directory.proxies.end());
    // While they name different files the editor takes both.
    ruleflowtest::makeRule(environment, outbounds, link, ProxyMode::proxy, "Dante");
    if (HasFatalFailure()) return;
    ruleflowtest::makeRule(environment, outbounds, second, ProxyMode::block, {});
    if (HasFatalFailure()) return;
    ASSERT_EQ(AppRule::fetchAll(context).size(), 2u);
    // The move has to come after both rules are saved and before the routing is loaded. The old
    // link is removed first because create_symlink fails on an existing name. From here fetch
    // leads to curl-2, so running it is claimed by the rule for the link and by the rule for the
    // copy.
    fs::remove(link);
    fs::create_symlink(second, link);

    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
    if (!testsupport::runLiveCore(manager)) return;

    testsupport::TempDir pageDir;
    // The page gets a settings file in a temporary folder of its own, so it neither reads nor
    // changes settings kept elsewhere.
    platform::defaults::UserDefaults defaults(pageDir.file("defaults.json"));
    OutboundDirectorySource pageOutbounds;
    pageOutbounds.attach(container);
    ActiveIs activeID(active.id());
    FilterInEffect filter;
    NoEditorSheets sheets;
    NoScripts scripts;
    RuleShareService share{pageDir.path()};
    SignatureExtractor signatures{SignatureExtractor::Identities{}};
    ComponentScanner scanner{signatures, platform::runtime::Executor::shared().executor()};
    // The scanner and the rescan service are here because the page's services take them. The steps
    // below only reorder rules and fetch, and ask for no scan.
    RuleRescanService rescan{scanner};
    NoRuleFiles dialogs;
    // The page is held by pointer so that it can be destroyed on its own at the end, ahead of the
    // sources and services it was built from.
    auto page = std::make_unique<RuleListView>(
        std::make_unique<RuleListModel>(container, pageOutbounds, editing, activeID, filter, defaults),
        sheets, scripts, RuleSheetServices{share, rescan, dialogs});
    page->resize(1200, 600);
    page->show();
    // Neither has a place yet: the names order them, in MuveloCore as on the page.
    ASSERT_EQ(ruleOrderNames(page->model().topLevelRules()), (std::vector<std::string>{"curl-2", "fetch"}));

    testsupport::LiveWebPeer web(opening.address, "answered\r\n");
    const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
    // Each fetch runs the link and never curl-2 directly, so that both rules have a claim on it.
    // Program, arguments and address stay the same in all steps, which leaves the rule order as
    // the one thing that changes.
    const auto fetch = [&] {
        return testsupport::runCommand({link, "-sS", "--max-time", "60", "--socks5-hostname",
                                        "127.0.0.1:" + std::to_string(liveCore.localPort), url});
    };
    // The second row dropped above the first, as the table's drag hands it over; then the pushes it
    // started are waited for.
    const auto dragSecondRowToTheTop = [&] {
        // The count is read before the drop, since the drop itself starts the push. The toggle is
        // clicked only when reordering is off, as a second click would switch it off again.
        // Waiting for the pushes to settle makes sure the next fetch does not run ahead of the new
        // order.
        const int pushesBefore = editing.started();
        if (!page->model().reordering()) page->reorderToggle().click();
        ASSERT_TRUE(page->model().reordering());
        QAbstractItemModel* rows = page->table().model();
        // mimeData gives its caller ownership of the object, so it is held in a unique_ptr. Row 1
        // is dropped at row 0, which with two rules swaps them: curl-2, fetch becomes fetch,
        // curl-2, and the same drag later restores the first order.
        std::unique_ptr<QMimeData> data(rows->mimeData({rows->index(1, 0)}));
        // False, as for every drop here: the view must not remove the moved rows itself.
        (void)rows->dropMimeData(data.get(), Qt::MoveAction, 0, 0, {});
        ASSERT_GT(editing.started(), pushesBefore) << "the saved order is pushed";
        ASSERT_TRUE(editing.settled());
    };

    // One state of the page: the order expected before the fetch and whether the fetch should be
    // answered. The first step takes the order as it is, and each later one is reached from the
    // step before it by one drag, so the steps cannot be rearranged freely.
    struct Step {
        const char* name;
        std::vector<std::string> order;
        bool answered;
    };
    const Step steps[] = {
        {"the copy's rule first by name: blocked", {"curl-2", "fetch"}, false},
        {"the link's rule dragged above it: through dante", {"fetch", "curl-2"}, true},
        {"the copy's rule dragged back: blocked again", {"curl-2", "fetch"}, false},
    };
    int answers = 0;
    std::string seen;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.name);
        if (i > 0) {
            dragSecondRowToTheTop();
            // An assertion that fails inside the lambda returns only from the lambda. Breaking
            // off, and not returning, still lets the clean-up after the loop end the core.
            if (HasFatalFailure()) break;
        }
        EXPECT_EQ(ruleOrderNames(page->model().topLevelRules()), step.order);
        const auto got = fetch();
        if (step.answered) {
            ++answers;
            EXPECT_EQ(got.output, "answered\r\n");
        } else {
            EXPECT_NE(got.exitCode, 0) << "the block rule refuses the request";
            EXPECT_EQ(got.output, "");
        }
        // MuveloCore's own row for the fetch names the winning rule's route.
        const auto logs = testsupport::liveCoreLogs(manager.ipc());
        const ConnectionLogDTO* row = nullptr;
        // The last TCP row in the list is taken as the one for this fetch. The pointer leads into
        // this pass's own logs, while seen gathers the rows of all steps so that a failure shows
        // the earlier ones too.
        for (const auto& logged : logs) {
            seen += logged.appPath.value_or("-") + " " + std::string(rawValue(logged.action)) + "\n";
            if (logged.protocolType == "TCP") row = &logged;
        }
        ASSERT_NE(row, nullptr) << seen;
        EXPECT_EQ(row->action, step.answered ? ConnectionLogDTO::ConnectionAction::proxy : ConnectionLogDTO::ConnectionAction::block) << seen;
        if (step.answered) EXPECT_EQ(row->proxyName, std::optional<std::string>("Dante"));
    }
    // With the steps as they stand the expected number is 1: the first and third are blocked and
    // only the second is answered. A blocked fetch that still got through would make it larger.
    EXPECT_EQ(web.requests(), answers) << "only the answered fetches reached the server";

    // The page goes first, while everything it was built from still exists. Only then is the
    // outbound source detached from the container, and the core is ended before the folder with
    // its programs is removed.
    page.reset();
    pageOutbounds.detach();
    testsupport::endLiveCore(manager, liveCore.socket);
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
