// The start nobody watches: its step for every state before and after the start was asked for, and
// whole runs in virtual time, each ending in no notice or exactly one.
#include "app/extension/UnwatchedStart.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using Step = UnwatchedStart::Step;
using Notice = StartFailureNotice;

// What the steps read, set by the test.
struct Inputs {
    // The defaults describe an extension ready to start: before a start, nextStep answers issue
    // for them.
    ExtensionState state = ExtensionState::installed;
    // While false, the state is not to be relied on: even running gives wait.
    bool stateKnown = true;
    bool needsUpgrade = false;
    // In the table this is set just for cases after the start was asked for, where it decides the
    // notice and its text.
    std::optional<ExtensionStartFailure> lastStartFailure;
};

// The start's services over the test's inputs; what starting, telling and looking do is the test's.
struct FakeStartServices final : UnwatchedStartServices {
    // A reference, so a test can change the inputs in the middle of a run and the next look sees
    // it. The inputs must outlive the services.
    Inputs& in;
    // The hooks start out empty, and calling an empty one throws std::bad_function_call. Anything
    // that goes through run() needs those it may reach.
    std::function<asio::awaitable<void>()> onStart;
    std::function<void(const StartFailureNotice&)> onNotify;
    std::function<asio::awaitable<void>()> onLook;
    explicit FakeStartServices(Inputs& in) : in(in) {}
    ExtensionState state() override { return in.state; }
    bool stateKnown() override { return in.stateKnown; }
    bool needsUpgrade() override { return in.needsUpgrade; }
    std::optional<ExtensionStartFailure> lastStartFailure() override { return in.lastStartFailure; }
    asio::awaitable<void> start() override { co_await onStart(); }
    void notify(const StartFailureNotice& notice) override { onNotify(notice); }
    asio::awaitable<void> look() override { co_await onLook(); }
};

// Leaves the hooks empty, which is enough for nextStep: it is expected to decide from the inputs
// without starting, telling or looking.
UnwatchedStart startOver(Inputs& in) { return UnwatchedStart{std::make_shared<FakeStartServices>(in)}; }

// Built afresh at each call; the tests compare by value, so a second call can serve as the
// expected failure.
ExtensionStartFailure refused() {
    ExtensionStartFailure f;
    f.kind = ExtensionStartFailure::Rejected{};
    f.disconnectError = DisconnectError{"d", 1, "The proxy server refused."};
    return f;
}

