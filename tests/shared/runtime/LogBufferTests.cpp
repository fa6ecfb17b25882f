/*
 * Tests the bounded log buffer and the loggers and counters around it, with a helper that runs
 * each awaitable to its end on virtual time. Rows are appended, taken out in limited batches, and
 * then either removed for good once the reply is encoded or made available again when encoding
 * fails. The later tests check what the loggers add: an on/off state with Discovery mode, packed
 * rows, worded events and connection counts.
 */
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"
#include "shared/runtime/LogBuffer.h"
#include "shared/runtime/TrafficStats.h"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::testing::VirtualTimeExecutor;

// Runs the awaitable on virtual time to its end and returns its value.
template <class T>
T run(VirtualTimeExecutor& vt, asio::awaitable<T> awaitable) {
    // An optional cannot hold void, so a void awaitable uses a bool that only marks that the end
    // was reached.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    std::exception_ptr error;
    // Captures locals by reference, so this function has to drive the coroutine before it returns.
    auto body = [&]() -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(awaitable);
                result = true;
            } else {
                result = co_await std::move(awaitable);
            }
        } catch (...) {
            // The exception is carried out of the coroutine and rethrown to the caller, which is
            // what lets EXPECT_THROW wrap a call to run.
            error = std::current_exception();
        }
    };
    // The completion handler can ignore its argument because the body has already caught whatever
    // the awaitable threw.
    asio::co_spawn(vt.executor(), body, [](std::exception_ptr) {});
    vt.runUntilIdle();
    // Comes before the result check, since an awaitable that threw leaves no result and would also
    // be reported as unfinished.
    if (error) {
        std::rethrow_exception(error);
    }
    EXPECT_TRUE(result.has_value()) << "did not finish";
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

std::vector<int> upTo(int first, int last) {
    std::vector<int> values;
    for (int i = first; i <= last; ++i) {
        values.push_back(i);
    }
    return values;
}

struct EncodeFailed : std::runtime_error {
    EncodeFailed() : std::runtime_error("encoding failed") {}
};

class LogBufferTest : public ::testing::Test {
protected:
    VirtualTimeExecutor vt;

    void appendAll(LogBuffer<int>& buffer, int first, int last) {
        for (int i = first; i <= last; ++i) {
            // Each append finishes before the next one starts, so the rows enter the buffer in
            // counting order.
            run(vt, buffer.append(i));
        }
    }
    std::vector<int> drain(LogBuffer<int>& buffer, std::size_t limit) {
        // The encoder returns the batch unchanged, so a test sees exactly the rows that a reply
        // would carry.
        return run(vt, buffer.drain(limit, [](const std::vector<int>& v) { return v; }));
    }
};

TEST_F(LogBufferTest, KeepsTheNewestAndDrainsOldestFirstInReplies) {
    LogBuffer<int> buffer(1000);
    EXPECT_TRUE(drain(buffer, 100).empty());

    appendAll(buffer, 1, 250);
    EXPECT_EQ(drain(buffer, 100), upTo(1, 100));
    EXPECT_EQ(drain(buffer, 100), upTo(101, 200));
    // Only 50 rows are left for a limit of 100: a short batch is returned as it is, without
    // waiting for more.
    EXPECT_EQ(drain(buffer, 100), upTo(201, 250));
    EXPECT_TRUE(drain(buffer, 100).empty());

    // 1005 rows into a capacity of 1000 push out 1 to 5. The limit of 2000 lies above what is
    // kept, so one drain returns everything from 6 on.
    appendAll(buffer, 1, 1005);
    EXPECT_EQ(drain(buffer, 2000), upTo(6, 1005));
}

