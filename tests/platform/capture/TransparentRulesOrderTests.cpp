// The order in which the capture's rules go in and out, read from its calls to its tools: stand-ins
// of nft, ip, iptables-nft, ip6tables-nft and sysctl first on the path log every call and keep what
// it would have installed as files of their own, so this changes nothing and needs neither root nor
// the tools. The policy routing that brings taken flows to the listeners (and lo's reverse-path
// setting) is in place before the table or queue step that takes them, and goes after them: on a
// stop, when the start fails, and in the guardian's clean-up after its host died.

#include "platform/capture/TransparentRules.h"
#include "platform/provider/ProviderError.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace muvelo::platform::capture {
namespace {

namespace fs = std::filesystem;

// One script under every tool's name. What is installed is a file in state/: the rules and routes by
// family, the table, each family's jump to the queue step. A call the file "fail" names fails.
constexpr const char* rulesOrderStandIn = R"sh(#!/bin/sh
PATH=/usr/bin:/bin
d=$(dirname "$0")
name=${0##*/}
input=
case "$*" in "-f -"|"-c -f -") input=$(cat) ;; esac
call="$name $*"
case "$input" in *out_route*) call="$call (the capture's table)" ;; esac
echo "$call" >>"$d/calls"
if [ -f "$d/fail" ] && [ "$call" = "$(cat "$d/fail")" ]; then echo "refused by the test" >&2; exit 1; fi
s="$d/state"
case "$name" in
ip)
    case "$2 $3" in
    "rule add") : >"$s/rule$1" ;;
    "rule del") rm "$s/rule$1" 2>/dev/null || exit 2 ;;
    "route replace") : >"$s/route$1" ;;
    "route flush") rm -f "$s/route$1" ;;
    esac ;;
iptables-nft|ip6tables-nft)
    case "$*" in
    *" -I OUTPUT "*) : >"$s/$name-jump" ;;
    *" -D OUTPUT "*) rm "$s/$name-jump" 2>/dev/null || exit 1 ;;
    esac ;;
nft)
    case "$*" in
    "-c -f -") case "$input" in *" queue "*) [ -f "$d/no-native-queue" ] && exit 1 ;; esac ;;
    "list "*) exit 1 ;;
    "-f -") case "$input" in *out_route*) : >"$s/table" ;; esac ;;
    "delete table inet muvelo") rm "$s/table" 2>/dev/null || exit 1 ;;
    esac ;;
esac
exit 0
)sh";

// The tools' stand-ins first on this process's path while it lives; the path is put back after.
class RulesOrderTools {
public:
    explicit RulesOrderTools(bool nativeQueue) {
        fs::create_directory(dir_.file("state"));
        for (const char* tool : {"nft", "ip", "iptables-nft", "ip6tables-nft", "sysctl"}) {
            dir_.write(tool, rulesOrderStandIn);
            ::chmod(dir_.file(tool).c_str(), 0700);
        }
        if (!nativeQueue) dir_.write("no-native-queue", "");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
    }
    ~RulesOrderTools() { ::setenv("PATH", savedPath_.c_str(), 1); }

    TransparentCaptureConfig config() const {
        TransparentCaptureConfig config;
        config.lockDirectory = dir_.file("lock");
        return config;
    }
    // The calls since the last clear, one a line.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::readWholeFile(dir_.file("calls")));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() const { std::ofstream(dir_.file("calls"), std::ios::trunc).flush(); }
    void failOn(const std::string& call) const { dir_.write("fail", call + "\n"); }
    // What is still installed, by name.
    std::string installed() const {
        std::string names;
        for (const auto& entry : fs::directory_iterator(dir_.file("state"))) names += " " + entry.path().filename().string();
        return names;
    }
    bool locked() const { return !fs::is_empty(dir_.file("lock")); }

private:
    testsupport::TempDir dir_;
    std::string savedPath_;
};

