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
#include "tests/extension/provider/CaptureHoldFixture.h"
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

class FilterHold : public CaptureHoldTest {
protected:
    void SetUp() override {
        makeRig("mvhold", {"held-loop", "free-loop", "Muvelo"});
        if (IsSkipped() || HasFatalFailure()) return;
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
    }

    void TearDown() override {
        if (!made) return;
        std::ofstream(dir + "/stop");
        for (pid_t* pid : {&heldLoop, &freeLoop, &filter}) holdEnd(*pid);
        if (run.pid > 0) holdEnd(run.pid);
        removeRig();
        if (!run.root.empty()) fs::remove_all(run.root);
    }

    StartupConfiguration startup() const { return holdStartup({{"held-loop", true}, {"free-loop", false}}); }

    // The kill switch installed as the app installs it: the filter saved enabled with its copy of the
    // routing.
    void installFilter(const RoutingConfiguration& routing, std::int64_t revision = 1) {
        installKillSwitchFilter(routing, revision);
    }

    // The routing of startup(), or of another configuration whose rules hold the same programs.
    RoutingConfiguration routing(int firstRule = 10) const {
        RoutingConfiguration made = holdRouting(startup());
        for (std::size_t i = 0; i < made.rules.size(); ++i) made.rules[i].id = testing_support::id(static_cast<std::uint8_t>(firstRule + int(i)));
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

    std::string configurationFile;
    pid_t filter = -1, heldLoop = -1, freeLoop = -1;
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

INSTANTIATE_TEST_SUITE_P(QueueSteps, FilterHold, holdQueueSteps(), HoldStepNamed());

} // namespace
} // namespace muvelo
