#include "extension/provider/PacketFilterReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace muvelo {
namespace {

// A packet filter that answers from a table of outputs and advances its clock by `secondsPerRun`.
struct FakePacketFilter {
    std::map<std::vector<std::string>, std::string> outputs;
    double now = 100;
    double secondsPerRun = 0;
    std::vector<std::vector<std::string>> runs;

    PacketFilterTool tool() {
        PacketFilterTool t;
        t.run = [this](const std::vector<std::string>& arguments) -> std::optional<std::string> {
            runs.push_back(arguments);
            now += secondsPerRun;
            auto found = outputs.find(arguments);
            if (found == outputs.end() || found->second.empty()) return std::nullopt;
            return found->second;
        };
        t.uptime = [this] { return now; };
        return t;
    }
};

// "t<index>", built by appending: g++ 12 at -O3 misreads `"t" + std::to_string(i)` inside a braced
// list as an overlapping copy.
std::string packetFilterTableName(int index) {
    return std::string("t").append(std::to_string(index));
}

std::string packetFilterTableList(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "table inet t" + std::to_string(i) + "\n";
    return text;
}

TEST(PacketFilterReader, NoAnswerGivesTheRootLine) {
    FakePacketFilter pf;
    EXPECT_EQ(packetFilterSummary(pf.tool()), "pf: nft answered nothing");
    EXPECT_EQ(packetFilterReport(pf.tool()),
              std::vector<std::string>{"nft answered nothing (the packet filter is readable only as root)"});
}

TEST(PacketFilterReader, TablesSplitIntoFilterAndNatChains) {
    FakePacketFilter pf;
    pf.outputs[{"list", "tables"}] = "table inet muvelo\ntable   ip nat\n";
    pf.outputs[{"list", "table", "inet", "muvelo"}] =
        "table inet muvelo {\n\tset incl4 {\n\t\ttype ipv4_addr\n\t}\n\tchain out_route {\n\t\ttype route hook output "
        "priority mangle; policy accept;\n\t\tmeta mark 0x4d430001 return\n\t}\n}\n";
    pf.outputs[{"list", "table", "ip", "nat"}] =
        "table ip nat {\n\tchain POSTROUTING {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
        "\t\toifname \"eth0\" masquerade\n\t}\n}\n";
    EXPECT_EQ(packetFilterSummary(pf.tool()), "pf: Status: 2 tables; anchors: inet muvelo, ip nat");
    std::vector<std::string> expected = {
        "Status: 2 tables",
        "Tables (2): inet muvelo, ip nat",
        "Table inet muvelo — filter:",
        "  set incl4 {",
        "  type ipv4_addr",
        "  }",
        "  chain out_route {",
        "  type route hook output priority mangle; policy accept;",
        "  meta mark 0x4d430001 return",
        "  }",
        "Table ip nat — nat / rdr:",
        "  chain POSTROUTING {",
        "  type nat hook postrouting priority srcnat; policy accept;",
        "  oifname \"eth0\" masquerade",
        "  }",
    };
    EXPECT_EQ(packetFilterReport(pf.tool()), expected);
}

TEST(PacketFilterReader, CapsTablesAndLines) {
    FakePacketFilter pf;
    pf.outputs[{"list", "tables"}] = packetFilterTableList(45);
    std::string chain = "table inet t {\nchain c {\n";
    for (int i = 0; i < 10; ++i) chain += "rule " + std::to_string(i) + "\n";
    chain += "}\n}\n";
    for (int i = 0; i < 45; ++i) pf.outputs[{"list", "table", "inet", packetFilterTableName(i)}] = chain;
    auto report = packetFilterReport(pf.tool());
    ASSERT_EQ(report.size(), 401u);
    EXPECT_TRUE(report[1].starts_with("Tables (45): inet t0, inet t1, "));
    EXPECT_TRUE(report[1].ends_with("inet t39"));
    EXPECT_EQ(report[2], "  … 5 more tables not read");
    // 3 head lines and 40 tables of 13 lines each, cut to 400.
    EXPECT_EQ(report.back(), "… " + std::to_string(3 + 40 * 13 - 400) + " more lines left out");
    EXPECT_EQ(pf.runs.size(), 41u);  // the list and 40 tables
    auto summary = packetFilterSummary(pf.tool());
    EXPECT_TRUE(summary.ends_with("inet t39"));
}

TEST(PacketFilterReader, StopsReadingAfterTheTimeBudget) {
    FakePacketFilter pf;
    pf.secondsPerRun = 2;
    pf.outputs[{"list", "tables"}] = packetFilterTableList(5);
    for (int i = 0; i < 5; ++i) pf.outputs[{"list", "table", "inet", packetFilterTableName(i)}] = "table inet t {\nchain c {\nrule\n}\n}\n";
    auto report = packetFilterReport(pf.tool());
    // Runs end at 2, 4 and 6 s: the second table is begun at 4 s, the third (at 6 s) is not.
    EXPECT_EQ(pf.runs.size(), 3u);
    EXPECT_EQ(report.back(), "… stopped after 5 s: the remaining tables were not read");
    EXPECT_EQ(report[2], "Table inet t0 — filter:");
}

TEST(PacketFilterReader, RunsARealToolThroughTheProcessRunner) {
    std::filesystem::path directory = std::filesystem::temp_directory_path() / ("pf-tool-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    std::filesystem::path script = directory / "nft";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "if [ \"$2\" = tables ]; then echo 'table inet muvelo'; exit 0; fi\n"
               "echo 'table inet muvelo {'; echo 'chain c {'; echo '  rule'; echo '}'; echo '}'; echo 'error' >&2\n";
    }
    ::chmod(script.c_str(), 0700);
    auto tool = PacketFilterTool::system(script.string());
    EXPECT_EQ(packetFilterSummary(tool), "pf: Status: 1 tables; anchors: inet muvelo");
    auto report = packetFilterReport(tool);
    EXPECT_EQ(report.size(), 6u);
    EXPECT_EQ(report.back(), "  }");
    EXPECT_EQ(packetFilterSummary(PacketFilterTool::system((directory / "missing").string())), "pf: nft answered nothing");
    std::filesystem::remove_all(directory);
}

} // namespace
} // namespace muvelo
