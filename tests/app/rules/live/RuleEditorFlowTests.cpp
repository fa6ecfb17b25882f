// Rules made in the rule editor's own widgets reach a running MuveloCore: two copies of curl in a
// folder of the test, one ruled to a SOCKS5 proxy to dante and one to block, typed into the editor
// with the live resolver and saved into an in-memory store whose routing the app's stored-routing
// builder hands to MuveloCore. The first copy's fetch goes through dante, the second is refused, and
// curl itself, under no rule, goes direct.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/rules/AppResolver.h"
#include "app/rules/ChildRuleEditingService.h"
#include "app/rules/ChildRuleForm.h"
#include "app/rules/ChildRuleRow.h"
#include "app/rules/ChildRulesWindow.h"
#include "app/rules/ComponentScanner.h"
#include "app/rules/RuleRescanService.h"
#include "app/rules/SignatureExtractor.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "tests/app/rules/live/RuleFlow.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/LiveOpening.h"
#include "tests/support/LiveWebPeer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/QtApplication.h"

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <QLabel>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

using ruleflowtest::NoRuleComponents;
using ruleflowtest::RuleFlowEditing;

// What every case's store starts with: one active configuration going direct, and dante as a SOCKS5 proxy.
ProxyServerProfile storeWithDante(platform::store::ModelContext& context, std::int64_t port) {
    // The configuration has to be marked active, because the tests later ask
    // StoredActiveRouting::load for the active routing and assert that there is one. The default
    // target, direct, is what carries a program that no rule claims, as plain curl is in the first
    // test.
    AppConfiguration::Values configuration;
    configuration.name = "Default";
    configuration.isActive = true;
    configuration.defaultTarget = OutboundReference::direct();
    AppConfiguration::insert(context, configuration);
    ProxyServerProfile::Values values;
    // This name is a key as well as a label. makeRule finds the proxy by this text in the picker,
    // and the tests compare it with proxyName in the connection log, so a change here has to be
    // made in both places.
    values.name = "Dante";
    values.type = ProxyType::socks5;
    values.host = "127.0.0.1";
    values.port = port;
    ProxyServerProfile proxy = ProxyServerProfile::insert(context, values);
    context.save();
    return proxy;
}

