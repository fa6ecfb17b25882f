/*
 * Runs a real host process and drives it from the client side: configurations are saved, started,
 * messaged, stopped and removed through the provider managers and their sessions. The fixture
 * gives each test a temporary home, and sets the XDG variables before it works out the paths and
 * spawns the host, so that both processes agree on the control socket. Replies and status changes
 * arrive asynchronously, so tests collect them in Calls and StatusLog and wait with a limit. The
 * host's pid is kept in the fixture, which lets a test kill the host and start another before
 * teardown.
 */
#include "tests/support/Calls.h"

#include "platform/host/ExtensionHost.h"
#include "platform/provider/FilterManager.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/Frames.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/SerialQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace muvelo::platform::host {
namespace {

namespace fs = std::filesystem;
using ErrorCalls = testsupport::Calls<std::optional<provider::ProviderError>>;

const std::string secret = "S3cret-Start-Option-4711";

// Reads to the end instead of asking for a size, as files under /proc report a size of 0. A file
// that cannot be opened reads as empty.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary home for one host: XDG directories set for this process and the host it starts.
class HostProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Callbacks for the main queue run on this queue, so the test thread can block while it
        // waits for them. It is never deleted, so late work still has a queue to go to.
        static runtime::SerialQueue* main = new runtime::SerialQueue("test.main");
        runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    }

    void SetUp() override {
        root = fs::temp_directory_path() / ("muvelo-host-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const std::string leaf = std::string(name) == "XDG_RUNTIME_DIR" ? "run" : name;
            ::setenv(name, (root / leaf).c_str(), 1);
        }
        paths = provider::HostPaths::forMode(provider::HostMode::user);
        provider::detail::HostClient::setSocketPath(paths.controlSocket);
        startHost();
    }

    void TearDown() override {
        // The host goes first so that it cannot write into the tree while it is deleted; after a
        // test that stopped it already, this does nothing.
        stopHost(SIGTERM);
        fs::remove_all(root);
    }

    // A failed ASSERT leaves only this function. Called from SetUp, it makes gtest skip the test
    // body, and TearDown still runs.
    void startHost() {
        char* argv[] = {const_cast<char*>(MUVELO_TEST_HOST), nullptr};
        ASSERT_EQ(::posix_spawn(&hostPID, MUVELO_TEST_HOST, nullptr, nullptr, argv, environ), 0);
        // A loaded machine may take long to start the host: wait while it runs.
        bool exited = false;
        const bool up = testsupport::eventually([&] {
            int status = 0;
            // waitpid gives 0 while the host runs and its pid once it has ended, so a crash ends
            // the wait early instead of at the limit.
            exited = ::waitpid(hostPID, &status, WNOHANG) == hostPID;
            return exited || answers();
        });
        // That waitpid has reaped the process, so the number may be given to another one and must
        // not be signalled in stopHost.
        if (exited) hostPID = -1;
        ASSERT_FALSE(exited) << "the host ended before it answered";
        ASSERT_TRUE(up) << "the host did not come up";
    }

    int stopHost(int signal) {
        // kill with -1 would signal every process this user may signal, and with 0 the whole
        // process group.
        if (hostPID <= 0) return -1;
        ::kill(hostPID, signal);
        int status = 0;
        ::waitpid(hostPID, &status, 0);
        hostPID = -1;
        return status;
    }

    // A connection shows that a process listens. The socket file alone does not, since a host
    // killed with SIGKILL leaves it behind and connecting to it is refused.
    bool answers() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, paths.controlSocket.c_str(), sizeof address.sun_path - 1);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    // Returns after waiting for the host's answer to the save, so the caller can start the
    // configuration at once. The checks are EXPECT because gtest's ASSERT needs a void function.
    std::shared_ptr<provider::TransparentProxyManager> savedManager(bool failStart = false) {
        auto manager = provider::TransparentProxyManager::create();
        provider::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
        protocol.serverAddress = "Muvelo";
        protocol.providerConfiguration["startupConfig"] = provider::PlistValue(Bytes{'{', '}'});
        if (failStart) protocol.providerConfiguration["failStart"] = true;
        manager->protocolConfiguration = protocol;
        manager->localizedDescription = "Muvelo Transparent Proxy";
        manager->isEnabled = true;
        ErrorCalls saved;
        manager->saveToPreferences(saved.callback());
        EXPECT_TRUE(saved.waitFor(1));
        EXPECT_FALSE(std::get<0>(saved.at(0)));
        return manager;
    }

    // Records the status of `session` at each of its notifications.
    struct StatusLog {
        std::mutex mutex;
        std::vector<provider::VPNStatus> seen;
        // Declared last and so destroyed first, while the mutex and the list its handler uses
        // still exist.
        runtime::NotificationCenter::Observation observation;

        // The handler keeps `this` and the session by reference, so the log must stay in place and
        // the session must outlive it: the tests declare the manager first.
        explicit StatusLog(provider::TunnelProviderSession& session) {
            observation = runtime::NotificationCenter::defaultCenter().addObserver(
                provider::vpnStatusDidChangeNotification, runtime::MainQueue::executor(),
                [this, &session](const runtime::Notification& n) {
                    if (std::any_cast<const provider::TunnelProviderSession*>(n.object) != &session) return;
                    std::lock_guard lock(mutex);
                    // Reads the status at delivery and drops a repeat, so the list holds changes:
                    // connecting, connecting, connected becomes two entries.
                    if (seen.empty() || seen.back() != session.status()) seen.push_back(session.status());
                });
        }
        std::size_t mark() {
            std::lock_guard lock(mutex);
            return seen.size();
        }
        // Until `status` is the latest, seen at or after position `from`.
        bool waitFor(provider::VPNStatus status, std::size_t from = 0) {
            // The lock is taken anew at each poll, as the handler needs it to add an entry. `from`
            // is a count: with 2, a third entry must be there and the last one must be `status`.
            return testsupport::eventually([&] {
                std::lock_guard lock(mutex);
                return seen.size() > from && seen.back() == status;
            });
        }
        std::vector<provider::VPNStatus> statuses() {
            std::lock_guard lock(mutex);
            return seen;
        }
    };

    fs::path root;
    provider::HostPaths paths;
    pid_t hostPID = -1;
};

