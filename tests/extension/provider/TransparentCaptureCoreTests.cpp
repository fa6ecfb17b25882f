// MuveloCore's own provider and rules under transparent capture, in network namespaces made by the
// test: programs routed by per-program rules, directly, through a real SOCKS5 server (dante) on
// 127.0.0.1 (TCP, and UDP through its relay), blocked, and through a fallback group whose first
// member is down.

#include "platform/capture/TransparentRules.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::readWholeFile;
using testsupport::runCommand;
using testsupport::runShell;

UUID captureID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::fromString(text);
}

// The number of relayed connections in dante's log.
std::size_t danteConnects(const std::string& log) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("tcp/connect", at)) != std::string::npos; ++at) ++count;
    return count;
}

// A client namespace where MuveloCore captures, with dante on its 127.0.0.1:1080, and a remote one
// with HTTP servers on 198.51.100.2:8080 and on 1.1.1.1:443 (one of the app's own measurement
// destinations) and a UDP echo on 198.51.100.2:5300. The programs are copies of curl (and one of
// python3, for UDP) in a folder beside a link to MuveloCore, where "Muvelo" is the installed app.
class CoreTransparentCapture : public ::testing::TestWithParam<platform::capture::NftablesSetLayout> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "transparent capture needs root (network namespaces, nftables)";
        if (GetParam() == platform::capture::NftablesSetLayout::concatenated &&
            platform::capture::TransparentRules::kernelFeatures().concatenatedIntervals.exitCode != 0)
            GTEST_SKIP() << "this kernel has no sets of concatenated intervals";
        for (const char* tool : {"ip", "nft", "iptables-nft", "ip6tables-nft", "curl", "python3", "danted"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        const std::string id = std::to_string(::getpid());
        client = "mvcorec" + id;
        remote = "mvcorer" + id;
        // Beside the built MuveloCore, so that a hard link to it can be made.
        dir = (fs::path(MUVELO_CORE_PATH).parent_path() / ("mvcorecap" + id)).string();
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ::chmod(dir.c_str(), 0700);
        made = true;
        std::error_code linked;
        fs::create_hard_link(MUVELO_CORE_PATH, dir + "/MuveloCore", linked);
        ASSERT_FALSE(linked) << linked.message();

        const std::string veth = "mvk" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        ASSERT_TRUE((testsupport::CaptureNamespaces{client, remote, veth, {}, {"1.1.1.1/32"},
                                                    {"route add 1.1.1.1/32 via 198.51.100.2"}}
                         .make()))
            << "the namespaces could not be made";
        testsupport::writeDantedConfiguration(dir, "198.51.100.1", "connect udpassociate udpreply", true);
        fs::create_directory(dir + "/site");
        std::ofstream(dir + "/site/index.html") << "hello from remote\n";
        const std::string inClient = "ip netns exec " + client + " ";
        const std::string inRemote = "ip netns exec " + remote + " ";
        ASSERT_EQ(runShell(inClient + "danted -D -f " + dir + "/danted.conf -p " + dir + "/danted.pid >/dev/null 2>&1"), 0);
        for (const char* at : {"--bind 198.51.100.2 8080", "--bind 1.1.1.1 443"})
            ASSERT_EQ(runShell("cd " + dir + "/site && " + inRemote + "python3 -m http.server " + at + " >/dev/null 2>&1 &"), 0);
        std::ofstream(dir + "/udp-echo.py") << "import socket\n"
                                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                                "s.bind(('198.51.100.2', 5300))\n"
                                                "while True:\n"
                                                "    d, a = s.recvfrom(65535)\n"
                                                "    s.sendto(d, a)\n";
        ASSERT_EQ(runShell(inRemote + "python3 " + dir + "/udp-echo.py >/dev/null 2>&1 &"), 0);
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell(inClient + "sh -c 'ss -ltn | grep -q 127.0.0.1:1080'") == 0 &&
                   runShell(inRemote + "sh -c 'ss -ltn | grep -q 198.51.100.2:8080 && ss -ltn | grep -q 1.1.1.1:443'") == 0 &&
                   runShell(inRemote + "sh -c 'ss -lun | grep -q 198.51.100.2:5300'") == 0;
        })) << "the servers did not start";
        for (const char* name : {"curl-proxy", "curl-direct", "curl-block", "curl-fallback", "Muvelo"})
            ASSERT_EQ(runShell("cp \"$(command -v curl)\" " + dir + "/" + name), 0);
        // Not named as an interpreter: identified by its own path, as the other programs are.
        // The interpreter itself, not a launcher script in front of it.
        ASSERT_EQ(runShell("cp \"$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')\" " + dir +
                           "/udp-proxy"),
                  0);
    }

    void TearDown() override {
        if (run.pid > 0) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, nullptr, 0);
        }
        if (!made) return;
        // Everything the test made lives in its namespaces and its folder.
        testsupport::CaptureNamespaces{client, remote}.remove();
        fs::remove_all(dir);
        if (!run.root.empty()) fs::remove_all(run.root);
    }

    // Rules for the programs; the default is direct.
    StartupConfiguration configuration() const {
        StartupConfiguration startup;
        startup.defaultMode = ProxyMode::direct;
        startup.proxySettings = ProxySettings::defaultSettings();
        startup.proxySettings.proxyFailureBehavior = ProxyFailureBehavior::block;
        auto proxy = [](int n, const std::string& name, std::int64_t port) {
            ProxyProfileDTO made;
            made.id = captureID(n);
            made.name = name;
            made.type = ProxyType::socks5;
            made.host = "127.0.0.1";
            made.port = port;
            made.isEnabled = true;
            made.supportedProtocols = SupportedProtocols::both;
            return made;
        };
        // Nothing listens on the discard port: a connect to it is refused.
        startup.proxies.wrappedValue = {proxy(1, "Dante", 1080), proxy(2, "Dead", 9)};
        ProxyGroupDTO fallback;
        fallback.id = captureID(3);
        fallback.name = "Fallback";
        fallback.kind = ProxyGroupKind::fallback;
        fallback.members = {OutboundReference::entry(captureID(2)), OutboundReference::entry(captureID(1))};
        // Members are tested through themselves against the remote site.
        fallback.testURL = "http://198.51.100.2:8080/";
        startup.proxyGroups = LenientGroupList{{fallback}, {}};
        auto rule = [this](int n, const std::string& program, OutboundReference target) {
            AppRuleDTO made;
            made.id = captureID(n);
            made.bundleID = program;
            made.appName = program;
            made.appType = AppType::cli;
            made.appPath = dir + "/" + program;
            made.target = target;
            return made;
        };
        startup.rules = {rule(10, "curl-proxy", OutboundReference::entry(captureID(1))),
                         rule(11, "curl-direct", OutboundReference::direct()),
                         rule(12, "curl-block", OutboundReference::block()),
                         rule(13, "curl-fallback", OutboundReference::entry(captureID(3))),
                         rule(15, "udp-proxy", OutboundReference::entry(captureID(1))),
                         rule(14, "Muvelo", OutboundReference::block())};
        return startup;
    }

    void startCore() {
        ::setenv("MUVELO_LOG", "info", 1);
        corehost::Launch launch;
        launch.corePath = dir + "/MuveloCore";
        launch.source = "transparent";
        launch.prefix = {"ip", "netns", "exec", client};
        launch.output = dir + "/core.log";
        launch.coreSettings = std::string("nft_set_layout = ") + platform::capture::nftablesSetLayoutName(GetParam()) + "\n";
        corehost::start(run, configuration(), "capture", launch);
    }

    testsupport::CommandResult curl(const std::string& program, const std::string& url = "http://198.51.100.2:8080/") {
        return runCommand({"ip", "netns", "exec", client, program, "-sS", "--max-time", "30", url});
    }

    // Datagrams sent one at a time to the remote echo by the UDP program, each awaited: what came back
    // and from where, one "payload@host:port" each.
    testsupport::CommandResult udpExchange(const std::vector<std::string>& payloads) {
        std::string list;
        for (const auto& payload : payloads) list += (list.empty() ? "'" : ", '") + payload + "'";
        const std::string code = "import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.settimeout(30)\n"
                                 "out = []\n"
                                 "for p in [" + list + "]:\n"
                                 "    s.sendto(p.encode(), ('198.51.100.2', 5300))\n"
                                 "    d, a = s.recvfrom(65535)\n"
                                 "    out.append(d.decode() + '@' + a[0] + ':' + str(a[1]))\n"
                                 "print(' '.join(out))\n";
        std::ofstream(dir + "/udp-client.py") << code;
        return runCommand({"ip", "netns", "exec", client, dir + "/udp-proxy", dir + "/udp-client.py"}, true);
    }

    std::string coreLog() const { return readWholeFile(dir + "/core.log"); }
    std::string danteLog() const { return readWholeFile(dir + "/danted.log"); }

    std::string client, remote, dir;
    bool made = false;
    corehost::Run run;
};

