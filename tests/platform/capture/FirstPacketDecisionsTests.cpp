// The first packets of captured flows, decided once per app socket, over a hand-driven timer and
// looks the tests write: a SYN sent again gets the first one's verdict; a socket whose program is
// not found yet waits, looked at again at growing intervals, and is decided once its program is found,
// once it ends, or at the deadline without its owner; the queue's thread is never held meanwhile.
// And what a look reads of /proc when the program holding the socket is exiting.
#include "platform/capture/detail/FirstPacketDecisions.h"

#include "platform/system/testing/FakeProcessTable.h"
#include "tests/platform/capture/FirstPacketFakes.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace muvelo::platform::capture::detail {
namespace {

using namespace std::chrono_literals;
using namespace decisionfakes;

const QueueVerdict taken{QueueVerdict::accept, 2u, 2u};
const QueueVerdict unowned_{QueueVerdict::accept, 16u, 16u};
const QueueVerdict dropped{QueueVerdict::drop, std::nullopt, std::nullopt};

class FirstPacketDecisionsTest : public ::testing::Test {
protected:
    FirstPacketDecisionsTest() {
        auto hand = std::make_unique<HandTimer>();
        timer = hand.get();
        FirstPacketDecisionsOptions options;
        options.ownerDeadline = 300ms;
        options.firstRetry = 5ms;
        options.waitingLimit = 2;
        decisions = std::make_unique<FirstPacketDecisions>(options, std::move(hand), [this](const QueueTicket& t, const QueueVerdict& v) {
            std::lock_guard lock(mutex);
            answered.push_back({t, v});
        });
    }

    // A first packet of flow `key`, whose looks find what `seen` holds, decided as the tests' provider
    // would: its owner's flow taken, one without owner handed back, an ended one dropped.
    QueueVerdict packet(const std::string& key, std::uint32_t id, Sightings& seen,
                        std::chrono::milliseconds remember = 5000ms) {
        return decisions->decide(key, QueueTicket{4300, id, 1}, remember, [&seen] { return seen.next(); },
                                 [this](const FlowLook& look) {
                                     ++decided;
                                     if (look.ended()) return dropped;
                                     return look.ownerFound() ? taken : unowned_;
                                 });
    }
    std::vector<Answered> answers() {
        std::lock_guard lock(mutex);
        return answered;
    }

