/*
 * Drives UninstallService through whole runs on virtual time and checks its phases, errors, log
 * lines and the files left on disk. A run goes through the scripted platform up to the
 * deactivation request, where it waits until the test answers through the request's delegate,
 * cancels, or lets the deadline pass. Deleting the app's data is a separate step,
 * finishAfterQuit(), which works through the scripted cleaner and on real files in a temporary
 * folder. The last test exercises FileDialogHistory directly, without the service.
 */
#include "app/settings/FileDialogHistory.h"
#include "app/settings/UninstallService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/provider/ProviderError.h"
#include "platform/runtime/MainQueue.h"
#include "tests/app/settings/SettingsTestSupport.h"

#include <QSettings>

#include <fstream>

namespace muvelo::settingstest {
namespace {

using platform::provider::RequestResult;
using platform::provider::SystemExtensionRequest;

// Records each step the service asks for in `calls`, in order, and ends it as the fields say. A
// step is recorded before it is held or fails, so an interrupted step still shows in the list.
class ScriptedUninstallPlatform : public UninstallPlatform {
public:
    bool running = false;
    bool stillStopping = false;
    std::optional<IPCError> removalFailure;
    std::vector<std::string> calls;
    std::shared_ptr<SystemExtensionRequest> submitted;
    // The step that takes `heldFor` on the actor's clock before it ends, as a slow host's does.
    std::string heldStep;
    static constexpr platform::runtime::Seconds heldFor{5};

    bool tunnelRunning() override { return running; }
    asio::awaitable<void> stopTunnel() override {
        calls.push_back("stop");
        co_await held("stop");
    }
    asio::awaitable<bool> stillStoppingAfter(platform::runtime::Seconds limit) override {
        calls.push_back("wait " + std::to_string(static_cast<int>(limit.count())));
        // The limit is recorded, not waited for: a limit of 10 seconds gives "wait 10" and the
        // scripted answer comes back at once.
        co_return stillStopping;
    }
    asio::awaitable<void> removeTunnelConfigurations() override {
        calls.push_back("remove configurations");
        co_await held("remove configurations");
        // Thrown after any hold, so a step can be both slow and failing.
        if (removalFailure) throw *removalFailure;
    }
    asio::awaitable<void> removeContentFilter() override {
        calls.push_back("remove filter");
        co_await held("remove filter");
    }
    void submit(std::shared_ptr<SystemExtensionRequest> request) override {
        calls.push_back("deactivate " + request->identifier());
        submitted = std::move(request);
    }
    // The request refers to its delegate weakly, and the locked pointer is gone once this returns.
    // The reference is good only while something else keeps the delegate alive, and there must
    // have been a submit() first.
    platform::provider::SystemExtensionRequestDelegate& delegate() { return *submitted->delegate.lock(); }

private:
    asio::awaitable<void> held(const std::string& step) {
        // Steps other than the chosen one end without suspending on the clock. An empty `heldStep`
        // matches no step name, so nothing is held.
        if (step != heldStep) co_return;
        // Sleeps on the clock of the installed MainActor, which the fixture makes the virtual one;
        // the step ends when a test advances time by `heldFor`.
        co_await platform::runtime::sleepFor(heldFor, platform::runtime::ClockKind::uptime, MainActor::current().clock());
    }
};

// Stands in for the parts of the cleanup that reach outside the temporary folder and notes their
// order. Only removeBackups() really deletes something, so that a test can look for the folder
// afterwards.
class ScriptedCleaner : public UninstallDataCleaner {
public:
    std::vector<std::pair<std::string, int>> secretFailures;
    std::vector<std::string> calls;
    std::string backups;
    void stopStoreWatch() override { calls.push_back("stop watch"); }
    std::vector<std::pair<std::string, int>> deleteSecrets() override {
        calls.push_back("secrets");
        return secretFailures;
    }
    void removeDesktopEntries() override { calls.push_back("desktop entries"); }
    void removeBackups() override {
        calls.push_back("backups");
        std::filesystem::remove_all(backups);
    }
};

// Holds one service with its doubles and the state of the latest run. The service is declared
// after the platform, cleaner and log it was given, so it is destroyed before them.
struct UninstallFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    TemporaryFolder home;
    ScriptedUninstallPlatform platform;
    ScriptedCleaner cleaner;
    ListActivity activity;
    std::unique_ptr<UninstallService> service;
    std::optional<platform::runtime::Task<void>> run;
    bool ended = false;
    std::string thrown;

