// The quit's steps against services of the test's: what each answer of the confirmation does, and the
// order of the stop-then-quit (the app ends only after the stop has settled and MuveloCore, where the
// app started it, has ended).
#include "app/launch/QuitFlow.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Seconds;

struct QuitSteps final : QuitServices {
    bool running = true;
    // As the table below uses it, 0 keeps the proxy running, 1 stops it and quits, 2 cancels, and
    // -1 stands for a dialog closed without an answer.
    int answer = 0;
    std::vector<std::string> steps;

    bool proxyRunning() override { return running; }
    int askWhetherToKeepTheProxy() override {
        steps.push_back("ask");
        return answer;
    }
    asio::awaitable<void> stopProxy() override {
        steps.push_back("stop");
        // The sleep between the two entries is what exposes the order: a flow that did not wait
        // for the stop would record "end core" before "stop settled". It runs on the installed
        // actor's clock, which the test makes a virtual one.
        co_await platform::runtime::sleepFor(Seconds(2), platform::runtime::ClockKind::continuous,
                                             MainActor::current().clock());
        steps.push_back("stop settled");
    }
    asio::awaitable<void> endAppStartedCore() override {
        steps.push_back("end core");
        co_await platform::runtime::sleepFor(Seconds(1), platform::runtime::ClockKind::continuous,
                                             MainActor::current().clock());
        steps.push_back("core ended");
    }
    void keepCore() override { steps.push_back("keep core"); }
    void quit() override { steps.push_back("quit"); }
};

TEST(QuitFlow, EachAnswerOfTheConfirmationAndTheOrderOfTheStopThenQuit) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    // Kept so that the actor that was there before can be put back at the end.
    const MainActor previous = MainActor::current();
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    struct Row {
        const char* name;
        bool running;
        int answer;
        std::vector<std::string> steps;
    };
    const Row rows[] = {
        {"the proxy does not run: no question, and MuveloCore, where the app started it, ends first", false, 0,
         {"end core", "core ended", "quit"}},
        {"Keep Proxy Running: neither the tunnel nor MuveloCore is stopped, and MuveloCore outlives the app", true, 0,
         {"ask", "keep core", "quit"}},
        {"Stop Proxy & Quit", true, 1, {"ask", "stop", "stop settled", "end core", "core ended", "quit"}},
        {"Cancel", true, 2, {"ask"}},
        {"closed without an answer", true, -1, {"ask"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // New services for each row, so the steps of one case do not run into the next.
        auto services = std::make_shared<QuitSteps>();
        services->running = r.running;
        services->answer = r.answer;
        confirmQuit(services);
        // The longest path sleeps 2 s for the stop and 1 s for the core, so 10 s of virtual time
        // covers it. For Cancel, the same wait shows that nothing follows the question later on.
        vt.advance(Seconds(10));
        EXPECT_EQ(services->steps, r.steps);
    }
    MainActor::install(previous);
}

} // namespace
} // namespace muvelo
