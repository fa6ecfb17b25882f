// The kill switch's queue in network namespaces of the test's own (root), while MuveloCore's proxy does
// not serve: a connection whose socket no program holds for a while (its maker handed it over a Unix
// socket and closed its own descriptor; the receiver takes it once told to) waits in the queue, the
// queue going on with other flows, until a program holds it, and is then that program's: a free
// program's leaves, a held program's is refused. One whose program comes only after the wait was
// decided without an owner: refused, as the kill switch's filter holds such flows. The first SYN is
// dropped in the test's own table, so that the one the queue sees is sent again by the kernel after
// the maker let go of the socket. Both queue steps where this kernel has them.

#include "platform/capture/FilterHost.h"
#include "platform/system/AuditToken.h"
#include "tests/platform/capture/HandedSocketScript.h"
#include "tests/support/CaptureNamespaces.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace muvelo::platform::capture {
namespace {

using namespace std::chrono_literals;

// As the kill switch's filter does while MuveloCore's proxy does not serve: a flow of a held program
// (a copy of python3 named passed-held), or of no program it knows, is dropped; others pass. Counts
// the flows to the port the handed socket connects to.
class FilterHostNamespaceFilter final : public provider::FilterDataProviderBase {
public:
    void startFilter(provider::ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    provider::FilterNewFlowVerdict handleNewFlow(const provider::FilterSocketFlow& flow) override {
        if (flow.remoteEndpoint && flow.remoteEndpoint->port == "8080") ++handedAsked;
        const std::optional<bool> held = holds(flow);
        return !held || *held ? provider::FilterNewFlowVerdict::dropVerdict() : provider::FilterNewFlowVerdict::allowVerdict();
    }
    static std::optional<bool> holds(const provider::FilterSocketFlow& flow) {
        if (!flow.sourceAppAuditToken) return std::nullopt;
        const auto pid = system::auditToken::word(*flow.sourceAppAuditToken, system::auditToken::processID);
        std::error_code error;
        const std::string program =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid.value_or(0)) + "/exe", error).filename().string();
        if (error) return std::nullopt;
        return program.rfind("passed-held", 0) == 0;
    }
    std::atomic<int> handedAsked{0};
};

