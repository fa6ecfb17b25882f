// The IPC heartbeat in virtual time over a scripted message channel: misses, the unhealthy mark and
// its one activity entry, recovery, the loop's start, stop and cadence.
#include "app/health/HeartbeatService.h"

#include "app/activity/ActivityLogger.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/ipc/IPCError.h"
#include "tests/support/ActivityLogSupport.h"

#include <gtest/gtest.h>

#include <deque>

namespace muvelo {
namespace {

namespace rt = platform::runtime;

// Each ping takes a second of virtual time and is answered or not as scripted (answered when the
// script is empty).
class ScriptedChannel final : public HeartbeatService::Channel {
public:
    // The clock is held by reference, so it has to outlive the channel; the fixture declares its
    // executor first for that reason.
    explicit ScriptedChannel(rt::Clock& clock) : clock_(clock) {}
    ExtensionState state() override { return current; }
    // The expectations pin what the service passes for a ping: not allowed while stopping, with a
    // 5 s timeout. The outcome is chosen when the ping starts but delivered a second later, so a
    // miss takes as long as an answer and both give the same 16 s cycle.
    asio::awaitable<Bytes> send(IPCMessage message, bool allowWhileStopping, rt::Seconds timeout) override {
        EXPECT_EQ(message.type, IPCMessageType::ping);
        EXPECT_FALSE(allowWhileStopping);
        EXPECT_EQ(timeout.count(), 5.0);
        // Recorded before the sleep, so the list holds the times pings started, including those
        // that end in a miss.
        sentAt.push_back(clock_.wallNow().timeIntervalSince1970());
        const bool answered = answers.empty() || answers.front();
        if (!answers.empty()) answers.pop_front();
        co_await rt::sleepFor(rt::Seconds(1), rt::ClockKind::continuous, clock_);
        if (!answered) throw IPCError(IPCError::Case::timeout);
        co_return Bytes{};
    }
    ExtensionState current = ExtensionState::running;
    // Consumed from the front, one value per ping; once it runs out, later pings are answered.
    std::deque<bool> answers;
    std::vector<double> sentAt;

private:
    rt::Clock& clock_;
};

// Members are built top to bottom and destroyed in reverse, so the service comes after the
// channel, logger and executor it is built from, and the log sink is in place before the service
// can log.
struct Heartbeat : ::testing::Test {
    rt::testing::VirtualTimeExecutor vt;
    ScriptedChannel channel{vt.clock()};
    std::shared_ptr<platform::log::testing::MemoryLogSink> sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped{sink};
    platform::log::testing::ScopedLogLevels levels{"debug"};
    ActivityLogger logger;
    HeartbeatService service{channel, logger, MainActor(vt.executor(), vt.clock())};
    // Start of the test on the virtual wall clock. Times are compared as offsets from it, so the
    // clock's own starting value does not matter.
    double base = vt.clock().wallNow().timeIntervalSince1970();

    Heartbeat() { testsupport::freshActivityLog(logger); }
    // Flattens each entry to "title: details" so that a whole log compares as a list of strings;
    // an entry without details ends after the colon and space.
    std::vector<std::string> activity() {
        std::vector<std::string> titles;
        for (const auto& entry : logger.entries()) {
            titles.push_back(entry.title + ": " + entry.details.value_or(""));
        }
        return titles;
    }
    std::vector<double> sent() {
        std::vector<double> at;
        for (double t : channel.sentAt) at.push_back(t - base);
        return at;
    }
};

TEST_F(Heartbeat, AStoppedExtensionKeepsItHealthyAndIsNeverPinged) {
    channel.current = ExtensionState::installed;
    service.start();
    // Long enough for seven pings at the 16 s cycle (0 to 96 s), so an empty list shows that the
    // state held them back.
    vt.advance(rt::Seconds(100));
    EXPECT_TRUE(service.isHealthy());
    EXPECT_EQ(service.consecutiveFailures(), 0);
    EXPECT_TRUE(channel.sentAt.empty());
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"[Heartbeat] Starting heartbeat monitoring"});
}