std::optional<Bytes> message(provider::TunnelProviderSession& session, const std::string& text) {
    testsupport::Calls<std::optional<Bytes>> reply;
    session.sendProviderMessage(Bytes(text.begin(), text.end()), reply.callback(), testsupport::eventuallyLimit);
    if (!reply.waitFor(1)) return std::nullopt;
    return std::get<0>(reply.at(0));
}

std::vector<std::shared_ptr<provider::TransparentProxyManager>> loadAll() {
    // std::function needs a copyable callback, so the promise is shared; that also keeps it alive
    // for an answer that comes after the wait below has given up.
    auto promise = std::make_shared<std::promise<std::vector<std::shared_ptr<provider::TransparentProxyManager>>>>();
    auto future = promise->get_future();
    provider::TransparentProxyManager::loadAllFromPreferences(
        [promise](std::vector<std::shared_ptr<provider::TransparentProxyManager>> managers, std::optional<provider::ProviderError>) {
            promise->set_value(std::move(managers));
        });
    // A timeout gives the same empty list as nothing saved, and the load's error is not passed on.
    if (future.wait_for(testsupport::eventuallyLimit) != std::future_status::ready) return {};
    return future.get();
}

std::string asText(const std::optional<Bytes>& bytes) { return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>"; }

TEST_F(HostProcessTest, StartWithOptionsMessagesAndStopAcrossTwoProcesses) {
    auto manager = savedManager();
    StatusLog log(manager->connection());
    EXPECT_EQ(manager->connection().status(), provider::VPNStatus::disconnected);

    provider::PlistDictionary options{{"password", secret}, {"count", 2}};
    manager->connection().startTunnel(options);
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::connected));

    // The password has to come back whole, which shows that the options reached the other process;
    // the integer shows as ? and the keys come sorted, not as given.
    EXPECT_EQ(asText(message(manager->connection(), "options")), "count=?;password=" + secret + ";");
    EXPECT_EQ(asText(message(manager->connection(), "startupConfig")), "{}");

    // Concurrent messages whose replies come back out of order stay paired.
    testsupport::Calls<int, std::optional<Bytes>> replies;
    auto record = replies.callback();
    for (int i = 0; i < 24; ++i) {
        // The dots vary the length: i = 9 sends echo:..9 and expects ..9 back.
        const std::string text = "echo:" + std::string(static_cast<std::size_t>(i % 7), '.') + std::to_string(i);
        manager->connection().sendProviderMessage(Bytes(text.begin(), text.end()),
                                                  [record, i](std::optional<Bytes> data) { record(i, data); });
    }
    ASSERT_TRUE(replies.waitFor(24));
    for (std::size_t n = 0; n < 24; ++n) {
        // Replies are read in the order they came, so the expected text is built from the recorded
        // i, not from n.
        const auto [i, data] = replies.at(n);
        EXPECT_EQ(asText(data), std::string(static_cast<std::size_t>(i % 7), '.') + std::to_string(i));
    }
    // No reply from the provider: the time limit answers with none.
    testsupport::Calls<std::optional<Bytes>> silent;
    manager->connection().sendProviderMessage(Bytes{'s', 'i', 'l', 'e', 'n', 't'}, silent.callback(),
                                              std::chrono::milliseconds(100));
    ASSERT_TRUE(silent.waitFor(1));
    EXPECT_FALSE(std::get<0>(silent.at(0)));

    manager->connection().stopTunnel();
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::disconnected));
    // The status before the start is not in the list, as the log holds only what notifications
    // brought.
    EXPECT_EQ(log.statuses(), (std::vector<provider::VPNStatus>{provider::VPNStatus::connecting, provider::VPNStatus::connected,
                                                      provider::VPNStatus::disconnecting, provider::VPNStatus::disconnected}));
    EXPECT_EQ(asText(message(manager->connection(), "options")), "<none>") << "no provider runs after the stop";

    // Files the host wrote: the configuration private to the user, the start options nowhere.
    struct stat st {};
    ASSERT_EQ(::stat(paths.configurationFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(paths.configurationFile).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(fs::path(paths.controlSocket).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(paths.controlSocket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
    }
    // Without a file the search above would pass having looked at nothing.
    EXPECT_GE(files, 1u);
    // Has to come while the host still runs, as its /proc entry goes when it is reaped. Options
    // passed as arguments or environment would show here.
    for (const char* leaf : {"cmdline", "environ"}) {
        EXPECT_EQ(slurp(fs::path("/proc") / std::to_string(hostPID) / leaf).find(secret), std::string::npos) << leaf;
    }
    EXPECT_NE(slurp(paths.configurationFile).find("startupConfig"), std::string::npos);

    // A second client sees the same saved configuration.
    const auto managers = loadAll();
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_EQ(managers[0]->identifier(), manager->identifier());
    EXPECT_EQ(managers[0]->protocolConfiguration, manager->protocolConfiguration);
    EXPECT_TRUE(managers[0]->isEnabled);

    // The host has to leave by exiting with 0: had the signal itself ended it, WIFEXITED would be
    // false. It removes its socket on this way out.
    const int status = stopHost(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(paths.controlSocket));
}

TEST_F(HostProcessTest, FailedStartsDisabledConfigurationsAndADeadHost) {
    auto failing = savedManager(true);
    StatusLog log(failing->connection());
    // The wait below asks for two entries beyond this mark: from 0, a lone disconnected does not
    // end it, while connecting and then disconnected do.
    const auto from = log.mark();
    failing->connection().startTunnel();
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::disconnected, from + 1)); // connecting, then disconnected
    testsupport::Calls<std::optional<provider::ProviderError>> last;
    failing->connection().fetchLastDisconnectError(last.callback());
    ASSERT_TRUE(last.waitFor(1));
    ASSERT_TRUE(std::get<0>(last.at(0)));
    EXPECT_TRUE(std::get<0>(last.at(0))->is("com.ravik.Muvelo", -4));
    EXPECT_EQ(std::get<0>(last.at(0))->description(), "The start was refused");
    // The app's start is answered at once (the status events tell it the rest); a client that does
    // not ask for that is answered with the start's outcome.
    try {
        provider::detail::HostClient::shared().requestSync(
            {{"op", "tunnel.start"}, {"configuration", failing->identifier().uuidString()}}, std::chrono::seconds(60));
        ADD_FAILURE() << "a start that failed was answered as started";
    } catch (const provider::ProviderError& e) {
        EXPECT_TRUE(e.is("com.ravik.Muvelo", -4));
        EXPECT_EQ(e.description(), "The start was refused");
    }

    // A configuration switched off cannot start; one never saved is invalid.
    failing->isEnabled = false;
    ErrorCalls saved;
    failing->saveToPreferences(saved.callback());
    ASSERT_TRUE(saved.waitFor(1));
    try {
        failing->connection().startTunnel();
        ADD_FAILURE() << "a disabled configuration started";
    } catch (const provider::ProviderError& e) {
        EXPECT_TRUE(e.is(provider::errorDomain::vpn, static_cast<int>(provider::VPNErrorCode::configurationDisabled)));
    }
    auto unsaved = provider::TransparentProxyManager::create();
    EXPECT_EQ(unsaved->connection().status(), provider::VPNStatus::invalid);
    EXPECT_THROW(unsaved->connection().startTunnel(), provider::ProviderError);

    // A running tunnel whose host dies reads as disconnected with the plugin failure.
    auto running = savedManager();
    StatusLog runningLog(running->connection());
    running->connection().startTunnel();
    ASSERT_TRUE(runningLog.waitFor(provider::VPNStatus::connected));
    // SIGKILL cannot be handled, so the host neither reports the stop nor removes its socket; the
    // client has to notice the loss itself.
    stopHost(SIGKILL);
    ASSERT_TRUE(runningLog.waitFor(provider::VPNStatus::disconnected));
    testsupport::Calls<std::optional<provider::ProviderError>> died;
    running->connection().fetchLastDisconnectError(died.callback());
    ASSERT_TRUE(died.waitFor(1));
    ASSERT_TRUE(std::get<0>(died.at(0)));
    EXPECT_TRUE(std::get<0>(died.at(0))->is(provider::errorDomain::vpnConnection, provider::vpnConnectionPluginFailed));
    // With no host the call throws; after a plain stop, with the host still up, the reply was none
    // instead.
    EXPECT_THROW(running->connection().sendProviderMessage(Bytes{1}, [](std::optional<Bytes>) {}), provider::ProviderError);

    // A new host takes over the socket the dead one left behind, and the saved configurations.
    startHost();
    // These are the failing and the running configuration; the unsaved one never reached the host.
    EXPECT_EQ(loadAll().size(), 2u);
}