// The route is checked from three independent sides: what curl printed and how it exited, the
// action in MuveloCore's connection log, and the number of requests that reached the web server.
// Stopping dante near the end then tells a proxied answer from a direct one, which the output
// alone could not do since both read the same.
TEST(RuleEditorFlow, EachProgramCopyTakesTheRouteItsRuleGivesAndAnotherProgramGoesDirect) {
    testsupport::LiveOpening opening("muvelo-rule-flow");
    // An unavailable opening skips the test and a problem fails it. Both are looked at before
    // opening.core() and opening.dante() are used.
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    const ProxyServerProfile proxy = storeWithDante(context, opening.dante().port);

    // Two copies of curl, each a program of its own.
    const std::string& curl = opening.curl;
    const fs::path programs = liveCore.root / "programs";
    fs::create_directories(programs);
    // The copies hold the same bytes and differ only in path, so a different outcome between them
    // comes from the rule and not from the program. copy_file without options throws when the
    // target exists, so neither name may be in the folder yet.
    const std::string viaDante = (programs / "curl-dante").string(), blocked = (programs / "curl-blocked").string();
    fs::copy_file(curl, viaDante);
    fs::copy_file(curl, blocked);

    // This environment saves and pushes nothing, so a rule can reach MuveloCore only through the
    // routing that is loaded from the store further down. Both makeRule calls must therefore come
    // before StoredActiveRouting::load.
    RuleFlowEditing editing;
    NoRuleComponents components;
    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    const RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock()};
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    // Groups and proxies are joined into one list for the picker. The test makes no group, so
    // Dante is the one entry it added, and makeRule looks it up by text, so its position does not
    // matter.
    std::vector<OutboundDirectory::Entry> outbounds = directory.groups;
    outbounds.insert(outbounds.end(), directory.proxies.begin(), directory.proxies.end());
    ruleflowtest::makeRule(environment, outbounds, viaDante, ProxyMode::proxy, "Dante");
    // An ASSERT that fails inside makeRule returns from makeRule alone. Without this check the
    // test would go on with the rule missing and fail later for a less obvious reason.
    if (HasFatalFailure()) return;
    // The proxy name can stay empty here because makeRule reads it only when the action is
    // ProxyMode::proxy.
    ruleflowtest::makeRule(environment, outbounds, blocked, ProxyMode::block, {});
    if (HasFatalFailure()) return;
    const auto rules = AppRule::fetchAll(context);
    ASSERT_EQ(rules.size(), 2u);

    // Both readers handed to load find nothing: this one answers every UUID with no value, and the
    // one in the next statement answers every string with an empty list. The store is thus the
    // only source the routing gets its values from.
    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->rules.size(), 2u);
    // The routing is fixed at this point. It is a reading of the store taken after both saves, and
    // nothing in this test sends the manager a later one.
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
    // When the core does not run, everything that needs it is passed over, and control falls
    // through to the clean-up at the end of the test.
    if (testsupport::runLiveCore(manager)) {
        testsupport::LiveWebPeer web(opening.address, "answered\r\n");
        const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
        // curl is pointed at MuveloCore's local port as its SOCKS5 proxy. With --socks5-hostname
        // it hands over the host name unresolved, so the name lookup is not done by curl. The time
        // limit of 60 seconds keeps a request that is never answered from holding up the test, and
        // -sS drops the progress meter but keeps error messages.
        const auto fetch = [&](const std::string& program) {
            return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                            "127.0.0.1:" + std::to_string(liveCore.localPort), url});
        };
        EXPECT_EQ(fetch(viaDante).output, "answered\r\n");
        // The exit code and the output are both checked, since curl can also exit with an error
        // after part of an answer has arrived. Empty output shows that nothing of the body came
        // through.
        const auto refused = fetch(blocked);
        EXPECT_NE(refused.exitCode, 0) << "the blocked copy's request is refused";
        EXPECT_EQ(refused.output, "");

        // Each copy's row in MuveloCore's connection log names the route its rule gave.
        const auto logs = testsupport::liveCoreLogs(manager.ipc());
        // The result points into logs, so it is valid only while that vector is unchanged. The
        // first TCP row with this exact path wins, a row without a path never matches, and null
        // means there was no such row.
        const auto rowOf = [&](const std::string& program) -> const ConnectionLogDTO* {
            for (const auto& row : logs)
                if (row.appPath == program && row.protocolType == "TCP") return &row;
            return nullptr;
        };
        // This text serves the failure messages: one line for each logged row with its ID, path
        // and action, and a dash where the row has no path. A missing row can then be told from
        // one logged under another path.
        std::string seen;
        for (const auto& row : logs)
            seen += row.bundleID + " " + row.appPath.value_or("-") + " " + std::string(rawValue(row.action)) + "\n";
        const ConnectionLogDTO* proxied = rowOf(viaDante);
        const ConnectionLogDTO* refusedRow = rowOf(blocked);
        ASSERT_NE(proxied, nullptr) << seen;
        ASSERT_NE(refusedRow, nullptr) << seen;
        EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy);
        EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante"));
        EXPECT_EQ(refusedRow->action, ConnectionLogDTO::ConnectionAction::block);

        // With dante gone, curl under no rule is still answered (the default, direct), and the copy
        // ruled to dante is not: its answer came through dante.
        opening.dante().process.reset();
        // The order matters: dante may be stopped only after the first proxied fetch has been
        // answered and the log rows have been read. From here on, an answer can come only over the
        // direct route.
        EXPECT_EQ(fetch(curl).output, "answered\r\n");
        EXPECT_NE(fetch(viaDante).exitCode, 0);
        // Of the four fetches two arrive: the first through dante and the one by plain curl. The
        // blocked copy's is refused, and the last one has no dante to go through, so the count
        // would be 3 if that one had fallen back to direct.
        EXPECT_EQ(web.requests(), 2);
        testsupport::endLiveCore(manager, liveCore.socket);
    }
    (void)proxy;
    // The activity log is let go while its container's local is still in scope. That local is
    // declared after appConfiguration and so is destroyed before it.
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    fs::remove_all(liveCore.root);
}

