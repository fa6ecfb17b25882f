// What the rule editor says of a desktop entry is what a running MuveloCore does with its traffic.
// An entry that starts Python names no program of its own: the editor refuses a rule for it, and such
// a rule to block, stored anyway (as an older app or a rule file leaves it), holds nothing back: the
// script's fetch goes the default way, direct, and is answered. The script the editor offers instead
// carries the rule: its fetch is then refused. And a rule for a program's file comes before the rule
// for the entry that starts it, as the editor warns: the program's fetch takes the file rule's route.
#include "app/activity/ActivityLogger.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/OutboundDirectory.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"
#include "app/rules/AppResolver.h"
#include "app/rules/RuleFormModel.h"
#include "app/rules/RuleFormView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/system/Bundle.h"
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

#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

// A fetch through MuveloCore's local SOCKS5 proxy in Python's own words: host, port, proxy port.
constexpr const char* fetchScript = R"(import socket, sys
host, port, proxy = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", proxy), timeout=60)
s.sendall(b"\x05\x01\x00")
if s.recv(2) != b"\x05\x00": sys.exit(2)
name = host.encode()
s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big"))
head = s.recv(4)
if len(head) < 4 or head[1] != 0: sys.exit(3)
rest = {1: 6, 4: 18}.get(head[3])
if rest is None: rest = s.recv(1)[0] + 2
while rest > 0:
    rest -= len(s.recv(rest))
s.sendall(b"GET / HTTP/1.0\r\nHost: " + name + b"\r\n\r\n")
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
sys.stdout.write(data.split(b"\r\n\r\n", 1)[-1].decode())
)";

struct EntryCase {
    testsupport::LiveOpening opening;
    testsupport::TestConfiguration appConfiguration{MainActor::current(), testsupport::TestConfiguration::Lifetime::process};
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    std::optional<ProxyServerProfile> dante;
    UUID configuration = UUID::random();
    fs::path applications;
    // The editor as the app makes it: the live resolver, and the desktop's entries as MuveloCore reads
    // them (the data folder the case's start set).
    ruleflowtest::NoRuleComponents components;
    std::unique_ptr<ToolIdentitySource> identities = ToolIdentitySource::live();
    std::unique_ptr<InstalledAppLocator> locator = InstalledAppLocator::live();
    AppResolver resolver{*identities, *locator, MainActor::current().clock()};
    std::optional<platform::system::DesktopEntryIndex> entries;

    explicit EntryCase(const std::string& rootName) : opening(rootName) {
        if (opening.unavailable || opening.problem) return;
        AppLanguage::setStoredChoice("en");
        appConfiguration.activity().configure(activity, ActivityLogger::Limits{});
        AppConfiguration::Values values;
        values.name = "Default";
        values.isActive = true;
        values.defaultTarget = OutboundReference::direct();
        configuration = AppConfiguration::insert(context, values).id();
        ProxyServerProfile::Values proxy;
        proxy.name = "Dante";
        proxy.type = ProxyType::socks5;
        proxy.host = "127.0.0.1";
        proxy.port = opening.dante().port;
        dante = ProxyServerProfile::insert(context, proxy);
        context.save();
        // MuveloCore reads the entries of the data folder its start gave it, as the editor does.
        applications = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
        fs::create_directories(applications);
        entries.emplace(platform::system::DesktopEntryIndex::standardOptions());
    }
    RuleFormEnvironment environment(EditingEnvironment& editing) {
        return {context, editing, resolver, components, MainActor::current().clock(), true, nullptr, {}, &*entries};
    }
    ~EntryCase() {
        appConfiguration.activity().reset();
        AppLanguage::setStoredChoice("system");
        if (!opening.unavailable && !opening.problem) fs::remove_all(opening.core().root);
    }
    std::string entry(const std::string& id, const std::string& name, const std::string& exec) const {
        const std::string path = (applications / (id + ".desktop")).string();
        std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec << "\n";
        return path;
    }
    std::vector<OutboundDirectory::Entry> outbounds() const { return OutboundDirectory::fetch(context).proxies; }
    RoutingConfiguration routing() const {
        const SubscriptionProfile::LegacyRead noSecrets = [](const UUID&) { return std::nullopt; };
        const auto stored = StoredActiveRouting::load(context, noSecrets, [](const std::string&) { return std::vector<std::string>{}; });
        return stored ? stored->routingConfiguration({}) : RoutingConfiguration{};
    }
    // MuveloCore's latest TCP row for a program, by its path, once its log has it (a row may be written
    // after the flow's bytes went).
    std::optional<ConnectionLogDTO> lastRow(ExtensionManager& manager, const std::string& program, std::string& seen) {
        std::optional<ConnectionLogDTO> found;
        (void)testsupport::eventuallyProcessingEvents(
            [&] {
                seen.clear();
                for (const auto& row : testsupport::liveCoreLogs(manager.ipc())) {
                    seen += row.bundleID + " " + row.appPath.value_or("-") + " " + std::string(rawValue(row.action)) + "\n";
                    if (row.protocolType == "TCP" && row.appPath == program && !found) found = row;
                }
                return found.has_value();
            },
            std::chrono::seconds(30));
        return found;
    }
};

