// The kill switch's own table: what it queues (the held users' undecided flows, each user apart; a
// held program's flow outside MuveloCore's proxy), that its queues have no bypass (no reader must
// never mean passing), how a verdict becomes the flow's label, and that its clean-up touches nothing
// of MuveloCore's table.

#include "platform/capture/FilterHost.h"
#include "platform/capture/TransparentRules.h"
#include "tests/support/Commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace muvelo::platform::capture {
namespace {

bool filterHostHasLine(const std::string& script, const std::string& line) {
    return script.find(line + "\n") != std::string::npos;
}

// Where a line stands in the script (npos: not there).
std::size_t filterHostLineAt(const std::string& script, const std::string& line) { return script.find(line + "\n"); }

// Each line in the script, in this order (lines between them allowed).
void filterHostExpectInOrder(const std::string& script, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const std::string& line : lines) {
        const std::size_t at = script.find(line + "\n", from);
        EXPECT_NE(at, std::string::npos) << line << " is missing or out of order in:\n" << script;
        if (at == std::string::npos) return;
        from = at + line.size() + 1;
    }
}

FilterHostRulesConfig filterHostTwoUsers() {
    FilterHostRulesConfig config;
    config.users = {1000, 0};
    return config;
}

TEST(FilterHostRules, NativeTableQueuesEachHeldUserApartWithoutBypassBeforeTheCoresClaim) {
    const std::string script = filterHostTableScript(filterHostTwoUsers(), true);
    const std::string out = "add rule inet muvelo_filter out ";
    const std::vector<std::string> inOrder = {
        "add table inet muvelo_filter", "delete table inet muvelo_filter",
        "add chain inet muvelo_filter out { type filter hook output priority -190; policy accept; }",
        // The verdict's round first: it turns into the label and the packet's own mark.
        out + "meta mark 0x4d430100 ct label set 127 meta mark set 0x00000000 return",
        out + "meta mark 0x4d430101 ct label set 127 meta mark set 0x4d430002 return",
        out + "meta mark 0x4d430102 ct label set 126 meta mark set 0x00000000 return",
        out + "meta mark 0x4d430103 ct label set 126 meta mark set 0x4d430002 return",
        out + "meta mark 0x4d430104 ct label set 126 meta mark set 0x4d430020",
        out + "meta mark 0x4d430001 return", out + "meta mark 0x4d430020 return", out + "oifname \"lo\" return",
        // Decided flows are never queued here again, whatever their state or protocol.
        out + "ct label 126 return", out + "ct label 127 return",
        out + "meta skuid 1000 queue to 4311", out + "meta skuid 0 queue to 4312",
        "add chain inet muvelo_filter out_held { type filter hook output priority 10; policy accept; }",
        "add rule inet muvelo_filter out_held meta mark 0x4d430020 meta l4proto tcp reject with tcp reset",
        "add rule inet muvelo_filter out_held meta mark 0x4d430020 reject with icmpx admin-prohibited",
        // A held flow's packet leaves only into MuveloCore's proxy without asking the held flows' queue.
        "add rule inet muvelo_filter out_held ct label 126 meta mark 0x4d430002 return",
        "add rule inet muvelo_filter out_held ct label 126 queue to 4310",
        // Unless its mark did not route it into the proxy after all.
        "add chain inet muvelo_filter out_post { type filter hook postrouting priority 10; policy accept; }",
        "add rule inet muvelo_filter out_post meta mark 0x4d430020 drop",
        "add rule inet muvelo_filter out_post ct label 126 meta mark 0x4d430002 oifname != \"lo\" queue to 4310"};
    filterHostExpectInOrder(script, inOrder);
    EXPECT_EQ(script.find("bypass"), std::string::npos) << script;
    EXPECT_EQ(script.find("ct state"), std::string::npos) << "no state passes unasked: " << script;
    EXPECT_EQ(script.find("l4proto { tcp, udp }"), std::string::npos) << "every protocol is asked about: " << script;
    EXPECT_EQ(script.find("inet muvelo "), std::string::npos) << "MuveloCore's table is not this one's";
    EXPECT_EQ(filterHostLastQueue(filterHostTwoUsers()), 4312);
}

TEST(FilterHostRules, WithNoUsersListedEveryUserSharesOneQueue) {
    const FilterHostRulesConfig every;
    const std::string script = filterHostTableScript(every, true);
    EXPECT_TRUE(filterHostHasLine(script, "add rule inet muvelo_filter out queue to 4311")) << script;
    EXPECT_EQ(script.find("skuid"), std::string::npos) << script;
    const std::string restore = filterHostXtablesRestore(every);
    EXPECT_TRUE(filterHostHasLine(restore, "-A MUVELO_FILTER -j NFQUEUE --queue-num 4311")) << restore;
    EXPECT_EQ(restore.find("owner"), std::string::npos) << restore;
    EXPECT_EQ(filterHostLastQueue(every), 4311);
}

