/*
 * Checks the uninstall against a fake host on a virtual clock, with a temporary home folder in
 * place of the user's own. One test runs only the removal of saved configurations, through
 * answers, refusals and silence. The other two run the whole service in two stages, first
 * uninstall() and then finishAfterQuit(), and compare the files and keychain items that are left.
 * The fake host and its configurations write to one shared log, so a test can compare the order of
 * steps across both. Coroutines advance when a test runs the virtual executor, so each test must
 * run it before reading a result.
 */
#include "app/backup/ConfigBackupArchive.h"
#include "app/entities/KeychainService.h"
#include "app/extension/ExtensionPlatform.h"
#include "app/settings/LiveUninstall.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationStoreKey.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/keychain/testing/InMemoryKeychain.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/ProviderError.h"
#include "platform/runtime/MainQueue.h"
#include "tests/app/settings/SettingsTestSupport.h"

#include "tests/support/Commands.h"
#include "tests/support/FakeSecretService.h"
#include "tests/support/PrivateSessionBus.h"

#include <filesystem>
#include <fstream>

namespace muvelo::settingstest {
namespace {

using platform::provider::ProviderError;
using platform::provider::VPNErrorCode;

// A saved configuration that either answers its removal inside the call or keeps the completion
// for the test to call later. The two ways let one class play both a working host and a silent
// one.
class RemovableConfiguration final : public TunnelConfiguration {
public:
    // Borrowed, and null until UninstallHostPlatform::add() sets it. removeFromPreferences()
    // dereferences it without a check, so a configuration made any other way needs it set before
    // it is removed.
    std::vector<std::string>* log = nullptr;
    std::optional<ProviderError> removalError;
    bool answers = true;
    void loadFromPreferences(PlatformCompletion completion) override { completion(std::nullopt); }
    void saveToPreferences(PlatformCompletion completion) override { completion(std::nullopt); }
    void removeFromPreferences(PlatformCompletion completion) override {
        // Logged before the answer is decided, so a removal that is never answered still leaves
        // its line. The "removal unanswered" row relies on this to see "remove A".
        log->push_back("remove " + localizedDescription);
        if (answers) {
            completion(removalError);
        } else {
            unanswered.push_back(std::move(completion));
        }
    }
    // Held, as a host that never answers holds them.
    std::vector<PlatformCompletion> unanswered;
    // The removal has no need of a session, so reaching this ends the test program at once instead
    // of handing back a reference to nothing.
    TunnelSession& connection() override { std::abort(); }
    PlatformObservation observeStatus(std::function<void()>) override { return nullptr; }
};

// MuveloCore as the uninstall reaches it: its saved configurations, and the deactivation, which the
// live platform answers at once when no host runs.
class UninstallHostPlatform final : public ExtensionPlatform {
public:
    std::vector<std::string> log;
    std::optional<ProviderError> loadError;
    bool loadAnswers = true;
    // Each load hands out a copy of this list, but the elements are shared pointers, so the
    // uninstall and the test work on the same configurations.
    Configurations saved;

    void loadAllConfigurations(std::function<void(Configurations, std::optional<ProviderError>)> completion) override {
        log.push_back("load");
        if (loadAnswers) {
            // A failed load carries an empty list beside its error, even while saved holds
            // entries. With A and B added and an error set, the log therefore stops at "load".
            completion(loadError ? Configurations() : saved, loadError);
        } else {
            unanswered.push_back(std::move(completion));
        }
    }
    std::vector<std::function<void(Configurations, std::optional<ProviderError>)>> unanswered;
    std::shared_ptr<TunnelConfiguration> makeConfiguration() override { return nullptr; }
    void submitRequest(std::shared_ptr<platform::provider::SystemExtensionRequest> request) override {
        log.push_back("deactivate");
        // The result of lock() is used unchecked, so whoever submits a request must still own its
        // delegate at that moment.
        auto delegate = request->delegate.lock();
        // The answer comes before submitRequest() returns, so the deactivation finishes without
        // the virtual clock having to move.
        delegate->requestDidFinish(*request, platform::provider::RequestResult::completed);
    }
    PlatformObservation monitorNetworkPath(std::function<void(bool)>) override { return nullptr; }
    PlatformObservation observeApplicationActive(std::function<void()>) override { return nullptr; }
    std::optional<ProviderError> addWorkspaceObserver(std::shared_ptr<platform::provider::SystemExtensionsWorkspaceObserver>) override {
        return std::nullopt;
    }
    std::optional<std::string> appVersionLabel() override { return std::nullopt; }
    std::optional<std::string> appVersionLabelOnDisk() override { return std::nullopt; }
    void activateApplication() override {}
    void openNetworkSettings() override {}
    void openExtensionApprovalSettings() override {}