    void SetUp() override {
        // Must come before the service is built and any step is held, so that code asking for the
        // current actor finds virtual time.
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        cleaner.backups = home.path + "/data/com.ravik.Muvelo/Backups";
        service = std::make_unique<UninstallService>(platform, cleaner, activity,
                                                     UninstallFolders{home.path + "/data", home.path + "/config", home.path + "/state"});
    }
    void TearDown() override {
        // The order matters: cancel lets a waiting run finish, draining carries it to its end
        // while the fixture's members still exist, and only then is the task dropped. The system
        // actor comes back last, so no leftover work of this test runs on it.
        service->cancel();
        vt.runUntilIdle();
        run.reset();
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Starts a run and lets it go as far as it can.
    void start() {
        // Cleared for tests that start several runs; otherwise the outcome of the previous run
        // would pass for this one's.
        ended = false;
        thrown.clear();
        run = platform::runtime::Task<void>::spawn(vt.executor(), [this]() -> asio::awaitable<void> {
            try {
                co_await service->uninstall();
            } catch (const std::exception& error) {
                thrown = error.what();
            }
            // Set after success and failure alike; `thrown` tells them apart, staying empty when
            // the run ended without an error.
            ended = true;
        });
        // Returns with the run either ended or suspended, typically at a held step or waiting for
        // the deactivation's answer.
        vt.runUntilIdle();
    }

    void write(const std::string& relative) {
        std::filesystem::path path = home.path + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }
    bool exists(const std::string& relative) { return std::filesystem::exists(home.path + "/" + relative); }
};

// The rows share one service, so each row after the first also shows that a new run can begin
// after a completed or a failed one.
TEST_F(UninstallFixture, EveryAnswerOfTheDeactivationEndsTheRun) {
    struct Row {
        std::string name;
        std::function<void(platform::provider::SystemExtensionRequestDelegate&, const SystemExtensionRequest&)> answer;
        UninstallPhase phase;
    };
    const std::vector<Row> rows{
        {"completed", [](auto& d, auto& r) { d.requestDidFinish(r, RequestResult::completed); },
         UninstallPhase::Case::completed},
        {"after reboot", [](auto& d, auto& r) { d.requestDidFinish(r, RequestResult::willCompleteAfterReboot); },
         UninstallPhase::Case::completed},
        {"not found",
         [](auto& d, auto& r) {
             // An extension that is not there leaves nothing to deactivate, so this failure counts
             // as completion, while the other error code in the table fails the run with its own
             // message.
             d.requestDidFail(r, platform::provider::ProviderError("OSSystemExtensionErrorDomain", 4, "not found"));
         },
         UninstallPhase::Case::completed},
        {"refused",
         [](auto& d, auto& r) {
             d.requestDidFail(r, platform::provider::ProviderError("OSSystemExtensionErrorDomain", 11, "Canceled"));
         },
         UninstallPhase::failed("Canceled")},
    };
    for (const Row& row : rows) {
        start();
        ASSERT_TRUE(platform.submitted) << row.name;
        EXPECT_EQ(platform.submitted->identifier(), "com.ravik.Muvelo.MuveloCore");
        EXPECT_EQ(service->phase(), UninstallPhase(UninstallPhase::Case::deactivatingExtension));
        platform.delegate().requestNeedsUserApproval(*platform.submitted);
        vt.runUntilIdle();
        EXPECT_FALSE(ended) << row.name; // approval keeps it waiting
        row.answer(platform.delegate(), *platform.submitted);
        vt.runUntilIdle();
        EXPECT_TRUE(ended) << row.name;
        EXPECT_EQ(service->phase(), row.phase) << row.name;
        EXPECT_FALSE(service->isUninstalling());
    }
    // The log gathers lines across all rows; the refused row is last, so its failure is the final
    // line.
    EXPECT_EQ(activity.lines.back(), "error app Uninstall Failed: Canceled");
}

// A MuveloCore that never answers used to hold the run (and its sheet) for good.
TEST_F(UninstallFixture, ADeactivationWithoutAnswerFailsAtItsDeadline) {
    start();
    // The request went out at virtual time 0: at 59 seconds the run still waits, and 2 more bring
    // it to 61, past the 60-second deadline.
    vt.advance(platform::runtime::Seconds(59));
    EXPECT_FALSE(ended);
    vt.advance(platform::runtime::Seconds(2));
    ASSERT_TRUE(ended);
    EXPECT_EQ(thrown, "The system extension did not answer within 60 seconds");
    // Compares the translation with the English text: a message without a Simplified Chinese entry
    // would presumably come back unchanged and fail here.
    EXPECT_NE(AppLanguage::localized(thrown, AppLanguage::simplifiedChinese).toStdString(), thrown)
        << "the sheet shows it";
    EXPECT_EQ(service->phase().phaseCase(), UninstallPhase::Case::failed);
    EXPECT_FALSE(service->isUninstalling());
    // A late answer changes nothing; a new run starts from the beginning.
    platform.delegate().requestDidFinish(*platform.submitted, RequestResult::completed);
    vt.runUntilIdle();
    EXPECT_EQ(service->phase().phaseCase(), UninstallPhase::Case::failed);
}

TEST_F(UninstallFixture, CancelIsTheWayOutOfAWaitingRun) {
    start();
    // The run is waiting for the deactivation's answer. No time is advanced, so it is the cancel
    // that ends it, not the deadline.
    service->cancel();
    vt.runUntilIdle();
    ASSERT_TRUE(ended);
    EXPECT_EQ(service->phase(), UninstallPhase::failed("The uninstall was cancelled"));
    EXPECT_EQ(service->phase().displayText(), "Uninstall failed: The uninstall was cancelled");
}

// A cancel during a removal lets that removal end, then stops before the next step; the next run starts
// from the beginning.
TEST_F(UninstallFixture, CancelDuringAnEarlierStepStopsTheRunOnceThatStepHasEnded) {
    const struct {
        const char* step;
        // The calls expected up to the point where the cancel takes effect. In the first row "wait
        // 10" still follows "stop": the wait belongs to the same step, and the cancel is heeded
        // after it, before the configurations are removed.
        std::vector<std::string> calls;
    } rows[] = {
        {"stop", {"stop", "wait 10"}},
        {"remove configurations", {"stop", "wait 10", "remove configurations"}},
        {"remove filter", {"stop", "wait 10", "remove configurations", "remove filter"}},
    };
    platform.running = true;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        platform.calls.clear();
        // Emptied for each row, so that a request found later can only come from the run under
        // test.
        platform.submitted.reset();
        platform.heldStep = row.step;
        activity.lines.clear();
        start();
        ASSERT_FALSE(ended);
        service->cancel();
        EXPECT_TRUE(service->cancelRequested());
        vt.runUntilIdle();
        EXPECT_FALSE(ended) << "the step under way ends first";
        // Exactly the 5 seconds the held step sleeps, so it wakes now and the run reaches its
        // check for a cancel.
        vt.advance(ScriptedUninstallPlatform::heldFor);
        ASSERT_TRUE(ended);
        EXPECT_EQ(thrown, "The uninstall was cancelled");
        EXPECT_NE(AppLanguage::localized(thrown, AppLanguage::simplifiedChinese).toStdString(), thrown)
        << "the sheet shows it";
        EXPECT_EQ(platform.calls, row.calls);
        EXPECT_FALSE(platform.submitted) << "no deactivation begins";
        EXPECT_EQ(service->phase(), UninstallPhase::failed("The uninstall was cancelled"));
        EXPECT_FALSE(service->isUninstalling());
        // The request to cancel is cleared with the run that it ended; left standing, it would
        // stop the next one.
        EXPECT_FALSE(service->cancelRequested());
        EXPECT_EQ(activity.lines.back(), "error app Uninstall Failed: The uninstall was cancelled");
    }
    // Not carried over: the next run goes all the way.
    platform.heldStep.clear();
    platform.calls.clear();
    start();
    // The loop left `submitted` empty, so a request here proves that this run got through every
    // earlier step.
    ASSERT_TRUE(platform.submitted);
    platform.delegate().requestDidFinish(*platform.submitted, RequestResult::completed);
    vt.runUntilIdle();
    ASSERT_TRUE(ended);
    EXPECT_EQ(service->phase(), UninstallPhase(UninstallPhase::Case::completed));
    // A cancel with no run under way changes nothing.
    service->cancel();
    EXPECT_FALSE(service->cancelRequested());
    EXPECT_EQ(service->phase(), UninstallPhase(UninstallPhase::Case::completed));
}

TEST_F(UninstallFixture, ASecondRunWhileOneRunsReturnsAtOnce) {
    start();
    bool secondEnded = false;
    auto second = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
        co_await service->uninstall();
        // Reached only if uninstall() returns normally: the second call neither waits for the
        // first run nor throws.
        secondEnded = true;
    });
    vt.runUntilIdle();
    EXPECT_TRUE(secondEnded);
    EXPECT_FALSE(ended);
    EXPECT_EQ(service->phase(), UninstallPhase(UninstallPhase::Case::deactivatingExtension));
    // Counts a step of the run itself, to show that the second call did not repeat the work.
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "remove configurations"), 1);
}