// Where `call` first stands in `calls` from `from` on (npos: nowhere).
std::size_t rulesOrderAt(const std::vector<std::string>& calls, const std::string& call, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i)
        if (calls[i] == call) return i;
    return std::string::npos;
}

std::string rulesOrderListed(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& call : calls) text += "  " + call + "\n";
    return text;
}

// The calls the tests look for.
namespace call {
const std::string rule4 = "ip -4 rule add fwmark 0x4d430002 lookup 19779";
const std::string route4 = "ip -4 route replace local default dev lo table 19779";
const std::string rule6 = "ip -6 rule add fwmark 0x4d430002 lookup 19779";
const std::string route6 = "ip -6 route replace local default dev lo table 19779";
const std::string reversePath = "sysctl -q -w net.ipv4.conf.lo.rp_filter=2";
const std::string table = "nft -f - (the capture's table)";
const std::string jump4 = "iptables-nft -w -t mangle -I OUTPUT -j MUVELO_QUEUE";
const std::string jump6 = "ip6tables-nft -w -t mangle -I OUTPUT -j MUVELO_QUEUE";
const std::string tableGone = "nft delete table inet muvelo";
const std::string jumpGone = "iptables-nft -w -t mangle -D OUTPUT -j MUVELO_QUEUE";
const std::string rule4Gone = "ip -4 rule del fwmark 0x4d430002 lookup 19779";
const std::string rule6Gone = "ip -6 rule del fwmark 0x4d430002 lookup 19779";
const std::string route4Gone = "ip -4 route flush table 19779";
} // namespace call

// What a clean-up called: the table and the queue step's jumps out first, the routing after them,
// and nothing left installed.
void rulesOrderExpectRemovedInOrder(const RulesOrderTools& tools, std::size_t from = 0) {
    const std::vector<std::string> calls = tools.calls();
    const std::size_t tableOut = rulesOrderAt(calls, call::tableGone, from);
    ASSERT_NE(tableOut, std::string::npos) << rulesOrderListed(calls);
    const std::size_t jumpOut = rulesOrderAt(calls, call::jumpGone, from);
    for (const std::string& routing : {call::rule4Gone, call::rule6Gone, call::route4Gone}) {
        const std::size_t at = rulesOrderAt(calls, routing, from);
        EXPECT_NE(at, std::string::npos) << routing << "\n" << rulesOrderListed(calls);
        EXPECT_GT(at, tableOut) << routing << " before the table went:\n" << rulesOrderListed(calls);
        EXPECT_GT(at, jumpOut) << routing << " before the queue step went:\n" << rulesOrderListed(calls);
    }
    EXPECT_EQ(tools.installed(), "") << rulesOrderListed(calls);
}

// The capture's guardian (a child of this process) and the descriptor here that holds its pipe open.
struct RulesOrderGuardian {
    pid_t pid = -1;
    int ours = -1;
};

RulesOrderGuardian rulesOrderFindGuardian() {
    RulesOrderGuardian found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = testsupport::readWholeFile("/proc/" + pid + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid()) continue;
        if (testsupport::readWholeFile("/proc/" + pid + "/cmdline").find("muvelo-capture-guardian") == std::string::npos)
            continue;
        found.pid = std::stoi(pid);
        std::error_code error;
        const std::string pipe = fs::read_symlink("/proc/" + pid + "/fd/0", error).string();
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", error))
            if (fs::read_symlink(fd.path(), error).string() == pipe) found.ours = std::stoi(fd.path().filename().string());
    }
    return found;
}

