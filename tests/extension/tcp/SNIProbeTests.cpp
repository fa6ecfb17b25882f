/*
 * Runs runSNIProbe against scripted app flows and checks both the decision it returns and the fate
 * of each byte it read. A test gets a flow and its app end from TestFlowDriver, plays the app, and
 * compares the outcome with what was sent. SNIProbeRun supplies the re-decide hook and records the
 * names passed to it, so a test can tell whether and with what the hook ran. PendingFlowRead,
 * which carries an unfinished read from the probe to the relay, is also tested alone for its rule
 * of one waiter at a time.
 */
#include "extension/tcp/SNIProbe.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Bytes.h"
#include "tests/support/ClientHellos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::FlowScript;
using platform::provider::testing::TestFlowDriver;
using platform::runtime::testsupport::blockOn;

const Bytes& sniProbeHello = testsupport::openSSLHelloExampleCom();

// The route starts as direct while the hook in SNIProbeRun answers block, so the route in the
// outcome shows which of the two decisions was returned. The bundle ID reappears in brackets at
// the head of the expected log lines.
FlowDecision sniProbePreliminary() {
    FlowDecision d;
    d.route = FlowRoute::direct();
    d.bundleID = "com.example.app";
    return d;
}

// The hook captures this, so a run must stay alive, at the same address, until the probe that uses
// it has ended.
struct SNIProbeRun {
    std::vector<std::string> redecidedWith;
    SNIProbeRedecide hook() {
        return [this](std::shared_ptr<platform::provider::AppProxyTCPFlow>, std::string name,
                      FlowDecision preliminary) -> asio::awaitable<FlowDecision> {
            redecidedWith.push_back(name);
            preliminary.route = FlowRoute::block();
            // The first test expects this level to appear in the log as matchLevel=L4.
            preliminary.matchLevel = MatchLevel::hostInherit;
            co_return preliminary;
        };
    }
};

// Budgets long enough that a loaded machine still delivers every byte already sent.
const SNIProbeLimits sniProbeGenerous{platform::runtime::Seconds(30), platform::runtime::Seconds(0.02), 8192};

TEST(SNIProbeTest, ClientHelloSplitAcrossSendsIsReDecidedOnceWithAllBytesKept) {
    platform::log::testing::LogCapture logs("info");
    TestFlowDriver driver;
    auto [flow, app] = driver.tcp();
    SNIProbeRun run;
    // The cut after 40 bytes leaves the first send without a complete ClientHello, so the probe
    // has to keep these bytes and read again.
    const Bytes first(sniProbeHello.begin(), sniProbeHello.begin() + 40);
    const Bytes second(sniProbeHello.begin() + 40, sniProbeHello.end());
    app->send(first);
    // blockOn holds its thread until the probe ends, so the probe runs on another one and leaves
    // this thread free to send the second part.
    auto probe = std::async(std::launch::async, [&] {
        return blockOn(runSNIProbe(flow, sniProbePreliminary(), SNIProbeNeed::reDecide, false, run.hook(), sniProbeGenerous));
    });
    // The second part goes out only after the probe has opened the flow. The first part was queued
    // before the probe started.
    ASSERT_TRUE(app->waitForOpen());
    app->send(second);
    auto outcome = probe.get();
    ASSERT_TRUE(outcome);
    // Equality with the whole hello shows that both reads were kept, in order and without a gap or
    // repeat.
    EXPECT_EQ(outcome->prefixBytes, sniProbeHello);
    EXPECT_EQ(outcome->sni, "example.com");
    // Comparing with a list of one checks the name and the number of hook calls together.
    EXPECT_EQ(run.redecidedWith, std::vector<std::string>{"example.com"});
    EXPECT_TRUE(outcome->newDecision.route == FlowRoute::block());
    EXPECT_FALSE(outcome->pendingRead);
    EXPECT_TRUE(outcome->flowAlreadyOpen);
    const auto texts = logs.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "[com.example.app] SNI probe (re-decide): sni=example.com route=" +
                            outcome->newDecision.route.logLabel() + " matchLevel=L4"),
              texts.end());
    EXPECT_FALSE(app->readClosing().closed); // the probe never closes the flow
}

