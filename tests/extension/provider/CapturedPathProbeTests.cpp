// The app's probe of the captured path through a live MuveloCore under transparent capture, in network
// namespaces made by the test: the probe's connection passes MuveloCore's listener, so a capture that
// loses connections before they reach it fails the probe, while the app's other flows and another
// program's flows, handed back, still leave.

#include "platform/capture/TransparentRules.h"
#include "shared/ipc/OwnMeasurementDestinations.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::readWholeFile;
using testsupport::runCommand;
using testsupport::runShell;

// A client namespace where MuveloCore captures and a remote one whose web server answers on the
// probe's first address and on a probe target, both on 443. "Muvelo", a copy of curl beside a link to
// MuveloCore, is the installed app, without a rule; the default is direct.
class CapturedPathProbe : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "transparent capture needs root (network namespaces, nftables)";
        for (const char* tool : {"ip", "nft", "iptables-nft", "ip6tables-nft", "curl", "python3"})
            if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (runShell("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "network namespaces cannot be made here";
        probe = OwnMeasurementDestinations::capturedPathProbes().front();
        const std::string id = std::to_string(::getpid());
        client = "mvprobec" + id;
        remote = "mvprober" + id;
        dir = (fs::path(MUVELO_CORE_PATH).parent_path() / ("mvprobe" + id)).string();
        fs::remove_all(dir);
        ASSERT_TRUE(fs::create_directory(dir));
        ::chmod(dir.c_str(), 0700);
        made = true;
        std::error_code linked;
        fs::create_hard_link(MUVELO_CORE_PATH, dir + "/MuveloCore", linked);
        ASSERT_FALSE(linked) << linked.message();

        const std::string veth = "mvp" + id.substr(id.size() > 8 ? id.size() - 8 : 0);
        ASSERT_TRUE((testsupport::CaptureNamespaces{client, remote, veth, {}, {probe.host + "/32", "1.1.1.1/32"},
                                                    {"route add " + probe.host + "/32 via 198.51.100.2",
                                                     "route add 1.1.1.1/32 via 198.51.100.2"}}
                         .make()))
            << "the namespaces could not be made";
        fs::create_directory(dir + "/site");
        std::ofstream(dir + "/site/index.html") << "hello from remote\n";
        const std::string inRemote = "ip netns exec " + remote + " ";
        for (const std::string& at : {probe.host, std::string("1.1.1.1")})
            ASSERT_EQ(runShell("cd " + dir + "/site && " + inRemote + "python3 -m http.server --bind " + at + " " +
                               std::to_string(probe.port) + " >/dev/null 2>&1 &"),
                      0);
        ASSERT_TRUE(testsupport::eventually([&] {
            return runShell(inRemote + "sh -c 'ss -ltn | grep -q " + probe.host + ":" + std::to_string(probe.port) +
                            " && ss -ltn | grep -q 1.1.1.1:443'") == 0;
        })) << "the servers did not start";
        ASSERT_EQ(runShell("cp \"$(command -v curl)\" " + dir + "/Muvelo"), 0);
    }

    void TearDown() override {
        if (run.pid > 0) {
            ::kill(run.pid, SIGKILL);
            ::waitpid(run.pid, nullptr, 0);
        }
        if (!made) return;
        testsupport::CaptureNamespaces{client, remote, {}, {}, {}, {}}.remove();
        fs::remove_all(dir);
        if (!run.root.empty()) fs::remove_all(run.root);
    }

    void startCore() {
        ::setenv("MUVELO_LOG", "info", 1);
        StartupConfiguration startup;
        startup.defaultMode = ProxyMode::direct;
        startup.proxySettings = ProxySettings::defaultSettings();
        corehost::Launch launch;
        launch.corePath = dir + "/MuveloCore";
        launch.source = "transparent";
        launch.prefix = {"ip", "netns", "exec", client};
        launch.output = dir + "/core.log";
        corehost::start(run, startup, "probe", launch);
    }

    // A connection from `program` in the client's namespace, as the heartbeat's is: whether it got the
    // page. A lost connection is only ever seen by its deadline.
    bool fetches(const std::string& program, const std::string& host) {
        const auto got = runCommand({"ip", "netns", "exec", client, program, "-sS", "--connect-timeout", "3",
                                     "--max-time", "30", "http://" + host + ":" + std::to_string(probe.port) + "/"});
        return got.exitCode == 0 && got.output == "hello from remote\n";
    }

    // Every connection MuveloCore took is dropped before it reaches its listeners (the capture's own
    // rules and MuveloCore's control socket untouched); in the client's namespace only.
    void dropTakenConnections(bool on) {
        const std::string mark = std::to_string(platform::capture::TransparentCaptureConfig{}.takenMark);
        const std::string nft = "ip netns exec " + client + " nft ";
        if (on) {
            ASSERT_EQ(runShell(nft + "add table inet mvprobedrop && " + nft +
                               "'add chain inet mvprobedrop out { type filter hook output priority 0; }' && " + nft +
                               "add rule inet mvprobedrop out meta l4proto tcp ct mark " + mark + " drop"),
                      0);
        } else {
            ASSERT_EQ(runShell(nft + "delete table inet mvprobedrop"), 0);
        }
    }

    std::string coreLog() const { return readWholeFile(dir + "/core.log"); }

    OwnMeasurementDestinations::Endpoint probe;
    std::string client, remote, dir;
    bool made = false;
    corehost::Run run;
};

TEST_F(CapturedPathProbe, TheProbePassesMuveloCoreAndFailsWhenTheCaptureLosesItsConnections) {
    startCore();
    ASSERT_FALSE(HasFatalFailure()) << coreLog();
    const std::string app = dir + "/Muvelo";

    EXPECT_TRUE(fetches(app, probe.host)) << coreLog();
    EXPECT_TRUE(testsupport::eventually([&] {
        return coreLog().find("Carrying the app's probe of the captured path to " + probe.host) != std::string::npos;
    })) << "MuveloCore carried the probe itself\n" << coreLog();

    dropTakenConnections(true);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fetches(app, probe.host)) << "the probe travels the captured path, and fails with it";
    EXPECT_TRUE(fetches(app, "1.1.1.1")) << "the app's other flows are handed back\n" << coreLog();
    EXPECT_TRUE(fetches("curl", probe.host)) << "another program's flow there is handed back as any\n" << coreLog();

    dropTakenConnections(false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(fetches(app, probe.host)) << "the probe passes again once the path does\n" << coreLog();
    corehost::stop(run);
}

} // namespace
} // namespace muvelo
