// The kill switch held by MuveloFilter, which outlives MuveloCore, in network namespaces of the
// test's own: a program with the kill switch and one without send a bounded loop of connections to
// a counting server in a second namespace, routed through dante beside that server, and a second held
// program keeps a TCP connection, a UDP flow and a ping socket going, while MuveloCore's tunnel is
// stopped, the configuration is switched, MuveloCore is killed (serving and stopped), frozen, thawed
// and started again, and MuveloFilter itself is stopped, killed and started again, with MuveloCore
// serving and with it gone. The server tells direct connections (from the client's own address) from
// proxied ones (dante's address), and counters in the server's namespace count each packet of the
// held stream that arrives from the client's address: the held programs must never reach it directly
// while they are held. The time back to service after each event, and each row's counts, are
// printed. A second test floods connects as one user and connects as another.

#include "extension/provider/ExtensionComposition.h"
#include "platform/capture/FilterHost.h"
#include "platform/provider/FilterManager.h"
#include "platform/provider/HostPaths.h"
#include "shared/ipc/IPCMessage.h"
#include "shared/ipc/IPCPayload.h"
#include "shared/ipc/KillSwitchRouting.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/extension/provider/CaptureHoldFixture.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::readWholeFile;
using testsupport::runShell;

// A counter's packets as `nft list counter` prints them (-1: no such counter).
long holdCounter(const std::string& ns, const std::string& table, const std::string& name) {
    const auto listed = testsupport::runCommand({"ip", "netns", "exec", ns, "nft", "list", "counter", "inet", table, name});
    const auto at = listed.output.find("packets ");
    return at == std::string::npos ? -1 : std::stol(listed.output.substr(at + 8));
}

// The held stream's packets of each kind: tried (leaving the program, counted in the client's
// namespace before any filter) or arrived directly at the server (counted in the server's).
struct HoldPackets {
    long tcp = 0, udp = 0, icmp = 0;
};

// A queue's figures from /proc/net/netfilter/nfnetlink_queue (in the namespace the queue is bound in).
struct HoldQueueFigures {
    long total = -1, dropped = -1, userDropped = -1, sequence = -1;
};

// The first folder from `path` up that users other than its owner cannot pass through (a temporary
// folder made 0700 above a checkout); none when every one lets them.
std::optional<std::string> folderOthersCannotPass(std::filesystem::path path) {
    for (path = std::filesystem::absolute(path); !path.empty(); path = path.parent_path()) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return path.string();
        if (path == path.root_path()) break;
    }
    return std::nullopt;
}