// Pings start at 0, 16, 32 s and so on, and end a second later. The five misses therefore land at
// 1, 17, 33, 49 and 65 s, and the first answer at 81 s.
TEST_F(Heartbeat, TheFourthMissInARowMarksItUnhealthyOnceAndAnAnswerClearsIt) {
    channel.answers = {false, false, false, false, false, true, true};
    int healthChanges = 0;
    QObject::connect(&service, &HeartbeatService::isHealthyChanged, [&] { ++healthChanges; });
    service.start();
    vt.runUntilIdle();
    // At 48 s three misses have been counted; the fourth ping cannot end before 49 s.
    vt.advance(rt::Seconds(3 * 16));
    EXPECT_EQ(service.consecutiveFailures(), 3);
    EXPECT_TRUE(service.isHealthy());
    vt.advance(rt::Seconds(16));
    EXPECT_EQ(service.consecutiveFailures(), 4);
    EXPECT_FALSE(service.isHealthy());
    vt.advance(rt::Seconds(16));
    EXPECT_EQ(service.consecutiveFailures(), 5);
    // Checked after the fifth miss, so it also proves that a further miss while unhealthy adds no
    // second entry.
    EXPECT_EQ(activity(), std::vector<std::string>{"Extension Slow: IPC unresponsive for 4 pings. No automatic action taken."});
    vt.advance(rt::Seconds(16));
    EXPECT_TRUE(service.isHealthy());
    EXPECT_EQ(service.consecutiveFailures(), 0);
    ASSERT_TRUE(service.lastSuccessfulPing());
    // The time is that of the answer, 81 s, not of the send at 80 s.
    EXPECT_EQ(service.lastSuccessfulPing()->timeIntervalSince1970() - base, 5 * 16 + 1);
    vt.advance(rt::Seconds(10));
    // By 106 s the seventh ping has been answered too. The two changes are the fourth miss and the
    // first answer; the fifth miss and the second answer signal nothing.
    EXPECT_EQ(healthChanges, 2) << "observers hear only of real changes";
    const std::string timedOut = IPCError(IPCError::Case::timeout).what();
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"[Heartbeat] Starting heartbeat monitoring",
                                                       "[Heartbeat] Missed ping 1: " + timedOut,
                                                       "[Heartbeat] Missed ping 2: " + timedOut,
                                                       "[Heartbeat] Missed ping 3: " + timedOut,
                                                       "[Heartbeat] Missed ping 4: " + timedOut,
                                                       "[Heartbeat] Missed ping 5: " + timedOut,
                                                       "[Heartbeat] Recovered after 5 misses"}))
        << "an answer without misses logs nothing";
    EXPECT_EQ(sent(), (std::vector<double>{0, 16, 32, 48, 64, 80, 96})) << "each ping 15 s after the last one ended";
}

TEST_F(Heartbeat, StartTwiceRunsOneLoopAndStopDuringTheSleepEndsIt) {
    service.start();
    service.start();
    // Covers the pings at 0 and 16 s. A second loop would show up as repeated send times.
    vt.advance(rt::Seconds(20));
    EXPECT_EQ(sent(), (std::vector<double>{0, 16}));
    vt.advance(rt::Seconds(5)); // in the sleep after the second ping
    service.stop();
    // The repeated stop must leave no second "Stopped" line in the log compared below.
    service.stop();
    vt.advance(rt::Seconds(100));
    EXPECT_EQ(channel.sentAt.size(), 2u);
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"[Heartbeat] Starting heartbeat monitoring",
                                                       "[Heartbeat] Stopped heartbeat monitoring"}));
}

TEST_F(Heartbeat, AStopDuringAPingStillCountsItAndARestartBeginsAfresh) {
    channel.answers = {false, false, false};
    service.start();
    // The first miss was counted at 1 s; the second ping started at 16 s and ends at 17 s, after
    // the stop.
    vt.advance(rt::Seconds(16.5)); // the second ping is under way
    service.stop();
    vt.advance(rt::Seconds(1));
    EXPECT_EQ(service.consecutiveFailures(), 2) << "the ping under way does its accounting";
    vt.advance(rt::Seconds(100));
    EXPECT_EQ(channel.sentAt.size(), 2u);
    // Starting again zeroes the count left by the earlier run before any new ping has ended.
    service.start();
    EXPECT_EQ(service.consecutiveFailures(), 0);
    vt.runUntilIdle();
    EXPECT_EQ(channel.sentAt.size(), 3u) << "the first ping of a new run goes out at once";
    // The restart came at 117.5 s, so pings go out then and at 133.5 and 149.5 s. With the two
    // earlier ones that makes five by 157.5 s; a surviving old loop would add more.
    vt.advance(rt::Seconds(40));
    EXPECT_EQ(channel.sentAt.size(), 5u) << "one loop, not two";
}

} // namespace
} // namespace muvelo