    // Returns the concrete type so that a test can still set how the configuration answers. The
    // configuration keeps a pointer to this object's log, so this platform has to outlive any use
    // of it.
    std::shared_ptr<RemovableConfiguration> add(std::string name) {
        auto configuration = std::make_shared<RemovableConfiguration>();
        configuration->localizedDescription = std::move(name);
        configuration->log = &log;
        saved.push_back(configuration);
        return configuration;
    }
};

// The run-time stage over the live removal; MuveloCore is not running, so there is nothing to stop.
class StoppedHostUninstall final : public UninstallPlatform {
public:
    explicit StoppedHostUninstall(UninstallHostPlatform& host) : host_(host) {}
    bool tunnelRunning() override { return false; }
    asio::awaitable<void> stopTunnel() override { co_return; }
    asio::awaitable<bool> stillStoppingAfter(platform::runtime::Seconds) override { co_return false; }
    // The step under test: the live removal code runs here, with the fake host as its platform.
    // The other steps of this class are stubs or pass straight to the host.
    asio::awaitable<void> removeTunnelConfigurations() override { co_await LiveUninstallPlatform::removeConfigurations(host_); }
    asio::awaitable<void> removeContentFilter() override { co_return; }
    void submit(std::shared_ptr<platform::provider::SystemExtensionRequest> request) override {
        host_.submitRequest(std::move(request));
    }

private:
    UninstallHostPlatform& host_;
};

// Shared state for the three tests. The outcome of a run is kept in thrown and ended, because the
// coroutine finishes inside the executor and has no caller to report to.
struct LiveUninstallFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    TemporaryFolder home;
    UninstallHostPlatform host;
    std::string thrown;
    bool ended = false;

    // Installed before any test body runs, so that code which asks for the main actor gets the
    // virtual executor and clock, and a time limit passes without real waiting.
    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override {
        // Work still queued is finished while the virtual actor is in place. Only then does the
        // real main queue come back, since the installed actor is shared by the whole process and
        // later tests would otherwise use a destroyed executor.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Runs the removal once and moves the clock past one step limit. A single advance is enough
    // for the rows below: a silent load ends the run at the load, and a silent removal ends it at
    // A, before B is tried.
    void removeAll() {
        thrown.clear();
        ended = false;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> {
            try {
                co_await LiveUninstallPlatform::removeConfigurations(host);
            } catch (const std::exception& error) {
                thrown = error.what();
            }
            // Placed after the catch, so it is set on success and on failure alike. It stays false
            // only if the coroutine is still waiting.
            ended = true;
        });
        // Lets the coroutine reach its wait before the clock moves. Advancing first would spend
        // the time before the wait had begun.
        vt.runUntilIdle();
        vt.advance(LiveUninstallPlatform::stepLimit + platform::runtime::Seconds(1));
        vt.runUntilIdle();
    }