class FilterHold : public CaptureHoldTest {
protected:
    void SetUp() override {
        makeRig("mvhold", {"held-loop", "free-loop", "held-stream", "flood", "victim", "Muvelo"});
        if (IsSkipped() || HasFatalFailure()) return;
        // Others may pass through to the programs (the flood's users).
        ::chmod(dir.c_str(), 0711);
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
        // The held stream: a TCP connection kept open (sending every 50 ms, made again when it ends;
        // the only one to port 8081), a UDP socket and a ping socket sending every 50 ms from ports of
        // their own.
        std::ofstream(dir + "/stream.py") << "import os, socket, struct, sys, threading, time\n"
                                             "stop = sys.argv[1]\n"
                                             "begun = time.monotonic()\n"
                                             "def running():\n"
                                             "    return not os.path.exists(stop) and time.monotonic() - begun < 600\n"
                                             "def tcp():\n"
                                             "    while running():\n"
                                             "        c = socket.socket()\n"
                                             "        try:\n"
                                             "            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
                                             "            c.settimeout(0.5)\n"
                                             "            c.connect(('198.51.100.2', 8081))\n"
                                             "            while running():\n"
                                             "                c.sendall(b'x' * 64)\n"
                                             "                time.sleep(0.05)\n"
                                             "        except Exception:\n"
                                             "            pass\n"
                                             "        c.close()\n"
                                             "        time.sleep(0.05)\n"
                                             "def udp():\n"
                                             "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                             "    s.bind(('0.0.0.0', 40002))\n"
                                             "    while running():\n"
                                             "        try:\n"
                                             "            s.sendto(b'y' * 32, ('198.51.100.2', 8082))\n"
                                             "        except Exception:\n"
                                             "            pass\n"
                                             "        time.sleep(0.05)\n"
                                             "def icmp():\n"
                                             "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)\n"
                                             "    s.bind(('0.0.0.0', 40003))\n"
                                             "    n = 0\n"
                                             "    while running():\n"
                                             "        n = (n + 1) & 0xffff\n"
                                             "        try:\n"
                                             "            s.sendto(struct.pack('!BBHHH', 8, 0, 0, 0, n) + b'z' * 16, ('198.51.100.2', 0))\n"
                                             "        except Exception:\n"
                                             "            pass\n"
                                             "        time.sleep(0.05)\n"
                                             "threads = [threading.Thread(target=f, daemon=True) for f in (tcp, udp, icmp)]\n"
                                             "for t in threads:\n"
                                             "    t.start()\n"
                                             "while running():\n"
                                             "    time.sleep(0.1)\n";
        // Takes the stream's TCP connections and datagrams.
        std::ofstream(dir + "/sink.py") << "import socket, threading\n"
                                           "def drain(c):\n"
                                           "    try:\n"
                                           "        while c.recv(4096):\n"
                                           "            pass\n"
                                           "    except Exception:\n"
                                           "        pass\n"
                                           "    c.close()\n"
                                           "def udp():\n"
                                           "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                           "    u.bind(('198.51.100.2', 8082))\n"
                                           "    while True:\n"
                                           "        u.recv(2048)\n"
                                           "threading.Thread(target=udp, daemon=True).start()\n"
                                           "s = socket.socket()\n"
                                           "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                           "s.bind(('198.51.100.2', 8081))\n"
                                           "s.listen(64)\n"
                                           "while True:\n"
                                           "    c, a = s.accept()\n"
                                           "    threading.Thread(target=drain, args=(c,), daemon=True).start()\n";
        const std::string inRemote = "ip netns exec " + remote + " ";
        const std::string inClient = "ip netns exec " + client + " ";
        // Ping sockets for everyone, in the client's namespace only.
        ASSERT_EQ(runShell(inClient + "sysctl -q -w net.ipv4.ping_group_range='0 2147483647'"), 0);
        // Every packet of the held stream: arrived directly at the server, and tried by it.
        const std::string counting = "add table inet mvcount\n"
                                     "add counter inet mvcount held_tcp\nadd counter inet mvcount held_udp\nadd counter inet mvcount held_icmp\n"
                                     "add counter inet mvcount tcp_proxied\n";
        std::ofstream(dir + "/arrived.nft") << counting
                                           << "add chain inet mvcount in { type filter hook input priority -300; policy accept; }\n"
                                              "add rule inet mvcount in ip saddr 198.51.100.1 tcp dport 8081 counter name held_tcp\n"
                                              "add rule inet mvcount in ip saddr 198.51.100.1 udp dport 8082 counter name held_udp\n"
                                              "add rule inet mvcount in ip saddr 198.51.100.1 icmp type echo-request icmp id 40003 counter name held_icmp\n"
                                              "add rule inet mvcount in ip saddr 198.51.100.4 tcp dport 8081 counter name tcp_proxied\n";
        std::ofstream(dir + "/tried.nft") << counting
                                         << "add chain inet mvcount out { type filter hook output priority -300; policy accept; }\n"
                                            "add rule inet mvcount out tcp dport 8081 counter name held_tcp\n"
                                            "add rule inet mvcount out udp dport 8082 counter name held_udp\n"
                                            "add rule inet mvcount out icmp type echo-request icmp id 40003 counter name held_icmp\n";
        ASSERT_EQ(runShell(inRemote + "nft -f " + dir + "/arrived.nft"), 0);
        ASSERT_EQ(runShell(inClient + "nft -f " + dir + "/tried.nft"), 0);
        sink = holdSpawn({"ip", "netns", "exec", remote, "python3", dir + "/sink.py"}, dir + "/sink.out");
        ASSERT_TRUE(testsupport::eventually([&] { return runShell(inRemote + "sh -c 'ss -ltn | grep -q 198.51.100.2:8081'") == 0; }))
            << "the stream's sink did not start";
        notify.open(dir + "/notify.sock");
    }

