// The diagnostics report's exact text: header, sections, separators, the unreadable and empty blocks,
// the shared Wi-Fi table and the line count.
#include "app/diagnostics/DiagnosticReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace muvelo {
namespace {

// 2025-01-31 13:05:09 UTC.
constexpr Date reportMoment = Date::fromTimeIntervalSince1970(1738328709);

class DiagnosticReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One hour east of UTC, with no daylight saving rule: the test does not depend on the machine's zone.
        const char* previous = std::getenv("TZ");
        if (previous) savedZone_ = previous;
        hadZone_ = previous != nullptr;
        setenv("TZ", "XST-1", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    static DiagnosticReportInputs inputs() {
        DiagnosticReportInputs in;
        in.meta = {reportMoment, 42.9, "2.4 (118)", "6.1.0"};
        in.rules = proxyRedactionRules({{"relay.example", 8388, std::string("carol"), std::string("hunter2")}});
        return in;
    }

private:
    std::string savedZone_;
    bool hadZone_ = false;
};

const std::string rule40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u2500";
    return s;
}();

std::string header(const std::string& lines) {
    return "# Muvelo Diagnostics\n# App: 2.4 (118)   Linux: 6.1.0   Collected: 2025-01-31 14:05:09 +0100\n"
           "# Duration: 42s  \u00B7  Lines: " + lines + "\n"
           "# Logs: Muvelo, MuveloCore  \u00B7  30 min before the capture, then live\n"
           "# NOTE: proxy host/port/credentials, Wi-Fi names and the DNS settings' domain names redacted. "
           "Destination IPs/domains retained.\n" + rule40 + "\n";
}

TEST_F(DiagnosticReportTest, TheWholeReportReadsAsDesigned) {
    auto in = inputs();
    in.sections = "## Configuration\nproxy relay.example:8388 on \u2039Home\u203A\n";
    in.activity = "12:00 switched to \u2039Office\u203A\n";
    in.lookBack = "dial relay.example user=carol\n";
    in.liveCapture = "on \u2039Home\u203A again\r\npassword=hunter2\nfrom /home/carol/.config and /root/x\n"
                     "Proxy endpoints served by this computer: ports [8388]\n";
    const std::string sep = "\n" + rule40 + "\n\n";
    EXPECT_EQ(makeReport(in),
              header("5") +
                  "## Configuration\nproxy <proxy-host-1>:<port> on \u2039Wi-Fi#1\u203A\n" + sep +
                  "## Activity: from 30 min before the capture to its end\n12:00 switched to \u2039Wi-Fi#2\u203A\n" +
                  sep +
                  "## Before capture: the 30 min before it began (info level and above)\n"
                  "dial <proxy-host-1> user=<proxy-user-1>\n" + sep +
                  "## MuveloCore log file: from 30 min before the capture to its end\n(no log file)\n" + sep + 
                  "## Live capture (debug level)\non \u2039Wi-Fi#1\u203A again\r\npassword=<redacted>\n"
                  "from ~/.config and ~/x\nProxy endpoints served by this computer: ports [<port>]\n");
}

TEST_F(DiagnosticReportTest, EmptyAndUnreadableBlocks) {
    auto in = inputs();
    in.liveCapture = "";
    in.lookBack = "only before";
    in.activity = " \n\t";
    const std::string sep = "\n" + rule40 + "\n\n";
    EXPECT_EQ(makeReport(in), header("0") +
                                  "## Activity: from 30 min before the capture to its end\n(nothing recorded)\n" + sep +
                                  "## Before capture: the 30 min before it began (info level and above)\nonly before" +
                                  sep + "## MuveloCore log file: from 30 min before the capture to its end\n(no log file)\n" +
                                  sep + "## Live capture (debug level)\n(nothing logged)\n");

    in.liveCapture = "live\n";
    in.lookBack = std::nullopt;
    in.activity = std::nullopt;
    in.sections = " \n ";
    EXPECT_EQ(makeReport(in), header("1") +
                                  "## Activity: from 30 min before the capture to its end\n(could not be read)\n" + sep +
                                  "## Before capture: the 30 min before it began (info level and above)\n"
                                  "(could not be read)\n" + sep +
                                  "## MuveloCore log file: from 30 min before the capture to its end\n(no log file)\n" + sep + 
                                  "## Live capture (debug level)\nlive\n");

    in.lookBack = "\n";
    EXPECT_NE(makeReport(in).find("info level and above)\n(nothing logged)\n"), std::string::npos);
}

TEST_F(DiagnosticReportTest, BlankLiveCaptureAndLookBackGiveNoReport) {
    auto in = inputs();
    in.liveCapture = " \n";
    in.activity = "something";
    in.sections = "## Storage\n";
    EXPECT_THROW(makeReport(in), DiagnosticReportError);
    in.lookBack = "\t\r\n";
    EXPECT_THROW(makeReport(in), DiagnosticReportError);
    in.lookBack = "x";
    EXPECT_NO_THROW(makeReport(in));
    in.lookBack = " ";
    in.coreLog = "2025-01-31 14:00:00.000000+0100 com.ravik.Muvelo.MuveloCore [lifecycle] notice: up\n";
    EXPECT_NO_THROW(makeReport(in)) << "MuveloCore's log file alone is a log";
}