    // Takes a path relative to the temporary home, creates missing parent folders and replaces the
    // content of a file that is already there.
    void write(const std::string& relative) {
        std::filesystem::path path = home.path + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    bool exists(const std::string& relative) { return std::filesystem::exists(home.path + "/" + relative); }
};

TEST_F(LiveUninstallFixture, RemovingTheSavedConfigurationsEndsInEveryCase) {
    struct Row {
        std::string name;
        std::optional<ProviderError> loadError;
        bool loadAnswers;
        bool removalAnswers;
        std::string thrown;
        std::vector<std::string> log;
    };
    const ProviderError unreachable = platform::provider::vpnError(VPNErrorCode::connectionFailed);
    // Any code other than the unreachable one has to come through to the caller. The two errors
    // differ only in their code, yet the first ends the run quietly and this one ends it with its
    // description.
    const ProviderError refused = platform::provider::vpnError(VPNErrorCode::configurationReadWriteFailed);
    const std::vector<Row> rows{
        {"both removed", std::nullopt, true, true, "", {"load", "remove A", "remove B"}},
        // MuveloCore not running: it holds no configuration the app could remove.
        {"host not running", unreachable, true, true, "", {"load"}},
        {"load refused", refused, true, true, refused.description(), {"load"}},
        {"load unanswered", std::nullopt, false, true, "IPC request timed out", {"load"}},
        {"removal unanswered", std::nullopt, true, false, "IPC request timed out", {"load", "remove A"}},
    };
    // The host is shared by all rows, so its log, list and answers are set anew each time. Without
    // the clearing, the second row would start with the three log lines of the first.
    for (const Row& row : rows) {
        host.log.clear();
        host.saved.clear();
        host.loadError = row.loadError;
        host.loadAnswers = row.loadAnswers;
        host.add("A")->answers = row.removalAnswers;
        host.add("B")->answers = row.removalAnswers;
        removeAll();
        EXPECT_TRUE(ended) << row.name;
        EXPECT_EQ(thrown, row.thrown) << row.name;
        EXPECT_EQ(host.log, row.log) << row.name;
        // The late answers find the wait over and change nothing.
        for (auto& late : std::exchange(host.unanswered, {})) late({}, std::nullopt);
        for (auto& configuration : host.saved) {
            // The list is emptied before its completions run, so none is called twice. In the
            // "removal unanswered" row only A holds one, as B was never asked. The cast holds
            // because add() puts nothing but this type into the list.
            for (auto& late : std::exchange(static_cast<RemovableConfiguration&>(*configuration).unanswered, {})) late(std::nullopt);
        }
        // Gives anything the late answers may have woken a chance to run, so that the second
        // comparison of thrown would notice a changed outcome.
        vt.runUntilIdle();
        EXPECT_EQ(thrown, row.thrown) << row.name;
    }
}

// The whole uninstall with MuveloCore stopped, over a temporary home: the run completes, and the quit
// removes every file the app wrote and nothing else.
TEST_F(LiveUninstallFixture, AStoppedHostUninstallsAndRemovesOnlyTheAppsFiles) {
    // This error is how a stopped host looks to the removal: the load fails, no configuration is
    // touched and the uninstall goes on to the deactivation.
    host.loadError = platform::provider::vpnError(VPNErrorCode::connectionFailed);
    StoppedHostUninstall platform(host);
    auto keychain = std::make_shared<platform::keychain::testing::InMemoryKeychain>();
    keychain->addItem(KeychainService::service, "proxy-1", Bytes{1, 2}, KeychainService::accessGroup);
    keychain->addItem(KeychainService::subscriptionService, "sub-1", Bytes{3}, KeychainService::accessGroup);
    keychain->addItem(ConfigurationStoreKey::service, ConfigurationStoreKey::account, Bytes(32, 5), KeychainService::accessGroup);
    // Another program's item in the same access group. Cleaning by group alone would take it too,
    // so the service name has to decide.
    keychain->addItem("org.example.Other", "theirs", Bytes{4}, KeychainService::accessGroup);
    KeychainService secrets(keychain);
    const std::string data = home.path + "/data";
    const std::string config = home.path + "/config";
    const std::string state = home.path + "/state";
    ConfigBackupArchive backups(data + "/com.ravik.Muvelo/Backups");
    LiveUninstallDataCleaner cleaner(secrets, backups, nullptr, data);
    ListActivity activity;
    UninstallService service(platform, cleaner, activity, UninstallFolders{data, config, state});

    // Paths are relative to the temporary home. The desktop files are added further down, once the
    // install script has put them in place.
    std::vector<std::string> ours{
        "data/muvelo/Library/Application Support/config-snapshot.json",
        "data/muvelo/store/muvelo.sqlite",
        "data/com.ravik.Muvelo/Backups/config-2026-12-01T10-00-00Z.json",
        "config/muvelo/defaults.json",
        "config/autostart/com.ravik.Muvelo.desktop",
        "state/muvelo/configuration.json",
        "state/muvelo/crash/crash-1.txt",
    };
    // The desktop entry and icons as the install script puts them into the user's data folder, from
    // an install prefix holding what `cmake --install` puts there.
    const std::string prefix = home.path + "/prefix";
    // Relative to the share folder of the prefix and equally to the data folder. With the eight
    // icon sizes below, the list comes to ten files.
    std::vector<std::string> shared{"applications/muvelo.desktop", "icons/hicolor/scalable/apps/muvelo.svg"};
    for (const char* side : {"16", "22", "24", "32", "48", "64", "128", "256"})
        shared.push_back(std::string("icons/hicolor/") + side + "x" + side + "/apps/muvelo.png");
    for (const auto& file : shared) write("prefix/share/" + file);
    const testsupport::CommandResult installed =
        testsupport::runCommand({std::string(MUVELO_SOURCE_DIR) + "/scripts/desktop-files", "install", prefix, data}, true);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    std::size_t desktopFiles = 0;
    // The scan must come before the foreign files are written. Otherwise the other program's
    // desktop entry and icon would land in ours, and the count would be 12 instead of 10.
    for (const char* folder : {"/applications", "/icons"}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data + folder)) {
            if (!entry.is_regular_file()) continue;
            ours.push_back("data/" + std::filesystem::relative(entry.path(), data).string());
            ++desktopFiles;
        }
    }
    EXPECT_EQ(desktopFiles, shared.size());
    // Near misses on purpose: names that merely begin like the app's folders, neighbours in shared
    // folders, and a file inside data/muvelo itself, which keeps that folder from being removed as
    // a whole.
    const std::vector<std::string> theirs{
        "data/applications/org.example.Editor.desktop",
        "data/icons/hicolor/48x48/apps/org.example.Editor.png",
        "config/autostart/org.example.Editor.desktop",
        "data/muvelo-notes/readme.txt",
        "config/muvelo.conf",
        "data/com.ravik.Other/file",
        "state/muvelo-other/file",
        // The program as the run script installs it, which the user removes.
        "data/muvelo/install/bin/Muvelo",
    };
    for (const auto& path : ours) write(path);
    for (const auto& path : theirs) write(path);

