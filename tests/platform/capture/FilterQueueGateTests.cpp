#include "platform/capture/FilterQueueGate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <thread>

namespace muvelo::platform::capture {
namespace {

// Drops flows to port 443, allows the rest; flows to port 1 wait until released (only one such call may run).
class GateTestFilter final : public provider::FilterDataProviderBase {
public:
    void startFilter(provider::ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    provider::FilterNewFlowVerdict handleNewFlow(const provider::FilterSocketFlow& flow) override {
        ++asked;
        const std::string port = flow.remoteEndpoint ? flow.remoteEndpoint->port : "";
        if (port == "1") {
            held.set_value();
            released.wait();
        }
        return port == "443" ? provider::FilterNewFlowVerdict::dropVerdict() : provider::FilterNewFlowVerdict::allowVerdict();
    }
    std::atomic<int> asked{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> held;
    std::future<void> holding = held.get_future();
};

provider::FilterSocketFlow gateTestFlow(const std::string& address, const std::string& port, int protocol = IPPROTO_TCP) {
    provider::FilterSocketFlow flow;
    flow.socketProtocol = protocol;
    flow.identifier = UUID::random();
    flow.remoteEndpoint = provider::HostEndpoint{address, port};
    return flow;
}

// Leaves the gate's only caller held in a call to port 1 that its packet gave up on. A packet gives up on a
// call the caller has not even started yet just as well (the queued call is then withdrawn), and on a loaded
// machine the short deadline often passes first: so ask again until the filter is really held.
bool gateTestHoldTheCaller(FilterQueueGate& gate, GateTestFilter& filter) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (gate.drops(gateTestFlow("10.9.0.1", "1"))) return false;
        if (filter.holding.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return true;
    }
    return false;
}

TEST(FilterQueueGate, TheSettingsPickTheActionAndOnlyLeaveSomeFlowsToTheFilter) {
    provider::FilterSettings ruled;
    ruled.rules = {
        {provider::NetworkRule::destination({"10.2.0.0", "0"}, 16, provider::NetworkRuleProtocol::any), provider::FilterAction::allow},
        {provider::NetworkRule::destination({"10.1.0.0", "443"}, 16, provider::NetworkRuleProtocol::tcp), provider::FilterAction::drop},
        {provider::NetworkRule::everyRemote(provider::NetworkRuleProtocol::any, provider::TrafficDirection::outbound), provider::FilterAction::filterData},
    };
    provider::FilterSettings dropByDefault;
    dropByDefault.defaultAction = provider::FilterAction::drop;
    dropByDefault.rules = {{provider::NetworkRule::destination({"10.3.0.0", "0"}, 16, provider::NetworkRuleProtocol::any), provider::FilterAction::filterData}};

    struct Case {
        const char* what;
        std::optional<provider::FilterSettings> settings;
        bool withFilter;
        provider::FilterSocketFlow flow;
        bool drops;
        int asked;
    };
    const Case cases[] = {
        {"no settings: everything allowed unasked", std::nullopt, true, gateTestFlow("10.9.0.1", "443"), false, 0},
        {"a drop rule, the filter not asked", ruled, true, gateTestFlow("10.1.2.3", "443"), true, 0},
        {"the drop rule is for TCP: UDP goes to the filter", ruled, true, gateTestFlow("10.1.2.3", "443", IPPROTO_UDP), true, 1},
        {"the first matching rule wins over the filter's drop", ruled, true, gateTestFlow("10.2.0.5", "443"), false, 0},
        {"the filter allows", ruled, true, gateTestFlow("10.9.0.1", "80"), false, 1},
        {"no running filter: allowed", ruled, false, gateTestFlow("10.9.0.1", "443"), false, 0},
        {"the default action drops", dropByDefault, true, gateTestFlow("10.9.0.1", "80"), true, 0},
        {"a rule leaves it to the filter", dropByDefault, true, gateTestFlow("10.3.0.1", "80"), false, 1},
    };
    for (const Case& c : cases) {
        auto filter = std::make_shared<GateTestFilter>();
        FilterQueueGate gate(FilterQueueGateOptions{
            [&]() -> std::shared_ptr<provider::FilterDataProviderBase> { return c.withFilter ? filter : nullptr; },
            std::chrono::seconds(60), 2, {}});
        gate.setSettings(c.settings);
        EXPECT_EQ(gate.enabled(), c.settings.has_value()) << c.what;
        EXPECT_EQ(gate.drops(c.flow), c.drops) << c.what;
        EXPECT_EQ(filter->asked.load(), c.asked) << c.what;
    }
}

// The kill switch's question (whether the flow's program is held, whatever the proxy does) rides on
// the filter's call: asked after the filter, its answer only when the filter was asked in time.
TEST(FilterQueueGate, TheHoldQuestionIsAskedWithTheFilterAndOnlyAnsweredWithIt) {
    auto filter = std::make_shared<GateTestFilter>();
    // Kept by the question: a call given up on may still ask it after the test.
    auto askedBefore = std::make_shared<std::atomic<int>>(-1);
    FilterHoldQuestion holds = [filter, askedBefore](const provider::FilterSocketFlow& flow) -> std::optional<bool> {
        *askedBefore = filter->asked.load();
        if (flow.remoteEndpoint && flow.remoteEndpoint->port == "53") return std::nullopt;
        return flow.remoteEndpoint && flow.remoteEndpoint->port == "443";
    };
    provider::FilterSettings settings;
    settings.rules = {{provider::NetworkRule::destination({"10.2.0.0", "0"}, 16, provider::NetworkRuleProtocol::any),
                       provider::FilterAction::allow}};
    FilterQueueGate gate(FilterQueueGateOptions{[filter] { return filter; }, std::chrono::seconds(60), 2, {}}, holds);
    gate.setSettings(settings);
    const struct {
        const char* what;
        provider::FilterSocketFlow flow;
        bool drop;
        std::optional<bool> held;
    } cases[] = {
        {"held, and dropped by the filter", gateTestFlow("10.9.0.1", "443"), true, true},
        {"not held", gateTestFlow("10.9.0.1", "80"), false, false},
        {"cannot be told", gateTestFlow("10.9.0.1", "53"), false, std::nullopt},
        {"the settings allow it: nobody asked", gateTestFlow("10.2.0.1", "443"), false, std::nullopt},
    };
    for (const auto& c : cases) {
        const FilterQueueGate::Answer answer = gate.decide(c.flow);
        EXPECT_EQ(answer.drop, c.drop) << c.what;
        EXPECT_EQ(answer.held, c.held) << c.what;
    }
    EXPECT_EQ(askedBefore->load(), 3) << "asked after the filter's call";

    // A late answer tells nothing of the program.
    FilterQueueGate late(FilterQueueGateOptions{[filter] { return filter; }, std::chrono::milliseconds(20), 1, {}}, holds);
    late.setSettings(provider::FilterSettings{});
    ASSERT_TRUE(gateTestHoldTheCaller(late, *filter));
    EXPECT_EQ(late.decide(gateTestFlow("10.9.0.1", "443")).held, std::nullopt);
    filter->release.set_value();
}

TEST(FilterQueueGate, AFilterThatDoesNotAnswerCannotHoldFlows) {
    auto filter = std::make_shared<GateTestFilter>();
    {
        FilterQueueGate gate(FilterQueueGateOptions{[filter] { return filter; }, std::chrono::milliseconds(20), 1, {}});
        gate.setSettings(provider::FilterSettings{});
        // The call that hangs is given up on: the flow is allowed.
        ASSERT_TRUE(gateTestHoldTheCaller(gate, *filter));
        // Its only caller is still held: the next flow is allowed without waiting for it.
        EXPECT_FALSE(gate.drops(gateTestFlow("10.9.0.1", "443")));
        EXPECT_EQ(filter->asked.load(), 1);
        // The gate goes away while its caller is still held.
    }
    FilterQueueGate gate(FilterQueueGateOptions{[filter] { return filter; }, std::chrono::seconds(60), 1, {}});
    gate.setSettings(provider::FilterSettings{});
    EXPECT_FALSE(gate.drops(gateTestFlow("10.9.0.1", "80")));
    EXPECT_TRUE(gate.drops(gateTestFlow("10.9.0.1", "443"))) << "a new gate's caller answers";
    filter->release.set_value();
}

// Where a late answer means "drop while holding" (MuveloFilter), a hung filter lets no flow out while
// the gate is told it holds, and every flow while it is told it does not.
TEST(FilterQueueGate, ALateAnswerDropsWhileTheGateIsToldItHolds) {
    auto filter = std::make_shared<GateTestFilter>();
    std::atomic<bool> holding{false};
    FilterQueueGate gate(FilterQueueGateOptions{[filter] { return filter; }, std::chrono::milliseconds(20), 1,
                                                [&holding] { return holding.load(); }});
    gate.setSettings(provider::FilterSettings{});
    ASSERT_TRUE(gateTestHoldTheCaller(gate, *filter));
    for (const bool held : {true, false, true}) {
        holding = held;
        // Its only caller is held: every flow gets the late verdict, also one the filter would allow.
        EXPECT_EQ(gate.drops(gateTestFlow("10.9.0.1", "80")), held);
        EXPECT_EQ(gate.drops(gateTestFlow("10.9.0.1", "443")), held);
    }
    filter->release.set_value();
}

TEST(FilterQueueGate, AnAnswerAfterALateOneFreesTheCallerAgain) {
    auto filter = std::make_shared<GateTestFilter>();
    FilterQueueGate gate(FilterQueueGateOptions{[filter] { return filter; }, std::chrono::milliseconds(20), 1, {}});
    gate.setSettings(provider::FilterSettings{});
    ASSERT_TRUE(gateTestHoldTheCaller(gate, *filter));
    filter->release.set_value();
    // Once the late call returned, the caller decides again (a loaded machine may need several tries
    // within the short deadline).
    bool dropped = false;
    for (int attempt = 0; attempt < 2000 && !dropped; ++attempt) {
        dropped = gate.drops(gateTestFlow("10.9.0.1", "443"));
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(dropped);
}

} // namespace
} // namespace muvelo::platform::capture