// A rule for a desktop entry of the user's own applications folder routes the program its Exec line
// starts, as a rule for the program's path does, before and after a stop and start: a rule made in the
// editor from the entry, and one of the entry's ID alone, as an imported rule file leaves it.
TEST(RuleEditorFlow, ARuleForADesktopEntryRoutesTheProgramItStarts) {
    // Each pass builds its own opening, store and manager start inside the loop body. That is why
    // exactly one rule is expected both times, and why the clean-up stands at the end of the body
    // and not after the loop.
    for (const bool imported : {false, true}) {
        SCOPED_TRACE(imported ? "imported: the entry's ID and no path" : "made in the editor from the entry");
        testsupport::LiveOpening opening("muvelo-rule-entry");
        if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
        ASSERT_FALSE(opening.problem) << *opening.problem;

        const testsupport::LiveCoreStart& liveCore = opening.core();
        testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
        AppLanguage::setStoredChoice("en");
        auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
        appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
        auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
        platform::store::ModelContext& context = container->mainContext();
        const ProxyServerProfile dante = storeWithDante(context, opening.dante().port);

        const fs::path programs = liveCore.root / "programs";
        fs::create_directories(programs);
        const std::string tool = (programs / "mytool").string();
        // Overwriting lets a pass go on when a copy already lies at this path. Without the option
        // copy_file would throw.
        fs::copy_file(opening.curl, tool, fs::copy_options::overwrite_existing);
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        // The entry is written below this folder, so the test needs the variable to be set. getenv
        // gives null for an unset one, and building a path from a null pointer is undefined
        // behaviour.
        ASSERT_NE(dataHome, nullptr);
        const fs::path applications = fs::path(dataHome) / "applications";
        fs::create_directories(applications);
        // The file name matters: without its .desktop ending it is the entry's ID, so
        // mytool.desktop gives the "mytool" that the rule's bundleID and the log row are compared
        // with.
        const std::string entry = (applications / "mytool.desktop").string();
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before anything reads it. The %U is a desktop entry field code that
        // stands for a list of URLs and is no part of the program's path.
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=My Tool\nExec=" << tool << " %U\n";

        RuleFlowEditing editing;
        NoRuleComponents components;
        const auto identities = ToolIdentitySource::live();
        const auto locator = InstalledAppLocator::live();
        AppResolver resolver(*identities, *locator, MainActor::current().clock());
        const RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock()};
        const OutboundDirectory directory = OutboundDirectory::fetch(context);
        if (imported) {
            AppRule::Values values;
            // This ID is the imported rule's only tie to the program, as no path is set. To route
            // the tool, the entry has to be found by its ID and the program taken from its Exec
            // line.
            values.bundleID = "mytool";
            values.appName = "My Tool";
            values.appType = AppType::app;
            values.proxyMode = ProxyMode::proxy;
            values.targetProxyID = dante.id();
            // front() needs a configuration in the store, and storeWithDante has inserted one. The
            // rule is attached to it by hand here, whereas the other branch leaves that to the
            // editor.
            values.configurationID = AppConfiguration::fetchAll(context).front().id();
            AppRule::insert(context, values);
            context.save();
        } else {
            // What is typed is the path of the desktop entry and not that of the tool. The proxies
            // are passed without the groups, as the test makes none.
            ruleflowtest::makeRule(environment, directory.proxies, entry, ProxyMode::proxy, "Dante");
            if (HasFatalFailure()) return;
        }
        const auto rules = AppRule::fetchAll(context);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules.front().bundleID(), "mytool");
        // This line keeps the two passes apart: the rule made in the editor carries a path and the
        // imported one must not. If the imported rule had a path, the second pass would no longer
        // test routing by ID alone.
        EXPECT_EQ(rules.front().appPath().has_value(), !imported);

        const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
        const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
        ASSERT_TRUE(stored.has_value());
        ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
        if (testsupport::runLiveCore(manager)) {
            testsupport::LiveWebPeer web(opening.address, "answered\r\n");
            const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
            const auto fetch = [&](const std::string& program) {
                return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                                "127.0.0.1:" + std::to_string(liveCore.localPort), url});
            };
            EXPECT_EQ(fetch(tool).output, "answered\r\n");
            // Stopped and started again, MuveloCore still knows the program as its entry's app.
            manager.startStop().stop(false);
            // The stop counts as finished once the state reads installed, and only then is the
            // core run again. The wait processes events while it polls, and gives up after 90
            // seconds with the state as the failure text.
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::installed; },
                                                                std::chrono::seconds(90)))
                << manager.state().description();
            ASSERT_TRUE(testsupport::runLiveCore(manager));
            // The same fetch is repeated against the second run, through the same local port and
            // to the same web server, so the only thing that has changed is the restart.
            EXPECT_EQ(fetch(tool).output, "answered\r\n");
            std::string seen;
            // With dante gone the program's request fails: its answers came through dante.
            opening.dante().process.reset();
            EXPECT_NE(fetch(tool).exitCode, 0);
            // The fetch before the restart and the one after it make two. The third, with dante
            // stopped, must not arrive, and a fallback to the direct route would raise the count
            // to 3.
            EXPECT_EQ(web.requests(), 2);
            // The row is copied and not pointed to, because the list it comes from is a temporary
            // that ends with the loop. Only the first match is kept, so the failed fetch made
            // after dante stopped does not replace a row logged before it.
            std::optional<ConnectionLogDTO> proxied;
            for (const auto& row : testsupport::liveCoreLogs(manager.ipc())) {
                seen += row.bundleID + " " + row.appPath.value_or("-") + " " + std::string(rawValue(row.action)) + "\n";
                if (row.appPath == tool && row.protocolType == "TCP" && !proxied) proxied = row;
            }
            ASSERT_TRUE(proxied.has_value()) << seen;
            // The row has to carry the entry's ID in both passes. It shows that MuveloCore took
            // the program for the entry's app, which a matching path alone would not.
            EXPECT_EQ(proxied->bundleID, "mytool") << seen;
            EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy) << seen;
            EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante")) << seen;
            testsupport::endLiveCore(manager, liveCore.socket);
        }
        appConfiguration.activity().reset();
        AppLanguage::setStoredChoice("system");
        fs::remove_all(liveCore.root);
    }
}