// One table of first bytes that settle the probe without a long wait. Whatever the ending, the
// outcome must hold all bytes sent and no outstanding read.
TEST(SNIProbeTest, EndingsOnOtherFirstBytes) {
    struct Case {
        std::string label;
        Bytes bytes;
        SNIProbeNeed mode;
        bool allowsHTTP;
        bool finish;
        std::optional<std::string> sni;
        std::optional<std::string> host;
        std::vector<std::string> redecided;
    };
    const std::string request = "GET /index HTTP/1.1\r\nHost: www.example.org:8080\r\n\r\n";
    // The hello stands complete at the front, but 9000 bytes in one send exceed the 8192 of
    // sniProbeGenerous. The case expects no name, yet all 9000 bytes in prefixBytes.
    Bytes big = sniProbeHello;
    big.resize(9000, 0);
    const Case cases[] = {
        {"hello in target mode", sniProbeHello, SNIProbeNeed::target, false, false, "example.com", std::nullopt, {}},
        {"http host re-decided", Bytes(request.begin(), request.end()), SNIProbeNeed::reDecide, true, false,
         std::nullopt, "www.example.org", {"www.example.org"}},
        {"http not allowed", Bytes(request.begin(), request.end()), SNIProbeNeed::reDecide, false, false,
         std::nullopt, std::nullopt, {}},
        {"over the cap", big, SNIProbeNeed::reDecide, true, false, std::nullopt, std::nullopt, {}},
        {"neither", Bytes(25, 0x01), SNIProbeNeed::reDecide, true, false, std::nullopt, std::nullopt, {}},
        {"app ends early", Bytes(sniProbeHello.begin(), sniProbeHello.begin() + 10), SNIProbeNeed::reDecide, false,
         true, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        TestFlowDriver driver;
        auto [flow, app] = driver.tcp();
        app->send(c.bytes);
        if (c.finish) {
            // Ends the app's side after 10 bytes of the hello, so the probe stops on the end of
            // input and not on its time budget.
            app->finish();
        }
        SNIProbeRun run;
        auto outcome = blockOn(runSNIProbe(flow, sniProbePreliminary(), c.mode, c.allowsHTTP, run.hook(), sniProbeGenerous));
        ASSERT_TRUE(outcome) << c.label;
        EXPECT_EQ(outcome->prefixBytes, c.bytes) << c.label;
        EXPECT_EQ(outcome->sni, c.sni) << c.label;
        EXPECT_EQ(outcome->httpHost, c.host) << c.label;
        EXPECT_EQ(run.redecidedWith, c.redecided) << c.label;
        EXPECT_FALSE(outcome->pendingRead) << c.label;
        // Compares two truths: the route is still direct exactly when the hook was not called. For
        // the allowed HTTP request the hook sets block, so both sides are false. In target mode a
        // name is found, but the hook stays unused and both are true.
        EXPECT_EQ(outcome->newDecision.route == FlowRoute::direct(), c.redecided.empty()) << c.label;
    }
}

TEST(SNIProbeTest, SilentAppHandsTheOutstandingReadOnAndLosesNothing) {
    platform::log::testing::LogCapture logs("info");
    TestFlowDriver driver;
    auto [flow, app] = driver.tcp();
    SNIProbeRun run;
    // No limits are passed, so the probe runs with its default budget and ends although the app
    // sends nothing.
    auto outcome = blockOn(runSNIProbe(flow, sniProbePreliminary(), SNIProbeNeed::reDecide, true, run.hook()));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->prefixBytes.empty());
    ASSERT_TRUE(outcome->pendingRead);
    const auto texts = logs.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "[com.example.app] SNI probe: no complete ClientHello within budget (0 bytes read, read handed "
                        "to the relay), keeping preliminary decision"),
              texts.end());
    // The relay takes the read over: the bytes the app sends later come through it.
    std::promise<PendingFlowRead::Result> taken;
    auto ready = outcome->pendingRead->take([&taken](PendingFlowRead::Result r) { taken.set_value(std::move(r)); });
    // Nothing has arrived yet, so take has no result to return at once and the bytes must come
    // through the callback.
    EXPECT_FALSE(ready);
    app->send("hello");
    auto result = taken.get_future().get();
    ASSERT_TRUE(std::holds_alternative<Bytes>(result));
    EXPECT_EQ(std::get<Bytes>(result), Bytes({'h', 'e', 'l', 'l', 'o'}));
}