TEST_P(CoreTransparentCapture, EachProgramTakesTheRouteItsRuleGives) {
    startCore();
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    const std::size_t before = danteConnects(danteLog());

    EXPECT_EQ(curl(dir + "/curl-proxy").output, "hello from remote\n") << coreLog();
    EXPECT_EQ(danteConnects(danteLog()), before + 1) << "relayed through dante";
    const bool concatenated = GetParam() == platform::capture::NftablesSetLayout::concatenated;
    const std::string layoutLine = std::string("transparent capture matches destinations with ") +
                                   (concatenated ? "sets of concatenated intervals: as set (nft_set_layout = concatenated)"
                                                 : "an interval set per protocol and port: as set (nft_set_layout = separate)");
    EXPECT_TRUE(testsupport::eventually([&] { return coreLog().find(layoutLine) != std::string::npos; })) << coreLog();
    EXPECT_EQ(curl(dir + "/curl-direct").output, "hello from remote\n");
    EXPECT_EQ(curl("curl").output, "hello from remote\n") << "a program without a rule goes direct";
    EXPECT_EQ(danteConnects(danteLog()), before + 1) << "the direct ones did not pass dante";
    const auto blocked = curl(dir + "/curl-block");
    EXPECT_NE(blocked.exitCode, 0);
    EXPECT_EQ(blocked.output, "") << coreLog();

    // The app's own check reaches its destination whatever its rule says; the rule still holds for
    // everything else it sends.
    EXPECT_EQ(curl(dir + "/Muvelo", "http://1.1.1.1:443/").output, "hello from remote\n") << coreLog();
    EXPECT_EQ(curl(dir + "/Muvelo").output, "");

    corehost::stop(run);
    EXPECT_NE(runShell("ip netns exec " + client + " nft list table inet muvelo >/dev/null 2>&1"), 0)
        << "the capture rules are gone after the stop";
    EXPECT_EQ(curl(dir + "/curl-block").output, "hello from remote\n") << "nothing is captured after the stop";
}

