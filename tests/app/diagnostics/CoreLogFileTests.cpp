// MuveloCore's own log file read back for a report: the stamps of its lines, the stretch taken from
// the file and the one it turned into, the bound, and a report collected where no journal tool is
// installed, read back from its archive.
#include "app/diagnostics/CoreLogFile.h"
#include "app/diagnostics/DiagnosticCollector.h"
#include "app/diagnostics/DiagnosticReport.h"
#include "app/diagnostics/LogCapture.h"
#include "app/diagnostics/LookBackQuery.h"
#include "platform/log/JournalLogSink.h"
#include "platform/log/Logger.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/PrivateFolders.h"
#include "platform/system/ProcessRunner.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using Phase = DiagnosticState::Phase;
using testsupport::TempDir;

// A line as the log file's sink writes it, stamped `at` in the local zone.
std::string coreLine(Date at, const std::string& text) {
    return diagnosticLocalTime(at, "%Y-%m-%d %H:%M:%S") + ".250000" + diagnosticLocalTime(at, "%z") +
           " com.ravik.Muvelo.MuveloCore [lifecycle] notice: " + text + "\n";
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(CoreLogFile, ReadsTheStampOfEachLine) {
    struct Case {
        const char* line;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"2025-01-31 14:05:09.250000+0100 core up", 1738328709.25},
        {"2025-01-31 13:05:09.000000+0000 core up", 1738328709.0},
        {"2025-01-31 07:35:09.000000-0530 x", 1738328709.0},
        {"2024-02-29 00:00:00.000001+0000 leap", 1709164800.000001},
        {"  continued line of the one before", std::nullopt},
        {"2025-01-31 14:05:09+0100 no fraction", std::nullopt},
        {"2025-13-31 14:05:09.000000+0100 no month 13", std::nullopt},
        {"2025-01-31 14:05:09.000000Z00 no offset", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Date> date = coreLogLineDate(c.line);
        ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.line;
        if (date) EXPECT_NEAR(date->timeIntervalSince1970(), *c.seconds, 1e-6) << c.line;
    }
}

TEST(CoreLogFile, TakesTheStretchFromBothFilesOldestFirst) {
    TempDir dir;
    const std::string path = dir.file("MuveloCore.log");
    const CoreLogFile file(path);
    const Date t0 = Date::fromTimeIntervalSince1970(1738328709);
    EXPECT_EQ(file.lines(t0, t0.addingTimeInterval(60)), std::nullopt) << "no file at all";

    writeText(path + ".1", coreLine(t0.addingTimeInterval(-10), "too early") + coreLine(t0, "first") +
                               "  a continuation of first\n");
    writeText(path, coreLine(t0.addingTimeInterval(30), "second") + coreLine(t0.addingTimeInterval(61), "too late"));
    EXPECT_EQ(file.lines(t0, t0.addingTimeInterval(60)),
              coreLine(t0, "first") + "  a continuation of first\n" + coreLine(t0.addingTimeInterval(30), "second"));
    EXPECT_EQ(file.lines(t0.addingTimeInterval(100), t0.addingTimeInterval(200)), std::string()) << "nothing in the stretch";

    std::filesystem::remove(path + ".1");
    EXPECT_EQ(file.lines(t0, t0.addingTimeInterval(60)), coreLine(t0.addingTimeInterval(30), "second"))
        << "the current file alone";
}

TEST(CoreLogFile, KeepsTheNewestLinesWithinItsBound) {
    TempDir dir;
    const std::string path = dir.file("MuveloCore.log");
    const Date t0 = Date::fromTimeIntervalSince1970(1738328709);
    const std::string filler(1000, 'x');
    std::string text;
    const std::size_t count = CoreLogFile::textLimit / 1000 + 200;
    for (std::size_t i = 0; i < count; ++i) text += coreLine(t0.addingTimeInterval(static_cast<double>(i) / 100), filler);
    writeText(path, text + coreLine(t0.addingTimeInterval(100), "newest"));
    const std::optional<std::string> lines = CoreLogFile(path).lines(t0, t0.addingTimeInterval(200));
    ASSERT_TRUE(lines);
    EXPECT_LE(lines->size(), CoreLogFile::textLimit);
    EXPECT_GT(lines->size(), CoreLogFile::textLimit - 2000);
    EXPECT_TRUE(lines->ends_with("notice: newest\n"));
    EXPECT_TRUE(coreLogLineDate(*lines)) << "it starts at a whole line";
}

std::string unzipped(const std::string& archive) {
    const auto result = platform::system::ProcessRunner::run("/usr/bin/unzip", {"-p", archive},
                                                             platform::system::CapturedStream::standardOutput, Seconds(30));
    return std::string(result.output.begin(), result.output.end());
}

struct CoreLogProviders final : DiagnosticProviders {
    LookBackQuery* query = nullptr;
    const CoreLogFile* coreFile = nullptr;
    // The app's own, where its lines miss the journal.
    const CoreLogFile* appFile = nullptr;
    std::string folder;
    std::vector<ProxyRedactionInput> proxyInputs() override {
        return {{"relay.example", 8388, std::string("carol"), std::string("Hunter2x")}};
    }
    std::string snapshot() override { return ""; }
    std::string storage() override { return ""; }
    asio::awaitable<std::string> environment() override { co_return ""; }
    asio::awaitable<std::string> networkSoftware() override { co_return ""; }
    asio::awaitable<std::string> proxyProbe() override { co_return ""; }
    asio::awaitable<std::string> crashReports() override { co_return ""; }
    ActivityLookBackSection activity(Date) override { return {1800, std::string("Proxy Started\n")}; }
    asio::awaitable<std::optional<std::string>> lookBack(Date start) override { co_return co_await query->lookBack(start); }
    std::optional<std::string> coreLog(Date from, Date to) override { return coreFile->lines(from, to); }
    bool appLogsToJournal() override { return appFile == nullptr; }
    std::optional<std::string> appLog(Date from, Date to) override { return appFile->lines(from, to); }
    std::string outputDirectory() override { return folder; }
};

// The capture records nothing live and the look-back cannot be read, yet the report holds MuveloCore's
// lines of the window, redacted, and the outcome names the empty blocks.
TEST(CoreLogFile, AReportWhereNoJournalToolIsInstalledHoldsMuveloCoresLogFileRedacted) {
    TempDir dir;
    const std::string absentTool = dir.file("bin/journalctl");
    platform::runtime::testing::VirtualTimeExecutor vt;
    const auto background = platform::runtime::Executor::background().executor();
    LogStreamProcess process(background, absentTool, logStreamArguments(), LogStreamProcess::Options{nullptr, nullptr, nullptr, true});
    LookBackQuery lookBack(background, absentTool);
    const CoreLogFile coreFile(dir.file("MuveloCore.log"));
    const CoreLogFile appFile(dir.file("Muvelo.log"));
    const Date now = vt.clock().wallNow();
    writeText(appFile.path(), coreLine(now.addingTimeInterval(-30), "the app tests relay.example:8388"));
    writeText(coreFile.path(), coreLine(now.addingTimeInterval(-4000), "long before the window") +
                                   coreLine(now.addingTimeInterval(-60),
                                            "the local proxy's port 24180 is in use; dialing relay.example:8388 user=carol") +
                                   coreLine(now.addingTimeInterval(-1), "socks5://carol:Hunter2x@relay.example:8388"));

    CoreLogProviders providers;
    providers.query = &lookBack;
    providers.coreFile = &coreFile;
    providers.appFile = &appFile;
    providers.folder = dir.path();
    const std::string privateFolder = *platform::system::privateFolderAt(dir.file("private"));
    DiagnosticCollector collector({vt.executor(), &vt.clock(), &process, &providers, nullptr, privateFolder, "2.4", "6.1.0"});

    collector.startCapture(false);
    ASSERT_EQ(collector.state().phase, Phase::capturing) << collector.state().message;
    EXPECT_FALSE(std::filesystem::exists(absentTool));
    auto stop = Task<void>::spawn(vt.executor(), [&collector]() -> asio::awaitable<void> { co_await collector.stopAndCollect(); });
    const auto settled = [&collector] {
        return collector.state().phase == Phase::done || collector.state().phase == Phase::failed;
    };
    // The look-back query runs off the main thread: wait for the state, however busy the machine.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            vt.runUntilIdle();
            return settled();
        },
        std::chrono::seconds(60)));
    ASSERT_EQ(collector.state().phase, Phase::done) << collector.state().message;
    EXPECT_EQ(collector.state().emptySections, (std::vector<std::string>{"Before capture", "Live capture"}));
    EXPECT_TRUE(std::filesystem::is_empty(privateFolder)) << "no capture file stays";

    const std::string report = unzipped(collector.state().archivePath);
    EXPECT_NE(report.find("## MuveloCore log file: from 30 min before the capture to its end\n"), std::string::npos) << report;
    EXPECT_NE(report.find("## Muvelo log file: from 30 min before the capture to its end\n"), std::string::npos) << report;
    EXPECT_NE(report.find("the app tests <proxy-host-1>:<port>\n"), std::string::npos) << "the app's own lines, redacted";
    EXPECT_NE(report.find("the local proxy's port 24180 is in use; dialing <proxy-host-1>:<port> user=<proxy-user-1>\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("socks5://<proxy-user-1>:<redacted>@<proxy-host-1>:<port>\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("long before the window"), std::string::npos);
    EXPECT_NE(report.find("## Live capture (debug level)\n(nothing logged)\n"), std::string::npos);
    EXPECT_NE(report.find("info level and above)\n(could not be read)\n"), std::string::npos);
    for (const char* secret : {"relay.example", "8388", "carol", "Hunter2x"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
}

// Where the process's lines go to the journal they are not kept twice; elsewhere every line goes to the
// app's file as well, which only its user may read.
TEST(CoreLogFile, TheAppKeepsItsLinesInAFileOfItsOwnOnlyWhereTheyMissTheJournal) {
    TempDir dir;
    {
        platform::log::testing::ScopedLogSink journal(std::make_shared<platform::log::JournalLogSink>());
        EXPECT_TRUE(CoreLogFile::appLogsToJournal());
        EXPECT_FALSE(CoreLogFile::keepAppLines(dir.file("journal/Muvelo.log")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("journal"))) << "nothing is made";
    }
    auto memory = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink elsewhere(memory);
    platform::log::testing::ScopedLogLevels levels("info");
    EXPECT_FALSE(CoreLogFile::appLogsToJournal());
    const std::string path = dir.file("state/muvelo/Muvelo.log");
    ASSERT_TRUE(CoreLogFile::keepAppLines(path));
    EXPECT_FALSE(CoreLogFile::appLogsToJournal());
    platform::log::Logger("com.ravik.Muvelo", "general").log(platform::log::Level::info, "kept twice");
    const std::vector<std::string> seen = memory->texts();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "kept twice"), seen.end()) << "the sink before still gets every line";
    const std::optional<std::string> kept = CoreLogFile(path).lines(Date::fromTimeIntervalSince1970(0), Date::fromTimeIntervalSince1970(4e9));
    ASSERT_TRUE(kept.has_value());
    EXPECT_NE(kept->find("kept twice"), std::string::npos);
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(dir.file("state/muvelo").c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// Where the journal tool is installed, a capture without it is never taken for one: the tool's absence
// is still an error unless the process was made to record without it.
TEST(CoreLogFile, WithoutTheOptionAMissingToolStillFailsTheStart) {
    TempDir dir;
    LogStreamProcess process(platform::runtime::Executor::background().executor(), dir.file("absent"), {},
                             LogStreamProcess::Options{});
    EXPECT_THROW(process.start(dir.file("capture.log")), LogStreamError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("capture.log")));
    LogStreamProcess lenient(platform::runtime::Executor::background().executor(), dir.file("absent"), {},
                             LogStreamProcess::Options{nullptr, nullptr, nullptr, true});
    lenient.start(dir.file("capture.log"));
    EXPECT_FALSE(lenient.isRunning());
    EXPECT_TRUE(std::filesystem::exists(dir.file("capture.log")));
    EXPECT_THROW(lenient.start(dir.file("capture.log")), Error) << "a file already there is never taken";
}

} // namespace
} // namespace muvelo
