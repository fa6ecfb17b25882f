// The diagnostics capture of the running app, end to end, with the real MuveloCore: started, two
// seconds recorded, stopped and collected. The zip in the Downloads folder holds the report's sections,
// and MuveloCore's lines where this machine has a journal; no capture file is left, and the app's log
// levels are back.
#include "app/diagnostics/DiagnosticCollector.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/UnwatchedStart.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "app/launch/DiagnosticsProvidersWiring.h"
#include "app/launch/DiagnosticsWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/LogLevels.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/system/ProcessRunner.h"
#include "app/onboarding/OnboardingView.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::runtime::Task;

// Whether journald takes this machine's lines: without it a capture can hold nothing.
bool diagnosticsJournalRuns() {
    // A cheap first check: without journald's socket there is no need to start a process.
    if (!fs::exists("/run/systemd/journal/socket")) return false;
    try {
        const auto result = platform::system::ProcessRunner::run(
            "/usr/bin/journalctl", {"--no-pager", "--lines=1", "--quiet"}, platform::system::CapturedStream::standardOutput,
            std::chrono::seconds(10));
        // Success alone is not enough. With --quiet, journalctl can end with 0 and print nothing
        // when there are no entries to show, so one line of output is required as well.
        return result.exitCode == 0 && !result.output.empty();
    } catch (const std::exception&) {
        // A journalctl that cannot be run counts as no journal, which skips the check for
        // MuveloCore's lines instead of failing the test.
        return false;
    }
}

// Counts regular files directly in the folder; subfolders are neither counted nor entered, so one
// file beside one subfolder gives 1. Opening a folder that does not exist sets the error code and
// yields no entries, so the result is 0.
std::size_t diagnosticsFilesIn(const fs::path& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder, error)) count += entry.is_regular_file() ? 1 : 0;
    return count;
}