TEST(DesktopEntryFlow, AnInterpretersEntryRoutesNothingAndTheScriptTheEditorOffersRoutesTruly) {
    const std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "python3 is not installed (scripts/setup installs it)";
    EntryCase live("muvelo-entry-interpreter");
    if (live.opening.unavailable) GTEST_SKIP() << *live.opening.unavailable;
    ASSERT_FALSE(live.opening.problem) << *live.opening.problem;
    const testsupport::LiveCoreStart& core = live.opening.core();
    const fs::path programs = core.root / "programs";
    fs::create_directories(programs);
    const std::string script = (programs / "pyfetch.py").string();
    std::ofstream(script) << fetchScript;
    const std::string scriptPath = fs::canonical(script).string();
    const std::string entry = live.entry("pyfetch", "Py Fetch", python + " " + scriptPath + " %U");

    ExtensionManager& manager = live.appConfiguration.extensionManager();
    testsupport::LivePushes editing(manager);
    const RuleFormEnvironment environment = live.environment(editing);

    // The editor refuses a rule for the entry, and says why.
    {
        RuleFormView editor(std::make_unique<RuleFormModel>(environment, std::nullopt, live.outbounds()));
        editor.show();
        editor.model().resolveChosenPath(entry);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
            [&] { return editor.model().pathStatus() == RuleFormModel::PathStatus::resolved && editor.model().entryReach().has_value(); },
            std::chrono::seconds(30)));
        EXPECT_TRUE(editor.entryBanner()->isVisibleTo(&editor));
        EXPECT_TRUE(editor.entryBannerText()->text().contains("python3")) << editor.entryBannerText()->text().toStdString();
        EXPECT_FALSE(editor.saveButton()->isEnabled());
    }
    // Such a rule, stored as an older app made it, says the app is blocked.
    AppRule::Values values;
    values.bundleID = "pyfetch";
    values.appName = "Py Fetch";
    values.appPath = entry;
    values.appType = AppType::app;
    values.proxyMode = ProxyMode::block;
    values.configurationID = live.configuration;
    AppRule::insert(live.context, values);
    live.context.save();

    testsupport::managerStartingWith(*live.appConfiguration, live.routing());
    if (!testsupport::runLiveCore(manager)) return;
    testsupport::LiveWebPeer web(live.opening.address, "answered\r\n");
    const auto fetch = [&] {
        return testsupport::runCommand({python, scriptPath, live.opening.hostName, std::to_string(web.port()), std::to_string(core.localPort)});
    };
    // The entry's rule holds nothing back: the script's fetch is answered, directly.
    {
        SCOPED_TRACE("the entry's rule");
        const auto got = fetch();
        EXPECT_EQ(got.exitCode, 0);
        EXPECT_EQ(got.output, "answered\r\n");
        EXPECT_EQ(web.requests(), 1);
    }
    // The script the editor offers carries the rule, pushed to the running MuveloCore.
    {
        RuleFormView editor(std::make_unique<RuleFormModel>(environment, std::nullopt, live.outbounds()));
        editor.show();
        editor.model().resolveChosenPath(entry);
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return editor.entryBannerButton()->isVisibleTo(&editor); },
                                                            std::chrono::seconds(30)));
        EXPECT_EQ(editor.entryBannerButton()->text(), "Use the Script");
        editor.entryBannerButton()->click();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
            [&] { return editor.model().appPath() == scriptPath && editor.model().pathStatus() == RuleFormModel::PathStatus::resolved; },
            std::chrono::seconds(30)));
        editor.actionButton(ProxyMode::block)->click();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return editor.saveButton()->isEnabled(); }, std::chrono::seconds(30)))
            << editor.conflictLabel()->text().toStdString();
        editor.saveButton()->click();
        ASSERT_EQ(editor.result(), QDialog::Accepted);
        ASSERT_TRUE(editing.settled());
    }
    {
        SCOPED_TRACE("the script's rule");
        const auto got = fetch();
        EXPECT_NE(got.exitCode, 0) << "the script's rule refuses it";
        EXPECT_EQ(got.output, "");
        EXPECT_EQ(web.requests(), 1) << "only the first fetch reached the server";
        std::string seen;
        // MuveloCore names the process by the interpreter's own file, and the rule by the script.
        const auto row = live.lastRow(manager, fs::canonical(python).string(), seen);
        ASSERT_TRUE(row.has_value()) << seen;
        EXPECT_EQ(row->action, ConnectionLogDTO::ConnectionAction::block) << seen;
    }
    testsupport::endLiveCore(manager, core.socket);
}

