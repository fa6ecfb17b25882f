#include "shared/traffic/ProxyUDPHealthTracker.h"

#include "platform/runtime/testing/ManualClock.h"
#include "shared/traffic/ProxyDeliveryHealthTracker.h"
#include "shared/traffic/ProxyIPv6HealthTracker.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace muvelo {
namespace {

TEST(ProxyUDPHealthTracker, AMarkIsNewOnlyWhenNoneLastsAndAResetTakesThemAll) {
    ProxyUDPHealthTracker tracker;
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    const HealthInstant t0{std::chrono::seconds(1000)};
    struct Step {
        const UUID* proxy;
        UDPFailureKind kind;
        double at;       // seconds after t0
        bool answered;   // a new mark
        double cooldown; // of the stored mark
    };
    const Step steps[] = {
        {&a, UDPFailureKind::silentRelay, 0, true, 60},
        {&a, UDPFailureKind::closedRelay, 59, false, 60},        // still marked: renewed, not new
        {&a, UDPFailureKind::refusedRelay, 59 + 60, true, 60},   // the renewed mark ran out exactly
        {&b, UDPFailureKind::associateRejected, 10, true, 1800},
        {&b, UDPFailureKind::associateTransient, 1000, false, 60},
    };
    for (const auto& s : steps) {
        auto mark = tracker.markFailure(*s.proxy, "proxy", s.kind, healthInstantAfter(t0, s.at));
        EXPECT_EQ(mark.has_value(), s.answered) << s.at;
        if (mark) {
            EXPECT_EQ(mark->kind, s.kind);
            EXPECT_EQ(mark->cooldown, s.cooldown);
        }
    }
    auto cleared = tracker.reset();
    ASSERT_EQ(cleared.size(), 2u);
    for (const auto& record : cleared) {
        // The last mark of each proxy is the one kept.
        EXPECT_EQ(record.cooldown, 60);
        EXPECT_EQ(record.kind, record.proxyID == a ? UDPFailureKind::refusedRelay : UDPFailureKind::associateTransient);
    }
    EXPECT_TRUE(tracker.reset().empty());
    // After a reset the next failure is a new mark again.
    EXPECT_TRUE(tracker.markFailure(b, "proxy", UDPFailureKind::silentRelay, healthInstantAfter(t0, 1001)).has_value());
}

// Unanswered relay writes: a run of more than nine over at least three seconds marks the proxy silent;
// a gap of a minute starts a new run; port 443 does not count; a write finds an expired mark and clears it.
TEST(ProxyUDPHealthTracker, ASilentRunOfRelayWritesMarksTheProxy) {
    ProxyUDPHealthTracker tracker;
    const UUID proxy = UUID::random();
    const HealthInstant t0{std::chrono::seconds(5000)};
    struct Write {
        double at;
        std::uint16_t port;
        std::optional<UDPRelaySilenceRun::Verdict> verdict;
    };
    const Write writes[] = {
        {0, 4000, {}}, {0.1, 443, {}}, {60.5, 4000, {}},  // after a minute's gap the run starts again
        {60.7, 4000, {}}, {60.9, 4000, {}}, {61.1, 4000, {}}, {61.3, 4000, {}}, {61.5, 4000, {}},
        {61.7, 4000, {}}, {61.9, 4000, {}}, {62.1, 4000, {}},
        {62.3, 4000, {}},  // ten, but not yet three seconds
        {63.6, 4000, UDPRelaySilenceRun::Verdict{11, 63.6 - 60.5}},
    };
    for (const Write& w : writes) {
        auto update = tracker.recordRelayWrite(proxy, "Edge", w.port, healthInstantAfter(t0, w.at));
        EXPECT_EQ(update.verdict.has_value(), w.verdict.has_value()) << w.at;
        if (update.verdict && w.verdict) {
            EXPECT_EQ(update.verdict->datagrams, w.verdict->datagrams);
            EXPECT_NEAR(update.verdict->elapsed, w.verdict->elapsed, 1e-6);
        }
        EXPECT_FALSE(update.recovered);
    }
    EXPECT_TRUE(tracker.isUnhealthy(proxy, healthInstantAfter(t0, 64)));
    // While the mark lasts writes are not counted; the first after it ran out clears it.
    EXPECT_FALSE(tracker.recordRelayWrite(proxy, "Edge", 4000, healthInstantAfter(t0, 100)).recovered);
    auto later = tracker.recordRelayWrite(proxy, "Edge", 4000, healthInstantAfter(t0, 63.6 + 60));
    ASSERT_TRUE(later.recovered);
    EXPECT_EQ(later.recovered->kind, UDPFailureKind::silentRelay);
    EXPECT_FALSE(tracker.isUnhealthy(proxy, healthInstantAfter(t0, 63.6 + 60)));
    // A relay's answer clears a mark at once.
    tracker.markFailure(proxy, "Edge", UDPFailureKind::closedRelay, healthInstantAfter(t0, 200));
    EXPECT_EQ(tracker.recordRelayResponse(proxy)->kind, UDPFailureKind::closedRelay);
    EXPECT_FALSE(tracker.recordRelayResponse(proxy));
}

// Observations and writes around a mark's end: the boundary counts as ended, the removal is answered
// once, port 443 still answers a recovery, and a write while marked leaves no run behind.
TEST(ProxyUDPHealthTracker, MarksEndExactlyAtTheirCooldown) {
    const HealthInstant t0{std::chrono::seconds(7000)};
    struct Case {
        std::string name;
        UDPFailureKind kind;
        double observedAfter;
        bool healthy;
        bool recovered;
    };
    const std::vector<Case> cases{
        {"a minute's mark, one second before its end", UDPFailureKind::closedRelay, 59, false, false},
        {"a minute's mark at its end", UDPFailureKind::refusedRelay, 60, true, true},
        {"a refused association, a minute on", UDPFailureKind::associateRejected, 60, false, false},
        {"a refused association at half an hour", UDPFailureKind::associateRejected, 1800, true, true},
        {"a transient association failure", UDPFailureKind::associateTransient, 61, true, true},
    };
    for (const auto& c : cases) {
        ProxyUDPHealthTracker tracker;
        const UUID proxy = UUID::random();
        ASSERT_TRUE(tracker.markFailure(proxy, "P", c.kind, t0)) << c.name;
        const auto observation = tracker.observe(proxy, healthInstantAfter(t0, c.observedAfter));
        EXPECT_EQ(observation.isHealthy, c.healthy) << c.name;
        EXPECT_EQ(observation.recovered.has_value(), c.recovered) << c.name;
        if (c.recovered) {
            EXPECT_EQ(observation.recovered->kind, c.kind) << c.name;
            EXPECT_EQ(observation.recovered->cooldown, udpFailureCooldown(c.kind)) << c.name;
            EXPECT_EQ(tracker.observe(proxy, healthInstantAfter(t0, c.observedAfter)),
                      (UDPHealthState::Observation{true, std::nullopt}))
                << c.name << ": answered once";
        }
    }

    ProxyUDPHealthTracker tracker;
    const UUID proxy = UUID::random();
    tracker.markFailure(proxy, "P", UDPFailureKind::silentRelay, t0);
    const auto quic = tracker.recordRelayWrite(proxy, "P", 443, healthInstantAfter(t0, 60));
    EXPECT_TRUE(quic.recovered) << "port 443 still clears an expired mark";
    // Marked again: writes meanwhile start no run, so nine more after the mark ends give no verdict.
    tracker.markFailure(proxy, "P", UDPFailureKind::silentRelay, healthInstantAfter(t0, 100));
    for (int i = 0; i < 5; ++i) tracker.recordRelayWrite(proxy, "P", 53, healthInstantAfter(t0, 101 + i));
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(tracker.recordRelayWrite(proxy, "P", 53, healthInstantAfter(t0, 160 + i)).verdict) << i;
    }
    EXPECT_TRUE(tracker.recordRelayWrite(proxy, "P", 53, healthInstantAfter(t0, 170)).verdict);

