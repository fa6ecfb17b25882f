#include "platform/capture/TransparentRules.h"
#include "tests/platform/capture/HandedSocketScript.h"
#include "tests/support/Commands.h"

#include <sched.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace muvelo::platform::capture {
namespace {

using CaptureRunResult = testsupport::CommandResult;

CaptureRunResult captureRun(const std::vector<std::string>& argv, bool withErrors = false) {
    return testsupport::runCommand(argv, withErrors);
}

int captureShell(const std::string& command) { return testsupport::runShell(command); }

bool captureHave(const char* tool) { return testsupport::haveTool(tool); }

std::string captureRead(const std::string& path) { return testsupport::readWholeFile(path); }

// Waits (generously: the machine may be loaded) until `done` holds.
template <class F>
bool captureEventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The rules

TEST(TransparentRules, TheTableScriptIsAcceptedByNftablesAndCarriesTheListenerPorts) {
    TransparentCaptureConfig config;
    // Both layouts where the kernel has sets of concatenated intervals; else the separate one only.
    const std::string xtablesScript =
        transparentTableScript(config, {40001, 40002, 40003, 40004}, false, false,
                               TransparentRules::kernelFeatures().concatenatedIntervals.exitCode == 0
                                   ? NftablesSetLayout::concatenated
                                   : NftablesSetLayout::separate);
    EXPECT_NE(xtablesScript.find("meta l4proto tcp tproxy ip to 127.0.0.1:40001"), std::string::npos);
    EXPECT_NE(xtablesScript.find("meta l4proto tcp tproxy ip6 to [::1]:40002"), std::string::npos);
    EXPECT_NE(xtablesScript.find("meta l4proto udp tproxy ip to 127.0.0.1:40003"), std::string::npos);
    EXPECT_NE(xtablesScript.find("meta l4proto udp tproxy ip6 to [::1]:40004"), std::string::npos);
    EXPECT_EQ(xtablesScript.find(" queue "), std::string::npos) << "the queue step is the xtables rule's";
    EXPECT_EQ(xtablesScript.find("cgroupv2"), std::string::npos);
    const std::string nativeScript = transparentTableScript(config, {40001, 0}, true, true, NftablesSetLayout::separate);
    EXPECT_NE(nativeScript.find("queue flags bypass,fanout to 4300-4303"), std::string::npos);
    EXPECT_NE(nativeScript.find("socket cgroupv2 level 2 \"system.slice/muvelo-core.service\" return"), std::string::npos);
    EXPECT_EQ(nativeScript.find("ip6 to"), std::string::npos) << "no IPv6 listener, no IPv6 diversion";

    if (::geteuid() != 0 || !captureHave("nft") || !captureHave("ip")) GTEST_SKIP() << "needs root, nft and ip";
    const std::string ns = "mvrules" + std::to_string(::getpid());
    ASSERT_EQ(captureShell("ip netns add " + ns), 0);
    const std::string dir = ::testing::TempDir() + "/" + ns + ".nft";
    {
        std::ofstream(dir) << xtablesScript;
    }
    const auto checked = captureRun({"ip", "netns", "exec", ns, "nft", "-c", "-f", dir}, true);
    const auto applied = captureRun({"ip", "netns", "exec", ns, "nft", "-f", dir}, true);
    const auto twice = captureRun({"ip", "netns", "exec", ns, "nft", "-f", dir}, true);
    captureShell("ip netns del " + ns);
    ::unlink(dir.c_str());
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    EXPECT_EQ(applied.exitCode, 0) << applied.output;
    EXPECT_EQ(twice.exitCode, 0) << "the script replaces an installed table: " << twice.output;
}

// What the capture changed and did not put back in a namespace (`in` runs a command there): lo's
// reverse-path filter setting (`reversePath` before the install) and a mangle table (none before).
std::string captureStateChanges(const std::string& in, const std::string& reversePath) {
    std::string left;
    const auto setting = captureRun({"sh", "-c", in + "cat /proc/sys/net/ipv4/conf/lo/rp_filter"});
    if (setting.output != reversePath + "\n") left += " lo rp_filter " + setting.output.substr(0, 1) + ";";
    for (const char* family : {"ip", "ip6"})
        if (captureShell(in + "nft list table " + family + " mangle >/dev/null 2>&1") == 0)
            left += std::string(" ") + family + " mangle table;";
    return left;
}

// Runs `work` on a thread inside the named network namespace (the tools it starts inherit it).
template <class F>
void captureInNamespace(const std::string& ns, F work) {
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        work();
    }).join();
}

// Skips the concatenated layout where this kernel has no such sets (the automatic choice avoids it).
bool captureLayoutWorksHere(NftablesSetLayout layout) {
    return layout != NftablesSetLayout::concatenated || TransparentRules::kernelFeatures().concatenatedIntervals.exitCode == 0;
}