TEST_F(LogBufferTest, AReplyThatFailsToEncodeLosesNothing) {
    LogBuffer<int> buffer(1000);
    appendAll(buffer, 1, 150);
    // The return type is spelled out because a lambda that only throws would deduce void.
    auto failing = buffer.drain(100, [](const std::vector<int>&) -> int { throw EncodeFailed(); });
    // The awaitable does its work only once it is run, so the encoder throws inside this call.
    EXPECT_THROW(run(vt, std::move(failing)), EncodeFailed);
    // The batch that failed comes back first and in its old order, ahead of the 50 rows behind it.
    EXPECT_EQ(drain(buffer, 100), upTo(1, 100));
    EXPECT_EQ(drain(buffer, 100), upTo(101, 150));
}

TEST_F(LogBufferTest, RowsOfAReplyInFlightGoToNoOtherReply) {
    LogBuffer<int> buffer(5);
    appendAll(buffer, 1, 5);
    // Take hands out rows without removing them; they stay reserved until they are committed or
    // released.
    auto first = run(vt, buffer.take(3));
    EXPECT_EQ(first.elements, upTo(1, 3));
    // Three are asked for, but 1 to 3 are out with the first reply, so only 4 and 5 remain.
    auto second = run(vt, buffer.take(3));
    EXPECT_EQ(second.elements, upTo(4, 5));

    // An append evicts the oldest even while it is out; committing the rest still works.
    run(vt, buffer.append(6));
    // Releasing makes 4 and 5 available to a later reply.
    run(vt, buffer.release(second));
    // Row 1 is already gone, pushed out by 6, so the commit has only 2 and 3 left to remove and
    // must not take 4 in place of the missing row. What remains is 4, 5, 6.
    run(vt, buffer.commit(first));
    EXPECT_EQ(drain(buffer, 10), upTo(4, 6));
}

TEST_F(LogBufferTest, TheConnectionLogKeepsRowsOnlyWhileLoggingIsOn) {
    // The state lives outside the logger, which is handed the box, so the box is declared first
    // and outlives it.
    ConnectionLogger::LoggingStateBox state;
    ConnectionLogger logger(state, ConnectionLogger::bufferSize, vt.executor());
    EXPECT_TRUE(logger.isEnabled()); // a fresh process logs, without Discovery mode
    EXPECT_FALSE(logger.isDiscoveryMode());
    auto row = [](const char* destination) {
        ConnectionLogDTO r;
        r.bundleID = "com.example.app";
        r.destination = destination;
        return r;
    };
    run(vt, logger.setEnabled(false));
    EXPECT_FALSE(logger.isEnabled());
    // Both ways in are tried while logging is off, the awaited row and the immediate packed one.
    // Neither may turn up after logging is switched on again, so rows are dropped and not held
    // back.
    run(vt, logger.log(row("lost:443")));
    logger.logNow(PackedConnectionRow(row("lost packed:443")));
    run(vt, logger.setEnabled(true));
    run(vt, logger.log(row("kept:443")));
    auto destinations = [](const std::vector<ConnectionLogDTO>& logs) {
        std::vector<std::string> d;
        for (const auto& l : logs) {
            d.push_back(l.destination);
        }
        return d;
    };
    EXPECT_EQ(run(vt, logger.drainLogs(destinations)), std::vector<std::string>{"kept:443"});

    for (int i = 0; i < 150; ++i) {
        run(vt, logger.log(row("many:80")));
    }
    // The logger sets the batch limit itself: 150 waiting rows leave as 100 and then 50.
    EXPECT_EQ(run(vt, logger.drainLogs(destinations)).size(), 100u);
    EXPECT_EQ(run(vt, logger.drainLogs(destinations)).size(), 50u);
}

