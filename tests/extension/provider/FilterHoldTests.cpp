// The kill switch held by MuveloFilter, which outlives MuveloCore, in network namespaces of the
// test's own: a program with the kill switch and one without send a bounded loop of connections to
// a counting server in a second namespace, routed through dante beside that server, while
// MuveloCore's tunnel is stopped, the configuration is switched, MuveloCore is killed (serving and
// stopped), frozen, thawed and started again, and MuveloFilter itself is killed and started again.
// The server tells direct connections (from the client's own address) from proxied ones (dante's
// address); the held program must never reach it directly. The time back to service after each
// event is printed.

#include "extension/provider/ExtensionComposition.h"
#include "platform/capture/FilterHost.h"
#include "platform/provider/FilterManager.h"
#include "platform/provider/HostPaths.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/ipc/KillSwitchRouting.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::readWholeFile;
using testsupport::runShell;

UUID holdID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

double holdNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One connection the server took: when (CLOCK_MONOTONIC seconds), from where, from which program.
struct HoldArrival {
    double at = 0;
    std::string source;
    std::string program;
};

pid_t holdSpawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void holdEnd(pid_t& pid, int signal = SIGKILL) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

const char* holdStepName(platform::capture::FilterQueueStep step) {
    return step == platform::capture::FilterQueueStep::native ? "nft" : "xtables";
}

