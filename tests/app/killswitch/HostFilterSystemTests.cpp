// The kill switch's filter system over the app's filter manager, against an extension host in this
// process on a temporary control socket: an install and a rewrite round trip through the host, and
// the host's refusal of an enabled filter under the local proxy read as the system's refusal, with
// the host's own words and whether its local proxy listens.
#include "app/killswitch/HostFilterSystem.h"
#include "app/killswitch/KillSwitchConfigurationService.h"
#include "app/shell/MainActor.h"
#include "platform/host/ExtensionHost.h"
#include "platform/host/HostFlowSource.h"
#include "platform/provider/FilterManager.h"
#include "platform/provider/TunnelManager.h"
#include "platform/provider/detail/HostClient.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/app/killswitch/KillSwitchRoutingFixtures.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// Drives KillSwitchConfigurationService and HostFilterSystem against a real ExtensionHost living
// in the test process. KillSwitchHost starts the host in its own folder and points the
// process-wide HostClient at its socket, so it must exist before the service is used. The fixture
// then runs each service call through run(), on virtual time, while the host answers from its own
// threads. Since the client and the FilterManager are shared between tests, each host test calls
// reachHost() before its real steps.
struct KillSwitchHost {
    explicit KillSwitchHost(platform::host::FlowSourceKind source)
        : dir(fs::temp_directory_path() / ("muvelo-killswitch-host-" + std::to_string(::getpid()) + "-" +
                                           std::string(source == platform::host::FlowSourceKind::local ? "local" : "transparent"))) {
        // The name depends only on process and flow source, so two local hosts in one run use the
        // same folder; clearing it keeps a saved configuration from leaking into the next host.
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        options = platform::host::HostOptions::forMode(platform::provider::HostMode::user);
        options.paths = {(dir / "run" / "control").string(), (dir / "configuration.json").string()};
        // The client connects from this same process, so the expected peer is the user running the
        // test.
        options.peers.ownerUID = ::getuid();
        options.flowSource = source;
        host = std::make_unique<platform::host::ExtensionHost>(options, platform::host::ProviderFactory{});
        host->start();
        // Set once the host has started, and for the whole process: later connections go to this
        // host until another one replaces the path.
        platform::provider::detail::HostClient::setSocketPath(options.paths.controlSocket);
    }
    // The host has to go first, while its socket and configuration file still exist; left to
    // member destruction, it would end after the folder was deleted.
    ~KillSwitchHost() {
        host.reset();
        fs::remove_all(dir);
    }
    fs::path dir;
    platform::host::HostOptions options;
    std::unique_ptr<platform::host::ExtensionHost> host;
};

struct HostFilterSystemTest : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    // Where the host's local proxy listens, as its hello says, the way the app asks it.
    static void localProxyAddresses(std::function<void(std::vector<std::string>)> answer) {
        platform::provider::fetchLocalProxyEndpoints(
            [answer](std::vector<platform::provider::HostEndpoint> endpoints, std::optional<platform::provider::ProviderError>) {
                std::vector<std::string> addresses;
                for (const auto& endpoint : endpoints) addresses.push_back(endpoint.hostname + ":" + endpoint.port);
                answer(addresses);
            });
    }
    HostFilterSystem system{platform::provider::FilterManager::shared(), &HostFilterSystemTest::localProxyAddresses};
    std::optional<KillSwitchRefusal> refusal;
    // Built from the system member, so it must stay declared after it.
    KillSwitchConfigurationService service{system, 10};

    static void SetUpTestSuite() {
        // Allocated once and never deleted, so work can still be posted to it after any single
        // test has ended.
        static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.killswitch-main");
        platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    }
    void SetUp() override { MainActor::install(MainActor(vt.executor(), vt.clock())); }
    void TearDown() override {
        // Leftover work runs while the executor still exists. The main actor is then moved off
        // virtual time, since the executor and clock it was given die with this fixture.
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Runs `body` on virtual time while the host answers on its own threads: its outcome, or the
    // text of its failure.
    template <class T, class F>
    std::variant<T, std::string> run(F body) {
        // Stays empty until the body has ended, which is how the polling below knows it is done. A
        // finished outcome holds either the value or a string.
        std::optional<std::variant<T, std::string>> outcome;
        Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                outcome.emplace(co_await body());
            } catch (const KillSwitchFilterSystemError& error) {
                // Kept aside because the outcome carries only a fixed text. That text is the same
                // for any KillSwitchFilterSystemError, so a test that cares about the details must
                // compare the stored refusal as well.
                refusal = error.refusal();
                outcome.emplace(std::string("permissionDenied"));
            } catch (const std::exception& error) {
                outcome.emplace(std::string(error.what()));
            }
        });
        // Virtual time alone cannot finish the call: the host's reply arrives from real threads,
        // so each poll runs whatever has been queued since the last one.
        EXPECT_TRUE(testsupport::eventually([&] {
            vt.runUntilIdle();
            return outcome.has_value();
        }));
        return outcome.value_or(std::string("unfinished"));
    }
    // Past a connection to an earlier host that may still be on its way out.
    void reachHost() {
        // Any record counts as success, whatever its state; a failed load comes back as a string
        // and is tried again.
        EXPECT_TRUE(testsupport::eventually(
            [&] { return std::holds_alternative<KillSwitchFilterRecord>(run<KillSwitchFilterRecord>([&] { return service.load(); })); }));
    }
};