    auto run = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        try {
            co_await service.uninstall();
        } catch (const std::exception& error) {
            thrown = error.what();
        }
        ended = true;
    });
    vt.runUntilIdle();
    ASSERT_TRUE(ended);
    EXPECT_EQ(thrown, "");
    ASSERT_EQ(service.phase(), UninstallPhase(UninstallPhase::Case::completed));
    // No "remove" line appears because the load failed, and the deactivation comes after the load.
    EXPECT_EQ(host.log, (std::vector<std::string>{"load", "deactivate"}));

    service.finishAfterQuit();
    for (const auto& path : ours) EXPECT_FALSE(exists(path)) << path;
    for (const auto& path : theirs) EXPECT_TRUE(exists(path)) << path;
    // The loop above looks at files only and would pass with empty folders left behind.
    // data/muvelo is not in this list, since the installed program still lies in it.
    EXPECT_FALSE(exists("data/muvelo/store"));
    EXPECT_FALSE(exists("data/muvelo/Library"));
    EXPECT_FALSE(exists("data/com.ravik.Muvelo"));
    EXPECT_FALSE(exists("config/muvelo"));
    EXPECT_FALSE(exists("state/muvelo"));
    EXPECT_FALSE(keychain->copyMatching(KeychainService::service, "proxy-1", KeychainService::accessGroup).data);
    EXPECT_FALSE(keychain->copyMatching(KeychainService::subscriptionService, "sub-1", KeychainService::accessGroup).data);
    EXPECT_FALSE(keychain->copyMatching(ConfigurationStoreKey::service, ConfigurationStoreKey::account, KeychainService::accessGroup).data)
        << "the configuration store's key goes with the store";
    EXPECT_TRUE(keychain->copyMatching("org.example.Other", "theirs", KeychainService::accessGroup).data);
    EXPECT_EQ(activity.lines.back(), "info app Keychain Cleaned: -");
}