    HandTimer* timer = nullptr;
    std::unique_ptr<FirstPacketDecisions> decisions;
    std::mutex mutex;
    std::vector<Answered> answered;
    std::atomic<int> decided{0};
};

TEST_F(FirstPacketDecisionsTest, ASecondPacketOfADecidedSocketGetsItsVerdictAndAnotherSocketIsDecidedAnew) {
    Sightings first{{owned(77)}};
    EXPECT_TRUE(sameVerdict(packet("a|b", 1, first), taken));
    // The SYN sent again while the first waited in a queue: the same socket, no second decision.
    Sightings again{{unowned(77)}};
    EXPECT_TRUE(sameVerdict(packet("a|b", 2, again), taken));
    EXPECT_EQ(decided, 1);
    // A new socket on the same addresses (another cookie) is a flow of its own.
    Sightings next{{unowned(78)}};
    EXPECT_EQ(packet("a|b", 3, next).kind, QueueVerdict::later);
    timer->advance(400ms);
    EXPECT_EQ(decided, 2);
    // Remembered only for its while.
    timer->advance(10s);
    Sightings late{{owned(77)}};
    EXPECT_TRUE(sameVerdict(packet("a|b", 4, late), taken));
    EXPECT_EQ(decided, 3);
}

TEST_F(FirstPacketDecisionsTest, ASocketWhoseProgramAppearsLateWaitsForItAndItsOtherPacketsWithIt) {
    Sightings seen{{unowned(5), unowned(5), owned(5)}};
    EXPECT_EQ(packet("flow", 1, seen).kind, QueueVerdict::later);
    EXPECT_EQ(decided, 0);
    // Its SYN sent again meanwhile waits with it.
    Sightings again{{unowned(5)}};
    EXPECT_EQ(packet("flow", 2, again).kind, QueueVerdict::later);
    EXPECT_EQ(decisions->waiting(), 1u);
    timer->advance(5ms); // the second look: still none
    EXPECT_TRUE(answers().empty());
    timer->advance(10ms); // the third: found
    ASSERT_EQ(answers().size(), 2u);
    for (const Answered& a : answers()) EXPECT_TRUE(sameVerdict(a.verdict, taken));
    EXPECT_EQ(answers()[0].ticket.id, 1u);
    EXPECT_EQ(answers()[1].ticket.id, 2u);
    EXPECT_EQ(decided, 1);
    EXPECT_EQ(decisions->waiting(), 0u);
    EXPECT_EQ(seen.looks, 3u);
}

TEST_F(FirstPacketDecisionsTest, AProgramNeverFoundIsGivenUpOnAtTheDeadlineAfterFewLooks) {
    Sightings seen{{unowned(9)}};
    EXPECT_EQ(packet("flow", 1, seen).kind, QueueVerdict::later);
    timer->advance(299ms);
    EXPECT_TRUE(answers().empty()) << "not before the deadline";
    timer->advance(1ms);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_TRUE(sameVerdict(answers()[0].verdict, unowned_));
    // 5, 10, 20, 40, 80, 160 ms apart, the last one cut to the deadline.
    EXPECT_LE(seen.looks, 8u);
    EXPECT_GE(seen.looks, 6u);
    EXPECT_EQ(timer->scheduled(), 0u);
}

TEST_F(FirstPacketDecisionsTest, ASocketThatEndsWhileItWaitsIsDecidedAtTheLookThatSeesIt) {
    struct Case {
        const char* what;
        std::vector<FlowLook> looks;
    };
    const Case cases[] = {
        {"its program exited and the socket closed", {unowned(3), gone()}},
        {"the program found was exiting, then the socket closed", {ownerEnding(3), ownerEnding(3), gone()}},
        {"another socket took its addresses", {unowned(3), unowned(4)}},
        {"closed by its program, waiting out its close", {unowned(3), [] {
             FlowLook closed = unowned(3);
             closed.socket->inode = 0;
             return closed;
         }()}},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        Sightings seen{{c.looks.begin(), c.looks.end()}};
        const std::string key = std::string("flow ") + c.what;
        const std::size_t before = answers().size();
        EXPECT_EQ(packet(key, ++id, seen).kind, QueueVerdict::later) << c.what;
        timer->advance(100ms);
        ASSERT_EQ(answers().size(), before + 1) << c.what;
        EXPECT_TRUE(sameVerdict(answers().back().verdict, dropped)) << c.what;
        EXPECT_EQ(seen.looks, c.looks.size()) << c.what << ": decided at the look that saw it end";
    }
}

TEST_F(FirstPacketDecisionsTest, WhatNeedsNoWaitIsDecidedAtOnceAndNotKeptWhereNotAsked) {
    // Gone before the first look: nobody sends on it.
    Sightings none{{gone()}};
    EXPECT_TRUE(sameVerdict(packet("g", 1, none), dropped));
    // A datagram socket's decision is kept only while it is made: later ones are answered elsewhere.
    Sightings datagram{{owned(11)}};
    EXPECT_TRUE(sameVerdict(packet("udp", 2, datagram, 0ms), taken));
    EXPECT_TRUE(sameVerdict(packet("udp", 3, datagram, 0ms), taken));
    EXPECT_EQ(decided, 3);
    EXPECT_TRUE(answers().empty());
}

TEST_F(FirstPacketDecisionsTest, BeyondItsLimitOrOnceStoppedAFlowIsDecidedAtOnceWithoutItsOwner) {
    Sightings a{{unowned(1)}}, b{{unowned(2)}}, c{{unowned(3)}};
    EXPECT_EQ(packet("a", 1, a).kind, QueueVerdict::later);
    EXPECT_EQ(packet("b", 2, b).kind, QueueVerdict::later);
    EXPECT_TRUE(sameVerdict(packet("c", 3, c), unowned_)) << "two wait already";
    decisions->stop();
    // What waited is not answered once stopped (the queue let go of its packets), nor put off again.
    timer->advance(1s);
    EXPECT_TRUE(answers().empty());
    Sightings d{{unowned(4)}};
    EXPECT_TRUE(sameVerdict(packet("d", 4, d), unowned_));
}

TEST_F(FirstPacketDecisionsTest, PacketsOfOneSocketOnTwoQueuesAtOnceShareOneDecision) {
    // The first packet's decision is under way on one queue's thread when the second comes on another.
    std::mutex gate;
    std::condition_variable changed;
    bool entered = false, release = false;
    std::atomic<int> decisionsMade{0};
    const auto slow = [&](const FlowLook&) {
        ++decisionsMade;
        std::unique_lock lock(gate);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return taken;
    };
    QueueVerdict first;
    std::thread queue([&] {
        first = decisions->decide("both", QueueTicket{4300, 1, 1}, 5000ms, [] { return owned(21); }, slow);
    });
    {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return entered; });
    }
    const QueueVerdict second =
        decisions->decide("both", QueueTicket{4301, 2, 1}, 5000ms, [] { return owned(21); }, slow);
    EXPECT_EQ(second.kind, QueueVerdict::later);
    {
        std::lock_guard lock(gate);
        release = true;
        changed.notify_all();
    }
    queue.join();
    EXPECT_TRUE(sameVerdict(first, taken));
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].ticket.queue, 4301u);
    EXPECT_TRUE(sameVerdict(answers()[0].verdict, taken));
    EXPECT_EQ(decisionsMade, 1);
}