TEST(DesktopEntryFlow, ARuleForAProgramsFileComesBeforeTheRuleForItsEntryAsTheEditorWarns) {
    EntryCase live("muvelo-entry-hidden");
    if (live.opening.unavailable) GTEST_SKIP() << *live.opening.unavailable;
    ASSERT_FALSE(live.opening.problem) << *live.opening.problem;
    const testsupport::LiveCoreStart& core = live.opening.core();
    const fs::path programs = core.root / "programs";
    fs::create_directories(programs);
    const std::string viewer = (programs / "viewer").string();
    fs::copy_file(live.opening.curl, viewer);
    const std::string entry = live.entry("viewer", "Viewer", viewer + " %U");

    ruleflowtest::RuleFlowEditing editing;
    const RuleFormEnvironment environment = live.environment(editing);
    // The entry's rule through dante, taken as it is; then a rule for its program's file that blocks,
    // which the editor warns comes first.
    ruleflowtest::makeRule(environment, live.outbounds(), entry, ProxyMode::proxy, "Dante", [](RuleFormView& editor) {
        EXPECT_FALSE(editor.entryBanner()->isVisibleTo(&editor)) << "the entry names its own program";
        EXPECT_EQ(editor.model().conflictRow(), RuleFormModel::ConflictRow::none);
    });
    if (HasFatalFailure()) return;
    ruleflowtest::makeRule(environment, live.outbounds(), viewer, ProxyMode::block, {}, [](RuleFormView& editor) {
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return editor.model().conflictRow() == RuleFormModel::ConflictRow::soft; },
                                                            std::chrono::seconds(30)));
        EXPECT_EQ(editor.conflictLabel()->text(),
                  QString::fromUtf8("\u24D8 This rule comes first for the program of \u201CViewer\u201D: it decides that app's traffic"));
    });
    if (HasFatalFailure()) return;
    ASSERT_EQ(AppRule::fetchAll(live.context).size(), 2u);

    ExtensionManager& manager = testsupport::managerStartingWith(*live.appConfiguration, live.routing());
    if (!testsupport::runLiveCore(manager)) return;
    testsupport::LiveWebPeer web(live.opening.address, "answered\r\n");
    const std::string url = "http://" + live.opening.hostName + ":" + std::to_string(web.port()) + "/";
    const auto got = testsupport::runCommand({viewer, "-sS", "--max-time", "60", "--socks5-hostname",
                                              "127.0.0.1:" + std::to_string(core.localPort), url});
    EXPECT_NE(got.exitCode, 0) << "the file's rule blocks it, though its entry's rule would send it through dante";
    EXPECT_EQ(web.requests(), 0);
    std::string seen;
    const auto row = live.lastRow(manager, viewer, seen);
    ASSERT_TRUE(row.has_value()) << seen;
    EXPECT_EQ(row->action, ConnectionLogDTO::ConnectionAction::block) << seen;
    testsupport::endLiveCore(manager, core.socket);
}

} // namespace
} // namespace muvelo
