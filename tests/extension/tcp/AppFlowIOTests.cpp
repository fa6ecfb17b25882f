#include "extension/tcp/AppFlowIO.h"

#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using platform::runtime::Task;
using platform::runtime::testing::VirtualTimeExecutor;

// When the operation hands its values over, in seconds after it started; the deadline is 30 s.
struct AppFlowIODelivery {
    double at = 0;
    int value = 0;
};

// The first value within the deadline is the answer, and once it came no timer stays armed for the
// rest of the deadline; a value after the deadline is dropped.
TEST(AppFlowIOFirstValue, TheFirstValueWithinTheDeadlineWinsAndDisarmsIt) {
    struct Case {
        const char* name;
        bool insideStart; // the first value is handed over by `start` itself
        std::vector<AppFlowIODelivery> deliveries;
        std::optional<int> expected;
    };
    const std::vector<Case> cases = {
        {"a value inside the start", true, {{0, 7}}, 7},
        {"a value before the deadline", false, {{10, 7}}, 7},
        {"only the first of two values counts", false, {{10, 7}, {11, 8}}, 7},
        {"no value", false, {}, std::nullopt},
        {"a value after the deadline", false, {{31, 7}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTimeExecutor vt;
        std::function<void(int)> deliver;
        std::function<void(std::function<void(int)>)> start = [&](std::function<void(int)> d) {
            deliver = std::move(d);
            if (c.insideStart) deliver(c.deliveries.front().value);
        };
        std::optional<std::optional<int>> result;
        auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            result = co_await firstValue<int>(Seconds(30), start, vt.clock());
        });
        vt.runUntilIdle();
        double now = 0;
        for (std::size_t i = c.insideStart ? 1 : 0; i < c.deliveries.size(); ++i) {
            vt.advance(Seconds(c.deliveries[i].at - now));
            now = c.deliveries[i].at;
            ASSERT_TRUE(deliver);
            deliver(c.deliveries[i].value);
            vt.runUntilIdle();
        }
        if (c.expected) {
            ASSERT_TRUE(result) << "answered as soon as the value came";
            EXPECT_EQ(*result, c.expected);
            EXPECT_EQ(vt.clock().pendingWakes(), 0u) << "the deadline is disarmed once the value came";
        }
        vt.advance(Seconds(60));
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(vt.clock().pendingWakes(), 0u);
    }
}

// An app flow's open within a deadline: the open's own outcome when it comes in time, the flow error
// timedOut when it never does.
TEST(AppFlowIOOpenWithin, AnOpenIsAnsweredByItsOutcomeOrTimesOut) {
    using platform::provider::FlowErrorCode;
    using platform::provider::flowError;
    using platform::provider::ProviderError;
    using platform::provider::testing::FlowScript;
    struct Case {
        const char* name;
        FlowScript::Open open;
        std::optional<ProviderError> expected;
    };
    const std::vector<Case> cases = {
        {"opened", FlowScript::Open::succeed, std::nullopt},
        {"refused", FlowScript::Open::fail, flowError(FlowErrorCode::refused)},
        {"never answered", FlowScript::Open::never, flowError(FlowErrorCode::timedOut)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTimeExecutor vt;
        platform::provider::testing::TestFlowDriver driver;
        platform::provider::testing::TestFlowOptions options;
        options.script.open = c.open;
        auto tcp = driver.tcp(options);
        // The flow completes on the virtual executor too, so that every answer is there once it is idle.
        tcp.flow->bindCompletionQueue(vt.makeQueue("app-flow"));
        std::optional<std::optional<ProviderError>> outcome;
        auto task = Task<>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await openAppFlowWithin(tcp.flow, Seconds(5), vt.clock());
                outcome.emplace();
            } catch (const ProviderError& error) {
                outcome.emplace(error);
            }
        });
        vt.runUntilIdle();
        if (c.open == FlowScript::Open::never) {
            EXPECT_FALSE(outcome) << "no answer before the deadline";
            vt.advance(Seconds(5));
        }
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, c.expected);
        EXPECT_EQ(vt.clock().pendingWakes(), 0u);
    }
}

} // namespace
} // namespace muvelo
