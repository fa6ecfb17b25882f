/*
 * Checks how a posted notification reaches its observers: post() leaves a delivery on the executor
 * of each observer of that name, and the callback runs there later. The value addObserver()
 * returns holds the registration, and removing or destroying it also stops deliveries still
 * waiting. Two tests use virtual time, so nothing is delivered before runUntilIdle(); the last one
 * uses a real queue and a second thread.
 */
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/RuntimeTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::runtime {
namespace {

using testing::VirtualTimeExecutor;

TEST(NotificationCenterTest, DeliversOnTheObserversQueueAfterPostReturns) {
    VirtualTimeExecutor vt;
    SerialQueue queue = vt.makeQueue("observer");
    NotificationCenter center;
    std::vector<std::string> seen;
    auto status = center.addObserver("status", queue.executor(), [&](const Notification& n) {
        EXPECT_TRUE(queue.isCurrent());
        seen.push_back(n.name + ":" + std::any_cast<std::string>(n.object));
    });
    // Observes a name that is not posted here, so a delivery that ignored names would show up in
    // seen. The token is kept in a variable because dropping it would end the registration.
    auto other = center.addObserver("saved", queue.executor(), [&](const Notification& n) { seen.push_back(n.name); });
    center.post({"status", std::string("connected")});
    center.post({"status", std::string("disconnected")});
    EXPECT_TRUE(seen.empty());
    vt.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"status:connected", "status:disconnected"}));
}

TEST(NotificationCenterTest, ARemovedObserverGetsNothingMoreEvenWhatWasAlreadyPosted) {
    VirtualTimeExecutor vt;
    NotificationCenter center;
    int explicitRemoval = 0, droppedToken = 0, kept = 0;
    auto removed = center.addObserver("n", vt.executor(), [&](const Notification&) { ++explicitRemoval; });
    std::optional<NotificationCenter::Observation> dropped =
        center.addObserver("n", vt.executor(), [&](const Notification&) { ++droppedToken; });
    auto stays = center.addObserver("n", vt.executor(), [&](const Notification&) { ++kept; });
    // This post is queued for all three observers, the second for the remaining one only. Hence
    // kept reaches 2, while the other two stay at 0 although a delivery was already waiting for
    // them.
    center.post({"n", {}});
    removed.remove();
    dropped.reset();
    center.post({"n", {}});
    vt.runUntilIdle();
    EXPECT_EQ(explicitRemoval, 0);
    EXPECT_EQ(droppedToken, 0);
    EXPECT_EQ(kept, 2);
    // A poster may ask first whether anyone still listens.
    EXPECT_TRUE(center.hasObservers("n"));
    EXPECT_FALSE(center.hasObservers("m"));
    stays.remove();
    EXPECT_FALSE(center.hasObservers("n"));
}

TEST(NotificationCenterTest, PostingWhileObserversComeAndGoIsSafe) {
    NotificationCenter center;
    SerialQueue queue("observers");
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread poster([&] {
        while (!stop) {
            center.post({"tick", 1});
        }
    });
    for (int i = 0; i < 300; ++i) {
        // The token dies at the end of each pass, so 300 registrations come and go under the
        // poster. How many ticks arrive depends on scheduling, so the number is reported but not
        // checked.
        auto observation = center.addObserver("tick", queue.executor(), [&](const Notification& n) {
            delivered.fetch_add(std::any_cast<int>(n.object));
        });
    }
    stop = true;
    poster.join();
    // With the poster joined no new delivery can be queued; this empty item waits its turn behind
    // those left, which may still refer to the local counter.
    queue.syncOrInline([] {});
    SUCCEED() << delivered.load() << " deliveries";
}

} // namespace
} // namespace muvelo::platform::runtime