// An app in an install folder of its own with two other programs, chosen by its desktop entry: the
// editor lists those two, saving makes a child rule of each, the child-rules window shows and edits
// them, and MuveloCore routes each program by its own child rule.
TEST(RuleEditorFlow, AnInstalledAppsOtherProgramsBecomeChildRulesThatRouteThemByItsEntry) {
    testsupport::LiveOpening opening("muvelo-rule-children");
    if (opening.unavailable) GTEST_SKIP() << *opening.unavailable;
    ASSERT_FALSE(opening.problem) << *opening.problem;

    const testsupport::LiveCoreStart& liveCore = opening.core();
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    // The component header, the save button and the window's count are compared as English text
    // below, so the language is set before any of these widgets is built.
    AppLanguage::setStoredChoice("en");
    auto activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    storeWithDante(context, opening.dante().port);
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_NE(dataHome, nullptr);
    const fs::path applications = fs::path(dataHome) / "applications";
    fs::create_directories(applications);

    RuleFlowEditing editing;
    const SignatureExtractor signatures(SignatureExtractor::Identities::ofThisSystem());
    // The scanner does its work on this pool's single thread. The pool is declared before the
    // scanner, so it is destroyed after it, and the executor handed over stays valid for as long
    // as the scanner lives.
    asio::thread_pool walks(1);
    const ComponentScanner scanner(signatures, walks.get_executor());
    // This keeps a reference to the scanner and not a copy, so the scanner has to outlive it, as
    // the order of declaration ensures.
    ruleflowtest::ScannedRuleComponents components(scanner);
    const auto identities = ToolIdentitySource::live();
    const auto locator = InstalledAppLocator::live();
    AppResolver resolver(*identities, *locator, MainActor::current().clock());
    const RuleFormEnvironment environment{context, editing, resolver, components, MainActor::current().clock()};
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    ChildRuleEditingService service(context, editing);
    RuleRescanService rescan(scanner);

    // One way of choosing the app, with what its pass finds out. The paths and the two rules are
    // filled in while the rules are made and read again after the fetches, so the first loop takes
    // each Way by mutable reference.
    struct Way {
        const char* what;
        const char* folder;
        bool byEntry;
        std::string renderer, updater;
        std::optional<AppRule> parent, rendererRule;
    };
    // The expected totals further down, 3 stored rules and 1 request, hold for this single row. A
    // further row would add three rules, a parent and two children, and one request by its
    // updater.
    Way ways[] = {{"by its desktop entry", "Viewer", true, {}, {}, {}, {}}};
    for (Way& way : ways) {
        SCOPED_TRACE(way.what);
        // The app's install folder: its program and two more, all copies of curl.
        const fs::path install = liveCore.root / way.folder;
        fs::create_directories(install / "helpers");
        const std::string program = (install / "main").string();
        way.renderer = (install / "helpers" / "renderer").string();
        way.updater = (install / "updater").string();
        for (const std::string& file : {program, way.renderer, way.updater}) fs::copy_file(opening.curl, file);
        std::string target = program;
        if (way.byEntry) {
            // For the folder "Viewer" the entry is Viewer.desktop and its Exec line names
            // Viewer/main below the test's root. The editor is given the entry, so it has to get
            // from there to the install folder by itself.
            target = (applications / (std::string(way.folder) + ".desktop")).string();
            std::ofstream(target) << "[Desktop Entry]\nType=Application\nName=" << way.folder << "\nExec=" << program << " %U\n";
        }

        std::vector<std::string> listed;
        QString header;
        // The callback runs once the path is resolved and the scan has ended, but before an action
        // is chosen. The editor is a local of makeRule, so the paths and the header text are
        // copied out here. A hidden header yields an empty string and so fails the comparison
        // below. The button's 3 is the app's own rule plus two children.
        ruleflowtest::makeRule(environment, directory.proxies, target, ProxyMode::proxy, "Dante", [&](RuleFormView& editor) {
            for (const auto& component : editor.model().childComponents()) listed.push_back(component.path);
            header = editor.childComponentsHeader()->isVisibleTo(&editor) ? editor.childComponentsHeader()->text() : QString();
            EXPECT_EQ(editor.saveButton()->text(), "Create 3 Rules");
        });
        if (HasFatalFailure()) return;
        // Sorting makes the check independent of the order in which the scan found the files. The
        // renderer comes first because "helpers" sorts before "updater".
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, (std::vector<std::string>{way.renderer, way.updater})) << "the editor lists the other two programs";
        EXPECT_EQ(header, "2 Child Components");

        for (const AppRule& rule : AppRule::fetchAll(context)) {
            // The parent is the rule that has no parent itself and whose path is the typed target,
            // here the desktop entry and not the program. A rule saved under the program's path
            // would leave way.parent empty and fail the next assertion.
            if (!rule.parentRuleID() && rule.appPath() == target) way.parent = rule;
        }
        ASSERT_TRUE(way.parent.has_value());
        EXPECT_EQ(way.parent->appType(), way.byEntry ? AppType::app : AppType::cli);

        // The window shows both children; the renderer's is set to block there.
        ChildRulesWindow window(*way.parent, directory.proxies, service, rescan);
        window.show();
        EXPECT_EQ(window.countText(), "2 child rules");
        EXPECT_TRUE(window.list().canRescan());
        std::vector<std::string> shown;
        for (ChildRuleRow* row : window.list().rows()) {
            shown.push_back(row->nameText().toStdString());
            if (row->rule().appPath() == way.renderer) way.rendererRule = row->rule();
        }
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, (std::vector<std::string>{"renderer", "updater"}));
        ASSERT_TRUE(way.rendererRule.has_value());
        // The edit goes through the window's own form, and a null form would mean the row could
        // not be opened for editing. Only the renderer's rule is changed, so the updater's still
        // has what the editor gave it.
        ChildRuleForm* form = window.list().editChildRule(*way.rendererRule);
        ASSERT_NE(form, nullptr);
        form->setMode(ProxyMode::block);
        ASSERT_TRUE(form->save());
        // The rule object taken from the row before the edit is read again without a new fetch, so
        // this also checks that it shows the saved value.
        EXPECT_EQ(way.rendererRule->outboundReference(), OutboundReference::block());
        window.close();
    }

    const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
    // The routing is loaded only after the loop, because the block set in the child-rules window
    // is merely saved to the store. Loaded earlier, it would still send the renderer to dante.
    const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->rules.size(), 3u);
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, stored->routingConfiguration({}));
    if (testsupport::runLiveCore(manager)) {
        testsupport::LiveWebPeer web(opening.address, "answered\r\n");
        const std::string url = "http://" + opening.hostName + ":" + std::to_string(web.port()) + "/";
        const auto fetch = [&](const std::string& program) {
            return testsupport::runCommand({program, "-sS", "--max-time", "60", "--socks5-hostname",
                                            "127.0.0.1:" + std::to_string(liveCore.localPort), url});
        };
        for (const Way& way : ways) {
            EXPECT_EQ(fetch(way.updater).output, "answered\r\n") << way.what << ": the updater's child rule follows the parent to dante";
            EXPECT_NE(fetch(way.renderer).exitCode, 0) << way.what << ": the renderer's child rule blocks it";
        }
        // Only the updater's request may arrive. The renderer's exit code shows that it failed,
        // and this count shows that it failed before reaching the server.
        EXPECT_EQ(web.requests(), 1);

        // A flow's row is written once it has ended, and each read hands over the rows since the last:
        // read until all four are there.
        std::vector<ConnectionLogDTO> logs;
        const auto rowOf = [&](const std::string& program) -> const ConnectionLogDTO* {
            for (const auto& row : logs)
                if (row.appPath == program && row.protocolType == "TCP") return &row;
            return nullptr;
        };
        // The outcome of the wait is not checked here. If a row is still missing after 60 seconds,
        // the assertions below fail with the rows that did arrive as their text.
        testsupport::eventuallyProcessingEvents(
            [&] {
                // Rows are added to those of earlier reads, since a later read does not bring them
                // back. Growing the vector can move its elements, so the pointers from rowOf are
                // only tested inside this loop and are fetched anew once it has ended.
                for (auto& row : testsupport::liveCoreLogs(manager.ipc())) logs.push_back(std::move(row));
                for (const Way& way : ways) {
                    if (!rowOf(way.updater) || !rowOf(way.renderer)) return false;
                }
                return true;
            },
            std::chrono::seconds(60));
        std::string seen;
        for (const auto& row : logs)
            seen += row.bundleID + " " + row.appPath.value_or("-") + " " + std::string(rawValue(row.action)) + " " +
                    row.matchLevel.value_or("-") + "\n";
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            const ConnectionLogDTO* proxied = rowOf(way.updater);
            const ConnectionLogDTO* blockedRow = rowOf(way.renderer);
            ASSERT_NE(proxied, nullptr) << seen;
            ASSERT_NE(blockedRow, nullptr) << seen;
            EXPECT_EQ(proxied->action, ConnectionLogDTO::ConnectionAction::proxy) << seen;
            EXPECT_EQ(proxied->proxyName, std::optional<std::string>("Dante")) << seen;
            EXPECT_EQ(proxied->parentBundleID, std::optional<std::string>(way.parent->bundleID())) << seen;
            EXPECT_EQ(blockedRow->action, ConnectionLogDTO::ConnectionAction::block) << seen;
            // The ID of the matched rule shows that the child rule itself decided. The action
            // alone would not tell it from a block that came from some other rule.
            EXPECT_EQ(blockedRow->matchedRuleID, std::optional<UUID>(way.rendererRule->id())) << seen;
            EXPECT_EQ(blockedRow->parentBundleID, std::optional<std::string>(way.parent->bundleID())) << seen;
        }
        testsupport::endLiveCore(manager, liveCore.socket);
    }
    appConfiguration.activity().reset();
    AppLanguage::setStoredChoice("system");
    // The root holds the program copies that were run, so it is removed last, after the core has
    // been ended.
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
