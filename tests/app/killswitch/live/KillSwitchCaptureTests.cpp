// The kill switch end to end under transparent capture, in network namespaces made by the test: the
// app's kill switch service installs the content filter with a copy of the routing through a real
// MuveloCore, and a program whose rule has the kill switch on is held while the proxy is not serving
// and let through again once it serves; a program whose rule has it off is never held.

#include "app/killswitch/HostFilterSystem.h"
#include "app/killswitch/KillSwitchConfigurationService.h"
#include "app/shell/MainActor.h"
#include "platform/capture/TransparentRules.h"
#include "platform/provider/FilterManager.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/json/Coding.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;
using testsupport::haveTool;
using testsupport::readWholeFile;
using testsupport::runCommand;
using testsupport::runShell;

// Pads n to the twelve digits of the last group, so heldID(10) ends in 000000000010 and equal
// numbers give equal ids. The parse result is used at once, so n must not be negative: a minus
// sign would stand among the hex digits.
UUID heldID(int n) {
    // 36 characters of UUID text and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

// Counts the places where the text occurs in the whole log so far. The log only grows during a
// test, so callers compare two counts, or rely on a log that began empty.
std::size_t relayedThroughDante(const std::string& log) {
    std::size_t count = 0;
    // Stepping one past the start of a match keeps find from returning the same match forever;
    // npos ends the loop.
    for (std::size_t at = 0; (at = log.find("tcp/connect", at)) != std::string::npos; ++at) ++count;
    return count;
}

// Why this machine cannot run the test; none when it can. The queue step takes nftables' own queue
// expression or, where the kernel lacks it, iptables-nft's NFQUEUE target.
std::optional<std::string> captureUnsupported(bool root, const platform::capture::TransparentRules::KernelFeatures& kernel,
                                              bool haveXtablesQueue) {
    // The first condition that fails gives the reason, so the order matters: without root, or with
    // nftables unusable, the feature flags below say nothing useful.
    if (!root) return "transparent capture needs root (network namespaces, nftables)";
    if (!kernel.unusable.empty()) return "nftables cannot be used: " + kernel.unusable;
    if (!kernel.tproxy) return "this kernel has no nftables tproxy";
    // Either queue is enough on its own; the test is skipped for this reason when both are absent.
    if (!kernel.nativeQueue && !haveXtablesQueue) return "this kernel has no nftables queue and iptables-nft is not installed";
    return std::nullopt;
}

// The probe takes its facts as arguments, so every answer can be checked here without root and on
// a kernel of any kind.
TEST(KillSwitchCaptureProbe, SaysWhyTheMachineCannotCapture) {
    using Features = platform::capture::TransparentRules::KernelFeatures;
    Features full;
    full.nativeQueue = true;
    full.tproxy = true;
    // Each variant is a copy of the full set with one thing changed, so a row's reason can come
    // from that change alone.
    Features xtables = full;
    xtables.nativeQueue = false;
    Features noTproxy = full;
    noTproxy.tproxy = false;
    Features broken = full;
    broken.unusable = "no nf_tables";
    struct Row {
        bool root;
        Features kernel;
        bool haveXtables;
        std::optional<std::string> reason;
    };
    // The xtables kernel appears twice, and only haveXtables differs: true gives no reason, false
    // gives the missing queue. The broken kernel still claims both features, which shows that
    // unusable is looked at before them.
    for (const Row& row : {Row{true, full, false, std::nullopt}, Row{true, xtables, true, std::nullopt},
                           Row{true, xtables, false, "this kernel has no nftables queue and iptables-nft is not installed"},
                           Row{true, noTproxy, true, "this kernel has no nftables tproxy"},
                           Row{true, broken, true, "nftables cannot be used: no nf_tables"},
                           Row{false, full, true, "transparent capture needs root (network namespaces, nftables)"}})
        EXPECT_EQ(captureUnsupported(row.root, row.kernel, row.haveXtables), row.reason);
}

// A client namespace where MuveloCore captures, with dante on its 127.0.0.1:1080, and a remote one
// with an HTTP server on 198.51.100.2:8080 and a UDP echo on 198.51.100.2:5300. The programs are
// copies of curl (and one of python3, for UDP) beside a link to MuveloCore.
class KillSwitchCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Made once and never deleted, so work posted late in the process still finds its queue.
        // Being static, it can be used by the lambda below without a capture.
        static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.killswitch-capture-main");
        platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    }

    // The skips come before anything is made or installed. TearDown runs after a skip or a failed
    // ASSERT as well, and goes by the flags set on the way to know what there is to undo.
    void SetUp() override {
        const auto& kernel = platform::capture::TransparentRules::kernelFeatures();
        if (const auto reason = captureUnsupported(::geteuid() == 0, kernel, haveTool("iptables-nft")))
            GTEST_SKIP() << *reason;
        for (const char* tool : {"ip", "nft", "curl", "python3", "danted"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        std::cout << "queue step: " << (kernel.nativeQueue ? "nftables queue" : "iptables-nft NFQUEUE") << "\n";
        // Tasks of the main actor now run on the fixture's virtual clock, and move only when the
        // test drives vt.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        actorInstalled = true;
        // The process id keeps the namespaces and the folder of test processes running at the same
        // time apart.
        const std::string id = std::to_string(::getpid());
        client = "mvksc" + id;
        remote = "mvksr" + id;
        // The folder lies beside the MuveloCore binary because a hard link cannot cross file
        // systems.
        dir = (fs::path(MUVELO_CORE_PATH).parent_path() / ("mvkscap" + id)).string();
        // create_directory returns false for a folder that exists, so one left by an earlier
        // process with the same id has to go first.
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ::chmod(dir.c_str(), 0700);
        // Set before the namespaces are made, so that TearDown also removes a set that was only
        // half built.
        made = true;
        std::error_code linked;
        fs::create_hard_link(MUVELO_CORE_PATH, dir + "/MuveloCore", linked);
        ASSERT_FALSE(linked) << linked.message();

        // Linux allows 15 characters in an interface name, so at most the last eight digits of the
        // id are used: 4321 gives mvs4321, and a nine-digit 123456789 would give mvs23456789.
        const std::string veth = "mvs" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        ASSERT_TRUE((testsupport::CaptureNamespaces{client, remote, veth, {}, {}, {}}.make()))
            << "the namespaces could not be made";
        testsupport::writeDantedConfiguration(dir, "198.51.100.1", "connect", true);
        fs::create_directory(dir + "/site");
        std::ofstream(dir + "/site/index.html") << "hello from remote\n";
        const std::string inClient = "ip netns exec " + client + " ";
        const std::string inRemote = "ip netns exec " + remote + " ";
        // danted puts itself in the background with -D, so this call returns. The Python servers
        // below do not, hence their trailing ampersand, and a 0 from those calls only says that
        // the shell started them.
        ASSERT_EQ(runShell(inClient + "danted -D -f " + dir + "/danted.conf -p " + dir + "/danted.pid >/dev/null 2>&1"), 0);
        ASSERT_EQ(runShell("cd " + dir + "/site && " + inRemote + "python3 -m http.server --bind 198.51.100.2 8080 >/dev/null 2>&1 &"), 0);
        std::ofstream(dir + "/udp-echo.py") << "import socket\n"
                                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                "s.bind(('198.51.100.2', 5300))\n"
                                                "while True:\n"
                                                "    d, a = s.recvfrom(65535)\n"
                                                "    s.sendto(d, a)\n";
        ASSERT_EQ(runShell(inRemote + "python3 " + dir + "/udp-echo.py >/dev/null 2>&1 &"), 0);
        // Polls until all three sockets are bound, since a request sent earlier would fail for a
        // reason that has nothing to do with the filter.
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell(inClient + "sh -c 'ss -ltn | grep -q 127.0.0.1:1080'") == 0 &&
                   runShell(inRemote + "sh -c 'ss -ltn | grep -q 198.51.100.2:8080'") == 0 &&
                   runShell(inRemote + "sh -c 'ss -lun | grep -q 198.51.100.2:5300'") == 0;
        })) << "the servers did not start";
        // The same curl under two paths: the rules name programs by path, so a difference in
        // outcome comes from the rule and not from the program.
        for (const char* name : {"curl-held", "curl-plain"})
            ASSERT_EQ(runShell("cp \"$(command -v curl)\" " + dir + "/" + name), 0);
        // The interpreter itself, identified by its own path as the other programs are.
        ASSERT_EQ(runShell("cp \"$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')\" " + dir +
                           "/udp-held"),
                  0);
        // The timeout ends the wait when datagrams vanish without an answer. The socket is
        // connected so that an ICMP refusal also reaches it as an OSError, and either way the
        // class name of the error is printed in place of the echo.
        std::ofstream(dir + "/udp-client.py") << "import socket\n"
                                                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                  "s.settimeout(30)\n"
                                                  "s.connect(('198.51.100.2', 5300))\n"
                                                  "try:\n"
                                                  "    s.send(b'ping')\n"
                                                  "    print(s.recv(100).decode())\n"
                                                  "except OSError as e:\n"
                                                  "    print(type(e).__name__)\n";
    }

    void TearDown() override {
        // A test that ended on a failed ASSERT never reached stopCore. The core is killed and
        // reaped here, before its namespace and folder are removed.
        if (core.pid > 0) {
            ::kill(core.pid, SIGKILL);
            ::waitpid(core.pid, nullptr, 0);
            core.pid = -1;
        }
        // Tasks that are ready run while their executor is still the installed one. Then the
        // system clock and the main queue take over, because vt is destroyed with the fixture and
        // the installed actor must not outlive it.
        if (actorInstalled) {
            vt.runUntilIdle();
            MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
        }
        if (!made) return;
        // Everything the test made lives in its namespaces and its folders.
        testsupport::CaptureNamespaces{client, remote}.remove();
        fs::remove_all(dir);
        // The core's root is apart from dir, so it needs its own removal; an empty one means there
        // is nothing to remove.
        if (!core.root.empty()) fs::remove_all(core.root);
    }

    // Both programs go through dante; only the first one's rule has the kill switch on.
    RoutingConfiguration routing(bool heldKillSwitch = true) const {
        // This local is the configuration being built and hides the fixture's flag of the same
        // name.
        RoutingConfiguration made;
        ProxyProfileDTO dante;
        dante.id = heldID(1);
        dante.name = "Dante";
        dante.type = ProxyType::socks5;
        dante.host = "127.0.0.1";
        dante.port = 1080;
        dante.isEnabled = true;
        dante.supportedProtocols = SupportedProtocols::both;
        made.proxies.wrappedValue = {dante};
        // The path must match the copy made in SetUp, such as dir/curl-held for "curl-held".
        auto rule = [this](int n, const std::string& program, bool killSwitch) {
            AppRuleDTO r;
            r.id = heldID(n);
            r.bundleID = program;
            r.appName = program;
            r.appType = AppType::cli;
            r.appPath = dir + "/" + program;
            // The same id as the proxy above: all three rules point at dante, and only their kill
            // switch can tell them apart.
            r.target = OutboundReference::entry(heldID(1));
            r.killSwitch = killSwitch;
            return r;
        };
        // curl-plain never has the kill switch. The argument moves the other two together, so
        // routing(false) is the same routing with no kill switch left in it.
        made.rules = {rule(10, "curl-held", heldKillSwitch), rule(11, "curl-plain", false),
                      rule(12, "udp-held", heldKillSwitch)};
        made.defaultTarget = OutboundReference::direct();
        // Fixed, so that a rewritten routing differs from the installed one in the kill switch
        // flags and in nothing else.
        made.configurationID = heldID(2);
        return made;
    }

    // Takes its proxies and rules from routing(), so that the tunnel and the filter's copy of the
    // routing agree on the programs and the proxy.
    StartupConfiguration startup() const {
        const RoutingConfiguration r = routing();
        StartupConfiguration made;
        made.defaultMode = ProxyMode::direct;
        made.proxySettings = ProxySettings::defaultSettings();
        made.proxySettings.proxyFailureBehavior = ProxyFailureBehavior::block;
        made.proxies = r.proxies;
        made.rules = r.rules;
        return made;
    }

    // Runs `body` on virtual time while MuveloCore answers from its own process: its outcome, or the
    // text of its failure.
    template <class T, class F>
    std::variant<T, std::string> onActor(F body) {
        // Stays empty until the task ends; that is what the polling below waits for.
        std::optional<std::variant<T, std::string>> outcome;
        Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                outcome.emplace(co_await body());
            } catch (const KillSwitchFilterSystemError&) {
                // Handlers are tried in order, so this one stands before the general one and gives
                // the filter system's error a fixed text.
                outcome.emplace(std::string("permissionDenied"));
            } catch (const std::exception& error) {
                outcome.emplace(std::string(error.what()));
            }
        });
        // The answer arrives in real time from another process, so a single runUntilIdle could
        // return before there is anything to resume. Each poll runs whatever has become ready
        // since the last one.
        EXPECT_TRUE(testsupport::eventually([&] {
            vt.runUntilIdle();
            return outcome.has_value();
        }));
        // With no outcome the callers get a string instead of a T, so their holds_alternative
        // checks fail and print this text.
        return outcome.value_or(std::string("unfinished"));
    }

    // The time limit turns a connection that is held without an answer into a non-zero exit code
    // instead of a hang, and -s keeps the progress meter out of the way.
    testsupport::CommandResult curl(const std::string& program) {
        return runCommand({"ip", "netns", "exec", client, dir + "/" + program, "-sS", "--max-time", "30",
                           "http://198.51.100.2:8080/"});
    }
    // One datagram to the remote echo: the echo, or the name of the error the socket met.
    std::string udpPing() {
        return runCommand({"ip", "netns", "exec", client, dir + "/udp-held", dir + "/udp-client.py"}, true).output;
    }
    bool tunnelIs(platform::provider::VPNStatus status) {
        return testsupport::coreEventually([&] { return core.manager->connection().status() == status; });
    }

    // The log level goes into this process's environment, which the core inherits, so it is set
    // before the launch. The tests wait on lines of that log. The core runs inside the client
    // namespace, from the link in dir.
    testsupport::CoreLaunch transparentLaunch() const {
        ::setenv("MUVELO_LOG", "info", 1);
        testsupport::CoreLaunch launch;
        launch.corePath = dir + "/MuveloCore";
        launch.source = "transparent";
        launch.prefix = {"ip", "netns", "exec", client};
        launch.output = dir + "/core.log";
        return launch;
    }
    // Called last in a test, while the namespace still exists. A clean stop means exit status 0
    // and no muvelo table left; nft fails when asked for a table that is not there, so non-zero is
    // the wanted result.
    void stopCore() {
        const auto [disconnected, status] = core.stop();
        EXPECT_TRUE(disconnected);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << coreLog();
        EXPECT_NE(runShell("ip netns exec " + client + " nft list table inet muvelo >/dev/null 2>&1"), 0)
            << "the capture rules are gone after the stop";
    }
    // Must match the core's log line to the letter. Protocol 6 is TCP; the line for datagrams has
    // 17, which is UDP.
    std::string heldLine() const { return "Kill Switch holds " + dir + "/curl-held: proto=6 remote=198.51.100.2:8080"; }

    std::string coreLog() const { return readWholeFile(dir + "/core.log"); }
    std::string danteLog() const { return readWholeFile(dir + "/danted.log"); }

    platform::runtime::testing::VirtualTimeExecutor vt;
    // Under transparent capture the host takes the filter: no refusal asks where a local proxy listens.
    HostFilterSystem system{platform::provider::FilterManager::shared(), {}};
    // Built from system and therefore declared after it: members are made in this order and
    // destroyed in the reverse one.
    KillSwitchConfigurationService service{system, 10};
    std::string client, remote, dir;
    bool made = false;
    bool actorInstalled = false;
    testsupport::CoreProcess core;
};