// Decisions kept at once are bounded: past the bound the oldest is forgotten first, and its socket's
// next packet is decided anew.
TEST(FirstPacketDecisionsBound, TheOldestDecisionGoesFirst) {
    FirstPacketDecisionsOptions options;
    options.rememberedLimit = 2;
    FirstPacketDecisions decisions(options, std::make_unique<HandTimer>(), [](const QueueTicket&, const QueueVerdict&) {});
    int decided = 0;
    const auto packet = [&](const char* key, std::uint64_t cookie) {
        decisions.decide(key, QueueTicket{}, 5000ms, [cookie] { return owned(cookie); }, [&](const FlowLook&) {
            ++decided;
            return taken;
        });
    };
    packet("a", 1);
    packet("b", 2);
    packet("c", 3);
    EXPECT_EQ(decided, 3);
    packet("c", 3);
    packet("b", 2);
    EXPECT_EQ(decided, 3) << "the two newest are kept";
    packet("a", 1);
    EXPECT_EQ(decided, 4) << "the oldest was forgotten";
}

// The live timer runs what falls due on its own thread, and nothing after it stopped.
TEST(DecisionTimer, RunsWorkWhenDueAndNoneAfterItStopped) {
    auto timer = DecisionTimer::thread();
    std::atomic<int> ran{0};
    timer->at(timer->now() + 20ms, [&] { ++ran; });
    timer->at(timer->now(), [&] { ++ran; });
    EXPECT_TRUE(testsupport::eventually([&] { return ran == 2; }));
    timer->at(timer->now() + 24h, [&] { ++ran; });
    timer->stop();
    timer->at(timer->now(), [&] { ++ran; });
    EXPECT_EQ(ran, 2);
}

// A look at a socket whose program has begun to exit finds no owner to decide by: the decision waits
// for the socket to close, which it is about to.
TEST(FlowLookOfProc, AProgramThatIsExitingIsNoOwnerAndOneRunningIs) {
    for (const bool ending : {false, true}) {
        system::testing::FakeProcessTable proc;
        system::testing::FakeProcess program;
        program.pid = 5150;
        program.executable = "/usr/bin/held";
        program.descriptors = {{3, "socket:[31337]"}};
        program.ending = ending;
        proc.add(program);
        AttributionCaches caches(proc.table());
        sockaddr_storage local{};
        local.ss_family = AF_INET;
        FlowLook look;
        look.socket = socketWith(8, 31337);
        look.who = attributeFoundSocket(look.socket, local, nullptr, caches);
        ASSERT_EQ(look.who.processID, std::optional<system::ProcessID>(5150)) << ending;
        EXPECT_EQ(look.who.ownerEnding, ending);
        EXPECT_EQ(look.ownerFound(), !ending);
        EXPECT_FALSE(look.ended());
    }
}

} // namespace
} // namespace muvelo::platform::capture::detail