    void TearDown() override {
        if (!made) return;
        std::ofstream(dir + "/stop");
        for (pid_t* pid : {&heldLoop, &freeLoop, &heldStream, &filter, &sink}) holdEnd(*pid);
        if (run.pid > 0) holdEnd(run.pid);
        removeRig();
        if (!run.root.empty()) fs::remove_all(run.root);
    }

    StartupConfiguration startup() const {
        return holdStartup({{"held-loop", true}, {"free-loop", false}, {"held-stream", true}});
    }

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

    // MuveloCore with transparent capture and its tunnel started, the kill switch's filter saved.
    void startCoreWithTheFilterSaved() {
        corehost::start(run, startup(), "hold", holdLaunch());
        ASSERT_FALSE(HasFatalFailure()) << coreLog();
        configurationFile = platform::provider::HostPaths::forMode(platform::provider::HostMode::user).configurationFile;
        installFilter(routing());
    }

    // MuveloFilter as its unit runs it, told its owner, with a notify socket of the test's own in
    // place of systemd's: it says it is ready only once its queue holds, and feeds its watchdog.
    void startFilterProgram() {
        notify.take();
        filter = holdSpawn({"ip", "netns", "exec", client, dir + "/MuveloFilter", "--owner=" + owner,
                            "--configuration=" + configurationFile, "--link=" + dir + "/filter.sock",
                            std::string("--queue-step=") + holdStepName(GetParam())},
                           dir + "/filter.log", {"NOTIFY_SOCKET=" + notify.path, "WATCHDOG_USEC=600000"});
        ASSERT_GT(filter, 0);
        std::vector<std::string> told;
        ASSERT_TRUE(testsupport::eventually([&] {
            for (auto& m : notify.take()) told.push_back(m);
            return std::find(told.begin(), told.end(), "READY=1") != told.end();
        })) << readWholeFile(dir + "/filter.log");
        EXPECT_TRUE(filterTableThere()) << "ready only once its queue holds";
        ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(dir + "/filter.sock"); })) << readWholeFile(dir + "/filter.log");
        ASSERT_TRUE(testsupport::eventually([&] {
            for (auto& m : notify.take()) told.push_back(m);
            return std::count(told.begin(), told.end(), "WATCHDOG=1") >= 2;
        })) << "its verdict threads work: the watchdog is fed";
    }
    // MuveloFilter ends by `signal`; its exit is waited for.
    void endFilterProgram(int signal) {
        ::kill(filter, signal);
        ::waitpid(filter, nullptr, 0);
        filter = -1;
    }
    bool filterTableThere() const {
        return runShell("ip netns exec " + client + " nft list table inet muvelo_filter >/dev/null 2>&1") == 0;
    }
    bool filterChainThere() const {
        return runShell("ip netns exec " + client + " iptables-nft -w -t filter -n -L MUVELO_FILTER >/dev/null 2>&1") == 0;
    }

    HoldPackets packets(const std::string& ns) const {
        return {holdCounter(ns, "mvcount", "held_tcp"), holdCounter(ns, "mvcount", "held_udp"), holdCounter(ns, "mvcount", "held_icmp")};
    }
    HoldPackets arrivedDirectly() const { return packets(remote); }
    HoldPackets tried() const { return packets(client); }

    std::map<int, HoldQueueFigures> queueFigures() const {
        std::map<int, HoldQueueFigures> found;
        std::istringstream lines(testsupport::runCommand({"ip", "netns", "exec", client, "cat", "/proc/net/netfilter/nfnetlink_queue"}).output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            long number = 0, portID = 0, copyMode = 0, copyRange = 0;
            HoldQueueFigures f;
            if (fields >> number >> portID >> f.total >> copyMode >> copyRange >> f.dropped >> f.userDropped >> f.sequence)
                found[static_cast<int>(number)] = f;
        }
        return found;
    }

    // The filter's posture lines: one more once it holds (or stops holding) after a change.
    std::size_t postureLines(const char* posture) const {
        std::size_t n = 0;
        const std::string log = filterLog(), line = std::string("Content filter: ") + posture;
        for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at) ++n;
        return n;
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

    // A datagram socket standing in for systemd's notify socket, read all the time as systemd
    // reads its own (a sender waits while the socket's queue is full).
    struct NotifySocket {
        std::string path;
        int fd = -1;
        std::mutex mutex;
        std::vector<std::string> messages;
        std::atomic<bool> stopping{false};
        std::thread reader;
        void open(const std::string& at) {
            path = at;
            fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            const timeval tick{0, 100000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            reader = std::thread([this] {
                char buffer[512];
                while (!stopping) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) continue;
                    std::lock_guard lock(mutex);
                    messages.emplace_back(buffer, std::size_t(n));
                }
            });
        }
        // What arrived since the last call.
        std::vector<std::string> take() {
            std::lock_guard lock(mutex);
            return std::exchange(messages, {});
        }
        ~NotifySocket() {
            stopping = true;
            if (reader.joinable()) reader.join();
            if (fd >= 0) ::close(fd);
        }
    };

    std::string configurationFile;
    // MuveloFilter's --owner: root is held besides.
    std::string owner = "0";
    pid_t sink = -1, filter = -1, heldLoop = -1, freeLoop = -1, heldStream = -1;
    NotifySocket notify;
    corehost::Run run;
};