class FilterHostNamespace : public ::testing::TestWithParam<FilterQueueStep> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the kill switch's queue needs root (network namespaces, nftables)";
        for (const char* tool : {"ip", "nft", "python3"})
            if (!testsupport::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        if (GetParam() == FilterQueueStep::native && !filterHostNativeQueue())
            GTEST_SKIP() << "this kernel's nftables has no queue expression: the xtables step is tested instead";
        if (GetParam() == FilterQueueStep::xtables &&
            (!testsupport::haveTool("iptables-nft") || !testsupport::haveTool("ip6tables-nft")))
            GTEST_SKIP() << "iptables-nft is not installed";
        const std::string id = std::to_string(::getpid());
        spaces.client = "mvfhc" + id;
        spaces.remote = "mvfhr" + id;
        spaces.veth = "mvfh" + id.substr(id.size() > 7 ? id.size() - 7 : 0);
        made = true;
        ASSERT_TRUE(spaces.make()) << "the namespaces could not be made";
        dir.write("first.nft", "add table inet mvfirst\n"
                               "add chain inet mvfirst out { type filter hook output priority -300; }\n"
                               "add rule inet mvfirst out tcp dport 8080 tcp flags & (syn | ack) == syn "
                               "numgen inc mod 1000000 0 drop\n");
        if (testsupport::runShell(in() + "nft -c -f " + dir.file("first.nft") + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "this kernel's nftables has no numgen expression to drop a first SYN with";
        // Answers each connection's line, on the handed socket's port and on another.
        dir.write("server.py", "import socket, threading\n"
                               "def serve(port):\n"
                               "    s = socket.socket()\n"
                               "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "    s.bind(('198.51.100.2', port)); s.listen(64)\n"
                               "    while True:\n"
                               "        c, _ = s.accept()\n"
                               "        c.settimeout(60)\n"
                               "        try:\n"
                               "            c.sendall(b'answer ' + c.recv(64))\n"
                               "        except OSError:\n"
                               "            pass\n"
                               "        c.close()\n"
                               "threading.Thread(target=serve, args=(8081,), daemon=True).start()\n"
                               "serve(8080)\n");
        dir.write("other.py", "import socket\n"
                              "c = socket.create_connection(('198.51.100.2', 8081), timeout=60)\n"
                              "c.sendall(b'other'); print(c.recv(64).decode())\n");
        // The receiver says what its connection answered.
        dir.write("passed.py", handedSocketScript("198.51.100.2", 8080,
                                                  "    try:\n"
                                                  "        s.sendall(b'hello')\n"
                                                  "        print(s.recv(64).decode())\n"
                                                  "    except OSError as e:\n"
                                                  "        print('refused', type(e).__name__)\n"));
        const std::string python = "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')";
        for (const char* name : {"passed-free", "passed-held"})
            ASSERT_EQ(testsupport::runShell("cp \"" + python + "\" " + dir.file(name)), 0);
        ASSERT_EQ(testsupport::runShell("ip netns exec " + spaces.remote + " python3 " + dir.file("server.py") + " >" +
                                        dir.file("server.log") + " 2>&1 &"),
                  0);
        ASSERT_TRUE(testsupport::eventually([&] {
            return testsupport::runShell("ip netns exec " + spaces.remote +
                                         " sh -c 'ss -ltn | grep -q 198.51.100.2:8080 && ss -ltn | grep -q 198.51.100.2:8081'") == 0;
        })) << "the server did not start";
    }

    void TearDown() override {
        if (host) inClient([&] { host.reset(); });
        if (made) spaces.remove();
    }

    std::string in() const { return "ip netns exec " + spaces.client + " "; }

    // Runs `body` on a thread in the client's namespace: the queues it binds, the threads it starts and
    // the tools they run are that namespace's.
    void inClient(const std::function<void()>& body) {
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + spaces.client).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        }).join();
    }

    // Whether it started.
    bool startHost(std::chrono::milliseconds ownerWait) {
        FilterHostOptions options;
        options.rules.users = {0};
        options.rules.firstQueue = 4350;
        options.rules.step = GetParam();
        options.filter = filter;
        options.holding = [] { return true; };
        options.holds = [](const provider::FilterSocketFlow& flow) { return FilterHostNamespaceFilter::holds(flow); };
        options.ownerDeadline = ownerWait;
        bool started = false;
        inClient([&] {
            host = std::make_unique<FilterHost>(std::move(options));
            try {
                host->start();
                started = true;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        return started;
    }

    // Whether a packet waits in root's queue now.
    bool queued() const {
        std::istringstream lines(testsupport::runCommand({"ip", "netns", "exec", spaces.client, "cat",
                                                          "/proc/net/netfilter/nfnetlink_queue"})
                                     .output);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            unsigned queue = 0, peer = 0, waiting = 0;
            if (fields >> queue >> peer >> waiting && queue == 4351 && waiting > 0) return true;
        }
        return false;
    }

    testsupport::CaptureNamespaces spaces;
    testsupport::TempDir dir;
    bool made = false;
    std::shared_ptr<FilterHostNamespaceFilter> filter = std::make_shared<FilterHostNamespaceFilter>();
    std::unique_ptr<FilterHost> host;
};

TEST_P(FilterHostNamespace, ASocketInNoProgramsHandsIsDecidedForTheProgramThatTakesItWithinTheWait) {
    struct Case {
        const char* receiver;
        std::chrono::milliseconds wait;
        bool inTime;  // the receiver takes the socket within the wait
        const char* answered;
    };
    for (const Case c : {Case{"passed-free", 60s, true, "answer hello\n"},
                         Case{"passed-held", 60s, true, "refused ConnectionRefusedError\n"},
                         Case{"passed-free", 200ms, false, "refused ConnectionRefusedError\n"}}) {
        SCOPED_TRACE(std::string(c.receiver) + (c.inTime ? " in time" : " too late"));
        filter->handedAsked = 0;
        ASSERT_TRUE(startHost(c.wait));
        ASSERT_EQ(testsupport::runShell(in() + "nft -f " + dir.file("first.nft")), 0);
        const std::string go = dir.file("go");
        std::remove(go.c_str());
        testsupport::CommandResult passed;
        std::thread maker([&] {
            passed = testsupport::runCommand(
                {"ip", "netns", "exec", spaces.client, "python3", dir.file("passed.py"), "send", dir.file(c.receiver), go});
        });
        if (c.inTime) {
            EXPECT_TRUE(testsupport::eventually([&] { return queued(); })) << "the SYN sent again waits in the queue";
            EXPECT_EQ(filter->handedAsked, 0) << "not decided while no program holds it";
            // Other flows are decided meanwhile.
            EXPECT_EQ(testsupport::runCommand({"ip", "netns", "exec", spaces.client, "python3", dir.file("other.py")}).output,
                      "answer other\n");
        } else {
            EXPECT_TRUE(testsupport::eventually([&] { return filter->handedAsked > 0; }))
                << "decided without its program at the end of the wait";
        }
        std::ofstream(go).flush();
        maker.join();
        EXPECT_EQ(passed.output, c.answered);
        inClient([&] { host.reset(); });
        ASSERT_EQ(testsupport::runShell(in() + "nft delete table inet mvfirst"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(QueueSteps, FilterHostNamespace, ::testing::Values(FilterQueueStep::native, FilterQueueStep::xtables),
                         [](const ::testing::TestParamInfo<FilterQueueStep>& info) {
                             return std::string(info.param == FilterQueueStep::native ? "nft" : "xtables");
                         });

} // namespace
} // namespace muvelo::platform::capture
