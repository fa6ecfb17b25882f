// The diagnostics collector in virtual time, with a scripted log stream and section providers: the
// state cycle, the ten-minute automatic stop, the ways a collection fails, and the capture file,
// which never outlives a collection. The archives are real and opened with unzip.
#include "app/diagnostics/DiagnosticArchive.h"
#include "app/diagnostics/DiagnosticCollector.h"
#include "app/diagnostics/DiagnosticReport.h"
#include "app/diagnostics/LogCapture.h"
#include "app/diagnostics/LookBackQuery.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/PrivateFolders.h"
#include "platform/system/ProcessRunner.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using Phase = DiagnosticState::Phase;
using testsupport::TempDir;

// Writes its scripted text into the capture file at start; a stop makes it stop running.
struct ScriptedLogStream final : LogStreamProcessing {
    std::string text = "12:00:01 core: dial relay.example:8388 user=carol\n";
    bool failsToStart = false;
    bool running = false;
    bool terminated = false;
    int stops = 0;
    std::string path;
    bool isRunning() override { return running; }
    void start(const std::string& file) override {
        if (failsToStart)
            throw LogStreamError(LogStreamError::Kind::logToolMissing, "System log tool (/usr/bin/journalctl) not found.");
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw Error("exists");
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
        path = file;
        running = true;
    }
    asio::awaitable<void> stop() override {
        ++stops;
        running = false;
        co_return;
    }
    void terminate() override {
        terminated = true;
        running = false;
    }
};

struct ScriptedProviders final : DiagnosticProviders {
    std::string output;
    std::optional<std::string> before = std::string("11:40:00 app: started\n");
    int collections = 0;
    std::vector<Date> activityFrom;
    std::vector<ProxyRedactionInput> proxyInputs() override {
        ++collections;
        return {{"relay.example", 8388, std::string("carol"), std::string("Hunter-2-Secret")}};
    }
    std::string snapshot() override { return "## Configuration\nproxy relay.example:8388 password Hunter-2-Secret\n"; }
    std::string storage() override { return ""; }
    asio::awaitable<std::string> environment() override { co_return "## Environment\nWi-Fi \u2039Home\u203A\n"; }
    asio::awaitable<std::string> networkSoftware() override { co_return ""; }
    asio::awaitable<std::string> proxyProbe() override { co_return ""; }
    asio::awaitable<std::string> crashReports() override { co_return ""; }
    ActivityLookBackSection activity(Date from) override {
        activityFrom.push_back(from);
        return {1800, std::string("switched on \u2039Home\u203A\n")};
    }
    asio::awaitable<std::optional<std::string>> lookBack(Date) override { co_return before; }
    std::string outputDirectory() override { return output; }
};

struct CountingPresenter final : DiagnosticOutcomePresenting {
    std::vector<DiagnosticState> shown;
    void presentOutcome(DiagnosticCollector& collector) override { shown.push_back(collector.state()); }
};

std::string runCommand(const std::string& tool, const std::vector<std::string>& arguments) {
    const auto result = platform::system::ProcessRunner::run(tool, arguments,
                                                             platform::system::CapturedStream::standardOutput, Seconds(30));
    return std::string(result.output.begin(), result.output.end());
}

std::size_t filesIn(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

class DiagnosticCollectorTest : public ::testing::Test {
protected:
    DiagnosticCollectorTest() {
        providers.output = downloads.path();
        privateFolder = *platform::system::privateFolderAt(scratch.path() + "/private");
        collector = std::make_unique<DiagnosticCollector>(DiagnosticCollector::Collaborators{
            vt.executor(), &vt.clock(), &stream, &providers, &presenter, privateFolder, "2.4 (118)", "6.1.0"});
    }

    void stopByHand() {
        auto task = Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> { co_await collector->stopAndCollect(); });
        vt.runUntilIdle();
    }

    platform::runtime::testing::VirtualTimeExecutor vt;
    TempDir scratch;
    TempDir downloads;
    std::string privateFolder;
    ScriptedLogStream stream;
    ScriptedProviders providers;
    CountingPresenter presenter;
    std::unique_ptr<DiagnosticCollector> collector;
};