// One waiter at a time: a later one takes the read over, and the one it replaced is let go at once
// (a taker with ECANCELED, a timed wait with nothing) rather than left waiting for ever.
TEST(PendingFlowReadTest, ALaterWaiterReleasesTheEarlierOne) {
    auto read = PendingFlowRead::create();
    std::promise<PendingFlowRead::Result> first;
    // An empty return means the callback is now registered as the waiter and will be given the
    // result later.
    EXPECT_FALSE(read->take([&first](PendingFlowRead::Result r) { first.set_value(std::move(r)); }));
    std::promise<PendingFlowRead::Result> second;
    EXPECT_FALSE(read->take([&second](PendingFlowRead::Result r) { second.set_value(std::move(r)); }));
    auto released = first.get_future();
    // The bounded wait turns a waiter that is never released into a failed test instead of a hang.
    ASSERT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto cancelled = released.get();
    ASSERT_TRUE(std::holds_alternative<platform::provider::ProviderError>(cancelled));
    EXPECT_EQ(std::get<platform::provider::ProviderError>(cancelled), platform::provider::ProviderError::posix(ECANCELED));

    // A timed wait takes the place of the second taker; the read reaches the wait alone.
    auto waited = std::async(std::launch::async, [read] { return blockOn(read->outcome(platform::runtime::Seconds(600))); });
    auto secondReleased = second.get_future();
    // The second taker's release proves that the timed wait has registered. Delivering before this
    // point could hand the bytes to the second taker.
    ASSERT_EQ(secondReleased.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<platform::provider::ProviderError>(secondReleased.get()));
    read->deliver(Bytes{'h', 'i'}, std::nullopt);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto outcome = waited.get();
    ASSERT_TRUE(outcome && std::holds_alternative<Bytes>(*outcome));
    EXPECT_EQ(std::get<Bytes>(*outcome), (Bytes{'h', 'i'}));

    // A timed wait replaced by a taker ends with nothing long before its limit.
    auto again = PendingFlowRead::create();
    // Set just before the wait is entered, so true means that the thread is running and not yet
    // that the wait has registered. This is why the loop below repeats its take.
    std::atomic<bool> waiting{false};
    auto timed = std::async(std::launch::async, [again, &waiting] {
        waiting = true;
        return blockOn(again->outcome(platform::runtime::Seconds(600)));
    });
    std::promise<PendingFlowRead::Result> taker;
    // Until the wait has registered, each take finds no other waiter and the wait replaces it.
    while (timed.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // A take that comes too early is displaced by the wait, and the next one then displaces
        // the wait and ends it. Its callback ignores the result, as nothing is delivered here.
        if (waiting) again->take([](PendingFlowRead::Result) {});
    }
    EXPECT_FALSE(timed.get());
}

TEST(SNIProbeTest, FailedOpenGivesNoOutcomeAndLeavesTheFlowAlone) {
    platform::log::testing::LogCapture logs("info");
    TestFlowDriver driver;
    platform::provider::testing::TestFlowOptions options;
    options.script.open = FlowScript::Open::fail;
    auto [flow, app] = driver.tcp(options);
    SNIProbeRun run;
    auto outcome = blockOn(runSNIProbe(flow, sniProbePreliminary(), SNIProbeNeed::reDecide, true, run.hook()));
    EXPECT_FALSE(outcome);
    // A failed open leaves both directions unclosed, so what happens to the flow next is up to the
    // caller.
    EXPECT_FALSE(app->readClosing().closed);
    EXPECT_FALSE(app->writeClosing().closed);
    const auto texts = logs.texts();
    ASSERT_FALSE(texts.empty());
    // rfind from position 0 equal to 0 tests for a prefix. The text after the dash is left
    // unchecked.
    EXPECT_EQ(texts.back().rfind("[com.example.app] SNI probe: flow.open failed — ", 0), 0u) << texts.back();
}

} // namespace
} // namespace muvelo