class FilterHold : public ::testing::TestWithParam<platform::capture::FilterQueueStep> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the kill switch's queue needs root (network namespaces, nftables)";
        for (const char* tool : {"ip", "nft", "python3", "danted"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (GetParam() == platform::capture::FilterQueueStep::native && !platform::capture::filterHostNativeQueue())
            GTEST_SKIP() << "this kernel's nftables has no queue expression: the xtables step is tested instead";
        if (GetParam() == platform::capture::FilterQueueStep::xtables &&
            (!haveTool("iptables-nft") || !haveTool("ip6tables-nft")))
            GTEST_SKIP() << "iptables-nft is not installed";
        const std::string id = std::to_string(::getpid());
        client = "mvholdc" + id;
        remote = "mvholdr" + id;
        dir = (fs::path(MUVELO_CORE_PATH).parent_path() / ("mvhold" + id)).string();
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ::chmod(dir.c_str(), 0700);
        made = true;
        std::error_code linked;
        fs::create_hard_link(MUVELO_CORE_PATH, dir + "/MuveloCore", linked);
        ASSERT_FALSE(linked) << linked.message();
        fs::create_hard_link(MUVELO_FILTER_PATH, dir + "/MuveloFilter", linked);
        ASSERT_FALSE(linked) << linked.message();
        const std::string veth = "mvh" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        ASSERT_TRUE((testsupport::CaptureNamespaces{client, remote, veth, {}, {"198.51.100.4/24"}, {}}.make()))
            << "the namespaces could not be made";
        // dante runs beside the server and leaves from .4, told from the programs' direct connections
        // (.1). In the client's namespace its own connections would be captured as well: one that
        // MuveloCore cannot attribute it carries itself, from .1, after it has passed through dante.
        testsupport::writeDantedConfiguration(dir, "198.51.100.4", "connect", false, "198.51.100.2");
        std::ofstream(dir + "/server.py") << "import socket, sys, time\n"
                                             "s = socket.socket()\n"
                                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                             "s.bind(('198.51.100.2', 8080))\n"
                                             "s.listen(64)\n"
                                             "log = open(sys.argv[1], 'a')\n"
                                             "while True:\n"
                                             "    c, a = s.accept()\n"
                                             "    c.settimeout(2)\n"
                                             "    try:\n"
                                             "        name = c.recv(64).decode().strip()\n"
                                             "    except Exception:\n"
                                             "        name = '?'\n"
                                             "    log.write('%.3f %s %s\\n' % (time.monotonic(), a[0], name))\n"
                                             "    log.flush()\n"
                                             "    c.close()\n";
        // Bounded: at most 6000 tries and 600 s, and it ends when its stop file appears.
        std::ofstream(dir + "/loop.py") << "import os, socket, sys, time\n"
                                           "name, stop = sys.argv[1], sys.argv[2]\n"
                                           "begun = time.monotonic()\n"
                                           "for i in range(6000):\n"
                                           "    if os.path.exists(stop) or time.monotonic() - begun > 600:\n"
                                           "        break\n"
                                           "    try:\n"
                                           "        c = socket.create_connection(('198.51.100.2', 8080), timeout=0.5)\n"
                                           "        c.sendall((name + '\\n').encode())\n"
                                           "        c.settimeout(1)\n"
                                           "        c.recv(1)\n"
                                           "        c.close()\n"
                                           "    except Exception:\n"
                                           "        pass\n"
                                           "    time.sleep(0.05)\n";
        const std::string inRemote = "ip netns exec " + remote + " ";
        ASSERT_EQ(runShell(inRemote + "danted -D -f " + dir + "/danted.conf -p " + dir + "/danted.pid >/dev/null 2>&1"), 0);
        server = holdSpawn({"ip", "netns", "exec", remote, "python3", dir + "/server.py", dir + "/arrivals.log"},
                           dir + "/server.out");
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell(inRemote + "sh -c 'ss -ltn | grep -q 198.51.100.2:1080'") == 0 &&
                   runShell(inRemote + "sh -c 'ss -ltn | grep -q 198.51.100.2:8080'") == 0;
        })) << "the servers did not start";
        const std::string python = "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')";
        for (const char* name : {"held-loop", "free-loop", "Muvelo"})
            ASSERT_EQ(runShell("cp \"" + python + "\" " + dir + "/" + name), 0);
        // MuveloCore with the link to this test's MuveloFilter.
        std::ofstream(dir + "/core.sh") << "#!/bin/sh\nexec " << dir << "/MuveloCore \"$@\" --filter-link=" << dir
                                        << "/filter.sock\n";
        ::chmod((dir + "/core.sh").c_str(), 0755);
    }

    void TearDown() override {
        if (!made) return;
        std::ofstream(dir + "/stop");
        for (pid_t* pid : {&heldLoop, &freeLoop, &filter, &server}) holdEnd(*pid);
        if (run.pid > 0) holdEnd(run.pid);
        testsupport::CaptureNamespaces{client, remote}.remove();
        fs::remove_all(dir);
        if (!run.root.empty()) fs::remove_all(run.root);
    }

    StartupConfiguration startup() const {
        StartupConfiguration made;
        made.defaultMode = ProxyMode::direct;
        made.proxySettings = ProxySettings::defaultSettings();
        ProxyProfileDTO proxy;
        proxy.id = holdID(1);
        proxy.name = "Dante";
        proxy.type = ProxyType::socks5;
        proxy.host = "198.51.100.2";
        proxy.port = 1080;
        proxy.isEnabled = true;
        made.proxies.wrappedValue = {proxy};
        auto rule = [this](int n, const std::string& program, bool killSwitch) {
            AppRuleDTO r;
            r.id = holdID(n);
            r.bundleID = program;
            r.appName = program;
            r.appType = AppType::cli;
            r.appPath = dir + "/" + program;
            r.target = OutboundReference::entry(holdID(1));
            r.killSwitch = killSwitch;
            return r;
        };
        made.rules = {rule(10, "held-loop", true), rule(11, "free-loop", false)};
        return made;
    }

    // The kill switch installed as the app installs it: the filter saved enabled with its copy of the
    // routing.
    void installFilter(const RoutingConfiguration& routing, std::int64_t revision = 1) {
        KillSwitchVendorConfiguration vendor;
        vendor.routing = routing;
        vendor.revision = revision;
        platform::provider::PlistDictionary dictionary;
        for (const auto& [key, value] : vendor.vendorConfiguration()) {
            if (const auto* bytes = std::get_if<Bytes>(&value)) dictionary[key] = platform::provider::PlistValue(*bytes);
            else if (const auto* number = std::get_if<std::int64_t>(&value)) dictionary[key] = platform::provider::PlistValue(*number);
        }
        auto& manager = platform::provider::FilterManager::shared();
        platform::provider::FilterProviderConfiguration configuration;
        configuration.filterSockets = true;
        configuration.filterDataProviderBundleIdentifier = "com.ravik.Muvelo.MuveloCore";
        configuration.vendorConfiguration = dictionary;
        manager.providerConfiguration = configuration;
        manager.localizedDescription = "Muvelo Kill Switch";
        manager.isEnabled = true;
        auto saved = std::make_shared<std::promise<std::optional<platform::provider::ProviderError>>>();
        manager.saveToPreferences([saved](std::optional<platform::provider::ProviderError> error) { saved->set_value(error); });
        auto result = saved->get_future();
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto error = result.get();
        ASSERT_FALSE(error) << error->description();
    }

    // The routing of startup(), or of another configuration whose rules hold the same programs.
    RoutingConfiguration routing(int firstRule = 10) const {
        const StartupConfiguration s = startup();
        RoutingConfiguration made;
        made.proxies = s.proxies;
        made.rules = s.rules;
        for (std::size_t i = 0; i < made.rules.size(); ++i) made.rules[i].id = holdID(firstRule + int(i));
        made.defaultTarget = OutboundReference::direct();
        return made;
    }

    // The app's switch to another configuration while the tunnel runs: its routing to the tunnel, then
    // its copy to the filter.
    void switchConfiguration(const RoutingConfiguration& next, std::int64_t revision) {
        auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
        auto answer = promise->get_future();
        run.manager->connection().sendProviderMessage(
            IPCMessage::make(IPCMessageType::syncConfiguration, encodePayload(IPCPayload(next))).encoded(),
            [promise](std::optional<Bytes> reply) { promise->set_value(std::move(reply)); }, std::chrono::seconds(30));
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto reply = answer.get();
        ASSERT_TRUE(reply);
        ASSERT_EQ(IPCMessage::decode(*reply).type, IPCMessageType::ack);
        installFilter(next, revision);
    }

    void startFilterProgram() {
        filter = holdSpawn({"ip", "netns", "exec", client, dir + "/MuveloFilter", "--configuration=" + configurationFile,
                            "--link=" + dir + "/filter.sock", std::string("--queue-step=") + holdStepName(GetParam())},
                           dir + "/filter.log");
        ASSERT_GT(filter, 0);
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell("ip netns exec " + client + " nft list table inet muvelo_filter >/dev/null 2>&1") == 0 &&
                   fs::exists(dir + "/filter.sock");
        })) << readWholeFile(dir + "/filter.log");
    }

    // MuveloCore again after it died, over the same saved configurations, its tunnel started.
    void restartCore() {
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell("ip netns exec " + client + " nft list table inet muvelo >/dev/null 2>&1") != 0;
        })) << "the dead MuveloCore's guardian removed its table";
        auto ready = [&] {
            std::size_t n = 0;
            const std::string log = coreLog();
            for (std::size_t at = 0; (at = log.find("MuveloCore is ready", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        // The dead one's guardian holds the capture's lock until its clean-up has ended: a start before
        // that is refused and ends, and is made again.
        const std::size_t before = ready();
        ASSERT_TRUE(testsupport::eventually([&] {
            if (run.pid > 0) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == run.pid)
                    run.pid = -1;
            }
            if (run.pid < 0)
                run.pid = holdSpawn({"ip", "netns", "exec", client, dir + "/core.sh", "--source=transparent"}, dir + "/core.log");
            return ready() > before;
        })) << coreLog();
        ASSERT_EQ(run.startTunnel(), "") << coreLog();
    }

    std::vector<HoldArrival> arrivals() const {
        std::vector<HoldArrival> found;
        std::istringstream lines(readWholeFile(dir + "/arrivals.log"));
        for (HoldArrival a; lines >> a.at >> a.source >> a.program;) found.push_back(a);
        return found;
    }
    // Arrivals of `program` from `source` after `since`.
    std::size_t count(const std::string& program, const std::string& source, double since = 0) const {
        std::size_t n = 0;
        for (const HoldArrival& a : arrivals())
            if (a.program == program && a.source == source && a.at > since) ++n;
        return n;
    }
    // Seconds from `since` to the first arrival of `program` from `source` (waiting for it).
    double backAfter(const std::string& program, const std::string& source, double since) const {
        double first = -1;
        testsupport::eventually([&] {
            for (const HoldArrival& a : arrivals())
                if (a.program == program && a.source == source && a.at > since) {
                    first = a.at;
                    return true;
                }
            return false;
        });
        return first < 0 ? -1 : first - since;
    }

    std::string coreLog() const { return readWholeFile(dir + "/core.log"); }
    std::string filterLog() const { return readWholeFile(dir + "/filter.log"); }

    static constexpr const char* direct = "198.51.100.1";
    static constexpr const char* proxied = "198.51.100.4";
    std::string client, remote, dir, configurationFile;
    bool made = false;
    pid_t server = -1, filter = -1, heldLoop = -1, freeLoop = -1;
    corehost::Run run;
};

