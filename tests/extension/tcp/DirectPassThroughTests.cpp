// A direct pass-through relay given a route takes part in route changes like a proxied one: it joins
// the live relays, a switch of a group on its route interrupts it, a replacement of the rules has it
// re-check its route; without a route it is left alone.

#include "extension/tcp/DirectPassThrough.h"

#include "platform/provider/testing/TestFlowDriver.h"
#include "tests/extension/tcp/LoopbackSink.h"
#include "tests/extension/tcp/RelayTestWorld.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::runtime::testsupport::blockOn;

struct DirectPassThroughRouteCase {
    const char* name;
    bool routed;
    // Before the relay joins: its group switched to another member after the decision, or the rules
    // were replaced after it.
    bool groupSwitched;
    bool rulesReplaced;
    // What the re-check finds, when asked.
    std::optional<std::string> change;
    std::optional<std::string> givenUpAs;  // none: the relay runs to its clean end
    bool rechecked;
};

TEST(DirectPassThroughRoute, ARoutedRelayHearsOfSwitchesAndReplacementsSinceItsDecision) {
    const std::vector<DirectPassThroughRouteCase> cases{
        {"routed, nothing since", true, false, false, {}, {}, false},
        {"routed, its group switched", true, true, false, {}, "given up: policy group \"Home\" switched to another member",
         false},
        {"routed, rules replaced and the route changed", true, false, true, "direct entry \"Wired\" was changed",
         "given up: direct entry \"Wired\" was changed", true},
        {"routed, rules replaced and the route held", true, false, true, {}, {}, true},
        {"without a route", false, true, true, "direct entry \"Wired\" was changed", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyGroupDTO home;
        home.id = UUID::random();
        home.name = "Home";
        DirectEntryDTO entry;
        entry.id = UUID::random();
        entry.name = "Wired";
        entry.outboundInterface.name = "eth-absent";
        FlowDecision decision;
        decision.route = FlowRoute::directEntry(entry);
        decision.groups = {home};
        decision.bundleID = "com.example.routed";

        RoutedConnections registry;
        if (c.groupSwitched) {
            registry.groupsSwitched({{home.id, OutboundReference::direct()}}, 7, {{home.id, home.name}});
        }
        if (c.rulesReplaced) {
            registry.markReplaced(9);
        }

        tcptest::LoopbackSink sink("back");
        TestFlowDriver driver;
        TestFlowOptions options;
        options.remoteEndpoint = {"127.0.0.1", std::to_string(sink.port())};
        auto tcp = driver.tcp(options);

        DirectPassThroughSeams env = tcptest::bareDirectEnvironment();
        env.ledger = nullptr;
        env.routedConnections = &registry;
        // Answers every re-check with the case's change, at once.
        struct Rechecks final : RelayRouteRechecks {
            std::optional<std::string> change;
            std::atomic<bool> asked{false};
            void recheck(std::weak_ptr<platform::provider::AppProxyFlow> flow, const RelayRoute& route,
                         std::function<void(std::string)> interrupt) override {
                EXPECT_EQ(route.decidedAt, 5u);
                EXPECT_FALSE(flow.expired()) << "the relay's own flow is asked about";
                asked = true;
                if (change) interrupt(*change);
            }
        } rechecks;
        rechecks.change = c.change;
        env.rechecks = &rechecks;

        DirectPassThroughRequest request;
        request.flow = tcp.flow;
        request.decision = decision;
        request.writesRow = false;
        request.egress = DirectPassThroughEgress::directEntry(entry, true);
        if (c.routed) request.route = RelayRoute{decision, 5};
        auto done = std::async(std::launch::async, [request, env] { blockOn(handleDirectPassThrough(request, env)); });

        ASSERT_TRUE(tcp.app->waitForOpen(std::chrono::seconds(60)));
        if (!c.givenUpAs) {
            tcp.app->send("hi");
            tcp.app->finish();
            EXPECT_EQ(sink.received(), "hi");
            EXPECT_TRUE(tcp.app->waitForWriteClosed(std::chrono::seconds(60)));
            EXPECT_EQ(tcp.app->receivedText(), "back");
            EXPECT_FALSE(tcp.app->writeClosing().error);
        } else {
            const bool cut = tcp.app->waitForWriteClosed(std::chrono::seconds(60));
            EXPECT_TRUE(cut);
            // A relay that was not cut short is ended here, so that the case fails instead of hanging.
            if (!cut) tcp.app->reset();
            EXPECT_TRUE(tcp.app->writeClosing().error) << "the app is told the relay was cut short";
            EXPECT_EQ(sink.received(), "");
        }
        done.get();
        EXPECT_EQ(rechecks.asked.load(), c.rechecked);
        // The relay that joined is held until it is gone; one without a route never joined.
        EXPECT_TRUE(registry.liveConnections().empty());
    }
}

} // namespace
} // namespace muvelo
