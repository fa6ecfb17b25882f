// Which MuveloCore processes remain after each way the app ends: the whole app over the real MuveloCore
// it starts as the user's own process, each run a process of its own (this program again) over folders
// the table keeps, so that what one run leaves the next one finds. Quit with the proxy stopped, Stop
// Proxy & Quit, and a killed app leave none; Keep Proxy Running leaves the one the app started, which the
// next launch finds running and drives (its Stop Proxy & Quit ends it).
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/QuitFlow.h"
#include "tests/app/launch/live/AnsweringQuit.h"
#include "app/onboarding/OnboardingView.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/Commands.h"
#include "tests/support/CoreProcess.h"
#include "tests/support/LiveCoreRun.h"
#include "tests/support/LiveCoreStart.h"
#include "tests/support/OwnNetworkNamespace.h"
#include "tests/support/ProcessSweep.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

constexpr const char* runVariable = "MUVELO_QUIT_TABLE_RUN";
constexpr const char* rootVariable = "MUVELO_QUIT_TABLE_ROOT";
constexpr const char* portVariable = "MUVELO_QUIT_TABLE_PORT";

// The live quit with the confirmation answered by the run, and the app's end a real end of its process.
struct EndingQuit final : AnsweringQuit {
    using AnsweringQuit::AnsweringQuit;
    void quit() override {
        std::printf("the app quits\n");
        std::fflush(stdout);
        ::_exit(0);
    }
};

// One run of the app: what `how` asks of it, then its end.
void runApp(const std::string& how) {
    const testsupport::LiveCoreStart liveCore(fs::path(std::getenv(rootVariable)), std::uint16_t(std::atoi(std::getenv(portVariable))),
                                              false);
    testsupport::TestConfiguration configuration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    RoutingConfiguration routing;
    routing.defaultTarget = OutboundReference::direct();
    ExtensionManager& manager = testsupport::managerStartingWith(*configuration, routing);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    testsupport::QuietLaunchServices services;
    MuveloApp app(services, *configuration);
    AppScenes scenes(app, true);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.stateKnown() || !manager.isFirstStateCheckPending(); },
                                                        std::chrono::seconds(90)));
    if (how == "found") {
        // What the earlier run kept: running, its tunnel up, driven from here.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::running; },
                                                            std::chrono::seconds(90)))
            << "the kept MuveloCore is found running: " << manager.state().description();
    } else if (how == "stopped") {
        manager.requests().requestInstall();
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return manager.state() == ExtensionState::installed; },
                                                            std::chrono::seconds(90)));
    } else {
        ASSERT_TRUE(testsupport::runLiveCore(manager));
    }
    const std::optional<pid_t> core = testsupport::coreHostPid(liveCore.socket);
    ASSERT_TRUE(core);
    std::printf("MuveloCore %d\n", int(*core));
    std::fflush(stdout);
    if (how == "killed") ::kill(::getpid(), SIGKILL);
    const int answer = how == "keep" ? 0 : 1;
    confirmQuit(std::make_shared<EndingQuit>(manager, configuration->extensionPlatform(), answer));
    testsupport::eventuallyProcessingEvents([] { return false; }, std::chrono::seconds(120));
    ADD_FAILURE() << "the app did not quit";
}

bool runs(pid_t pid) { return !testsupport::processGone(pid); }

// The descriptor a MuveloCore was handed as its link to the app, from its command line.
std::optional<int> appLinkOf(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    const auto at = text.find("--app-link=");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(text.c_str() + at + 11);
}

TEST(CoreQuitLive, WhichMuveloCoreProcessesRemainAfterEachWayTheAppEnds) {
    if (const char* how = std::getenv(runVariable)) {
        runApp(how);
        return;
    }
    const fs::path root = fs::temp_directory_path() / ("muvelo-quit-table-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const std::uint16_t port = testsupport::freeLoopbackPort();
    const std::string stateHome = "XDG_STATE_HOME=" + (root / "XDG_STATE_HOME").string();
    const fs::path temporary = root / "temporary";
    fs::create_directories(temporary);
    // A run of the app as a process of its own; the MuveloCore it reported.
    auto launch = [&](const std::string& how) -> std::optional<pid_t> {
        // A run ends by _exit or SIGKILL: its temporary folders go with the table's root.
        const std::string command = std::string(runVariable) + "=" + how + " " + rootVariable + "=" + root.string() + " " +
                                    portVariable + "=" + std::to_string(port) + " " + testsupport::childTempFolderVariable +
                                    "=" + temporary.string() + " " + testsupport::thisTestProgram() +
                                    " --gtest_filter=CoreQuitLive.*";
        const auto run = testsupport::runCommand({"/bin/sh", "-c", command}, true);
        const auto at = run.output.find("MuveloCore ");
        if (at == std::string::npos) {
            ADD_FAILURE() << how << ": no MuveloCore reported:\n" << run.output;
            return std::nullopt;
        }
        if (how != "killed" && run.output.find("the app quits") == std::string::npos) {
            ADD_FAILURE() << how << ": the app did not quit:\n" << run.output;
        }
        return pid_t(std::atoi(run.output.c_str() + at + 11));
    };
    struct Row {
        const char* name;
        const char* how;
        bool remains;
    };
    const Row rows[] = {
        {"quit with the proxy stopped", "stopped", false},
        {"Stop Proxy & Quit", "stop", false},
        {"the app killed while the proxy runs", "killed", false},
        {"Keep Proxy Running", "keep", true},
        {"the next launch finds the kept one, then Stop Proxy & Quit", "found", false},
    };
    std::optional<pid_t> kept;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<pid_t> core = launch(row.how);
        if (!core) continue;
        if (std::string(row.how) == "found") {
            EXPECT_EQ(core, kept) << "the kept MuveloCore is the one driven";
        }
        if (!row.remains) {
            EXPECT_TRUE(testsupport::coreEventually([&] { return !runs(*core); })) << "MuveloCore outlived the app";
            std::cout << row.name << ": no MuveloCore remains\n";
            continue;
        }
        // Kept: once MuveloCore has read the end of its link (it lets the descriptor go then), it runs on.
        const std::optional<int> link = appLinkOf(*core);
        ASSERT_TRUE(link);
        EXPECT_TRUE(testsupport::coreEventually([&] {
            return !runs(*core) || !fs::exists("/proc/" + std::to_string(*core) + "/fd/" + std::to_string(*link));
        }));
        EXPECT_TRUE(runs(*core)) << "the MuveloCore the user kept ended with the app";
        std::cout << row.name << ": MuveloCore " << *core << " remains\n";
        kept = core;
    }
    testsupport::killProcessesWithEnvironment(stateHome);
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