TEST_F(HostFilterSystemTest, InstallAndRewriteRoundTripThroughTheHost) {
    KillSwitchHost host(platform::host::FlowSourceKind::transparent);
    reachHost();
    (void)run<KillSwitchConfigurationService::Removal>([&] { return service.remove(); });
    // Starts from a removed filter, because the shared manager may carry state over; the removal's
    // own result does not matter.
    auto installed = run<KillSwitchFilterRecord>([&] { return service.install(testsupport::routingWith("s3cret-pass", 2)); });
    ASSERT_TRUE(std::holds_alternative<KillSwitchFilterRecord>(installed)) << std::get<std::string>(installed);
    const auto& record = std::get<KillSwitchFilterRecord>(installed);
    EXPECT_EQ(record.state, KillSwitchFilterState::enabled);
    ASSERT_TRUE(record.vendor);
    EXPECT_EQ(record.vendor->revision, 1);
    // What comes back is the filter's copy of the routing, not the routing itself, so the expected
    // value must pass through filterCopy too.
    EXPECT_EQ(record.vendor->routing, KillSwitchConfigurationService::filterCopy(testsupport::routingWith("s3cret-pass", 2)));
    const auto& saved = platform::provider::FilterManager::shared().providerConfiguration;
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->filterSockets);
    EXPECT_FALSE(saved->filterPackets);
    EXPECT_EQ(saved->filterDataProviderBundleIdentifier, "com.ravik.Muvelo.MuveloCore");
    EXPECT_EQ(platform::provider::FilterManager::shared().localizedDescription, "Muvelo Kill Switch");
    // Reads the file the host itself wrote, so the check covers what reaches the disk and not just
    // what the client holds.
    const std::string onDisk = [&] {
        std::ifstream in(host.options.paths.configurationFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_EQ(onDisk.find("s3cret-pass"), std::string::npos) << "the host keeps no secret";

    using Kind = KillSwitchConfigurationService::Rewrite::Kind;
    // Only the password differs from the installed routing. It is not part of the filter's copy,
    // so there is nothing to write and the revision stays 1.
    auto same = run<KillSwitchConfigurationService::Rewrite>([&] { return service.rewrite(testsupport::routingWith("other", 2)); });
    EXPECT_EQ(std::get<KillSwitchConfigurationService::Rewrite>(same).kind, Kind::unchanged);
    // The second argument goes from 2 to 3, which does change the copy. The revision becomes 2,
    // one step from the install, as the unchanged rewrite used up no number.
    auto changed = run<KillSwitchConfigurationService::Rewrite>([&] { return service.rewrite(testsupport::routingWith("pw", 3)); });
    EXPECT_EQ(std::get<KillSwitchConfigurationService::Rewrite>(changed),
              (KillSwitchConfigurationService::Rewrite{Kind::rewritten, KillSwitchFilterState::enabled, 2}));
    auto removed = run<KillSwitchConfigurationService::Removal>([&] { return service.remove(); });
    EXPECT_EQ(std::get<KillSwitchConfigurationService::Removal>(removed),
              (KillSwitchConfigurationService::Removal{true, KillSwitchFilterRecord::notInstalled}));
}

TEST_F(HostFilterSystemTest, AnEnabledFilterUnderTheLocalProxyIsTheSystemsRefusalInTheHostsWords) {
    // Compared character for character with the message the host sends, so rewording it there
    // breaks this test.
    const std::string hostsWords = "The content filter holds apps only under transparent capture; MuveloCore runs the local proxy";
    struct Case {
        const char* what;
        std::vector<platform::provider::HostEndpoint> listening;
        bool underLocalProxy;
    };
    // The host refuses in both cases with the same words; only the flag differs, and it follows
    // the endpoints the host announces.
    const Case cases[] = {
        {"its local proxy listens", {{"127.0.0.1", "24180"}}, true},
        {"its hello names no local proxy", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KillSwitchHost host(platform::host::FlowSourceKind::local);
        // Set before the client is known to have reached this host, so that its hello can already
        // carry them.
        host.host->setLocalProxyEndpoints(c.listening);
        reachHost();
        // run() overwrites this only when a call is refused, so a value from the previous case
        // would otherwise linger.
        refusal.reset();
        EXPECT_EQ(std::get<std::string>(run<KillSwitchFilterRecord>([&] { return service.install(testsupport::routingWith("pw")); })),
                  "permissionDenied");
        EXPECT_EQ(refusal, (KillSwitchRefusal{hostsWords, c.underLocalProxy}));
        // A refused install must leave nothing behind: the next load reports no filter, not a
        // disabled one.
        auto after = run<KillSwitchFilterRecord>([&] { return service.load(); });
        EXPECT_EQ(std::get<KillSwitchFilterRecord>(after), KillSwitchFilterRecord::notInstalled);
    }
}

TEST(HostFilterSystemDictionary, PlistKindsRoundTrip) {
    // One value of each kind: bytes, integer, boolean, floating point and text. The kind must
    // survive as well as the value, so true may not return as 1, nor 3 as 3.0. The explicit types
    // pin down which kind each literal takes.
    const VendorConfiguration dictionary{{"routing", Bytes{'{', '}'}}, {"revision", std::int64_t{3}}, {"flag", true},
                                         {"ratio", 0.5}, {"text", std::string("x")}};
    EXPECT_EQ(HostFilterSystem::vendorOf(HostFilterSystem::plistOf(dictionary)), dictionary);
}

} // namespace
} // namespace muvelo