TEST(UnwatchedStartTest, EachStateGivesItsStep) {
    struct Case {
        const char* name;
        bool started;
        Inputs in;
        Step expected;
    };
    auto inputs = [](ExtensionState state) {
        Inputs in;
        in.state = std::move(state);
        return in;
    };
    auto withUpgrade = [&](ExtensionState state) {
        auto in = inputs(std::move(state));
        in.needsUpgrade = true;
        return in;
    };
    // Running would give done if it were known, so this case shows that the unknown state is
    // weighed first.
    auto unknown = inputs(ExtensionState::running);
    unknown.stateKnown = false;
    auto failed = inputs(ExtensionState::installed);
    failed.lastStartFailure = refused();
    // Copied after the failure was set, so it carries both. The upgrade then picks the notice,
    // while the details still come from the failure.
    auto failedNeedingUpgrade = failed;
    failedNeedingUpgrade.needsUpgrade = true;
    // These steps carry neither notice nor text; in the table, say is the kind that brings both.
    const Step wait{Step::wait, {}, {}}, issue{Step::issue, {}, {}}, join{Step::join, {}, {}}, done{Step::done, {}, {}};
    const Notice upgrade = Notice::upgradeRequiredNotice();
    // The general notice for a start that ended badly without a recorded failure; the state goes
    // into the details, as in state: error("crashed").
    const Notice couldNot = Notice::clickedStartFailedWith("The proxy could not start.");
    // The started flag changes the answer for the same state. Installed gives issue before the
    // start and wait after it, starting gives join and then wait, and an error gives issue and
    // then say, so a failed start is told rather than repeated.
    const Case cases[] = {
        {"unknown state", false, unknown, wait},
        {"upgrade first", false, withUpgrade(ExtensionState::installed),
         {Step::say, upgrade, "The system extension has to be updated first"}},
        {"installed", false, inputs(ExtensionState::installed), issue},
        {"error", false, inputs(ExtensionState::error("crashed")), issue},
        {"starting", false, inputs(ExtensionState::starting), join},
        {"running", false, inputs(ExtensionState::running), done},
        {"stopping", false, inputs(ExtensionState::stopping), wait},
        {"awaiting approval", false, inputs(ExtensionState::awaitingApproval()),
         {Step::say, Notice::unavailableWith(ExtensionUnavailability::awaitingApproval),
          "The system extension is waiting for approval in the desktop's settings"}},
        {"pending approval", false, inputs(ExtensionState::pendingApproval),
         {Step::say, Notice::unavailableWith(ExtensionUnavailability::awaitingApproval),
          "The system extension is waiting for approval in the desktop's settings"}},
        {"not installed", false, inputs(ExtensionState::notInstalled),
         {Step::say, Notice::unavailableWith(ExtensionUnavailability::notInstalled), "The system extension is not installed"}},
        {"switched off", false, inputs(ExtensionState::disabled),
         {Step::say, Notice::unavailableWith(ExtensionUnavailability::disabled),
          "The system extension is switched off in the desktop's settings"}},
        {"other user action", false, inputs(ExtensionState::needsUserAction("Reboot")), issue},

        {"running after the start", true, inputs(ExtensionState::running), done},
        {"a recorded failure", true, failed,
         {Step::say, Notice::clickedStartFailedWith(refused()), refused().diagnosticSummary()}},
        {"a recorded failure needing an upgrade", true, failedNeedingUpgrade,
         {Step::say, upgrade, refused().diagnosticSummary()}},
        {"switched off after the start", true, inputs(ExtensionState::disabled),
         {Step::say, Notice::unavailableWith(ExtensionUnavailability::disabled),
          "The system extension is switched off in the desktop's settings"}},
        {"error after the start", true, inputs(ExtensionState::error("crashed")),
         {Step::say, couldNot, "state: error(\"crashed\")"}},
        {"other user action after the start", true, inputs(ExtensionState::needsUserAction("Reboot")),
         {Step::say, couldNot, "state: needsUserAction(\"Reboot\")"}},
        {"installed after the start", true, inputs(ExtensionState::installed), wait},
        {"starting after the start", true, inputs(ExtensionState::starting), wait},
        {"stopping after the start", true, inputs(ExtensionState::stopping), wait},
    };
    for (const Case& c : cases) {
        // A copy of its own, because the cases are const and the services keep a reference to it;
        // it has to live as long as start.
        Inputs in = c.in;
        UnwatchedStart start = startOver(in);
        Step step = start.nextStep(c.started);
        EXPECT_EQ(step, c.expected) << c.name << ": got kind " << step.kind << " \"" << step.details << "\"";
    }
}