// The rows wait packed: each comes back out of the log as it went in, whether the reply that
// carried it was sent or failed.
TEST_F(LogBufferTest, TheConnectionLogHandsBackEachRowAsItWasLogged) {
    ConnectionLogger::LoggingStateBox state;
    ConnectionLogger logger(state, ConnectionLogger::bufferSize, vt.executor());
    ConnectionLogDTO full;
    full.id = UUID::random();
    // The quarter second makes a timestamp cut to whole seconds fail the comparison below.
    full.timestamp = Date::fromTimeIntervalSince1970(1'767'000'000.25);
    full.bundleID = "cli:/usr/bin/curl";
    full.parentBundleID = "org.example.Shell";
    full.destination = "a.example:443";
    full.sniHostname = "a.example";
    full.proxyName = "office";
    full.action = ConnectionLogDTO::ConnectionAction::failed;
    full.dnsResolution = DNSResolutionType::remote;
    full.matchedRuleID = UUID::random();
    full.failureReason = ConnectionLogDTO::FailureReason::proxyConnectFailed;
    // Text outside ASCII has to survive packing too.
    full.proxyGroups = "a \u2192 b";
    full.dnsLookup = DNSLookupRecord{"a.example", "A", DNSLookupRecord::Answer::noSuchName()};
    // Each row twice: as a row, and as a relay hands on the row it keeps packed.
    const std::vector<ConnectionLogDTO> logged{full, full, ConnectionLogDTO{}, ConnectionLogDTO{}};
    for (std::size_t i = 0; i < logged.size(); ++i) {
        // Even positions go in as plain rows and odd ones packed, so the filled row and the
        // default one each take both paths.
        if (i % 2 == 0) logger.logNow(logged[i]);
        else logger.logNow(PackedConnectionRow(logged[i]));
    }

    auto fails = [](const std::vector<ConnectionLogDTO>&) -> std::vector<ConnectionLogDTO> { throw EncodeFailed(); };
    // The failed drain comes first, so the rows compared below have been taken out, put back and
    // taken out again.
    EXPECT_THROW(run(vt, logger.drainLogs(fails)), EncodeFailed);
    auto kept = [](const std::vector<ConnectionLogDTO>& rows) { return rows; };
    const auto back = run(vt, logger.drainLogs(kept));
    // Fatal, because the loop indexes the logged rows by the size of what came back.
    ASSERT_EQ(back.size(), logged.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(nlohmann::json(back[i]), nlohmann::json(logged[i]));
        // The id and the exact timestamp are compared directly as well, so the check on them does
        // not depend on how JSON writes them.
        EXPECT_EQ(back[i].id, logged[i].id);
        EXPECT_EQ(back[i].timestamp.timeIntervalSinceReferenceDate, logged[i].timestamp.timeIntervalSinceReferenceDate);
    }
    // The drain that succeeded has removed its rows, so none is delivered twice.
    EXPECT_TRUE(run(vt, logger.drainLogs(kept)).empty());
}

TEST_F(LogBufferTest, DiscoveryModeIsSetAndExpiredAsAWhole) {
    using State = ConnectionLogger::LoggingState;
    ConnectionLogger::LoggingStateBox box;
    ConnectionLogger logger(box, ConnectionLogger::bufferSize, vt.executor());
    const UUID proxy = *UUID::fromString("5B7B2D2E-6D1C-4C55-9B5B-1F2E3D4C5B6A");
    const Date deadline{800000000};
    // Copies the whole state under the lock, so one comparison covers every field at the same
    // moment.
    auto state = [&] { return box.withLock([](const State& s) { return s; }); };

    run(vt, logger.setDiscoveryMode(false, DiscoveryFallbackKind::proxy, proxy, deadline));
    // Turning the mode off ignores the fallback, proxy and deadline passed along; the state equals
    // a default one.
    EXPECT_EQ(state(), State{});

    run(vt, logger.setDiscoveryMode(true, DiscoveryFallbackKind::block, proxy, deadline));
    // A proxy is kept only with the proxy fallback. With block, the id passed in is dropped and
    // the field stays empty.
    EXPECT_EQ(state(), (State{true, true, DiscoveryFallbackKind::block, std::nullopt, deadline}));

    run(vt, logger.setDiscoveryMode(true, DiscoveryFallbackKind::proxy, proxy, deadline));
    EXPECT_EQ(logger.discoveryFallbackProxyID(), proxy);
    EXPECT_EQ(logger.discoveryDeadline(), deadline);

    const State on = state();
    // A minute early the call returns false and leaves the state as it was.
    EXPECT_FALSE(run(vt, logger.expireDiscoveryMode(deadline.addingTimeInterval(-60))));
    EXPECT_EQ(state(), on);
    // The deadline itself already counts as expired. The result says whether this call ended the
    // mode, so the repeat below returns false.
    EXPECT_TRUE(run(vt, logger.expireDiscoveryMode(deadline)));
    EXPECT_EQ(state(), State{});
    EXPECT_FALSE(run(vt, logger.expireDiscoveryMode(deadline)));
}

TEST_F(LogBufferTest, ExtensionEventsAreAlwaysKeptAndDrainedFiftyAtATime) {
    ExtensionEventLogger events(ExtensionEventLogger::bufferSize, vt.executor());
    // 205 events leave 200 in the buffer, 6 to 205, and the first batch of 50 therefore ends at
    // 55.
    for (int i = 1; i <= 205; ++i) {
        run(vt, events.log("info", "extension", "Event " + std::to_string(i)));
    }
    auto titles = [](const std::vector<ExtensionEventDTO>& list) {
        std::vector<std::string> t;
        for (const auto& e : list) {
            t.push_back(e.title);
        }
        return t;
    };
    const auto first = run(vt, events.drainEvents(titles));
    // Must stop the test on an empty list, as front and back need at least one element.
    ASSERT_EQ(first.size(), 50u);
    EXPECT_EQ(first.front(), "Event 6");
    EXPECT_EQ(first.back(), "Event 55");
}

TEST_F(LogBufferTest, NamedExtensionEvents) {
    ExtensionEventLogger events(ExtensionEventLogger::bufferSize, vt.executor());
    // The failure kind picks the retry delay in the text: 1800 seconds for a rejected associate,
    // 60 for a silent relay.
    run(vt, events.udpRelayMarkedUnhealthy("Tokyo", UDPFailureKind::associateRejected, "ASSOCIATE refused"));
    run(vt, events.udpRelayMarkedUnhealthy("Tokyo", UDPFailureKind::silentRelay, "no replies"));
    // The fraction is cut off and not rounded: 59.9 is expected to read 59-second.
    run(vt, events.udpRelayHealthMarkCleared("Tokyo", "network changed", 59.9));
    run(vt, events.proxyIPv6MarkedUnhealthy("Oslo", "IPv6 connect failed"));
    run(vt, events.proxyIPv6HealthMarkCleared("Oslo", "IPv6 worked", 1800));
    run(vt, events.discoveryFallbackProxyMissing());
    run(vt, events.ruleProxyMissing("Browser", "com.example.browser"));
    // Without a rule name the text speaks of the configuration default, while the bundle ID is
    // still recorded.
    run(vt, events.ruleProxyMissing(std::nullopt, "com.example.other"));
    const auto list = run(vt, events.drainEvents([](const std::vector<ExtensionEventDTO>& e) { return e; }));
    ASSERT_EQ(list.size(), 8u);

    // The rows stand in the order of the calls above and are matched by index, so a new call needs
    // its row at the same place.
    const struct {
        const char* level;
        const char* title;
        const char* details;
        std::optional<std::string> bundleID;
        std::optional<std::string> proxyName;
    } expected[] = {
        {"warning", "UDP Relay Marked Unhealthy",
         "\"Tokyo\" \xE2\x80\x94 ASSOCIATE refused; UDP will be retried after 1800 seconds.", std::nullopt, "Tokyo"},
        {"warning", "UDP Relay Marked Unhealthy",
         "\"Tokyo\" \xE2\x80\x94 no replies; UDP will be retried after 60 seconds.", std::nullopt, "Tokyo"},
        {"info", "UDP Relay Health Mark Cleared",
         "\"Tokyo\" \xE2\x80\x94 network changed; cleared the previous 59-second cooldown.", std::nullopt, "Tokyo"},
        {"warning", "Proxy IPv6 Marked Unhealthy",
         "\"Oslo\" \xE2\x80\x94 IPv6 connect failed; AAAA answers will be filtered for 1800 seconds.", std::nullopt,
         "Oslo"},
        {"info", "Proxy IPv6 Health Mark Cleared",
         "\"Oslo\" \xE2\x80\x94 IPv6 worked; cleared the previous 1800-second cooldown.", std::nullopt, "Oslo"},
        {"error", "Proxy Not Found, Traffic Blocked",
         "Discovery's fallback points at a proxy the extension does not have, so traffic from apps without a rule is "
         "blocked instead of leaving directly. Turn Discovery off and on again to choose the fallback.",
         std::nullopt, std::nullopt},
        {"error", "Proxy Not Found, Traffic Blocked",
         "The rule \"Browser\" points at a proxy the extension does not have, so the traffic it covers is blocked "
         "instead of leaving directly. Stop and start protection to send the configuration again; if this comes "
         "back, choose the rule's proxy again.",
         "com.example.browser", std::nullopt},
        {"error", "Proxy Not Found, Traffic Blocked",
         "The configuration default points at a proxy the extension does not have, so traffic from apps without a "
         "rule is blocked instead of leaving directly. Stop and start protection to send the configuration again; "
         "if this comes back, choose the default proxy again.",
         "com.example.other", std::nullopt},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].level, expected[i].level);
        EXPECT_EQ(list[i].category, "proxy");
        EXPECT_EQ(list[i].title, expected[i].title);
        EXPECT_EQ(list[i].details, expected[i].details);
        EXPECT_EQ(list[i].bundleID, expected[i].bundleID);
        EXPECT_EQ(list[i].proxyName, expected[i].proxyName);
    }
    // Two events with the same title and proxy still get separate ids.
    EXPECT_NE(list[0].id, list[1].id);
}