TEST_F(KillSwitchCapture, AKillSwitchProgramIsHeldWhileTheProxyIsNotServing) {
    // An empty string means success; anything else is the text of the failure.
    ASSERT_EQ(core.start(transparentLaunch(), startup(), "killswitch-capture"), "") << coreLog();

    auto installed = onActor<KillSwitchFilterRecord>([&] { return service.install(routing()); });
    ASSERT_TRUE(std::holds_alternative<KillSwitchFilterRecord>(installed)) << std::get<std::string>(installed) << coreLog();
    EXPECT_EQ(std::get<KillSwitchFilterRecord>(installed).state, KillSwitchFilterState::enabled);
    // Waits for the core itself to report the filter, so that the requests below do not run ahead
    // of it.
    ASSERT_TRUE(testsupport::coreEventually([&] { return coreLog().find("Content filter") != std::string::npos; }))
        << coreLog();

    // Serving: both go through dante.
    const std::size_t before = relayedThroughDante(danteLog());
    EXPECT_EQ(curl("curl-held").output, "hello from remote\n") << coreLog();
    EXPECT_EQ(curl("curl-plain").output, "hello from remote\n") << coreLog();
    // The page looks the same whether it came directly or through dante, so only the count proves
    // the route: one connection for each curl.
    EXPECT_EQ(relayedThroughDante(danteLog()), before + 2) << danteLog();

    // Not serving: the kill-switch program is held; the other one is handed back and goes direct.
    core.manager->connection().stopTunnel();
    // Without this wait the next curl could still be served by a tunnel on its way down.
    ASSERT_TRUE(tunnelIs(platform::provider::VPNStatus::disconnected)) << coreLog();
    // A new baseline taken after the stop; the checks below compare with it, not with the first
    // count.
    const std::size_t stopped = relayedThroughDante(danteLog());
    const auto held = curl("curl-held");
    EXPECT_NE(held.exitCode, 0) << coreLog();
    EXPECT_EQ(held.output, "") << coreLog();
    // The log is written off the flow's thread: the line may land a moment after the client saw the hold.
    EXPECT_TRUE(testsupport::coreEventually([&] { return coreLog().find(heldLine()) != std::string::npos; }))
        << "the content filter held it: " << coreLog();
    // How the datagram fails is left open: a timeout and a refusal print different names, and both
    // pass.
    EXPECT_NE(udpPing(), "ping\n") << coreLog();
    EXPECT_TRUE(testsupport::coreEventually([&] {
        return coreLog().find("Kill Switch holds " + dir + "/udp-held: proto=17 remote=198.51.100.2:5300") != std::string::npos;
    })) << "its datagrams are held too: " << coreLog();
    // Also the control for the holds above: the remote server can be reached directly, so the
    // failures did not come from the network.
    EXPECT_EQ(curl("curl-plain").output, "hello from remote\n") << coreLog();
    EXPECT_EQ(relayedThroughDante(danteLog()), stopped) << "nothing went through dante while the proxy was stopped";

    // Serving again: released.
    ASSERT_EQ(core.startTunnel(), "") << coreLog();
    EXPECT_EQ(curl("curl-held").output, "hello from remote\n") << coreLog();
    // Only one more than at the stop: the direct request made in between added nothing, so this
    // one belongs to curl-held.
    EXPECT_EQ(relayedThroughDante(danteLog()), stopped + 1) << danteLog();

    // The filter is removed while the core is still running, before stopCore ends it.
    auto removed = onActor<KillSwitchConfigurationService::Removal>([&] { return service.remove(); });
    ASSERT_TRUE(std::holds_alternative<KillSwitchConfigurationService::Removal>(removed)) << std::get<std::string>(removed);
    EXPECT_TRUE(std::get<KillSwitchConfigurationService::Removal>(removed).removed);
    stopCore();
}