TEST_F(DiagnosticReportTest, MuveloCoresLogFileIsABlockOfItsOwnRedactedAndEveryEmptyBlockIsNamed) {
    auto in = inputs();
    in.liveCapture = "";
    in.coreLog = "core dials relay.example:8388 user=carol\n";
    const std::string report = makeReport(in);
    EXPECT_NE(report.find("## MuveloCore log file: from 30 min before the capture to its end\n"
                          "core dials <proxy-host-1>:<port> user=<proxy-user-1>\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("relay.example"), std::string::npos);
    EXPECT_NE(report.find("# Duration: 42s  \u00B7  Lines: 1\n"), std::string::npos) << "its lines are counted";
    EXPECT_EQ(emptyReportSections(in), (std::vector<std::string>{"Activity", "Before capture", "Live capture"}));

    in.coreLog = "\n";
    in.activity = "a\n";
    in.lookBack = "b\n";
    in.liveCapture = "c\n";
    EXPECT_NE(makeReport(in).find("to its end\n(nothing logged)\n"), std::string::npos);
    EXPECT_EQ(emptyReportSections(in), std::vector<std::string>{"MuveloCore log file"});
    in.coreLog = "d\n";
    EXPECT_TRUE(emptyReportSections(in).empty());
}

// Where the app's lines do not go to the journal, its own log file is the report's only copy of them:
// a block beside MuveloCore's, named when empty, a log on its own; where they do, no such block.
TEST_F(DiagnosticReportTest, TheAppsLogFileIsABlockWhereItsLinesMissTheJournal) {
    struct Case {
        const char* name;
        bool inJournal;
        std::optional<std::string> appLog;
        const char* block;  // none: no block of the app's
        bool namedEmpty;
    };
    const Case cases[] = {
        {"in the journal", true, std::string("ignored\n"), nullptr, false},
        {"its file", false, std::string("app dials relay.example:8388\n"), "app dials <proxy-host-1>:<port>\n", false},
        {"its file, blank", false, std::string(" \n"), "(nothing logged)\n", true},
        {"its file unreadable", false, std::nullopt, "(no log file)\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = inputs();
        in.activity = "a\n";
        in.lookBack = "b\n";
        in.liveCapture = "c\n";
        in.coreLog = "d\n";
        in.appLogInJournal = c.inJournal;
        in.appLog = c.appLog;
        const std::string report = makeReport(in);
        const std::string heading = "## Muvelo log file: from 30 min before the capture to its end\n";
        if (c.block) {
            EXPECT_NE(report.find(heading + c.block + "\n" + rule40 + "\n\n## MuveloCore log file"), std::string::npos) << report;
        } else {
            EXPECT_EQ(report.find("## Muvelo log file"), std::string::npos) << report;
        }
        EXPECT_EQ(report.find("relay.example"), std::string::npos);
        const std::vector<std::string> empty = emptyReportSections(in);
        EXPECT_EQ(std::count(empty.begin(), empty.end(), "Muvelo log file"), c.namedEmpty ? 1 : 0);
    }
    auto alone = inputs();
    alone.appLogInJournal = false;
    alone.appLog = "2025-01-31 14:00:00.000000+0100 com.ravik.Muvelo [general] notice: up\n";
    EXPECT_NO_THROW(makeReport(alone)) << "the app's log file alone is a log";
    EXPECT_NE(makeReport(alone).find("Lines: 1\n"), std::string::npos) << "its lines are counted";
    alone.appLogInJournal = true;
    EXPECT_THROW(makeReport(alone), DiagnosticReportError);
}

TEST_F(DiagnosticReportTest, NamesTimesAndVersions) {
    EXPECT_EQ(reportFileName(reportMoment), "Muvelo-diagnostics-20250131-140509");
    EXPECT_EQ(diagnosticLocalTime(reportMoment, "%Y-%m-%d %H:%M:%S%z"), "2025-01-31 14:05:09+0100");
    EXPECT_EQ(countLineFeeds("a\r\nb\n\rc"), 2u);
    // The duration is truncated toward zero.
    EXPECT_NE(makeHeader({reportMoment, -0.5, "1", "2"}, 0, 90).find("\n# Duration: 0s  "), std::string::npos);
    EXPECT_NE(makeHeader({reportMoment, 0, "1", "2"}, 0, 90).find("\u00B7  2 min before the capture"), std::string::npos);
}

TEST(DiagnosticReportPaths, HomeFoldersLoseTheirAccountName) {
    struct Case {
        const char* text;
        const char* anonymized;
    };
    const Case cases[] = {
        {"/home/anne/.config/muvelo", "~/.config/muvelo"},
        {"open(\"/home/anne2\")", "open(\"~\")"},
        {"/root and /root/.cache", "~ and ~/.cache"},
        {"/rooted /home/ /homes/x", "/rooted /home/ /homes/x"},
        {"https://site.example/home/anne stays", "https://site.example/home/anne stays"},
        {"a:/home/b", "a:~"},
    };
    for (const Case& c : cases) EXPECT_EQ(anonymizedHomePaths(c.text), c.anonymized) << c.text;
}

} // namespace
} // namespace muvelo