// Left alone, a run here issues one start, which moves the state to starting and stays there until
// the test changes the inputs.
struct UnwatchedRun : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
    Inputs in;
    int starts = 0;
    std::vector<Notice> notices;
    // What the start does to the inputs; it returns at once unless it throws.
    std::function<void()> onStart = [this] { in.state = ExtensionState::starting; };
    // Thrown in place of onStart, so the state stays as the test set it; the attempt is still
    // counted in starts.
    std::exception_ptr startError;
    // The outer optional tells whether the run has ended, the inner one holds its failure text. A
    // good end is therefore a set result that contains nullopt.
    std::optional<std::optional<std::string>> result;

    void SetUp() override {
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override { MainActor::install(*previous); }

    void run(int maxLooks = 250) {
        auto services = std::make_shared<FakeStartServices>(in);
        services->onStart = [this]() -> asio::awaitable<void> {
            ++starts;
            if (startError) std::rethrow_exception(startError);
            onStart();
            co_return;
        };
        services->onNotify = [this](const Notice& n) { notices.push_back(n); };
        auto& clock = vt.clock();
        services->onLook = [&clock]() -> asio::awaitable<void> {
            // Sleeps on the virtual clock, so a look costs 0.1 s of test time and the default 250
            // looks make 25 s.
            co_await platform::runtime::sleepFor(Seconds(0.1), platform::runtime::ClockKind::continuous, clock);
        };
        // Shared with the task, because a run that waits goes on after this function has returned.
        auto start = std::make_shared<UnwatchedStart>(UnwatchedStart{services, maxLooks});
        Task<void>::spawn(vt.executor(), [this, start]() -> asio::awaitable<void> { result = co_await start->run(); });
        // Goes as far as the first sleep without moving the clock. A run that needs no look has
        // its result by now; the others need vt.advance.
        vt.runUntilIdle();
    }
};

TEST_F(UnwatchedRun, ARunningProxyNeedsNothing) {
    in.state = ExtensionState::running;
    run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(starts, 0);
    EXPECT_TRUE(notices.empty());
}

TEST_F(UnwatchedRun, AStartUnderWayIsJoinedAndFollowedToItsEnd) {
    in.state = ExtensionState::starting;
    run();
    // About thirty looks pass while the state stays at starting, and the run must still be open.
    vt.advance(Seconds(3));
    EXPECT_FALSE(result);
    in.state = ExtensionState::running;
    vt.advance(Seconds(0.1));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(starts, 0) << "joined, not issued again";
}

TEST_F(UnwatchedRun, AStartThatNeverSettlesGivesUpWithOneNotice) {
    run();
    EXPECT_EQ(starts, 1);
    vt.advance(Seconds(24.9));
    EXPECT_FALSE(result) << "250 looks of 0.1 s take 25 s";
    // Passes the 25 s mark with 0.1 s to spare, so the last look is certain to be over.
    vt.advance(Seconds(0.2));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "The start did not settle in time (state: starting)");
    EXPECT_EQ(notices, std::vector<Notice>{Notice::clickedStartFailedWith("The proxy could not start.")});
    EXPECT_EQ(starts, 1) << "a run issues one start at most";
}

TEST_F(UnwatchedRun, AStateNeverKnownIssuesNothing) {
    in.stateKnown = false;
    run();
    // One second beyond the 25 s of looks. The state in the text is the default input, reported
    // even though it was not known.
    vt.advance(Seconds(26));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "The start did not settle in time (state: installed)");
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(UnwatchedRun, AFailureTheWatchRecordsLaterIsTold) {
    run();
    vt.advance(Seconds(5));
    in.lastStartFailure = refused();
    // Installed by itself would mean further waiting after a start; the failure recorded beside it
    // is what ends the run.
    in.state = ExtensionState::installed;
    vt.advance(Seconds(0.1));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, refused().diagnosticSummary());
    EXPECT_EQ(notices, std::vector<Notice>{Notice::clickedStartFailedWith(refused())});
}

TEST_F(UnwatchedRun, AStartThatThrowsTellsItsUnavailability) {
    // The text and notice expected below are those the table gives for a disabled extension, here
    // reached through the exception instead of the state.
    startError = std::make_exception_ptr(ExtensionError::extensionUnavailable(ExtensionUnavailability::disabled));
    run();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "The system extension is switched off in the desktop's settings");
    EXPECT_EQ(notices, std::vector<Notice>{Notice::unavailableWith(ExtensionUnavailability::disabled)});
}

TEST_F(UnwatchedRun, NoLooksGivesUpAtTheFirstWait) {
    in.state = ExtensionState::stopping;
    // Stopping asks for a wait and no look is allowed, so the run ends without the clock moving.
    run(0);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "The start did not settle in time (state: stopping)");
    EXPECT_EQ(starts, 0);
}

} // namespace
} // namespace muvelo