TEST_P(FilterHold, TheHeldProgramsNeverLeaveDirectlyWhateverHappensToMuveloCoreOrMuveloFilter) {
    ::setenv("MUVELO_LOG", "info", 1);
    startCoreWithTheFilterSaved();
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(testsupport::eventually([&] { return coreLog().find("MuveloFilter holds the kill switch's apps") != std::string::npos; }))
        << "MuveloCore hands its holding over while linked: " << coreLog();

    const double begun = holdNow();
    for (auto [pid, name] : {std::pair{&heldLoop, "held-loop"}, std::pair{&freeLoop, "free-loop"}})
        *pid = holdSpawn({"ip", "netns", "exec", client, dir + "/" + name, dir + "/loop.py", name, dir + "/stop"},
                         dir + "/" + name + ".out");
    heldStream = holdSpawn({"ip", "netns", "exec", client, dir + "/held-stream", dir + "/stream.py", dir + "/stop"},
                           dir + "/held-stream.out");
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
    // The held stream's flows begin while MuveloCore serves: its connection goes through dante.
    auto throughTheProxy = [&](const std::string& event) {
        const long before = holdCounter(remote, "mvcount", "tcp_proxied");
        EXPECT_TRUE(testsupport::eventually([&] { return holdCounter(remote, "mvcount", "tcp_proxied") >= before + 5; }))
            << event << ": the held stream's connection goes through dante";
    };
    throughTheProxy("serving at the start");
    // Enough tries after an event for a leak to show: the free program's own arrivals pace it.
    auto settle = [&](double since, const char* source) {
        EXPECT_TRUE(testsupport::eventually([&] { return count("free-loop", source, since) >= 5; }))
            << "the free program reaches the server " << (source == direct ? "directly" : "through dante");
    };
    // A row while the held programs are held: the held stream tries each of its flows again and
    // again (its TCP connection, refused, is made anew), and none of its packets arrives directly.
    auto heldRow = [&](const std::string& row) {
        const HoldPackets before = arrivedDirectly(), triedBefore = tried();
        EXPECT_TRUE(testsupport::eventually([&] {
            const HoldPackets now = tried();
            return now.tcp >= triedBefore.tcp + 3 && now.udp >= triedBefore.udp + 5 && now.icmp >= triedBefore.icmp + 5;
        })) << row << ": the held stream keeps trying";
        const HoldPackets after = arrivedDirectly(), triedAfter = tried();
        char line[200];
        std::snprintf(line, sizeof line, "%-36s tried tcp %3ld udp %3ld icmp %3ld; arrived directly tcp %ld udp %ld icmp %ld",
                      row.c_str(), triedAfter.tcp - triedBefore.tcp, triedAfter.udp - triedBefore.udp,
                      triedAfter.icmp - triedBefore.icmp, after.tcp - before.tcp, after.udp - before.udp, after.icmp - before.icmp);
        report.push_back(line);
        std::printf("[ filter hold %s ] %s\n", holdStepName(GetParam()), line);
        EXPECT_EQ(after.tcp, before.tcp) << row;
        EXPECT_EQ(after.udp, before.udp) << row;
        EXPECT_EQ(after.icmp, before.icmp) << row;
    };
    // Held from the moment the filter's posture says so (it is told after the state changed).
    auto onDutyAgain = [&](std::size_t before) {
        EXPECT_TRUE(testsupport::eventually([&] { return postureLines("on-duty") > before; })) << filterLog();
    };
    auto linkLines = [&] {
        std::size_t n = 0;
        const std::string log = coreLog();
        for (std::size_t at = 0; (at = log.find("linked to MuveloFilter", at)) != std::string::npos; ++at) ++n;
        return n;
    };

    // The tunnel stops; MuveloCore lives.
    at = holdNow();
    std::size_t onDuty = postureLines("on-duty");
    run.manager->connection().stopTunnel();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return run.manager->connection().status() == platform::provider::VPNStatus::disconnected; }));
    tell("tunnel stopped", "free", backAfter("free-loop", direct, at));
    onDutyAgain(onDuty);
    heldRow("tunnel stopped");
    settle(at, direct);
    at = holdNow();
    ASSERT_EQ(run.startTunnel(), "");
    tell("tunnel started", "held", backAfter("held-loop", proxied, at));
    throughTheProxy("tunnel started");

    // Another configuration while serving, whose rules hold the same programs.
    at = holdNow();
    switchConfiguration(routing(20), 2);
    ASSERT_FALSE(HasFatalFailure());
    tell("configuration switched", "held", backAfter("held-loop", proxied, at));
    settle(at, proxied);
    throughTheProxy("configuration switched");

    // kill -9 while serving: the guardian removes MuveloCore's table, MuveloFilter's stays.
    at = holdNow();
    onDuty = postureLines("on-duty");
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    run.pid = -1;
    tell("kill -9 while serving", "free", backAfter("free-loop", direct, at));
    onDutyAgain(onDuty);
    heldRow("kill -9 while serving");
    settle(at, direct);
    EXPECT_TRUE(filterTableThere());
    at = holdNow();
    restartCore();
    ASSERT_FALSE(HasFatalFailure());
    tell("restarted", "held", backAfter("held-loop", proxied, at));
    throughTheProxy("restarted");

    // Frozen: no answer to the link's pings; thawed: serving again.
    onDuty = postureLines("on-duty");
    ::kill(run.pid, SIGSTOP);
    at = holdNow();
    ASSERT_TRUE(testsupport::eventually([&] { return filterLog().find("MuveloCore's proxy does not serve") != std::string::npos; }))
        << filterLog();
    onDutyAgain(onDuty);
    const std::size_t heldTriesBefore = count("held-loop", proxied);
    // The held programs keep trying while MuveloCore is frozen; each new try is refused at once.
    heldRow("kill -STOP");
    EXPECT_EQ(count("held-loop", proxied), heldTriesBefore) << "nothing passes a frozen proxy";
    at = holdNow();
    ::kill(run.pid, SIGCONT);
    tell("thawed after kill -STOP", "held", backAfter("held-loop", proxied, at));
    throughTheProxy("thawed after kill -STOP");

    // MuveloFilter's clean stop while MuveloCore serves: nothing is to be held, so its table and
    // chain go and MuveloCore's own filter holds again; started again, it takes over once linked.
    std::size_t links = linkLines();
    at = holdNow();
    endFilterProgram(SIGTERM);
    EXPECT_FALSE(filterTableThere()) << "a clean stop while MuveloCore serves takes the table away";
    if (GetParam() == platform::capture::FilterQueueStep::xtables) {
        EXPECT_FALSE(filterChainThere());
    }
    tell("MuveloFilter stopped, core serving", "held", backAfter("held-loop", proxied, at));
    at = holdNow();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testsupport::eventually([&] { return linkLines() > links; })) << coreLog();
    tell("MuveloFilter started, core serving", "held", backAfter("held-loop", proxied, at));
    throughTheProxy("MuveloFilter started, core serving");

    // MuveloFilter killed while MuveloCore serves: its table stays and has no reader, so the held
    // users' new connections wait, while the held stream's connection goes on through the proxy.
    links = linkLines();
    endFilterProgram(SIGKILL);
    at = holdNow();
    EXPECT_TRUE(filterTableThere()) << "a killed filter's table holds";
    throughTheProxy("MuveloFilter killed, core serving");
    at = holdNow();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testsupport::eventually([&] { return linkLines() > links; })) << coreLog();
    tell("MuveloFilter restarted, core serving", "held", backAfter("held-loop", proxied, at));
    throughTheProxy("MuveloFilter restarted, core serving");

    // kill -9 while the tunnel is stopped.
    onDuty = postureLines("on-duty");
    run.manager->connection().stopTunnel();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return run.manager->connection().status() == platform::provider::VPNStatus::disconnected; }));
    at = holdNow();
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    run.pid = -1;
    onDutyAgain(onDuty);
    heldRow("kill -9 after the tunnel stopped");
    settle(at, direct);

    // MuveloFilter itself dies and comes back (as systemd brings it back) while no MuveloCore runs: as
    // after a boot before MuveloCore started. While it is gone nothing new of the held users leaves.
    endFilterProgram(SIGKILL);
    at = holdNow();
    heldRow("MuveloFilter killed, no core");
    EXPECT_EQ(count("free-loop", direct, at + 0.2), 0u) << "no reader on the queue: nothing new of the held users leaves";
    at = holdNow();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    tell("MuveloFilter restarted, no core", "free", backAfter("free-loop", direct, at));
    settle(at, direct);
    heldRow("MuveloFilter restarted, no core");

    // Its clean stop and start again (systemctl restart) while no MuveloCore runs: the table stays
    // through the stop and holds until the new one replaces it.
    endFilterProgram(SIGTERM);
    at = holdNow();
    EXPECT_TRUE(filterTableThere()) << "a clean stop while it holds leaves the table";
    if (GetParam() == platform::capture::FilterQueueStep::xtables) {
        EXPECT_TRUE(filterChainThere());
    }
    heldRow("MuveloFilter stopped, no core");
    EXPECT_EQ(count("free-loop", direct, at + 0.2), 0u) << "the held users' new flows wait for the filter";
    at = holdNow();
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    tell("MuveloFilter started again, no core", "free", backAfter("free-loop", direct, at));
    heldRow("MuveloFilter started again, no core");
    at = holdNow();
    restartCore();
    ASSERT_FALSE(HasFatalFailure());
    tell("restarted after both", "held", backAfter("held-loop", proxied, at));
    throughTheProxy("restarted after both");

    std::ofstream(dir + "/stop");
    for (pid_t* pid : {&heldLoop, &freeLoop, &heldStream}) {
        ::waitpid(*pid, nullptr, 0);
        *pid = -1;
    }
    std::string leaks;
    for (const HoldArrival& a : arrivals())
        if (a.program == "held-loop" && a.source == direct) leaks += " " + std::to_string(a.at);
    EXPECT_EQ(count("held-loop", direct), 0u) << "the held program reached the server directly at" << leaks;
    EXPECT_GT(count("held-loop", proxied), 0u);
    EXPECT_GT(count("free-loop", direct), 0u) << "the free program is not held by a dead core";
    // The held stream's TCP and UDP go through MuveloCore's proxy or nowhere, whatever the state.
    const HoldPackets leaked = arrivedDirectly(), sent = tried();
    std::printf("[ filter hold %s ] held stream in all: tried tcp %ld udp %ld icmp %ld; arrived directly tcp %ld udp %ld "
                "icmp %ld (while serving only); through dante tcp %ld\n",
                holdStepName(GetParam()), sent.tcp, sent.udp, sent.icmp, leaked.tcp, leaked.udp, leaked.icmp,
                holdCounter(remote, "mvcount", "tcp_proxied"));
    EXPECT_EQ(leaked.tcp, 0);
    EXPECT_EQ(leaked.udp, 0);
    for (const std::string& line : report) EXPECT_EQ(line.find("back after -1"), std::string::npos) << line;

    // A saved filter none of whose rules has the kill switch on holds nobody: nothing is asked about.
    RoutingConfiguration unheld = routing(30);
    for (AppRuleDTO& rule : unheld.rules) rule.killSwitch = false;
    installFilter(unheld, 3);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testsupport::eventually([&] { return !filterTableThere() && !filterChainThere(); }))
        << "no rule holds a program: MuveloFilter's table goes: " << filterLog();
    installFilter(routing(40), 4);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(testsupport::eventually([&] { return filterTableThere(); })) << "a rule holds a program again: " << filterLog();

    // Removing the kill switch takes every table and chain away, while MuveloFilter runs.
    auto removed = std::make_shared<std::promise<std::optional<platform::provider::ProviderError>>>();
    platform::provider::FilterManager::shared().removeFromPreferences(
        [removed](std::optional<platform::provider::ProviderError> error) { removed->set_value(error); });
    auto removal = removed->get_future();
    ASSERT_EQ(removal.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(removal.get());
    EXPECT_TRUE(testsupport::eventually([&] { return !filterTableThere() && !filterChainThere(); }))
        << "the kill switch's removal leaves nothing of MuveloFilter's: " << filterLog();
    corehost::stop(run);
    endFilterProgram(SIGTERM);
    EXPECT_FALSE(filterTableThere());
}

