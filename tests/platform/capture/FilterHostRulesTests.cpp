// The kill switch's own table: what it queues, that its queue has no bypass (no reader must never
// mean passing), and that its clean-up touches nothing of MuveloCore's table.

#include "platform/capture/FilterHost.h"
#include "platform/capture/TransparentRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace muvelo::platform::capture {
namespace {

bool filterHostHasLine(const std::string& script, const std::string& line) {
    return script.find(line + "\n") != std::string::npos;
}

TEST(FilterHostRules, NativeTableQueuesNewFlowsWithoutBypassBeforeTheCoresClaim) {
    FilterHostRulesConfig config;
    const std::string script = filterHostTableScript(config, true);
    const std::string out = "add rule inet muvelo_filter out ";
    for (const std::string& line :
         {std::string("add table inet muvelo_filter"), std::string("delete table inet muvelo_filter"),
          std::string("add chain inet muvelo_filter out { type filter hook output priority -190; policy accept; }"),
          out + "meta mark 0x4d430001 return", out + "oifname \"lo\" return", out + "ct state != new return",
          out + "meta mark 0x4d430020 return", out + "meta l4proto { tcp, udp } queue flags fanout to 4310-4311",
          std::string("add rule inet muvelo_filter out_reject meta mark 0x4d430020 meta l4proto tcp reject with tcp reset"),
          std::string("add rule inet muvelo_filter out_reject meta mark 0x4d430020 reject with icmpx admin-prohibited")})
        EXPECT_TRUE(filterHostHasLine(script, line)) << line << "\nin:\n" << script;
    EXPECT_EQ(script.find("bypass"), std::string::npos) << script;
    EXPECT_EQ(script.find("inet muvelo "), std::string::npos) << "MuveloCore's table is not this one's";
}

TEST(FilterHostRules, XtablesStepKeepsTheRejectInTheTableAndQueuesWithoutBypass) {
    FilterHostRulesConfig config;
    config.firstQueue = 5000;
    config.queueCount = 1;
    const std::string script = filterHostTableScript(config, false);
    EXPECT_EQ(script.find("queue"), std::string::npos) << script;
    EXPECT_TRUE(filterHostHasLine(
        script, "add rule inet muvelo_filter out_reject meta mark 0x4d430020 meta l4proto tcp reject with tcp reset"));
    {
        const std::string restore = filterHostXtablesRestore(config);
        EXPECT_EQ(restore.find("bypass"), std::string::npos) << restore;
        EXPECT_TRUE(restore.starts_with("*filter\n:MUVELO_FILTER - [0:0]\n")) << restore;
        EXPECT_TRUE(restore.ends_with("-A MUVELO_FILTER -p udp -j NFQUEUE --queue-balance 5000:5000 --queue-cpu-fanout\nCOMMIT\n"))
            << restore;
        for (const char* line : {"-A MUVELO_FILTER -m mark --mark 0x4d430001 -j RETURN\n", "-A MUVELO_FILTER -o lo -j RETURN\n",
                                 "-A MUVELO_FILTER -m conntrack ! --ctstate NEW -j RETURN\n",
                                 "-A MUVELO_FILTER -p tcp -j NFQUEUE --queue-balance 5000:5000 --queue-cpu-fanout\n"})
            EXPECT_NE(restore.find(line), std::string::npos) << line << restore;
    }
}

TEST(FilterHostRules, CleanUpsOfTheTwoTablesLeaveEachOthersAlone) {
    const std::string filter = filterHostCleanupScript(FilterHostRulesConfig{});
    EXPECT_TRUE(filterHostHasLine(filter, "nft delete table inet muvelo_filter 2>/dev/null"));
    EXPECT_EQ(filter.find("inet muvelo "), std::string::npos);
    EXPECT_EQ(filter.find("MUVELO_QUEUE"), std::string::npos);
    const std::string core = transparentCleanupScript(TransparentCaptureConfig{}, "/run/muvelo/x.restore");
    EXPECT_EQ(core.find("muvelo_filter"), std::string::npos) << "MuveloCore's clean-up (its guardian's too) keeps the hold";
    EXPECT_EQ(core.find("MUVELO_FILTER"), std::string::npos);
}

} // namespace
} // namespace muvelo::platform::capture