// The filter installed before the proxy ever started holds the program; the routing rewritten with
// its kill switch off lets it go direct while the proxy is still stopped.
TEST_F(KillSwitchCapture, ARewriteThatTurnsTheKillSwitchOffReleasesTheProgram) {
    ASSERT_EQ(core.launch(transparentLaunch(), "killswitch-rewrite"), "") << coreLog();
    // The configuration is only saved and startTunnel is never called, so for the whole test there
    // is a filter but no serving proxy.
    ASSERT_EQ(core.save(json::encodeJSON(startup())), "") << coreLog();
    auto installed = onActor<KillSwitchFilterRecord>([&] { return service.install(routing()); });
    ASSERT_TRUE(std::holds_alternative<KillSwitchFilterRecord>(installed)) << std::get<std::string>(installed) << coreLog();
    // On duty is decided before the filter's settings reach the kernel; only then is a new flow asked about.
    ASSERT_TRUE(testsupport::coreEventually([&] {
        // Both lines are looked for in one snapshot, in whichever order they were written.
        const std::string log = coreLog();
        return log.find("Content filter: on-duty") != std::string::npos &&
               log.find("Content filter: every new flow asked for") != std::string::npos;
    })) << coreLog();
    const auto held = curl("curl-held");
    EXPECT_NE(held.exitCode, 0) << coreLog();
    EXPECT_EQ(held.output, "") << coreLog();
    EXPECT_TRUE(testsupport::coreEventually([&] { return coreLog().find(heldLine()) != std::string::npos; })) << coreLog();
    EXPECT_EQ(curl("curl-plain").output, "hello from remote\n") << coreLog();

    using Kind = KillSwitchConfigurationService::Rewrite::Kind;
    auto rewritten = onActor<KillSwitchConfigurationService::Rewrite>([&] { return service.rewrite(routing(false)); });
    ASSERT_TRUE(std::holds_alternative<KillSwitchConfigurationService::Rewrite>(rewritten)) << std::get<std::string>(rewritten);
    // The filter stays enabled after the rewrite, although no rule asks for a hold any more;
    // releasing the program does not take a removal.
    EXPECT_EQ(std::get<KillSwitchConfigurationService::Rewrite>(rewritten),
              (KillSwitchConfigurationService::Rewrite{Kind::rewritten, KillSwitchFilterState::enabled, 2}));
    // The rewrite can return before the core has acted on it, and a curl started too early could
    // still be held.
    ASSERT_TRUE(testsupport::coreEventually([&] { return coreLog().find("Content filter: stand-down") != std::string::npos; }))
        << coreLog();
    EXPECT_EQ(curl("curl-held").output, "hello from remote\n") << coreLog();
    EXPECT_EQ(udpPing(), "ping\n") << coreLog();
    // An absolute count works here because SetUp made the folder, and dante's log in it, anew for
    // this test. Zero shows that the requests went direct.
    EXPECT_EQ(relayedThroughDante(danteLog()), 0u) << "the proxy never ran: " << danteLog();

    (void)onActor<KillSwitchConfigurationService::Removal>([&] { return service.remove(); });
    stopCore();
}

} // namespace
} // namespace muvelo