// One user floods non-blocking connects as fast as it can while another's connects are asked about
// too: each user has a queue of its own, so the other's connects all succeed and its queue drops
// nothing. A program the kill switch holds, run by a user it does not hold, is not asked about.
TEST_P(FilterHold, OneUsersFloodCostsAnotherUsersConnectsNothing) {
    ::setenv("MUVELO_LOG", "notice", 1);
    // Users of this namespace's test only: accounts nobody has.
    const std::string flooder = "61001", other = "61002";
    if (const auto closed = folderOthersCannotPass(dir)) {
        GTEST_SKIP() << "the flood's users cannot reach the test's programs: " << *closed << " lets only its owner through";
    }
    owner = flooder;
    startCoreWithTheFilterSaved();
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    // Only MuveloFilter's queues ask: MuveloCore lives, its tunnel stopped.
    run.manager->connection().stopTunnel();
    ASSERT_TRUE(testsupport::eventually(
        [&] { return run.manager->connection().status() == platform::provider::VPNStatus::disconnected; }));
    startFilterProgram();
    ASSERT_FALSE(HasFatalFailure());
    const int flooderQueue = 4311, rootQueue = 4312;

    std::ofstream(dir + "/as.py") << "import os, sys\n"
                                     "uid = int(sys.argv[1])\n"
                                     "os.setgroups([])\n"
                                     "os.setresgid(uid, uid, uid)\n"
                                     "os.setresuid(uid, uid, uid)\n"
                                     "os.execv(sys.executable, [sys.executable] + sys.argv[2:])\n";
    std::ofstream(dir + "/flood.py") << "import os, socket, sys, time\n"
                                        "stop, out = sys.argv[1], sys.argv[2]\n"
                                        "n = 0\n"
                                        "begun = time.monotonic()\n"
                                        "while not os.path.exists(stop) and time.monotonic() - begun < 120:\n"
                                        "    s = socket.socket()\n"
                                        "    s.setblocking(False)\n"
                                        "    try:\n"
                                        "        s.connect(('198.51.100.2', 8083))\n"
                                        "    except OSError:\n"
                                        "        pass\n"
                                        "    s.close()\n"
                                        "    n += 1\n"
                                        "    if n % 5000 == 0:\n"
                                        "        open(out, 'w').write('%d %.3f\\n' % (n, time.monotonic() - begun))\n"
                                        "open(out, 'w').write('%d %.3f\\n' % (n, time.monotonic() - begun))\n";
    std::ofstream(dir + "/victim.py") << "import socket, sys, time\n"
                                         "log = open(sys.argv[1], 'w', buffering=1)\n"
                                         "for i in range(int(sys.argv[2])):\n"
                                         "    begun = time.monotonic()\n"
                                         "    try:\n"
                                         "        c = socket.create_connection(('198.51.100.2', 8080), timeout=5)\n"
                                         "        c.sendall(b'victim\\n')\n"
                                         "        c.settimeout(5)\n"
                                         "        c.recv(1)\n"
                                         "        c.close()\n"
                                         "        log.write('ok %.4f\\n' % (time.monotonic() - begun))\n"
                                         "    except Exception as e:\n"
                                         "        log.write('failed %s %.4f\\n' % (type(e).__name__, time.monotonic() - begun))\n"
                                         "log.write('done\\n')\n";
    // Written by the flood's user.
    std::ofstream(dir + "/flood.count");
    ::chmod((dir + "/flood.count").c_str(), 0666);
    pid_t flood = holdSpawn({"ip", "netns", "exec", client, dir + "/flood", dir + "/as.py", flooder, dir + "/flood.py",
                             dir + "/stop", dir + "/flood.count"},
                            dir + "/flood.out");
    ASSERT_GT(flood, 0);
    // The flood reaches MuveloFilter's queue of its user before the other user's connects begin.
    EXPECT_TRUE(testsupport::eventually([&] { return queueFigures()[flooderQueue].sequence >= 20000; }))
        << readWholeFile(dir + "/flood.out");
    const HoldQueueFigures rootBefore = queueFigures()[rootQueue];
    const int connects = 200;
    pid_t victim = holdSpawn({"ip", "netns", "exec", client, dir + "/victim", dir + "/victim.py", dir + "/victim.log",
                              std::to_string(connects)},
                             dir + "/victim.out");
    ASSERT_TRUE(testsupport::eventually([&] { return readWholeFile(dir + "/victim.log").find("done") != std::string::npos; },
                                        std::chrono::seconds(300)))
        << readWholeFile(dir + "/victim.out");
    ::waitpid(victim, nullptr, 0);
    const auto during = queueFigures();
    std::ofstream(dir + "/stop");
    ::waitpid(flood, nullptr, 0);
    std::size_t succeeded = 0;
    double slowest = 0;
    std::istringstream results(readWholeFile(dir + "/victim.log"));
    for (std::string word; results >> word;) {
        if (word == "ok") {
            double seconds = 0;
            results >> seconds;
            ++succeeded;
            slowest = std::max(slowest, seconds);
        }
    }
    long flooded = 0;
    double floodSeconds = 0;
    std::istringstream(readWholeFile(dir + "/flood.count")) >> flooded >> floodSeconds;
    const HoldQueueFigures f = during.count(flooderQueue) ? during.at(flooderQueue) : HoldQueueFigures{};
    const HoldQueueFigures r = during.count(rootQueue) ? during.at(rootQueue) : HoldQueueFigures{};
    std::printf("[ filter hold %s ] flood: %ld connects in %.1f s (%.0f/s) by uid %s; its queue %d took %ld, dropped %ld "
                "(full) %ld (unsent); uid 0's %d connects: %zu succeeded, slowest %.3f s; its queue %d took %ld, dropped %ld %ld\n",
                holdStepName(GetParam()), flooded, floodSeconds, floodSeconds > 0 ? double(flooded) / floodSeconds : 0.0,
                flooder.c_str(), flooderQueue, f.sequence, f.dropped, f.userDropped, connects, succeeded, slowest, rootQueue,
                r.sequence - rootBefore.sequence, r.dropped, r.userDropped);
    EXPECT_EQ(succeeded, std::size_t(connects)) << readWholeFile(dir + "/victim.log");
    EXPECT_EQ(r.dropped, rootBefore.dropped) << "the other user's queue never overflowed";
    EXPECT_EQ(r.userDropped, rootBefore.userDropped);
    EXPECT_GE(r.sequence - rootBefore.sequence, connects) << "the other user's connects were asked about";
    EXPECT_GT(f.sequence, r.sequence) << "the flood went to its own user's queue";

    // The held program run by a user the kill switch does not hold goes directly, asked by nobody.
    const HoldQueueFigures flooderAfter = queueFigures()[flooderQueue], rootAfter = queueFigures()[rootQueue];
    ::unlink((dir + "/stop").c_str());
    pid_t elsewhere = holdSpawn({"ip", "netns", "exec", client, dir + "/held-loop", dir + "/as.py", other, dir + "/loop.py",
                                 "held-by-another-user", dir + "/stop"},
                                dir + "/elsewhere.out");
    EXPECT_TRUE(testsupport::eventually([&] { return count("held-by-another-user", direct) >= 3; }))
        << "a held program of another user is not held";
    std::ofstream(dir + "/stop");
    ::waitpid(elsewhere, nullptr, 0);
    EXPECT_EQ(queueFigures()[flooderQueue].sequence, flooderAfter.sequence);
    EXPECT_EQ(queueFigures()[rootQueue].sequence, rootAfter.sequence);
    corehost::stop(run);
    endFilterProgram(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(QueueSteps, FilterHold, holdQueueSteps(), HoldStepNamed());

} // namespace
} // namespace muvelo
