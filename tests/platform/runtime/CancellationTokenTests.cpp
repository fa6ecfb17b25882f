/*
 * Checks what cancel() guarantees when it is called more than once for the same token: from
 * several threads, from inside one of its own handlers, and through a second token whose handler
 * cancels the first. Handlers append to a log or raise a counter, and the tests compare that with
 * what had been recorded when each cancel() returned. The cases that could deadlock make their
 * calls on a guarded thread.
 */
#include "platform/runtime/CancellationToken.h"
#include "tests/support/RuntimeTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testsupport::hangGuard;
using testsupport::waitUntil;

// Runs `work` on its own thread; a call that never returns (a deadlock) fails the run instead of
// hanging it, since the stuck thread cannot be joined.
template <class Work>
void cancellationTokenRunOrAbort(Work work) {
    std::promise<void> finished;
    auto done = finished.get_future();
    std::thread([&work, &finished] {
        work();
        finished.set_value();
    }).detach();
    // Waiting on the future rather than joining puts a limit on how long a stuck call can hold the
    // test.
    if (done.wait_for(hangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the call never returned";
        // Returning is no option here: the detached thread still refers to work and finished,
        // which live in this frame and its caller's. The failure is recorded first because abort()
        // does not come back.
        std::abort();
    }
}

TEST(CancellationTokenTest, EveryConcurrentCancelReturnsOnlyAfterTheHandlersHaveRun) {
    constexpr int cancellers = 6;
    constexpr int handlerCount = 3;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        CancellationToken token;
        std::atomic<int> handlersRun{0};
        std::atomic<int> entered{0};
        std::mutex gateMutex;
        std::condition_variable gateOpened;
        bool gateOpen = false;
        std::vector<CancellationToken::Registration> registrations;
        // The first handler holds the run up until every canceller has at least reached cancel(),
        // so that all but one of them find the run under way.
        registrations.push_back(token.onCancel([&] {
            std::unique_lock lock(gateMutex);
            gateOpened.wait(lock, [&] { return gateOpen; });
            // The count rises after the gate opens, so a cancel() that returns while this handler
            // is still held would see too few handlers run.
            handlersRun.fetch_add(1);
        }));
        for (int i = 1; i < handlerCount; ++i) {
            registrations.push_back(token.onCancel([&] { handlersRun.fetch_add(1); }));
        }
        // Sized up front so that each thread writes an element of its own without a lock; the test
        // reads them after the joins. A slot still at -1 was never written.
        std::vector<int> seenOnReturn(cancellers, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < cancellers; ++i) {
            threads.emplace_back([&, i] {
                // Counted just before the call, since a canceller that waits inside cancel() could
                // not report itself until the gate had opened.
                entered.fetch_add(1);
                token.cancel();
                seenOnReturn[i] = handlersRun.load();
            });
        }
        waitUntil([&] { return entered.load() == cancellers; });
        {
            // The flag changes under the mutex, so the handler cannot check it, miss the
            // notification and then sleep for good.
            std::lock_guard lock(gateMutex);
            gateOpen = true;
        }
        gateOpened.notify_all();
        for (auto& thread : threads) {
            thread.join();
        }
        // All six entries must be 3; a canceller that did not wait for the run under way could
        // record 0, 1 or 2.
        EXPECT_EQ(seenOnReturn, std::vector<int>(cancellers, handlerCount)) << "round " << round;
        // Six cancels with three handlers still make 3 runs, not 18: the handlers run once per
        // token.
        EXPECT_EQ(handlersRun.load(), handlerCount);
    }
}

TEST(CancellationTokenTest, ACancelFromInsideAHandlerReturnsAtOnceAndTheRunGoesOn) {
    struct Case {
        const char* name;
        int nestingHandler; // which of the three handlers cancels its own token again
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"first", 0, {"h0 nested returned", "h0", "h1", "h2", "cancel returned", "late cancel returned"}},
        {"middle", 1, {"h0", "h1 nested returned", "h1", "h2", "cancel returned", "late cancel returned"}},
        {"last", 2, {"h0", "h1", "h2 nested returned", "h2", "cancel returned", "late cancel returned"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CancellationToken token;
        std::vector<std::string> events;
        std::vector<CancellationToken::Registration> registrations;
        for (int i = 0; i < 3; ++i) {
            const std::string name = std::string("h").append(std::to_string(i));
            const bool nests = i == c.nestingHandler;
            registrations.push_back(token.onCancel([&token, &events, name, nests] {
                if (nests) {
                    // The run under way is the one this handler belongs to, so waiting here for it
                    // to finish would mean waiting for itself.
                    token.cancel();
                    events.push_back(name + " nested returned");
                }
                // Logged after the nested call, so with the middle handler nesting the log reads
                // h0, h1 nested returned, h1, h2: the nested cancel neither starts h2 early nor
                // drops it.
                events.push_back(name);
            }));
        }
        cancellationTokenRunOrAbort([&] {
            token.cancel();
            events.push_back("cancel returned");
            // The run is over by now, so this call must return without adding any handler's name a
            // second time.
            token.cancel();
            events.push_back("late cancel returned");
        });
        EXPECT_EQ(events, c.events);
    }
}

TEST(CancellationTokenTest, AHandlerCancellingALinkedTokenThatCancelsItBackDoesNotDeadlock) {
    CancellationToken parent;
    CancellationToken child;
    std::vector<std::string> events;
    auto down = parent.onCancel([&] {
        events.push_back("parent handler");
        child.cancel();
    });
    auto up = child.onCancel([&] {
        events.push_back("child handler");
        // This closes the circle on one thread: parent's run is waiting for child.cancel(), which
        // is waiting for this handler. If the call waited for parent's run to end, none of the
        // three could finish.
        parent.cancel();
    });
    cancellationTokenRunOrAbort([&] { parent.cancel(); });
    // Each handler appears once, so the cancel coming back to parent did not start its handlers
    // again.
    EXPECT_EQ(events, (std::vector<std::string>{"parent handler", "child handler"}));
    EXPECT_TRUE(child.isCancelled());
}

} // namespace
} // namespace muvelo::platform::runtime