TEST_F(UninstallFixture, AFailedRemovalStopsBeforeTheDeactivation) {
    platform.running = true;
    // A tunnel still stopping after the wait does not end the run: the configurations' removal is
    // still tried, and it is that step's timeout which fails the run.
    platform.stillStopping = true;
    platform.removalFailure = IPCError(IPCError::Case::timeout);
    start();
    ASSERT_TRUE(ended);
    EXPECT_EQ(thrown, "IPC request timed out");
    EXPECT_EQ(service->phase(), UninstallPhase::failed("IPC request timed out"));
    EXPECT_EQ(platform.calls, (std::vector<std::string>{"stop", "wait 10", "remove configurations"}));
    EXPECT_EQ(activity.lines, (std::vector<std::string>{"info app Uninstall Started: -",
                                                        "error app Uninstall Failed: IPC request timed out"}));
}

// Completion alone deletes no data; finishAfterQuit() does, and only after a completed run. The
// test calls it once too early and once at the right time, then compares the folder with both
// lists.
TEST_F(UninstallFixture, QuittingAfterACompletedRunRemovesEveryFileOfTheAppAndNothingElse) {
    const std::vector<std::string> ours{
        "data/muvelo/Library/Application Support/config-snapshot.json", "data/muvelo/store.sqlite",
        "data/com.ravik.Muvelo/Backups/backup-1.json", "config/muvelo/defaults.json",
        "config/autostart/com.ravik.Muvelo.desktop", "state/muvelo/configuration.json"};
    // Neighbours chosen to catch too broad a removal: "muvelo-other" shares a prefix with the
    // app's folder, and "other.desktop" sits beside the app's own autostart entry.
    const std::vector<std::string> theirs{"data/other/file", "config/autostart/other.desktop", "config/other.conf",
                                          "data/muvelo-other/file", "state/other/file"};
    for (const auto& path : ours) write(path);
    for (const auto& path : theirs) write(path);
    // Qt's file dialogs, shared by every Qt program of the user, remembered the backups' folder.
    const std::string backupsURL = "file://" + home.path + "/data/com.ravik.Muvelo/Backups";
    const std::string documentsURL = "file://" + home.path + "/Documents";
    const std::string dialogs = home.path + "/config/" + FileDialogHistory::fileName;
    // Backups appear in the history, as the last visited place and under another program's group;
    // only the first two are to go. The history keeps one of its two entries, and all three
    // shortcuts stay, even the one inside the app's data folder.
    std::ofstream(dialogs) << "[FileDialog]\nhistory=" << backupsURL << ", " << documentsURL << "\nlastVisited=" << backupsURL
                           << "\nshortcuts=file:, file://" << home.path << ", file://" << home.path << "/data/muvelo/install"
                           << "\nviewMode=Detail\n\n[OtherProgram]\nrecent=" << backupsURL << "\n";

    service->finishAfterQuit(); // idle: nothing is removed
    for (const auto& path : ours) EXPECT_TRUE(exists(path)) << path;

    start();
    platform.delegate().requestDidFinish(*platform.submitted, RequestResult::completed);
    vt.runUntilIdle();
    ASSERT_EQ(service->phase(), UninstallPhase(UninstallPhase::Case::completed));
    // One secret that cannot be deleted, given as its service name and status code; the log line
    // below shows both as "name: code".
    cleaner.secretFailures = {{"com.ravik.Muvelo.Subscription", -25308}};
    service->finishAfterQuit();

    for (const auto& path : ours) EXPECT_FALSE(exists(path)) << path;
    for (const auto& path : theirs) EXPECT_TRUE(exists(path)) << path;
    EXPECT_FALSE(exists("data/muvelo"));
    EXPECT_FALSE(exists("data/com.ravik.Muvelo"));
    EXPECT_EQ(service->phase(), UninstallPhase(UninstallPhase::Case::cleaningData));
    // The store watch stops before anything is deleted, and the failed secret does not keep the
    // backups and desktop entries from being removed.
    EXPECT_EQ(cleaner.calls, (std::vector<std::string>{"stop watch", "secrets", "backups", "desktop entries"}));
    EXPECT_EQ(activity.lines.back(), "error app Keychain Cleanup Failed: Status: com.ravik.Muvelo.Subscription: -25308");

    ASSERT_TRUE(exists("config/" + std::string(FileDialogHistory::fileName))) << "the file is every Qt program's";
    QSettings left(QString::fromStdString(dialogs), QSettings::IniFormat);
    // A single remaining entry still reads back as a list of one.
    EXPECT_EQ(left.value("FileDialog/history").toStringList(), QStringList{QString::fromStdString(documentsURL)});
    EXPECT_FALSE(left.contains("FileDialog/lastVisited"));
    EXPECT_EQ(left.value("FileDialog/shortcuts").toStringList().size(), 3) << "the install folder is left for the user";
    EXPECT_EQ(left.value("FileDialog/viewMode").toString(), "Detail");
    EXPECT_EQ(left.value("OtherProgram/recent").toString(), QString::fromStdString(backupsURL)) << "another program's entry";
}