class TransparentRulesOrder : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        tools = std::make_unique<RulesOrderTools>(GetParam());
        // The kernel's features are read once per process: a suite run alone reads them from the stand-ins.
        if (TransparentRules::kernelFeatures().nativeQueue != GetParam())
            GTEST_SKIP() << "this process read the kernel's features before; run this suite alone for the "
                         << (GetParam() ? "native" : "xtables") << " queue step";
    }
    // Each call that brings taken flows to the listeners before the first that takes them.
    void expectRoutingFirst() const {
        const std::vector<std::string> calls = tools->calls();
        std::vector<std::string> takers = {call::table};
        if (!GetParam()) takers.insert(takers.end(), {call::jump4, call::jump6});
        std::size_t firstTaker = std::string::npos;
        for (const std::string& taker : takers) {
            const std::size_t at = rulesOrderAt(calls, taker);
            EXPECT_NE(at, std::string::npos) << taker << "\n" << rulesOrderListed(calls);
            firstTaker = std::min(firstTaker, at);
        }
        for (const std::string& routing : {call::rule4, call::route4, call::rule6, call::route6, call::reversePath}) {
            const std::size_t at = rulesOrderAt(calls, routing);
            EXPECT_NE(at, std::string::npos) << routing << "\n" << rulesOrderListed(calls);
            EXPECT_LT(at, firstTaker) << routing << " after the flows were taken:\n" << rulesOrderListed(calls);
        }
    }

    std::unique_ptr<RulesOrderTools> tools;
};

TEST_P(TransparentRulesOrder, TheRoutingGoesInBeforeWhatTakesFlowsAndOutAfterIt) {
    TransparentRules rules(tools->config());
    ASSERT_NO_THROW(rules.install({40001, 40002, 40003, 40004}));
    EXPECT_EQ(rules.usesXtablesQueue(), !GetParam());
    expectRoutingFirst();
    tools->clearCalls();
    rules.remove();
    rulesOrderExpectRemovedInOrder(*tools);
    EXPECT_FALSE(tools->locked());
}

TEST_P(TransparentRulesOrder, AFailedStartTakesAwayTheRoutingItHadPutInAfterTheTable) {
    struct Case {
        const char* what;
        std::string failing;
        const char* said;
    };
    const Case cases[] = {
        {"the table is refused", call::table, "refused by the test"},
        {"lo's setting is refused", call::reversePath, "refused by the test"},
        {"no policy routing", call::rule4, "this kernel has no policy routing by firewall mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tools->clearCalls();
        tools->failOn(c.failing);
        TransparentRules rules(tools->config());
        try {
            rules.install({40001, 0});
            ADD_FAILURE() << "installed";
        } catch (const provider::ProviderError& e) {
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
        const std::vector<std::string> calls = tools->calls();
        const std::size_t failed = rulesOrderAt(calls, c.failing);
        ASSERT_NE(failed, std::string::npos) << rulesOrderListed(calls);
        if (c.failing != call::table) {
            EXPECT_EQ(rulesOrderAt(calls, call::table), std::string::npos) << "the table came first:\n" << rulesOrderListed(calls);
        }
        rulesOrderExpectRemovedInOrder(*tools, failed);
        EXPECT_FALSE(tools->locked());
    }
}

// Its host gone (here: the descriptor that held the guardian's pipe let go of, as a death does), the
// guardian removes the state in the same order.
TEST_P(TransparentRulesOrder, TheGuardiansCleanUpTakesTheRoutingAwayLast) {
    TransparentRules rules(tools->config());
    ASSERT_NO_THROW(rules.install({40001, 0}));
    const RulesOrderGuardian guardian = rulesOrderFindGuardian();
    ASSERT_GT(guardian.pid, 0);
    ASSERT_GE(guardian.ours, 0);
    tools->clearCalls();
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(::dup2(nothing, guardian.ours), 0);
    ::close(nothing);
    // Its last step lets the lock go.
    ASSERT_TRUE(testsupport::eventually([&] { return !tools->locked(); })) << rulesOrderListed(tools->calls());
    rulesOrderExpectRemovedInOrder(*tools);
    rules.remove();
}

INSTANTIATE_TEST_SUITE_P(Native, TransparentRulesOrder, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Xtables, TransparentRulesOrder, ::testing::Values(false));

} // namespace
} // namespace muvelo::platform::capture