// A program routed to dante sends UDP: the captured datagrams go through dante's UDP relay (the
// datagram pump's SOCKS5 relay) and every echo comes back to the program as from the remote echo.
TEST_P(CoreTransparentCapture, UDPOfAProgramRoutedToDanteGoesThroughItsRelay) {
    startCore();
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    const auto exchanged = udpExchange({"one", "two", std::string(1200, 'x')});
    const std::string from = "@198.51.100.2:5300";
    EXPECT_EQ(exchanged.output, "one" + from + " two" + from + " " + std::string(1200, 'x') + from + "\n")
        << coreLog() << danteLog();
    EXPECT_TRUE(testsupport::eventually([&] { return coreLog().find("UDP relay ready via Dante") != std::string::npos; }))
        << coreLog();
    corehost::stop(run);
}

// The fallback group's first member is down: the flow that found it so fails (a connection is not
// tried again through another member), the group's members are tested, and the group moves on, so
// the next flow goes through the live member.
TEST_P(CoreTransparentCapture, AFallbackGroupWhoseFirstMemberIsDownFallsBack) {
    startCore();
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    const std::size_t before = danteConnects(danteLog());

    const auto first = curl(dir + "/curl-fallback");
    EXPECT_NE(first.exitCode, 0);
    EXPECT_EQ(first.output, "");
    ASSERT_TRUE(testsupport::eventually([&] {
        return coreLog().find("Policy group \"Fallback\": Dead \u2192 Dante") != std::string::npos;
    })) << coreLog();

    // The member tests went through dante too.
    const std::size_t tested = danteConnects(danteLog());
    EXPECT_GT(tested, before);
    EXPECT_EQ(curl(dir + "/curl-fallback").output, "hello from remote\n") << coreLog();
    EXPECT_GE(danteConnects(danteLog()), tested + 1) << "the second flow went through dante";
    corehost::stop(run);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CoreTransparentCapture,
                         ::testing::Values(platform::capture::NftablesSetLayout::concatenated,
                                           platform::capture::NftablesSetLayout::separate),
                         [](const auto& info) { return std::string(platform::capture::nftablesSetLayoutName(info.param)); });

} // namespace
} // namespace muvelo