std::string captureLayoutName(const ::testing::TestParamInfo<NftablesSetLayout>& info) {
    return nftablesSetLayoutName(info.param);
}

class TransparentRulesLayouts : public ::testing::TestWithParam<NftablesSetLayout> {};

TEST_P(TransparentRulesLayouts, AFailedInstallLeavesNothingAndRemoveTakesEverything) {
    if (::geteuid() != 0 || !captureHave("nft") || !captureHave("ip") || !captureHave("iptables-nft"))
        GTEST_SKIP() << "needs root, nft, iptables-nft and ip";
    if (!captureLayoutWorksHere(GetParam())) GTEST_SKIP() << "this kernel has no sets of concatenated intervals";
    const std::string ns = "mvrules" + std::to_string(::getpid()) + nftablesSetLayoutName(GetParam());
    ASSERT_EQ(captureShell("ip netns add " + ns), 0);
    const std::string in = "ip netns exec " + ns + " ";
    const std::string lo = in + "ip link set lo up";
    ASSERT_EQ(captureShell(in + "sysctl -q -w net.ipv4.conf.lo.rp_filter=1"), 0);
    auto left = [&] {
        std::string what;
        if (captureShell(in + "nft list table inet muvelo >/dev/null 2>&1") == 0) what += " table;";
        if (captureShell(in + "sh -c 'ip rule | grep -q 0x4d430002'") == 0) what += " rule;";
        if (captureShell(in + "sh -c 'ip route show table 19779 | grep -q .'") == 0) what += " route;";
        if (captureShell(in + "sh -c 'iptables-nft -w -t mangle -S 2>/dev/null | grep -q MUVELO_QUEUE'") == 0) what += " chain;";
        if (captureShell("pgrep -P " + std::to_string(::getpid()) + " -f muvelo-capture-guardia[n] >/dev/null") == 0)
            what += " guardian;";
        what += captureStateChanges(in, "1");
        return what;
    };
    captureInNamespace(ns, [&] {
        TransparentCaptureConfig broken;
        broken.setLayout = GetParam();
        broken.queueCount = 0; // an empty queue range is refused, after the table went in
        TransparentRules failing(broken);
        EXPECT_THROW(failing.install({40001, 0}), provider::ProviderError);
    });
    EXPECT_EQ(left(), "") << "a failed install";
    EXPECT_EQ(captureShell(lo), 0);
    captureInNamespace(ns, [&] {
        TransparentCaptureConfig config;
        config.setLayout = GetParam();
        TransparentRules rules{config};
        ASSERT_NO_THROW(rules.install({40001, 40002}));
        EXPECT_EQ(rules.setLayout(), GetParam());
        EXPECT_NE(left(), "");
        provider::TransparentProxyNetworkSettings settings;
        settings.includedNetworkRules.push_back(provider::NetworkRule::destination({"10.1.0.0", "443"}, 16, provider::NetworkRuleProtocol::tcp));
        EXPECT_NO_THROW(rules.applySettings(settings));
        if (GetParam() == NftablesSetLayout::concatenated)
            EXPECT_NE(captureRun({"nft", "list", "set", "inet", "muvelo", "incl4"}).output.find("10.1.0.0/16 . tcp . 443"),
                      std::string::npos);
        else
            EXPECT_NE(captureRun({"nft", "list", "chain", "inet", "muvelo", "proxy_claim"}).output.find("ip daddr 10.1.0.0/16 tcp dport 443"),
                      std::string::npos)
                << captureRun({"nft", "list", "chain", "inet", "muvelo", "proxy_claim"}).output;
        const auto gate = [] { return captureRun({"nft", "list", "chain", "inet", "muvelo", "filter_gate"}).output; };
        EXPECT_NO_THROW(rules.setFilterGate(true));
        EXPECT_NE(gate().find("0x4d430008"), std::string::npos) << gate();
        EXPECT_NO_THROW(rules.setFilterGate(false));
        EXPECT_EQ(gate().find("0x4d430008"), std::string::npos) << gate();
        rules.remove();
        EXPECT_EQ(left(), "");
    });
    captureShell("ip netns del " + ns);
}