// The file dialogs' state file: one with nothing of the app's is left byte for byte, and none is made.
TEST(FileDialogHistoryTest, AFileWithoutTheAppsPlacesIsLeftAsItIsAndNoneIsMade) {
    TemporaryFolder home;
    const std::vector<std::string> ours{home.path + "/data/muvelo"};
    // With no file to read, the call reports 0 and must not create one.
    EXPECT_EQ(FileDialogHistory::forgetPlacesInside(home.path, ours), 0);
    EXPECT_FALSE(std::filesystem::exists(home.path + "/" + FileDialogHistory::fileName));
    // Two near misses for the folder "data/muvelo": "muvelo-notes" only begins with the same
    // letters, and "data" is its parent, not a place inside it. The line starting with a semicolon
    // is there because rewriting the file through QSettings would lose it.
    const std::string text = "[FileDialog]\nhistory=file://" + home.path + "/data/muvelo-notes, file:///tmp\n"
                             "lastVisited=file://" + home.path + "/data\n; kept as written\n";
    std::ofstream(home.path + "/" + FileDialogHistory::fileName) << text;
    EXPECT_EQ(FileDialogHistory::forgetPlacesInside(home.path, ours), 0);
    std::ifstream in(home.path + "/" + FileDialogHistory::fileName);
    // Compares the whole text, so even a rewrite that kept the same settings would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

} // namespace
} // namespace muvelo::settingstest
