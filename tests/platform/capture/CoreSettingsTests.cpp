#include "platform/capture/CoreSettings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace muvelo::platform::capture {
namespace {

TEST(CoreSettings, EveryKeyIsReadInItsOwnForm) {
    const auto reading = parseCoreSettings("# capture\n"
                                           "bypass_mark = 0x11\n"
                                           "  taken_mark=0X12\t\n"
                                           "claim_mark = 16\n"
                                           "filter_mark = 0x20\n"
                                           "handed_back_mark = 0x40\n"
                                           "reject_mark = 0x80\r\n"
                                           "\n"
                                           "queue_first = 100\n"
                                           "queue_count = 2\n"
                                           "route_table = 4242\n"
                                           "nft_table = mv_test\n"
                                           "xtables_chain = MV-Q\n"
                                           "cgroup_path = system.slice/other@1.service\n"
                                           "nft_set_layout = separate\n"
                                           "local_port = 0\n"
                                           "local_addresses = 127.0.0.2, ::1\n"
                                           "probe_targets = 127.0.0.1:8443, [::1]:80, probe.test:443\n",
                                           "core.conf");
    EXPECT_TRUE(reading.problems.empty()) << reading.problems.front();
    const auto& c = reading.settings.capture;
    EXPECT_EQ(c.bypassMark, 0x11u);
    EXPECT_EQ(c.takenMark, 0x12u);
    EXPECT_EQ(c.claimMark, 16u);
    EXPECT_EQ(c.filterMark, 0x20u);
    EXPECT_EQ(c.handedBackMark, 0x40u);
    EXPECT_EQ(c.rejectMark, 0x80u);
    EXPECT_EQ(c.firstQueue, 100);
    EXPECT_EQ(c.queueCount, 2);
    EXPECT_EQ(c.routeTable, 4242u);
    EXPECT_EQ(c.table, "mv_test");
    EXPECT_EQ(c.xtablesChain, "MV-Q");
    EXPECT_EQ(c.cgroupPath, "system.slice/other@1.service");
    EXPECT_EQ(c.setLayout, NftablesSetLayout::separate);
    EXPECT_EQ(reading.settings.localPort, 0);
    EXPECT_TRUE(reading.settings.localPortSet);
    EXPECT_EQ(reading.settings.localAddresses, (std::vector<std::string>{"127.0.0.2", "::1"}));
    EXPECT_EQ(reading.settings.probeTargets,
              (std::vector<CoreSettings::ProbeTarget>{{"127.0.0.1", 8443}, {"::1", 80}, {"probe.test", 443}}));

    // Nothing given: the defaults, with no problem.
    const auto empty = parseCoreSettings("", "core.conf");
    EXPECT_TRUE(empty.problems.empty());
    EXPECT_EQ(empty.settings.capture.bypassMark, 0x4d430001u);
    EXPECT_EQ(empty.settings.localPort, defaultLocalProxyPort);
    EXPECT_FALSE(empty.settings.localPortSet) << "the host may move off a default in use, never off a port given";
    EXPECT_EQ(empty.settings.capture.setLayout, NftablesSetLayout::automatic);
    EXPECT_TRUE(empty.settings.probeTargets.empty()) << "MuveloCore's own defaults";
    EXPECT_EQ(parseCoreSettings("nft_set_layout = concatenated", "c").settings.capture.setLayout,
              NftablesSetLayout::concatenated);
    // Below the kernel's default ephemeral range (32768-60999): an outgoing connection of any program
    // could otherwise hold the port and keep the listener from starting.
    EXPECT_GE(empty.settings.localPort, 1024);
    EXPECT_LT(empty.settings.localPort, 32768);
}

// Each bad line is reported with its number and what was wrong, and changes nothing.
TEST(CoreSettings, BadLinesAreReportedAndKeepTheDefaults) {
    struct Case {
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"bypass_mark = 0", "line 1: a mark is a non-zero 32-bit number"},
        {"bypass_mark = 0x100000000", "line 1: a mark is a non-zero"},
        {"\nbypass_mark = 12abc", "line 2: a mark is a non-zero"},
        {"bypass_mark = -1", "a mark is a non-zero"},
        {"queue_count = 0", "line 1: the queue count is a number from 1 to 64"},
        {"queue_count = 65", "the queue count"},
        {"queue_first = 70000", "the first queue is a number from 0 to 65535"},
        {"route_table = 254", "other than the system's 253, 254 and 255"},
        {"route_table = 0", "the routing table"},
        {"nft_table = muvelo; flush ruleset", "the table name is 1 to 32 letters"},
        {"nft_table =", "the table name"},
        {"xtables_chain = A B", "the chain name"},
        {"cgroup_path = a\" return; x", "the cgroup path is relative"},
        {"cgroup_path = /system.slice", "the cgroup path is relative"},
        {"cgroup_path = ../../x", "without '..'"},
        {"nft_set_layout = pipapo", "the set layout is \"auto\", \"concatenated\" or \"separate\""},
        {"local_port = 65536", "the port is a number from 0 to 65535"},
        {"local_addresses = 0.0.0.0", "\"0.0.0.0\" is not a loopback address"},
        {"local_addresses = 127.0.0.1, 192.0.2.1", "\"192.0.2.1\" is not a loopback address"},
        {"local_addresses = localhost", "not a loopback address"},
        {"local_addresses = ,", "not a loopback address"},
        {"probe_targets = 127.0.0.1", "\"127.0.0.1\" is not an address or name with a port"},
        {"probe_targets = 127.0.0.1:0", "is not an address or name with a port"},
        {"probe_targets = a b:80", "is not an address or name with a port"},
        {"probe_targets = ,", "is not an address or name with a port"},
        {"probe_targets = a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1,a:1", "at most 16 probe targets"},
        {"colour = blue", "line 1: unknown key \"colour\"; ignored"},
        {"just words", "line 1: not a \"key = value\" line"},
        {"local_port = 1\nlocal_port = 2", "line 2: \"local_port\" given again; the first one applies"},
        {"local_port = 4\xc3\xa9", "characters other than printable ASCII"},
        {"bypass_mark = 0x4d430002", "the marks, and the claim and filter marks or-ed, must all differ"},
        {"filter_mark = 0x4d430004", "must all differ"},
        {"claim_mark = 0x1\nfilter_mark = 0x2\nreject_mark = 0x3", "must all differ"},
        {"queue_first = 65534", "queues 65534 and the 3 after it pass 65535"},
    };
    for (const auto& c : cases) {
        const auto reading = parseCoreSettings(c.text, "core.conf");
        ASSERT_FALSE(reading.problems.empty()) << c.text;
        EXPECT_NE(reading.problems.front().find("core.conf"), std::string::npos) << reading.problems.front();
        EXPECT_NE(reading.problems.front().find(c.problem), std::string::npos)
            << c.text << "\n  gave: " << reading.problems.front();
        const CoreSettings defaults;
        const auto& got = reading.settings;
        EXPECT_EQ(got.capture.bypassMark, defaults.capture.bypassMark) << c.text;
        EXPECT_EQ(got.capture.claimMark, defaults.capture.claimMark) << c.text;
        EXPECT_EQ(got.capture.filterMark, defaults.capture.filterMark) << c.text;
        EXPECT_EQ(got.capture.firstQueue, defaults.capture.firstQueue) << c.text;
        EXPECT_EQ(got.capture.queueCount, defaults.capture.queueCount) << c.text;
        EXPECT_EQ(got.capture.routeTable, defaults.capture.routeTable) << c.text;
        EXPECT_EQ(got.capture.table, defaults.capture.table) << c.text;
        EXPECT_EQ(got.capture.cgroupPath, defaults.capture.cgroupPath) << c.text;
        EXPECT_EQ(got.capture.setLayout, defaults.capture.setLayout) << c.text;
        EXPECT_EQ(got.localAddresses, defaults.localAddresses) << c.text;
        if (c.text.find("local_port = 1\n") == std::string::npos) {
            EXPECT_EQ(got.localPort, defaults.localPort) << c.text;
            EXPECT_FALSE(got.localPortSet) << "a port that was not understood was not given: " << c.text;
        }
    }
    // The good lines around a bad one still apply.
    const auto mixed = parseCoreSettings("local_port = 5\nroute_table = 255\nqueue_count = 3\n", "core.conf");
    ASSERT_EQ(mixed.problems.size(), 1u);
    EXPECT_EQ(mixed.settings.localPort, 5);
    EXPECT_EQ(mixed.settings.capture.queueCount, 3);
}