// The removal puts back lo's reverse-path setting and takes away a mangle table that only the queue
// rule brought in; what other programs have there, or changed meanwhile, stays theirs.
TEST(TransparentRules, TheRemovalPutsBackWhatTheInstallFoundAndLeavesWhatOthersHave) {
    if (::geteuid() != 0 || !captureHave("nft") || !captureHave("ip") || !captureHave("iptables-nft") ||
        !captureHave("ip6tables-nft"))
        GTEST_SKIP() << "needs root, nft, iptables-nft, ip6tables-nft and ip";
    struct Row {
        const char* name;
        std::string before;        // run in the namespace before the install
        std::string reversePath;   // lo's setting before the install
        std::string meanwhile;     // run in the namespace while installed
        std::string afterwards;    // lo's setting expected after the removal
        std::string kept;          // what captureStateChanges finds after the removal: the others' tables
        std::string stillThere;    // a check that must hold after the removal
    };
    const Row rows[] = {
        {"nothing there before", "", "0", "", "0", "", ""},
        {"another program's mangle rule", "iptables-nft -w -t mangle -A PREROUTING -j ACCEPT", "1", "", "1",
         " ip mangle table;", "iptables-nft -w -t mangle -S PREROUTING | grep -q -- '-A PREROUTING -j ACCEPT'"},
        {"another program's empty mangle table", "nft add table ip6 mangle", "2", "", "2", " ip6 mangle table;", ""},
        {"a rule added beside the queue rule", "", "0", "iptables-nft -w -t mangle -A POSTROUTING -j ACCEPT", "0",
         " ip mangle table;", "iptables-nft -w -t mangle -S POSTROUTING | grep -q -- '-A POSTROUTING -j ACCEPT'"},
        {"the setting changed while installed", "", "1", "sysctl -q -w net.ipv4.conf.lo.rp_filter=0", "0", "", ""},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string ns = "mvrestore" + std::to_string(::getpid()) + "r" + std::to_string(index++);
        ASSERT_EQ(captureShell("ip netns add " + ns), 0);
        const std::string in = "ip netns exec " + ns + " ";
        EXPECT_EQ(captureShell(in + "sysctl -q -w net.ipv4.conf.lo.rp_filter=" + row.reversePath), 0);
        if (!row.before.empty()) { EXPECT_EQ(captureShell(in + "sh -c \"" + row.before + "\""), 0); }
        captureInNamespace(ns, [&] {
            TransparentRules rules{TransparentCaptureConfig{}};
            ASSERT_NO_THROW(rules.install({40001, 0}));
            EXPECT_EQ(captureRead("/proc/sys/net/ipv4/conf/lo/rp_filter"), "2\n");
            if (!row.meanwhile.empty()) { EXPECT_EQ(captureShell("sh -c \"" + row.meanwhile + "\""), 0); }
            rules.remove();
        });
        EXPECT_EQ(captureStateChanges(in, row.afterwards), row.kept);
        if (!row.stillThere.empty()) { EXPECT_EQ(captureShell(in + "sh -c \"" + row.stillThere + "\""), 0); }
        captureShell("ip netns del " + ns);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TransparentRulesLayouts,
                         ::testing::Values(NftablesSetLayout::concatenated, NftablesSetLayout::separate), captureLayoutName);

// Asked for sets this kernel lacks, the capture refuses to start, names what is missing and leaves nothing.
TEST(TransparentRules, ConcatenatedSetsAskedOfAKernelWithoutThemAreRefusedClearly) {
    if (::geteuid() != 0 || !captureHave("nft") || !captureHave("ip") || !captureHave("iptables-nft"))
        GTEST_SKIP() << "needs root, nft, iptables-nft and ip";
    if (captureLayoutWorksHere(NftablesSetLayout::concatenated)) GTEST_SKIP() << "this kernel has such sets";
    const std::string ns = "mvrulesrefuse" + std::to_string(::getpid());
    ASSERT_EQ(captureShell("ip netns add " + ns), 0);
    captureInNamespace(ns, [&] {
        TransparentCaptureConfig config;
        config.setLayout = NftablesSetLayout::concatenated;
        TransparentRules rules{config};
        try {
            rules.install({40001, 0});
            ADD_FAILURE() << "installed";
        } catch (const provider::ProviderError& e) {
            EXPECT_NE(std::string(e.what()).find("this kernel has no nftables sets of concatenated intervals ("),
                      std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("): transparent capture cannot start; the local proxy still works"),
                      std::string::npos) << e.what();
        }
        EXPECT_NE(captureShell("nft list table inet muvelo >/dev/null 2>&1"), 0) << "nothing is left";
    });
    captureShell("ip netns del " + ns);
}

// The rule tools run while flows are open, and asio opens its sockets without close-on-exec: a tool
// that kept one would hold its connection open past the flow's close. A stand-in `nft` first on the
// path lists what it was handed; this changes no rules, so it needs neither root nor nft.
TEST(TransparentRules, ToolsItRunsAreHandedNoneOfItsSockets) {
    const std::string dir = ::testing::TempDir() + "/mvtools" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string listed = dir + "/descriptors";
    {
        std::ofstream tool(dir + "/nft");
        tool << "#!/bin/sh\nPATH=/usr/bin:/bin\ncat >/dev/null\nfor d in /proc/$$/fd/*; do readlink \"$d\"; done >'"
             << listed << "'\nexit 0\n";
    }
    ASSERT_EQ(::chmod((dir + "/nft").c_str(), 0700), 0);
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(held, &info), 0);
    const char* path = std::getenv("PATH");
    const std::string savedPath = path ? path : "";
    ::setenv("PATH", dir.c_str(), 1);
    {
        TransparentRules rules{TransparentCaptureConfig{}};
        EXPECT_NO_THROW(rules.setFilterGate(false));
    }
    ::setenv("PATH", savedPath.c_str(), 1);
    ::close(held);
    const std::string seen = captureRead(listed);
    EXPECT_NE(seen.find("/dev/null"), std::string::npos) << "the stand-in did not run: " << seen;
    EXPECT_EQ(seen.find("socket:[" + std::to_string(info.st_ino) + "]"), std::string::npos) << seen;
    captureShell("rm -rf '" + dir + "'");
}