TEST(DiagnosticsCaptureLive, TwoSecondsOfTheRunningAppAndMuveloCoreCollectedIntoTheDownloadsFolder) {
    const testsupport::LiveCoreStart liveCore("muvelo-diagnostics-live");
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    // The report goes to the Downloads folder of a home of the test's own.
    const fs::path home = liveCore.root / "home";
    fs::create_directories(home / "Downloads");
    ::setenv("HOME", home.c_str(), 1);
    // Starting at notice gives the later checks something to see: the capture has to raise the
    // level to debug and then return to exactly this configuration.
    platform::log::testing::ScopedLogLevels levels("notice");
    const platform::log::LevelConfig before = platform::log::currentLevels();

    RoutingConfiguration routing;
    // With direct as the default target the core can run without any proxy being configured.
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*appConfiguration, routing);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, true);
    // Waits up to 90 seconds for a state and says whether it came. Events are processed meanwhile,
    // because the tasks spawned on the main actor need this thread's loop to advance.
    auto until = [&](ExtensionState state) {
        return testsupport::eventuallyProcessingEvents([&] { return manager.state() == state; }, std::chrono::seconds(90));
    };
    // Either outcome ends the wait: the state is known, or the first check is over without an
    // answer. Installation is requested only after that.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    manager.requests().requestInstall();
    ASSERT_TRUE(until(ExtensionState::installed)) << manager.state().description();
    // The outer optional says whether the start has finished, the inner one holds its message, if
    // any. Empty outside means still running; set outside and empty inside means finished without
    // a message.
    auto started = std::make_shared<std::optional<std::optional<std::string>>>();
    Task<void>::spawn(MainActor::current().executor(), [started, &manager]() -> asio::awaitable<void> {
        UnwatchedStart start{std::make_shared<LiveUnwatchedStartServices>(manager, MainActor::current().clock())};
        *started = co_await start.run();
    });
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return started->has_value(); }, std::chrono::seconds(90)));
    ASSERT_EQ(manager.state(), ExtensionState::running) << started->value().value_or("");

    // The sections read the store as the launch attaches them once it is open.
    AppGraph& configuration = scenes.configuration();
    // The container is passed to the providers below, so it has to be there before they are made.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return configuration.switches().modelContainer() != nullptr; },
                                                        std::chrono::seconds(60)));
    configuration.diagnostics().attachSections(makeDiagnosticsProviders(
        manager, configuration.keychain(), configuration.exceptionRecorder(), configuration.vlessSessions(),
        configuration.tlsIdentities(),
        configuration.switches().modelContainer(), services, MainActor::current(), std::nullopt));
    DiagnosticCollector& collector = configuration.diagnostics().collector();
    // The state is asserted right after the call, with no events processed between, so capturing
    // has to begin within startCapture itself.
    collector.startCapture(false);
    ASSERT_EQ(collector.state().phase, DiagnosticState::Phase::capturing) << collector.state().message;
    ASSERT_TRUE(collector.captureFile());
    // Remembered while the capture runs, because the folder is looked into after the collector has
    // stopped.
    const fs::path privateFolder = fs::path(*collector.captureFile()).parent_path();
    EXPECT_EQ(platform::log::currentLevels().everything, platform::log::Level::debug) << "the app logs at debug meanwhile";
    // The condition is never true, so this records for the full two seconds while the app stays
    // responsive; the false it returns is expected and ignored.
    testsupport::eventuallyProcessingEvents([] { return false; }, std::chrono::seconds(2));

    auto collected = std::make_shared<bool>(false);
    Task<void>::spawn(MainActor::current().executor(), [&collector, collected]() -> asio::awaitable<void> {
        co_await collector.stopAndCollect();
        *collected = true;
    });
    // Collecting is given longer than the state changes above. The flag is shared with the task,
    // so it stays valid for both.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return *collected; }, std::chrono::seconds(120)));
    EXPECT_EQ(platform::log::currentLevels(), before) << "the app's levels are back";
    EXPECT_EQ(diagnosticsFilesIn(privateFolder), 0u) << "the unredacted capture is gone";

    // What the follower printed is the capture, its complaints included: without a journal the report
    // still has its sections, and only with one MuveloCore's lines.
    ASSERT_EQ(collector.state().phase, DiagnosticState::Phase::done) << collector.state().message;
    const std::string archive = collector.state().archivePath;
    EXPECT_EQ(fs::path(archive).parent_path(), home / "Downloads");
    // With -p, unzip writes the contents of the archive to standard output, so nothing is unpacked
    // to disk.
    const auto unzipped = platform::system::ProcessRunner::run("/usr/bin/unzip", {"-p", archive},
                                                               platform::system::CapturedStream::standardOutput,
                                                               std::chrono::seconds(30));
    const std::string report(unzipped.output.begin(), unzipped.output.end());
    // The header has to open the output, not merely occur in it.
    EXPECT_TRUE(report.starts_with("# Muvelo Diagnostics\n# App: ")) << report.substr(0, 200);
    EXPECT_NE(report.find("# Logs: Muvelo, MuveloCore"), std::string::npos);
    for (const char* section : {"## Configuration Snapshot", "## Configuration Storage", "## Environment", "## Other network software",
                                "## Live capture (debug level)"}) {
        EXPECT_NE(report.find(section), std::string::npos) << section << " in:\n" << report.substr(0, 4000);
    }
    if (diagnosticsJournalRuns()) {
        EXPECT_NE(report.find("com.ravik.Muvelo.MuveloCore"), std::string::npos) << "MuveloCore's lines are in it";
    }
    // The home lies inside the test's root, so its full path is distinctive, and finding it
    // anywhere would mean a path was left unshortened.
    EXPECT_EQ(report.find(home.string()), std::string::npos) << "the home folder is written as ~";

    // Ended on purpose, so that the next test finds no MuveloCore.
    if (const auto core = testsupport::coreHostPid(liveCore.socket)) ::kill(*core, SIGTERM);
    // Waits for the manager to notice the end. As an expectation, it lets the folder below be
    // removed even when the wait runs out.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !manager.state().is(ExtensionState::running); },
                                                        std::chrono::seconds(90)));
    // Takes the test's home and the zip in its Downloads folder along, so it comes after all
    // checks of the report.
    fs::remove_all(liveCore.root);
}

} // namespace
} // namespace muvelo