TEST(CoreSettings, TheFileIsReadWithinItsLimit) {
    const std::string dir = ::testing::TempDir() + "/coresettings" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/core.conf";

    const auto missing = readCoreSettings(path);
    EXPECT_TRUE(missing.problems.empty());
    EXPECT_EQ(missing.settings.localPort, defaultLocalProxyPort);

    std::ofstream(path) << "local_port = 4100\n";
    const auto small = readCoreSettings(path);
    EXPECT_TRUE(small.problems.empty());
    EXPECT_EQ(small.settings.localPort, 4100);

    {
        std::ofstream out(path);
        out << "local_port = 4100\n" << std::string(coreSettingsSizeLimit, '#') << "\n";
    }
    const auto large = readCoreSettings(path);
    ASSERT_EQ(large.problems.size(), 1u);
    EXPECT_NE(large.problems.front().find(path + ": larger than 65536 bytes; not read"), std::string::npos);
    EXPECT_EQ(large.settings.localPort, defaultLocalProxyPort);

    std::filesystem::remove(path);
    std::filesystem::create_directory(path); // a directory cannot be read as the file
    const auto unreadable = readCoreSettings(path);
    ASSERT_EQ(unreadable.problems.size(), 1u);
    EXPECT_NE(unreadable.problems.front().find(path + ": cannot be read"), std::string::npos);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace muvelo::platform::capture