// Capture in network namespaces: a client namespace where the capture host runs, and a remote one
// with an HTTP server, TCP and UDP echo servers and a SOCKS5 proxy (dante).

class TransparentCaptureNamespaces : public ::testing::TestWithParam<NftablesSetLayout> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "transparent capture needs root (network namespaces, nftables)";
        if (!captureLayoutWorksHere(GetParam())) GTEST_SKIP() << "this kernel has no sets of concatenated intervals";
        for (const char* tool : {"ip", "nft", "iptables-nft", "ip6tables-nft", "curl", "python3", "danted"})
            if (!captureHave(tool)) GTEST_SKIP() << tool << " is not installed";
        const std::string id = std::to_string(::getpid());
        client = "mvcapc" + id;
        remote = "mvcapr" + id;
        dir = ::testing::TempDir() + "/mvcap" + id;
        captureShell("rm -rf " + dir);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        made = true;
        const std::string veth = "mvc" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        const std::string script =
            "set -e\n"
            "ip netns add " + client + "\nip netns add " + remote + "\n"
            "ip link add " + veth + "a type veth peer name " + veth + "b\n"
            "ip link set " + veth + "a netns " + client + "\nip link set " + veth + "b netns " + remote + "\n"
            "ip -n " + client + " addr add 10.224.0.1/24 dev " + veth + "a\n"
            "ip -n " + remote + " addr add 10.224.0.2/24 dev " + veth + "b\n"
            "for n in " + client + " " + remote + "; do ip -n $n link set lo up; done\n"
            "ip -n " + client + " link set " + veth + "a up\nip -n " + remote + " link set " + veth + "b up\n"
            // Not what the capture sets, so that its stop has something to put back.
            "ip netns exec " + client + " sysctl -q -w net.ipv4.conf.lo.rp_filter=1\n";
        ASSERT_EQ(captureShell(script), 0) << "the namespaces could not be made";
        {
            std::ofstream(dir + "/danted.conf")
                << "logoutput: " << dir << "/danted.log\n"
                << "internal: 10.224.0.2 port = 1080\nexternal: 10.224.0.2\n"
                << "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                << "client pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n log: connect\n}\n"
                << "socks pass {\n from: 0.0.0.0/0 to: 0.0.0.0/0\n command: connect\n log: connect\n}\n";
            std::ofstream(dir + "/index.html") << "hello from remote\n";
            std::ofstream(dir + "/echo.py")
                << "import socket, sys, threading\n"
                   "t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                   "t.bind(('10.224.0.2', 7)); t.listen(8)\n"
                   "def udp(port):\n"
                   "    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(('10.224.0.2', port))\n"
                   "    while True:\n"
                   "        data, peer = u.recvfrom(2048); u.sendto(data, peer)\n"
                   "for port in (7, 9):\n"
                   "    threading.Thread(target=udp, args=(port,), daemon=True).start()\n"
                   "while True:\n"
                   "    c, _ = t.accept()\n"
                   "    while True:\n"
                   "        d = c.recv(2048)\n"
                   "        if not d: break\n"
                   "        c.sendall(d)\n"
                   "    c.close()\n";
            std::ofstream(dir + "/echo-client.py")
                << "import socket\n"
                   "t = socket.create_connection(('10.224.0.2', 7), timeout=20); t.sendall(b'tcp-echo')\n"
                   "print(t.recv(64).decode())\n"
                   "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(20)\n"
                   "u.sendto(b'udp-echo', ('10.224.0.2', 7)); print(u.recvfrom(64)[0].decode())\n";
            // One socket, two destinations: each answer must come from the address it was sent to.
            std::ofstream(dir + "/udp-client.py")
                << "import socket\n"
                   "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(20)\n"
                   "for port, text in ((7, b'first'), (9, b'second'), (7, b'third')):\n"
                   "    u.sendto(text, ('10.224.0.2', port)); data, peer = u.recvfrom(64)\n"
                   "    print(data.decode(), '%s:%d' % peer)\n";
            std::ofstream(dir + "/udp-connected.py")
                << "import socket\n"
                   "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(20)\n"
                   "u.connect(('10.224.0.2', 7)); u.send(b'knock')\n"
                   "try:\n"
                   "    print(u.recv(64).decode())\n"
                   "except ConnectionRefusedError:\n"
                   "    print('refused')\n"
                   "except TimeoutError:\n"
                   "    print('timeout')\n"
                   "except OSError as e:\n"
                   "    import errno; print(errno.errorcode.get(e.errno, str(e)))\n";
        }
        const std::string inRemote = "ip netns exec " + remote + " ";
        ASSERT_EQ(captureShell(inRemote + "danted -D -f " + dir + "/danted.conf -p " + dir + "/danted.pid >/dev/null 2>&1"), 0);
        ASSERT_EQ(captureShell("cd " + dir + " && " + inRemote + "python3 -m http.server 8080 --bind 10.224.0.2 >" + dir +
                               "/http.log 2>&1 &"), 0);
        ASSERT_EQ(captureShell(inRemote + "python3 " + dir + "/echo.py >" + dir + "/echo.log 2>&1 &"), 0);
        ASSERT_TRUE(captureEventually([&] {
            return captureShell(inRemote + "sh -c 'ss -ltn | grep -q 10.224.0.2:8080 && ss -ltn | grep -q 10.224.0.2:1080 "
                                           "&& ss -ltn | grep -q 10.224.0.2:7'") == 0;
        })) << "the remote servers did not start";
        for (const char* name : {"proxy", "direct", "back", "block", "filtered", "stuck"})
            ASSERT_EQ(captureShell("cp \"$(command -v curl)\" " + dir + "/curl-" + name), 0);
        for (const char* name : {"udp-direct", "udp-refused", "udp-filtered", "passed-direct"})
            ASSERT_EQ(captureShell("cp \"$(readlink -f /usr/bin/python3)\" " + dir + "/" + name), 0);
        // A connection whose socket no program holds for a while: its maker hands it over a Unix
        // socket and closes its own descriptor, and the receiver (passed-direct) takes it only once
        // the go file appears.
        std::ofstream(dir + "/passed.py") << handedSocketScript("10.224.0.2", 8080,
                                                                "    s.sendall(b'GET / HTTP/1.0\\r\\nHost: 10.224.0.2\\r\\n\\r\\n')\n"
                                                                "    data = b''\n"
                                                                "    while True:\n"
                                                                "        part = s.recv(4096)\n"
                                                                "        if not part:\n"
                                                                "            break\n"
                                                                "        data += part\n"
                                                                "    print(data.split(b'\\r\\n\\r\\n', 1)[-1].decode(), end='')\n");
    }

    void TearDown() override {
        if (hostPID > 0) {
            ::kill(hostPID, SIGKILL);
            ::waitpid(hostPID, nullptr, 0);
        }
        if (!made) return;
        // Everything the test made lives in its namespaces: ending their processes and deleting
        // them removes the servers, the links and every rule. A guardian ended with them leaves the
        // host's lock and restore files, named after the client namespace.
        struct stat space {};
        const bool named = ::stat(("/run/netns/" + client).c_str(), &space) == 0;
        for (const std::string& ns : {client, remote})
            captureShell("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done; ip netns del " + ns +
                         " 2>/dev/null");
        if (named)
            for (const char* suffix : {".lock", ".restore"})
                captureShell("rm -f /run/muvelo/capture-" + std::to_string(space.st_ino) + suffix);
        captureShell("rm -rf " + dir);
    }

    // `ownerWait`: how long (ms) a flow whose program is not found waits for it; empty: the default.
    void startHost(const std::string& ownerWait = "") {
        const std::string out = dir + "/host.out", err = dir + "/host.err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> argv = {"ip", "netns", "exec", client, MUVELO_CAPTURE_HOST, "10.224.0.2:1080", "4300",
                                         nftablesSetLayoutName(GetParam())};
        if (!ownerWait.empty()) argv.push_back(ownerWait);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ASSERT_EQ(::posix_spawnp(&hostPID, "ip", &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_TRUE(captureEventually([&] {
            const std::string text = captureRead(out);
            return text.find("ready") != std::string::npos || captureRead(err).find("capture host:") != std::string::npos;
        })) << "the capture host did not start";
        ASSERT_NE(captureRead(out).find("ready"), std::string::npos) << captureRead(err);
        EXPECT_NE(captureRead(out).find(std::string(" layout=") + nftablesSetLayoutName(GetParam())), std::string::npos)
            << captureRead(out);
    }

    // Stops the host as its service manager would; true when it exited cleanly.
    bool stopHost() {
        if (hostPID <= 0 || ::kill(hostPID, SIGTERM) != 0) return false;
        int status = 0;
        const bool reaped = ::waitpid(hostPID, &status, 0) == hostPID;
        hostPID = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    CaptureRunResult curl(const std::string& name, const std::string& url = "http://10.224.0.2:8080/") {
        return captureRun({"ip", "netns", "exec", client, dir + "/curl-" + name, "-sS", "--max-time", "30", url});
    }

    // What of the capture state is left in the client namespace (empty: nothing).
    std::string leftovers() {
        std::string left;
        const std::string in = "ip netns exec " + client + " ";
        if (captureShell(in + "nft list table inet muvelo >/dev/null 2>&1") == 0) left += " table;";
        if (captureShell(in + "sh -c 'iptables-nft -w -t mangle -S 2>/dev/null | grep -q MUVELO_QUEUE'") == 0)
            left += " xtables chain;";
        if (captureShell(in + "sh -c 'ip -6 rule 2>/dev/null | grep -q 0x4d430002'") == 0) left += " IPv6 routing rule;";
        if (captureShell(in + "sh -c 'ip rule | grep -q 0x4d430002'") == 0) left += " routing rule;";
        left += captureStateChanges(in, "1");
        return left;
    }

    std::string client, remote, dir;
    bool made = false;
    pid_t hostPID = -1;
};

TEST_P(TransparentCaptureNamespaces, EachProgramTakesItsRouteAndTheRulesGoAwayAtStop) {
    startHost();
    const std::string danteBefore = captureRead(dir + "/danted.log");

    // Two programs at once, two routes.
    CaptureRunResult proxied, direct;
    std::thread first([&] { proxied = curl("proxy"); });
    std::thread second([&] { direct = curl("direct"); });
    first.join();
    second.join();
    EXPECT_EQ(proxied.output, "hello from remote\n");
    EXPECT_EQ(direct.output, "hello from remote\n");
    const auto back = curl("back");
    EXPECT_EQ(back.output, "hello from remote\n");
    const auto blocked = curl("block");
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_EQ(blocked.output, "");
    // Other programs are handed back too, UDP included.
    const auto echo = captureRun({"ip", "netns", "exec", client, "python3", dir + "/echo-client.py"}, true);
    EXPECT_EQ(echo.output, "tcp-echo\nudp-echo\n");

    const std::string hostOut = captureRead(dir + "/host.out");
    for (const char* line : {" curl-proxy 10.224.0.2:8080 proxy", " curl-direct 10.224.0.2:8080 direct",
                             " curl-back 10.224.0.2:8080 back", " curl-block 10.224.0.2:8080 block",
                             " 10.224.0.2:7 back"})
        EXPECT_NE(hostOut.find(line), std::string::npos) << line << "\n" << hostOut;
    // Only the proxied request went through the SOCKS5 server.
    const std::string dante = captureRead(dir + "/danted.log").substr(danteBefore.size());
    std::size_t relayed = 0;
    for (std::size_t at = 0; (at = dante.find("tcp/connect", at)) != std::string::npos; ++at) ++relayed;
    EXPECT_EQ(relayed, 1u) << dante;
    // The provider's own connections (direct and to the SOCKS5 server) were never queued again.
    EXPECT_EQ(captureRead(dir + "/host.err").find("own connection reached the packet queue"), std::string::npos);
    EXPECT_EQ(hostOut.find("muvelo_capture"), std::string::npos) << hostOut;

    EXPECT_TRUE(stopHost());
    EXPECT_EQ(leftovers(), "");
    const auto afterStop = curl("proxy");
    EXPECT_EQ(afterStop.output, "hello from remote\n");
    const std::string danteAfter = captureRead(dir + "/danted.log").substr(danteBefore.size());
    EXPECT_EQ(danteAfter.find("tcp/connect", danteAfter.find("tcp/connect") + 1), std::string::npos)
        << "not captured any more: " << danteAfter;
}

TEST_P(TransparentCaptureNamespaces, TheContentFilterDecidesFirstOnTheSameQueue) {
    startHost();
    // A program the filter drops and one it allows, at once.
    CaptureRunResult filtered, allowed;
    std::thread first([&] { filtered = curl("filtered"); });
    std::thread second([&] { allowed = curl("direct"); });
    first.join();
    second.join();
    EXPECT_EQ(allowed.output, "hello from remote\n");
    EXPECT_EQ(filtered.output, "");
    EXPECT_EQ(filtered.exitCode, 7) << "refused at once (a reset), not left to time out";
    // A filter that does not answer holds the flow only until its deadline; then the provider decides.
    // A UDP socket the filter drops learns so from the refusal, and its datagram never left.
    const auto datagram =
        captureRun({"ip", "netns", "exec", client, dir + "/udp-filtered", dir + "/udp-connected.py"}, true);
    EXPECT_EQ(datagram.output, "EHOSTUNREACH\n");
    const auto stuck = curl("stuck");
    EXPECT_EQ(stuck.output, "hello from remote\n");

    const std::string hostOut = captureRead(dir + "/host.out");
    for (const char* line : {"filter curl-filtered 10.224.0.2:8080 drop", "filter curl-stuck 10.224.0.2:8080 stuck",
                             " curl-direct 10.224.0.2:8080 direct", " curl-stuck 10.224.0.2:8080 back"})
        EXPECT_NE(hostOut.find(line), std::string::npos) << line << "\n" << hostOut;
    EXPECT_NE(hostOut.find("filter udp-filtered 10.224.0.2:7 drop"), std::string::npos) << hostOut;
    EXPECT_EQ(hostOut.find("udp-filtered 10.224.0.2:7 back"), std::string::npos) << hostOut;
    EXPECT_EQ(hostOut.find(" curl-filtered 10.224.0.2:8080 back"), std::string::npos)
        << "the provider never saw the dropped flow:\n" << hostOut;
    stopHost();
    EXPECT_EQ(leftovers(), "");
    EXPECT_EQ(curl("filtered").output, "hello from remote\n") << "nothing filters after the stop";
}

TEST_P(TransparentCaptureNamespaces, AUDPSocketIsOneFlowCarriedByTheProviderToEveryDestination) {
    startHost();
    const auto taken = captureRun({"ip", "netns", "exec", client, dir + "/udp-direct", dir + "/udp-client.py"}, true);
    EXPECT_EQ(taken.output, "first 10.224.0.2:7\nsecond 10.224.0.2:9\nthird 10.224.0.2:7\n");
    const auto handedBack = captureRun({"ip", "netns", "exec", client, "/usr/bin/python3", dir + "/udp-client.py"}, true);
    EXPECT_EQ(handedBack.output, "first 10.224.0.2:7\nsecond 10.224.0.2:9\nthird 10.224.0.2:7\n");

    const std::string hostOut = captureRead(dir + "/host.out");
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = hostOut.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // The provider was asked once per socket, whatever the destinations, and carried each datagram
    // of the taken one (and none of the other).
    EXPECT_EQ(count(" udp-direct 10.224.0.2:7 direct\n"), 1u) << hostOut;
    // (The taken flow's end may already be logged too when the machine is loaded.)
    EXPECT_EQ(count("udp flow ") - count("udp flow ended"), 2u) << hostOut; // before the refused one
    EXPECT_EQ(count("udp datagram 10.224.0.2:7\n"), 2u) << hostOut;
    EXPECT_EQ(count("udp datagram 10.224.0.2:9\n"), 1u) << hostOut;
    EXPECT_EQ(captureRead(dir + "/host.err").find("own connection reached the packet queue"), std::string::npos);
    // A flow closed as refused: the app's connected socket reads the refusal, and its datagram never
    // reached the echo server (which would have answered).
    const auto refused = captureRun({"ip", "netns", "exec", client, dir + "/udp-refused", dir + "/udp-connected.py"}, true);
    EXPECT_EQ(refused.output, "refused\n");
    // The client has exited: its socket is gone, and so is its flow.
    EXPECT_TRUE(captureEventually([&] { return captureRead(dir + "/host.out").find("udp flow ended") != std::string::npos; }));
}

// A connection whose socket no program holds (its maker handed it over a Unix socket and closed its
// own descriptor; the receiver has not taken it yet) waits in the queue, the queue going on with other
// flows, until a program holds it: then it is that program's. A program that never comes within the
// wait: decided without its owner. The first SYN is dropped in the test's own table, so that the one
// the capture sees is sent again by the kernel after the maker let go of the socket.
TEST_P(TransparentCaptureNamespaces, ASocketInNoProgramsHandsWaitsForTheProgramThatTakesIt) {
    const std::string in = "ip netns exec " + client + " ";
    const std::string dropFirst = "add table inet mvfirst\n"
                                  "add chain inet mvfirst out { type filter hook output priority -300; }\n"
                                  "add rule inet mvfirst out tcp dport 8080 tcp flags & (syn | ack) == syn "
                                  "numgen inc mod 1000000 0 drop\n";
    {
        std::ofstream(dir + "/first.nft") << dropFirst;
    }
    if (captureShell(in + "nft -c -f " + dir + "/first.nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "this kernel's nftables has no numgen expression to drop a first SYN with";
    // Whether a packet waits in one of the capture's queues now.
    const auto queued = [&] {
        std::istringstream lines(captureRun({"ip", "netns", "exec", client, "cat", "/proc/net/netfilter/nfnetlink_queue"}).output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            unsigned queue = 0, peer = 0, waiting = 0;
            if (fields >> queue >> peer >> waiting && queue >= 4300 && queue <= 4303 && waiting > 0) return true;
        }
        return false;
    };
    struct Case {
        const char* wait;
        bool taken;  // the program that takes the socket comes in time
        const char* line;
    };
    for (const Case c : {Case{"60000", true, " passed-direct 10.224.0.2:8080 direct"},
                         Case{"200", false, "flow 0 ? 10.224.0.2:8080 back"}}) {
        SCOPED_TRACE(c.wait);
        startHost(c.wait);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(captureShell(in + "nft -f " + dir + "/first.nft"), 0);
        const std::string go = dir + "/go";
        std::remove(go.c_str());
        CaptureRunResult passed;
        std::thread maker([&] {
            passed = captureRun({"ip", "netns", "exec", client, "/usr/bin/python3", dir + "/passed.py", "send",
                                 dir + "/passed-direct", go});
        });
        if (c.taken) {
            EXPECT_TRUE(captureEventually(queued)) << "the SYN sent again waits in the queue";
            // Other flows are decided meanwhile.
            EXPECT_EQ(curl("direct").output, "hello from remote\n");
        } else {
            EXPECT_TRUE(captureEventually([&] { return captureRead(dir + "/host.out").find(c.line) != std::string::npos; }))
                << captureRead(dir + "/host.out");
        }
        std::ofstream(go).flush();
        maker.join();
        EXPECT_EQ(passed.output, "hello from remote\n");
        // Decided once, as the program that took it or as nobody's.
        const std::string hostOut = captureRead(dir + "/host.out");
        std::size_t decisions = 0;
        for (const char* either : {" passed-direct 10.224.0.2:8080 ", "flow 0 ? 10.224.0.2:8080 "})
            for (std::size_t at = 0; (at = hostOut.find(either, at)) != std::string::npos; ++at) ++decisions;
        EXPECT_EQ(decisions, 1u) << hostOut;
        EXPECT_NE(hostOut.find(c.line), std::string::npos) << hostOut;
        EXPECT_TRUE(stopHost());
        ASSERT_EQ(captureShell(in + "nft delete table inet mvfirst"), 0);
    }
}

TEST_P(TransparentCaptureNamespaces, ASecondHostIsRefusedAndTheFirstKeepsItsRulesUntilItsOwnStop) {
    startHost();
    const auto table = [&] { return captureRun({"ip", "netns", "exec", client, "nft", "list", "table", "inet", "muvelo"}).output; };
    const std::string firstTable = table();
    ASSERT_NE(firstTable, "");
    // Another queue number, so nothing else stands in its way; bounded, should it start.
    const auto second = captureRun({"timeout", "60", "ip", "netns", "exec", client, MUVELO_CAPTURE_HOST,
                                    "10.224.0.2:1080", "4310", nftablesSetLayoutName(GetParam())}, true);
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_NE(second.output.find("capture host: Another MuveloCore (pid " + std::to_string(hostPID) +
                                 ") captures this network's connections; only one transparent host may run at a time"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(table(), firstTable) << "the first host's rules are untouched";
    // The first host still captures.
    const std::string danteBefore = captureRead(dir + "/danted.log");
    EXPECT_EQ(curl("proxy").output, "hello from remote\n");
    EXPECT_NE(captureRead(dir + "/danted.log").find("tcp/connect", danteBefore.size()), std::string::npos);

    EXPECT_TRUE(stopHost());
    EXPECT_EQ(leftovers(), "");
}

TEST_P(TransparentCaptureNamespaces, TheRulesGoAwayWhenTheHostIsKilled) {
    startHost();
    EXPECT_NE(leftovers(), "");
    ASSERT_EQ(::kill(hostPID, SIGKILL), 0);
    ::waitpid(hostPID, nullptr, 0);
    hostPID = -1;
    EXPECT_TRUE(captureEventually([&] { return leftovers().empty(); })) << "left:" << leftovers();
    EXPECT_EQ(curl("proxy").output, "hello from remote\n");
    // The guardian held the lock until it was done and let it go then: the next host starts.
    startHost();
    EXPECT_NE(leftovers(), "");
}

TEST_P(TransparentCaptureNamespaces, WhatAHostAndItsGuardianLeftIsPutBackByTheNextHost) {
    startHost();
    // Both gone at once: nobody is left to clean up, so the next host finds the leftovers.
    ASSERT_EQ(captureShell("kill -9 $(pgrep -P " + std::to_string(hostPID) + " -f muvelo-capture-guardia[n])"), 0);
    ASSERT_EQ(::kill(hostPID, SIGKILL), 0);
    ::waitpid(hostPID, nullptr, 0);
    hostPID = -1;
    EXPECT_NE(leftovers(), "");
    startHost();
    EXPECT_TRUE(stopHost());
    EXPECT_EQ(leftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, TransparentCaptureNamespaces,
                         ::testing::Values(NftablesSetLayout::concatenated, NftablesSetLayout::separate), captureLayoutName);

} // namespace
} // namespace muvelo::platform::capture