// The same quit over a Secret Service of the test's own, as the login keyring holds the app's items:
// none of them is left, another program's stays, and the log says the items were cleaned only then.
TEST_F(LiveUninstallFixture, AnUninstallOverTheSecretServiceLeavesNoItemOfTheApps) {
    if (!testsupport::FakeSecretService::available()) GTEST_SKIP() << "python3 with python3-gi is missing (scripts/setup installs them)";
    testsupport::TempDir dir;
    testsupport::PrivateSessionBus bus(dir);
    ASSERT_FALSE(bus.address().empty());
    // Comes before the fake service and the keychain are made. The keychain is given no address,
    // so it has to find this bus as the session bus of the process.
    bus.becomeSessionBus();
    testsupport::FakeSecretService secretService(dir, bus, {});
    ASSERT_TRUE(secretService.running());
    // Asks the fake service itself and not the keychain under test, so a fault in the keychain's
    // own lookup cannot make items seem gone.
    const auto appsItems = [&] {
        std::vector<std::string> found;
        // Kept in a named variable because items() only refers to the JSON value. Looping over a
        // temporary would leave that reference dangling.
        const nlohmann::json collections = secretService.collections();
        for (const auto& [name, collection] : collections.items()) {
            const nlohmann::json items = collection.value("items", nlohmann::json::object());
            for (const auto& [id, item] : items.items()) {
                const std::string service = item.value("attributes", nlohmann::json::object()).value("service", "");
                if (service.starts_with("com.ravik.Muvelo.")) found.push_back(service);
            }
        }
        return found;
    };
    auto keychain = std::make_shared<platform::keychain::SecretServiceKeychain>();
    ASSERT_EQ(keychain->addItem(KeychainService::service, UUID::random().uuidString(), Bytes{1}), platform::keychain::errSecSuccess);
    ASSERT_EQ(keychain->addItem(KeychainService::subscriptionService, UUID::random().uuidString(), Bytes{2}),
              platform::keychain::errSecSuccess);
    ASSERT_EQ(keychain->addItem(ConfigurationStoreKey::service, ConfigurationStoreKey::account, Bytes(32, 7)),
              platform::keychain::errSecSuccess);
    ASSERT_EQ(keychain->addItem("org.example.Other", "theirs", Bytes{4}), platform::keychain::errSecSuccess);
    // Proves that the lookup finds all three items first. Without this, an empty result after the
    // quit could also mean that the prefix never matched.
    ASSERT_EQ(appsItems().size(), 3u);

    host.loadError = platform::provider::vpnError(VPNErrorCode::connectionFailed);
    StoppedHostUninstall platform(host);
    KeychainService secrets(keychain);
    const std::string data = home.path + "/data";
    ConfigBackupArchive backups(data + "/com.ravik.Muvelo/Backups");
    LiveUninstallDataCleaner cleaner(secrets, backups, nullptr, data);
    ListActivity activity;
    UninstallService service(platform, cleaner, activity, UninstallFolders{data, home.path + "/config", home.path + "/state"});
    auto run = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await service.uninstall();
        ended = true;
    });
    vt.runUntilIdle();
    ASSERT_TRUE(ended);
    // Started after uninstall() has ended, so the captured lines come from the quit and the
    // "Cleaned" line cannot stem from the earlier stage.
    platform::log::testing::LogCapture log("info");
    service.finishAfterQuit();

    EXPECT_EQ(appsItems(), std::vector<std::string>{});
    EXPECT_TRUE(keychain->copyMatching("org.example.Other", "theirs").data) << "another program's item stays";
    const std::vector<std::string> lines = log.texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Cleaned Keychain items"), lines.end());
}

} // namespace
} // namespace muvelo::settingstest