TEST_F(HostProcessTest, RemovingOrDisablingARunningConfigurationStopsIt) {
    auto manager = savedManager();
    StatusLog log(manager->connection());
    manager->connection().startTunnel();
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::connected));
    // The change counts for the host only once it is saved; that save is what stops the tunnel.
    manager->isEnabled = false;
    ErrorCalls saved;
    manager->saveToPreferences(saved.callback());
    // Connecting and connected fill the first two places, so the disconnected must be a later
    // entry.
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::disconnected, 2));

    manager->isEnabled = true;
    manager->saveToPreferences(saved.callback());
    // One recorder serves both saves, so two calls mean that both have been answered before the
    // next start.
    ASSERT_TRUE(saved.waitFor(2));
    const auto again = log.mark();
    manager->connection().startTunnel();
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::connected, again));
    ErrorCalls removed;
    manager->removeFromPreferences(removed.callback());
    ASSERT_TRUE(removed.waitFor(1));
    EXPECT_FALSE(std::get<0>(removed.at(0)));
    // A removed configuration ends as invalid, like one never saved, not as disconnected.
    ASSERT_TRUE(log.waitFor(provider::VPNStatus::invalid));

    // The filter configuration is kept beside it.
    auto& filter = provider::FilterManager::shared();
    provider::FilterProviderConfiguration configuration;
    configuration.filterSockets = true;
    configuration.filterDataProviderBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
    configuration.vendorConfiguration = provider::PlistDictionary{{"routing", Bytes{'{', '}'}}, {"revision", 7}};
    filter.providerConfiguration = configuration;
    filter.localizedDescription = "Muvelo Kill Switch";
    filter.isEnabled = true;
    ErrorCalls filterSaved;
    filter.saveToPreferences(filterSaved.callback());
    ASSERT_TRUE(filterSaved.waitFor(1));
    EXPECT_FALSE(std::get<0>(filterSaved.at(0)));
    // Cleared here so that the values compared below can only have come from the load.
    filter.providerConfiguration.reset();
    filter.isEnabled = false;
    ErrorCalls filterLoaded;
    filter.loadFromPreferences(filterLoaded.callback());
    ASSERT_TRUE(filterLoaded.waitFor(1));
    EXPECT_EQ(filter.providerConfiguration, configuration);
    EXPECT_TRUE(filter.isEnabled);
    ErrorCalls filterRemoved;
    filter.removeFromPreferences(filterRemoved.callback());
    ASSERT_TRUE(filterRemoved.waitFor(1));
    EXPECT_FALSE(filter.providerConfiguration);
}

} // namespace
} // namespace muvelo::platform::host