    EXPECT_EQ(udpFailureKindForRelayWriteError(platform::net::NWError::posix(ECONNREFUSED), false),
              UDPFailureKind::refusedRelay);
    EXPECT_EQ(udpFailureKindForRelayWriteError(platform::net::NWError::posix(ECONNREFUSED), true), std::nullopt);
    EXPECT_EQ(udpFailureKindForRelayWriteError(platform::net::NWError::posix(EHOSTUNREACH), false), std::nullopt);
}

// A clock whose wall time can jump while its boot time runs on.
class JumpingWallClock final : public platform::runtime::Clock {
public:
    platform::runtime::UptimeInstant uptimeNow() const override { return platform::runtime::UptimeInstant(boot.time_since_epoch()); }
    platform::runtime::ContinuousInstant continuousNow() const override { return boot; }
    Date wallNow() const override { return wall; }
    std::shared_ptr<platform::runtime::ScheduledWake> schedule(platform::runtime::ClockKind,
                                                               std::optional<std::chrono::nanoseconds>,
                                                               asio::any_io_executor, std::function<void()>) override {
        return nullptr;
    }
    void run(double seconds) {
        boot = healthInstantAfter(boot, seconds);
        wall = wall.addingTimeInterval(seconds);
    }

    HealthInstant boot{std::chrono::hours(3)};
    Date wall = Date::fromTimeIntervalSince1970(1'800'000'000.0);
};

// Cooldowns and sample ages run on the boot clock: setting the date back or forward neither keeps a
// mark nor ends it, in every tracker, whether the caller hands in the clock's boot time or a date it
// has just read.
TEST(ProxyHealthClock, AWallClockJumpNeitherStretchesNorCutsAMark) {
    for (double jump : {-86400.0, 86400.0}) {
        JumpingWallClock clock;
        ProxyUDPHealthTracker udp(clock);
        // Marked, asked and written to with dates of the tracker's own clock.
        ProxyUDPHealthTracker udpByDate(clock);
        ProxyIPv6HealthTracker ipv6;
        ProxyDeliveryHealthTracker delivery([] { return true; }, clock);
        // Written to and asked with dates of the tracker's own clock.
        ProxyIPv6HealthTracker ipv6ByDate(clock);
        ProxyDeliveryHealthTracker deliveryByDate([] { return true; }, clock);
        const UUID proxy = UUID::random();
        ASSERT_TRUE(udp.markFailure(proxy, "P", UDPFailureKind::closedRelay));
        ASSERT_TRUE(udpByDate.markUnhealthy(proxy, "P", UDPFailureKind::closedRelay, clock.wallNow()));
        for (int i = 0; i < 3; ++i) ipv6.recordFailure(proxy, "P", healthInstantOf(clock.wallNow(), clock));
        delivery.record(ProxyDeliveryHealthTracker::Sample::Outcome::carriedData, proxy);
        for (int i = 0; i < 3; ++i) ipv6ByDate.recordFailure(proxy, "P", clock.wallNow());
        deliveryByDate.record({clock.wallNow(), ProxyDeliveryHealthTracker::Sample::Outcome::carriedData}, proxy);

        clock.wall = clock.wall.addingTimeInterval(jump);
        clock.run(30);
        EXPECT_FALSE(udp.observe(proxy).isHealthy) << jump;
        EXPECT_TRUE(udpByDate.isUnhealthy(proxy, clock.wallNow())) << jump;
        EXPECT_TRUE(ipv6.observe(proxy, healthInstantOf(clock.wallNow(), clock)).isUnhealthy) << jump;
        EXPECT_TRUE(delivery.health(proxy, healthInstantOf(clock.wallNow(), clock))) << jump;
        EXPECT_TRUE(ipv6ByDate.observe(proxy, clock.wallNow()).isUnhealthy) << jump;
        EXPECT_TRUE(deliveryByDate.health(proxy, clock.wallNow())) << jump;

        clock.run(30);
        EXPECT_TRUE(udp.observe(proxy).recovered) << jump << ": a minute on the boot clock";
        EXPECT_FALSE(udpByDate.isUnhealthy(proxy, clock.wallNow())) << jump << ": a minute on the boot clock";
        EXPECT_TRUE(udpByDate.recordRelayWrite(proxy, "P", 53, clock.wallNow()).recovered) << jump;
        EXPECT_TRUE(ipv6.observe(proxy, healthInstantOf(clock.wallNow(), clock)).isUnhealthy) << jump;
        clock.run(60);
        EXPECT_FALSE(delivery.health(proxy, clock.continuousNow())) << jump << ": two minutes on the boot clock";
        EXPECT_FALSE(deliveryByDate.health(proxy, clock.wallNow())) << jump << ": two minutes on the boot clock";
        EXPECT_TRUE(ipv6ByDate.observe(proxy, clock.wallNow()).isUnhealthy) << jump;
        clock.run(1800 - 120);
        const auto cleared = ipv6.observe(proxy, healthInstantOf(clock.wallNow(), clock));
        EXPECT_FALSE(cleared.isUnhealthy) << jump;
        EXPECT_TRUE(cleared.recovered) << jump;
        const auto clearedByDate = ipv6ByDate.observe(proxy, clock.wallNow());
        EXPECT_FALSE(clearedByDate.isUnhealthy) << jump;
        EXPECT_TRUE(clearedByDate.recovered) << jump;
    }
}

} // namespace
} // namespace muvelo