TEST_F(LogBufferTest, ConnectionCountsNeverGoNegative) {
    using Counts = std::pair<std::int64_t, std::int64_t>; // connections, apps
    TrafficStats stats;
    auto counts = [&] {
        return std::pair(run(vt, stats.activeConnections()), run(vt, stats.activeAppsCount()));
    };
    run(vt, stats.tcpConnectionOpened("A"));
    run(vt, stats.tcpConnectionOpened("A"));
    run(vt, stats.udpSessionOpened("A"));
    run(vt, stats.tcpConnectionOpened("B"));
    // A has two TCP connections and one UDP session, B one connection: four in all, from two apps.
    EXPECT_EQ(counts(), Counts(4, 2));

    run(vt, stats.tcpConnectionClosed("A"));
    run(vt, stats.tcpConnectionClosed("A"));
    run(vt, stats.udpSessionClosed("A"));
    // A stops counting as active only when its TCP and UDP are both down to zero, which leaves B
    // alone.
    EXPECT_EQ(counts(), Counts(1, 1));

    run(vt, stats.udpSessionClosed("never-opened"));
    EXPECT_EQ(counts(), Counts(1, 1));

    run(vt, stats.reset());
    // Closes that arrive after a reset find nothing to subtract from and must leave the counts at
    // zero.
    run(vt, stats.tcpConnectionClosed("B")); // opened before the reset
    run(vt, stats.tcpConnectionClosed("B"));
    EXPECT_EQ(counts(), Counts(0, 0));
    // Shows that the late closes left no hidden debt: a total that had sunk below zero and was
    // only shown as zero would not reach one here.
    run(vt, stats.tcpConnectionOpened("C"));
    EXPECT_EQ(counts(), Counts(1, 1));
}

} // namespace
} // namespace muvelo