TEST_P(FilterHold, TheHeldProgramNeverLeavesDirectlyWhateverHappensToMuveloCore) {
    ::setenv("MUVELO_LOG", "info", 1);
    corehost::Launch launch;
    launch.corePath = dir + "/core.sh";
    launch.source = "transparent";
    launch.prefix = {"ip", "netns", "exec", client};
    launch.output = dir + "/core.log";
    corehost::start(run, startup(), "hold", launch);
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    configurationFile = platform::provider::HostPaths::forMode(platform::provider::HostMode::user).configurationFile;
    installFilter(routing());
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(testsupport::eventually([&] { return coreLog().find("MuveloFilter holds the kill switch's apps") != std::string::npos; }))
        << "MuveloCore hands its holding over while linked: " << coreLog();

    const double begun = holdNow();
    for (auto [pid, name] : {std::pair{&heldLoop, "held-loop"}, std::pair{&freeLoop, "free-loop"}})
        *pid = holdSpawn({"ip", "netns", "exec", client, dir + "/" + name, dir + "/loop.py", name, dir + "/stop"},
                         dir + "/" + name + ".out");
    std::vector<std::string> report;
    double at = begun;
    auto tell = [&](const std::string& event, const std::string& who, double seconds) {
        char line[160];
        std::snprintf(line, sizeof line, "%-36s %-10s back after %.3f s (event at %.3f)", event.c_str(), who.c_str(),
                      seconds, at);
        report.push_back(line);
        std::printf("[ filter hold %s ] %s\n", holdStepName(GetParam()), line);
    };
    tell("serving at the start", "held", backAfter("held-loop", proxied, begun));
    // Enough tries after an event for a leak to show: the free program's own arrivals pace it.
    auto settle = [&](double since, const char* source) {
        EXPECT_TRUE(testsupport::eventually([&] { return count("free-loop", source, since) >= 5; }))
            << "the free program reaches the server " << (source == direct ? "directly" : "through dante");
    };

    // The tunnel stops; MuveloCore lives.
    at = holdNow();
    run.manager->connection().stopTunnel();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return run.manager->connection().status() == platform::provider::VPNStatus::disconnected; }));
    tell("tunnel stopped", "free", backAfter("free-loop", direct, at));
    settle(at, direct);
    at = holdNow();
    ASSERT_EQ(run.startTunnel(), "");
    tell("tunnel started", "held", backAfter("held-loop", proxied, at));

    // Another configuration while serving, whose rules hold the same programs.
    at = holdNow();
    switchConfiguration(routing(20), 2);
    ASSERT_FALSE(HasFatalFailure());
    tell("configuration switched", "held", backAfter("held-loop", proxied, at));
    settle(at, proxied);

    // kill -9 while serving: the guardian removes MuveloCore's table, MuveloFilter's stays.
    at = holdNow();
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    run.pid = -1;
    tell("kill -9 while serving", "free", backAfter("free-loop", direct, at));
    settle(at, direct);
    EXPECT_EQ(runShell("ip netns exec " + client + " nft list table inet muvelo_filter >/dev/null 2>&1"), 0);
    at = holdNow();
    restartCore();
    ASSERT_FALSE(HasFatalFailure());
    tell("restarted", "held", backAfter("held-loop", proxied, at));

    // Frozen: no answer to the link's pings; thawed: serving again.
    ::kill(run.pid, SIGSTOP);
    at = holdNow();
    ASSERT_TRUE(testsupport::eventually([&] { return filterLog().find("MuveloCore's proxy does not serve") != std::string::npos; }))
        << filterLog();
    const std::size_t heldTriesBefore = count("held-loop", proxied);
    // The held program keeps trying while frozen; each try is refused at once by the filter.
    testsupport::eventually([&] { return holdNow() - at > 3; });
    EXPECT_EQ(count("held-loop", proxied), heldTriesBefore) << "nothing passes a frozen proxy";
    at = holdNow();
    ::kill(run.pid, SIGCONT);
    tell("thawed after kill -STOP", "held", backAfter("held-loop", proxied, at));

    // kill -9 while the tunnel is stopped.
    run.manager->connection().stopTunnel();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return run.manager->connection().status() == platform::provider::VPNStatus::disconnected; }));
    at = holdNow();
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    run.pid = -1;
    settle(at, direct);

    // MuveloFilter itself dies and comes back (as systemd brings it back) while no MuveloCore runs: as
    // after a boot before MuveloCore started. While it is gone nothing new leaves.
    holdEnd(filter);
    at = holdNow();
    testsupport::eventually([&] { return holdNow() - at > 2; });
    EXPECT_EQ(count("free-loop", direct, at + 0.2), 0u) << "no reader on the queue: nothing new leaves";
    at = holdNow();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    tell("MuveloFilter restarted, no core", "free", backAfter("free-loop", direct, at));
    settle(at, direct);
    at = holdNow();
    restartCore();
    ASSERT_FALSE(HasFatalFailure());
    tell("restarted after both", "held", backAfter("held-loop", proxied, at));

    std::ofstream(dir + "/stop");
    for (pid_t* pid : {&heldLoop, &freeLoop}) {
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
    std::string leaks;
    for (const HoldArrival& a : arrivals())
        if (a.program == "held-loop" && a.source == direct) leaks += " " + std::to_string(a.at);
    EXPECT_EQ(count("held-loop", direct), 0u) << "the held program reached the server directly at" << leaks;
    EXPECT_GT(count("held-loop", proxied), 0u);
    EXPECT_GT(count("free-loop", direct), 0u) << "the free program is not held by a dead core";
    for (const std::string& line : report) EXPECT_EQ(line.find("back after -1"), std::string::npos) << line;
    corehost::stop(run);
    holdEnd(filter, SIGTERM);
    EXPECT_NE(runShell("ip netns exec " + client + " nft list table inet muvelo_filter >/dev/null 2>&1"), 0)
        << "MuveloFilter's clean stop removes its table";
}

INSTANTIATE_TEST_SUITE_P(QueueSteps, FilterHold,
                         ::testing::Values(platform::capture::FilterQueueStep::native,
                                           platform::capture::FilterQueueStep::xtables),
                         [](const auto& info) { return std::string(holdStepName(info.param)); });

} // namespace
} // namespace muvelo