TEST(FilterHostRules, XtablesStepQueuesInItsChainAndTurnsVerdictsIntoLabelsAfterIt) {
    FilterHostRulesConfig config = filterHostTwoUsers();
    config.firstQueue = 5000;
    const std::string script = filterHostTableScript(config, false);
    EXPECT_EQ(script.find("queue"), std::string::npos) << script;
    // The verdicts come back through the xtables chain that queued them, not through the table.
    EXPECT_EQ(script.find("meta mark 0x4d430100"), std::string::npos) << script;
    const std::string restore = filterHostXtablesRestore(config);
    EXPECT_EQ(restore.find("bypass"), std::string::npos) << restore;
    EXPECT_EQ(restore.find("ctstate"), std::string::npos) << restore;
    EXPECT_TRUE(restore.starts_with("*filter\n:MUVELO_FILTER - [0:0]\n:MUVELO_FILTER_VERDICT - [0:0]\n")) << restore;
    const std::vector<std::string> inOrder = {
        // Gone to, so the round ends with the queueing chain, the packet's own mark back on it.
        "-A MUVELO_FILTER -m mark --mark 0x4d430100/0xfffffff8 -g MUVELO_FILTER_VERDICT",
        "-A MUVELO_FILTER -m mark --mark 0x4d430001 -j RETURN", "-A MUVELO_FILTER -m mark --mark 0x4d430020 -j RETURN",
        "-A MUVELO_FILTER -o lo -j RETURN",
        "-A MUVELO_FILTER -m connlabel --label 126 -m mark --mark 0x4d430002 -j RETURN",
        "-A MUVELO_FILTER -m connlabel --label 126 -j NFQUEUE --queue-num 5000",
        "-A MUVELO_FILTER -m connlabel --label 127 -j RETURN",
        "-A MUVELO_FILTER -m owner --uid-owner 1000 -j NFQUEUE --queue-num 5001",
        "-A MUVELO_FILTER -m owner --uid-owner 0 -j NFQUEUE --queue-num 5002",
        "-A MUVELO_FILTER_VERDICT -m mark --mark 0x4d430100 -m connlabel --label 127 --set -j MARK --set-mark 0x00000000",
        "-A MUVELO_FILTER_VERDICT -m mark --mark 0x4d430101 -m connlabel --label 127 --set -j MARK --set-mark 0x4d430002",
        "-A MUVELO_FILTER_VERDICT -m mark --mark 0x4d430102 -m connlabel --label 126 --set -j MARK --set-mark 0x00000000",
        "-A MUVELO_FILTER_VERDICT -m mark --mark 0x4d430103 -m connlabel --label 126 --set -j MARK --set-mark 0x4d430002",
        "-A MUVELO_FILTER_VERDICT -m mark --mark 0x4d430104 -m connlabel --label 126 --set -j MARK --set-mark 0x4d430020",
        "COMMIT", "*mangle", ":MUVELO_FILTER - [0:0]",
        "-A MUVELO_FILTER -m connlabel --label 126 -m mark --mark 0x4d430002 ! -o lo -j NFQUEUE --queue-num 5000", "COMMIT"};
    filterHostExpectInOrder(restore, inOrder);
}

// What the kernel's own tools make of the scripts, changing nothing (nft's check, iptables' test run).
TEST(FilterHostRules, TheKernelsToolsTakeBothForms) {
    if (::geteuid() != 0) GTEST_SKIP() << "nft's check asks the kernel, which needs root";
    if (!testsupport::haveTool("nft")) GTEST_SKIP() << "nft is not installed";
    const FilterHostRulesConfig config = filterHostTwoUsers();
    const std::string dir = ::testing::TempDir();
    for (const bool native : {false, true}) {
        std::string script = filterHostTableScript(config, native);
        if (native && !filterHostNativeQueue()) {
            // The rest of the native form still is: each queue statement in place of a counter.
            std::printf("this kernel's nftables has no queue expression: the native form is checked without it\n");
            for (std::size_t at; (at = script.find("queue to ")) != std::string::npos;)
                script.replace(at, script.find('\n', at) - at, "counter");
        }
        const std::string file = dir + "/muvelo_filter_check.nft";
        {
            FILE* out = std::fopen(file.c_str(), "w");
            ASSERT_NE(out, nullptr);
            std::fwrite(script.data(), 1, script.size(), out);
            std::fclose(out);
        }
        EXPECT_EQ(testsupport::runShell("nft -c -f " + file + " >/dev/null 2>&1"), 0) << script;
        std::remove(file.c_str());
    }
    if (!testsupport::haveTool("iptables-nft-restore")) return;
    const std::string file = dir + "/muvelo_filter_check.restore";
    {
        FILE* out = std::fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        const std::string restore = filterHostXtablesRestore(config);
        std::fwrite(restore.data(), 1, restore.size(), out);
        std::fclose(out);
    }
    for (const char* tool : {"iptables-nft-restore", "ip6tables-nft-restore"})
        EXPECT_EQ(testsupport::runShell(std::string(tool) + " --test --noflush " + file + " >/dev/null 2>&1"), 0)
            << tool << "\n" << filterHostXtablesRestore(config);
    std::remove(file.c_str());
}

TEST(FilterHostRules, CleanUpsOfTheTwoTablesLeaveEachOthersAlone) {
    const std::string filter = filterHostCleanupScript(FilterHostRulesConfig{});
    EXPECT_TRUE(filterHostHasLine(filter, "nft delete table inet muvelo_filter 2>/dev/null"));
    for (const char* step : {"$t -w -t filter -X MUVELO_FILTER_VERDICT", "$t -w -t mangle -X MUVELO_FILTER",
                             "$t -w -t mangle -D POSTROUTING -j MUVELO_FILTER"})
        EXPECT_NE(filter.find(step), std::string::npos) << step << " in:\n" << filter;
    EXPECT_EQ(filter.find("inet muvelo "), std::string::npos);
    EXPECT_EQ(filter.find("MUVELO_QUEUE"), std::string::npos);
    const std::string core = transparentCleanupScript(TransparentCaptureConfig{}, "/run/muvelo/x.restore");
    EXPECT_EQ(core.find("muvelo_filter"), std::string::npos) << "MuveloCore's clean-up (its guardian's too) keeps the hold";
    EXPECT_EQ(core.find("MUVELO_FILTER"), std::string::npos);
}

} // namespace
} // namespace muvelo::platform::capture