TEST_F(DiagnosticCollectorTest, APrivateFolderRemovedSinceLaunchIsMadeAgainForTheNextCapture) {
    std::filesystem::remove_all(privateFolder);
    collector->startCapture(true);
    EXPECT_EQ(collector->state().phase, Phase::capturing) << collector->state().message;
    EXPECT_EQ(filesIn(privateFolder), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(privateFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    collector->shutdown();
}

TEST_F(DiagnosticCollectorTest, StoppingWhileIdleDoesNothing) {
    stopByHand();
    EXPECT_EQ(collector->state().phase, Phase::idle);
    EXPECT_EQ(providers.collections, 0);
    EXPECT_EQ(stream.stops, 0);
    EXPECT_TRUE(presenter.shown.empty());
}

TEST_F(DiagnosticCollectorTest, TheCaptureEndsByItselfAfterTenMinutesAndTheArchiveHoldsNoSecret) {
    const Date start = vt.clock().wallNow();
    collector->startCapture(true);
    ASSERT_EQ(collector->state(), DiagnosticState::capturing(start));
    ASSERT_TRUE(collector->captureFile());
    // A second start changes nothing, not even whether the outcome is shown.
    collector->startCapture(false);
    EXPECT_TRUE(collector->presentsOutcome());

    vt.advance(Seconds(599));
    EXPECT_EQ(collector->state().phase, Phase::capturing);
    vt.advance(Seconds(1));
    ASSERT_EQ(collector->state().phase, Phase::done) << collector->state().message;
    ASSERT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(providers.activityFrom, std::vector<Date>{start.addingTimeInterval(-1800)});
    EXPECT_FALSE(collector->captureFile());
    EXPECT_EQ(filesIn(privateFolder), 0u);

    const std::string archive = collector->state().archivePath;
    const std::string name = reportFileName(start.addingTimeInterval(600));
    EXPECT_EQ(archive, downloads.file(name + ".zip"));
    EXPECT_NE(runCommand("/usr/bin/unzip", {"-t", archive}).find("No errors detected"), std::string::npos);
    const std::string listing = runCommand("/usr/bin/zipinfo", {"-1", archive});
    EXPECT_EQ(listing, name + "/\n" + name + "/" + name + ".log\n");
    const std::string report = runCommand("/usr/bin/unzip", {"-p", archive, name + "/" + name + ".log"});
    EXPECT_NE(report.find("# Duration: 600s"), std::string::npos);
    EXPECT_NE(report.find("11:40:00 app: started"), std::string::npos);
    for (const char* secret : {"relay.example", "8388", "carol", "Hunter-2-Secret", "Home"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret;

    // Later ticks find nothing more to do; the presenter's reset brings back idle.
    vt.advance(Seconds(1200));
    EXPECT_EQ(presenter.shown.size(), 1u);
    collector->reset();
    EXPECT_EQ(collector->state().phase, Phase::idle);
}

TEST_F(DiagnosticCollectorTest, AManualStopCollectsOnceAndASecondStopIsANoOp) {
    collector->startCapture(true);
    vt.advance(Seconds(30));
    auto first = Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> { co_await collector->stopAndCollect(); });
    auto second = Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> { co_await collector->stopAndCollect(); });
    vt.runUntilIdle();
    EXPECT_EQ(collector->state().phase, Phase::done);
    vt.advance(Seconds(900));
    EXPECT_EQ(providers.collections, 1);
    EXPECT_EQ(stream.stops, 1);
    EXPECT_EQ(presenter.shown.size(), 1u);
    // A start from done goes straight to capturing.
    collector->startCapture(false);
    EXPECT_EQ(collector->state().phase, Phase::capturing);
    EXPECT_FALSE(collector->presentsOutcome());
}

TEST_F(DiagnosticCollectorTest, AnArchiveTheOutputFolderRefusesLandsInThePrivateFolder) {
    providers.output = scratch.path() + "/no-such-folder";
    collector->startCapture(true);
    stopByHand();
    ASSERT_EQ(collector->state().phase, Phase::done) << collector->state().message;
    EXPECT_EQ(collector->state().archivePath.rfind(privateFolder + "/Muvelo-diagnostics-", 0), 0u);
    EXPECT_EQ(filesIn(privateFolder), 1u); // the archive alone, no capture file
}

TEST_F(DiagnosticCollectorTest, FailuresAreReportedAndLeaveNoCaptureFile) {
    struct Case {
        const char* name;
        std::string live;
        std::optional<std::string> before;
        bool outputMissing;
        const char* message;
    };
    const Case cases[] = {
        {"blank", " \n", std::string("\t\n"), false, "No logs captured \u2014 start capture first, then reproduce."},
        {"not UTF-8", "a\xFF\n", std::string("x"), false, "Could not read the captured log file."},
        {"nowhere to write", "live\n", std::nullopt, true, "Could not save diagnostics: "},
    };
    for (const Case& c : cases) {
        stream.text = c.live;
        providers.before = c.before;
        // Folders where both archives would go refuse a file even to root.
        const std::string blocked = reportFileName(vt.clock().wallNow()) + ".zip";
        if (c.outputMissing) {
            std::filesystem::create_directory(downloads.file(blocked));
            std::filesystem::create_directory(privateFolder + "/" + blocked);
        }
        collector->startCapture(true);
        stopByHand();
        std::filesystem::remove(downloads.file(blocked));
        std::filesystem::remove(privateFolder + "/" + blocked);
        EXPECT_EQ(collector->state().phase, Phase::failed) << c.name;
        EXPECT_EQ(collector->state().message.rfind(c.message, 0), 0u) << c.name << ": " << collector->state().message;
        EXPECT_FALSE(collector->captureFile()) << c.name;
        EXPECT_EQ(filesIn(privateFolder), 0u) << c.name;
        collector->reset();
    }
    EXPECT_EQ(presenter.shown.size(), 3u);
}

TEST_F(DiagnosticCollectorTest, AStartThatFailsIsRecordedShownAndThrown) {
    stream.failsToStart = true;
    EXPECT_THROW(collector->startCapture(true), LogStreamError);
    EXPECT_EQ(collector->state(), DiagnosticState::failed("System log tool (/usr/bin/journalctl) not found."));
    EXPECT_EQ(presenter.shown.size(), 1u);
    EXPECT_EQ(filesIn(privateFolder), 0u);
}

TEST_F(DiagnosticCollectorTest, ShutdownInTheMiddleOfACaptureEndsTheStreamAndRemovesTheFile) {
    collector->startCapture(true);
    ASSERT_EQ(filesIn(privateFolder), 1u);
    collector->shutdown();
    EXPECT_TRUE(stream.terminated);
    EXPECT_EQ(filesIn(privateFolder), 0u);
    vt.advance(Seconds(700));
    EXPECT_EQ(providers.collections, 0);
}

// The real log stream, with a stand-in tool that prints on both streams and then waits to be ended.
TEST(LogStreamProcess, RecordsBothStreamsIntoAPrivateFileMadeExclusively) {
    TempDir dir;
    const std::string tool = dir.file("tool");
    {
        std::ofstream script(tool);
        script << "#!/bin/sh\necho out\necho err >&2\nexec sleep 600\n";
    }
    ::chmod(tool.c_str(), 0700);
    platform::runtime::testing::VirtualTimeExecutor vt;
    LogStreamProcess process(platform::runtime::Executor::background().executor(), tool, {});
    const std::string file = dir.file("capture.log");
    process.start(file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(process.isRunning());
    // Wait (generously) until the tool has written both lines.
    std::string text;
    for (int i = 0; i < 3000 && text.find("err") == std::string::npos; ++i) {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (text.find("err") == std::string::npos) ::usleep(10000);
    }
    bool stopped = false;
    auto stop = Task<void>::spawn(vt.executor(), [&process, &stopped]() -> asio::awaitable<void> {
        co_await process.stop();
        stopped = true;
    });
    for (int i = 0; i < 3000 && !stopped; ++i) {
        vt.runUntilIdle();
        if (!stopped) ::usleep(10000);
    }
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(process.isRunning());
    EXPECT_NE(text.find("out\n"), std::string::npos);
    EXPECT_NE(text.find("err\n"), std::string::npos);

    // A file already at the path is never opened: someone else may have put it there.
    EXPECT_THROW(process.start(file), Error);
    EXPECT_FALSE(process.isRunning());
}

TEST(LogStreamProcess, AMissingToolFailsWithItsTextAndMakesNoFile) {
    TempDir dir;
    LogStreamProcess process(platform::runtime::Executor::background().executor(), dir.file("absent"), {});
    try {
        process.start(dir.file("capture.log"));
        FAIL();
    } catch (const LogStreamError& error) {
        EXPECT_EQ(error.kind, LogStreamError::Kind::logToolMissing);
        EXPECT_EQ(std::string(error.what()), "System log tool (" + dir.file("absent") + ") not found.");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("capture.log")));
    EXPECT_EQ(logTimestamp(Date::fromTimeIntervalSince1970(0)).size(), std::string("1970-01-01 00:00:00+0000").size());
}

TEST(PrivateFolders, MadeOwnerOnlyAndNarrowed) {
    TempDir dir;
    const std::string wide = dir.file("wide");
    ::mkdir(wide.c_str(), 0777);
    ::chmod(wide.c_str(), 0777);
    ASSERT_EQ(platform::system::privateFolderAt(wide), wide);
    struct stat info {};
    ::stat(wide.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ::symlink(wide.c_str(), dir.file("link").c_str());
    EXPECT_FALSE(platform::system::privateFolderAt(dir.file("link")));
    EXPECT_EQ(platform::system::privateFolderAt(dir.file("a/b")), dir.file("a/b"));
    EXPECT_EQ(platform::system::downloadDirectoryIn("# c\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/u"),
              "/home/u/Téléchargements");
    EXPECT_EQ(platform::system::downloadDirectoryIn("XDG_DOWNLOAD_DIR=\"relative\"\n", "/home/u"), std::nullopt);
    EXPECT_EQ(platform::system::downloadDirectoryIn("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/u"), std::nullopt);
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// The whole way with real processes: a stand-in journal that prints the configuration's secrets while
// the capture records and as the look-back, the real follower and look-back query, and the archive
// checked with unzip for every secret.
TEST(DiagnosticCollectorEndToEnd, TheArchiveOpensAndHoldsNoSecretOfTheConfiguration) {
    TempDir dir;
    const std::string journal = dir.file("journal");
    {
        std::ofstream script(journal);
        script << "#!/bin/sh\n"
                  "echo \"core: dial relay.example:8388 socks5://carol:Hunter2x@relay.example:8388 pass=Hunter2x\"\n"
                  "echo \"app: user=carol host 2001:db8::7 on \xE2\x80\xB9Home Wi-Fi\xE2\x80\xBA from /home/carol/x\"\n"
                  "case \"$1\" in --follow) exec sleep 600;; esac\n";
    }
    ::chmod(journal.c_str(), 0700);
    platform::runtime::testing::VirtualTimeExecutor vt;
    const auto background = platform::runtime::Executor::background().executor();
    LogStreamProcess process(background, journal);
    LookBackQuery lookBack(background, journal);

    struct Providers final : DiagnosticProviders {
        LookBackQuery* query = nullptr;
        std::string folder;
        std::vector<ProxyRedactionInput> proxyInputs() override {
            return {{"relay.example", 8388, std::string("carol"), std::string("Hunter2x")},
                    {"2001:db8::7", 443, std::nullopt, std::nullopt}};
        }
        std::string snapshot() override { return "## Configuration\nrelay.example:8388 user set, password set\n"; }
        std::string storage() override { return ""; }
        asio::awaitable<std::string> environment() override { co_return ""; }
        asio::awaitable<std::string> networkSoftware() override { co_return ""; }
        asio::awaitable<std::string> proxyProbe() override { co_return ""; }
        asio::awaitable<std::string> crashReports() override { co_return ""; }
        ActivityLookBackSection activity(Date) override { return {1800, std::nullopt}; }
        asio::awaitable<std::optional<std::string>> lookBack(Date start) override { co_return co_await query->lookBack(start); }
        std::string outputDirectory() override { return folder; }
    } providers;
    providers.query = &lookBack;
    providers.folder = dir.path();
    const std::string privateFolder = *platform::system::privateFolderAt(dir.file("private"));
    DiagnosticCollector collector({vt.executor(), &vt.clock(), &process, &providers, nullptr, privateFolder, "2.4", "6.1.0"});

    collector.startCapture(false);
    ASSERT_EQ(collector.state().phase, Phase::capturing);
    // Generously, until the follower has printed its lines.
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(*collector.captureFile());
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("/home/carol") != std::string::npos) break;
        ::usleep(10000);
    }
    auto stop = Task<void>::spawn(vt.executor(), [&collector]() -> asio::awaitable<void> { co_await collector.stopAndCollect(); });
    const auto settled = [&collector] {
        return collector.state().phase == Phase::done || collector.state().phase == Phase::failed;
    };
    for (int i = 0; i < 3000 && !settled(); ++i) {
        vt.runUntilIdle();
        if (!settled()) ::usleep(10000);
    }
    ASSERT_EQ(collector.state().phase, Phase::done) << collector.state().message;
    EXPECT_EQ(filesIn(privateFolder), 0u);

    const std::string archive = collector.state().archivePath;
    EXPECT_NE(runCommand("/usr/bin/unzip", {"-t", archive}).find("No errors detected"), std::string::npos);
    const std::string report = runCommand("/usr/bin/unzip", {"-p", archive});
    EXPECT_NE(report.find("## Live capture (debug level)\n"), std::string::npos);
    EXPECT_NE(report.find("socks5://<proxy-user-1>:<redacted>@<proxy-host-1>:<port>"), std::string::npos) << report;
    for (const char* secret : {"relay.example", "8388", "carol", "Hunter2x", "2001:db8::7", "Home Wi-Fi"})
        EXPECT_EQ(report.find(secret), std::string::npos) << secret << "\n" << report;
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST(DiagnosticArchive, ASecondArchiveOfTheSameNameReplacesTheFirstAndAFailureLeavesNothing) {
    TempDir dir;
    const std::string first = writeDiagnosticArchive("first\n", "Muvelo-diagnostics-20250131-140509", dir.path());
    const std::string second = writeDiagnosticArchive("second\n", "Muvelo-diagnostics-20250131-140509", dir.path());
    EXPECT_EQ(first, second);
    EXPECT_EQ(runCommand("/usr/bin/unzip", {"-p", second}), "second\n");
    EXPECT_EQ(filesIn(dir.path()), 1u);
    std::filesystem::create_directory(dir.file("blocked.zip"));
    EXPECT_THROW(writeDiagnosticArchive("x", "blocked", dir.path()), DiagnosticArchiveError);
    EXPECT_EQ(filesIn(dir.path()), 2u); // the first archive and the blocking folder, no partial file
    EXPECT_THROW(writeDiagnosticArchive("x", "name", dir.file("missing")), DiagnosticArchiveError);
}

} // namespace
} // namespace muvelo
