// The kill switch's verdicts on its held users' flows, over a hand-driven timer, looks the tests write
// and a content filter that holds as MuveloFilter's does: a socket whose program is not found yet
// waits for it, its SYN sent again meanwhile with it, and the one verdict both get is the program's
// and goes into the flow's label; one whose program never comes is decided at the deadline as a flow
// without an owner, held while MuveloCore's proxy does not serve. And a change of whether labels are
// kept awaits the verdict put off that is being given.

#include "platform/capture/detail/FilterFlowDecisions.h"

#include "platform/system/AuditToken.h"
#include "tests/platform/capture/FirstPacketFakes.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace muvelo::platform::capture::detail {
namespace {

using namespace std::chrono_literals;
using namespace decisionfakes;

constexpr std::uint32_t filterDecisionHeldProgram = 7001, filterDecisionFreeProgram = 7002;

// What the kill switch's filter does: while `holding` (MuveloCore's proxy does not serve) it drops the
// held program's flows and those whose program is not known; otherwise it drops nothing.
class FilterDecisionFilter final : public provider::FilterDataProviderBase {
public:
    void startFilter(provider::ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    provider::FilterNewFlowVerdict handleNewFlow(const provider::FilterSocketFlow& flow) override {
        ++asked;
        const std::optional<bool> held = holds(flow);
        return holding && (!held || *held) ? provider::FilterNewFlowVerdict::dropVerdict()
                                           : provider::FilterNewFlowVerdict::allowVerdict();
    }
    // Whether the kill switch holds the flow's program, whatever the proxy does; none without a program.
    static std::optional<bool> holds(const provider::FilterSocketFlow& flow) {
        if (!flow.sourceAppAuditToken) return std::nullopt;
        return system::auditToken::word(*flow.sourceAppAuditToken, system::auditToken::processID) == filterDecisionHeldProgram;
    }
    std::atomic<bool> holding{true};
    std::atomic<int> asked{0};
};

// Its answers never come late here: a late one would be its own verdict.
FilterQueueGate filterDecisionGate(const std::shared_ptr<FilterDecisionFilter>& filter) {
    return FilterQueueGate(FilterQueueGateOptions{[filter] { return filter; }, testsupport::eventuallyLimit, 2, {}},
                           [](const provider::FilterSocketFlow& flow) { return FilterDecisionFilter::holds(flow); });
}

QueuedPacketAddresses filterDecisionSyn(std::uint16_t appPort) {
    QueuedPacketAddresses parsed;
    parsed.protocol = IPPROTO_TCP;
    parsed.tcpSyn = true;
    auto& from = reinterpret_cast<sockaddr_in&>(parsed.source);
    auto& to = reinterpret_cast<sockaddr_in&>(parsed.destination);
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "198.51.100.1", &from.sin_addr);
    ::inet_pton(AF_INET, "198.51.100.2", &to.sin_addr);
    from.sin_port = htons(appPort);
    to.sin_port = htons(8080);
    return parsed;
}

// A packet of the first held user's queue.
QueuedPacket filterDecisionPacket(std::uint32_t id, std::uint32_t mark = 0) {
    QueuedPacket packet;
    packet.queue = 4311;
    packet.ticket = {4311, id, 1, mark};
    packet.mark = mark;
    return packet;
}

const FilterHostRulesConfig filterDecisionRules{};
const QueueVerdict passesFree{QueueVerdict::repeat, 0x4d430100u, std::nullopt};
const QueueVerdict passesFreeTaken{QueueVerdict::repeat, 0x4d430101u, std::nullopt};
const QueueVerdict passesHeldFlow{QueueVerdict::repeat, 0x4d430102u, std::nullopt};
const QueueVerdict passesHeldFlowTaken{QueueVerdict::repeat, 0x4d430103u, std::nullopt};
const QueueVerdict refusedHeldFlow{QueueVerdict::repeat, 0x4d430104u, std::nullopt};
// Refused or passed without a label: asked about again at its next packet.
const QueueVerdict refusedUnlabelled{QueueVerdict::repeat, 0x4d430020u, std::nullopt};
const QueueVerdict passesUnlabelled{QueueVerdict::accept, std::nullopt, std::nullopt};
const QueueVerdict droppedUnlabelled{QueueVerdict::drop, std::nullopt, std::nullopt};

class FilterFlowDecisionsTest : public ::testing::Test {
protected:
    FilterFlowDecisionsTest() : gate(filterDecisionGate(filter)) {
        gate.setSettings(provider::FilterSettings{});
        FirstPacketDecisionsOptions waits;
        waits.ownerDeadline = 300ms;
        waits.firstRetry = 5ms;
        waits.waitingLimit = 2;
        decisions = std::make_unique<FilterFlowDecisions>(
            filterDecisionRules, waits, 2, gate, [this](const QueuedPacketAddresses&, std::size_t) { return seen.next(); },
            [this] { return labelsKept.load(); }, [this] { return filter->holding.load(); },
            [this] {
                auto hand = std::make_unique<HandTimer>();
                timers.push_back(hand.get());
                return hand;
            },
            [this](const QueueTicket& t, const QueueVerdict& v) {
                std::lock_guard lock(mutex);
                answered.push_back({t, v});
            });
        timer = timers.at(0);
    }
    std::vector<Answered> answers() {
        std::lock_guard lock(mutex);
        return answered;
    }

    std::shared_ptr<FilterDecisionFilter> filter = std::make_shared<FilterDecisionFilter>();
    FilterQueueGate gate;
    // Each user's, the first user's.
    std::vector<HandTimer*> timers;
    HandTimer* timer = nullptr;
    Sightings seen;
    std::atomic<bool> labelsKept{true};
    std::unique_ptr<FilterFlowDecisions> decisions;
    std::mutex mutex;
    std::vector<Answered> answered;
};

TEST_F(FilterFlowDecisionsTest, ASocketWhoseProgramComesLateIsDecidedOnceAsItsProgramsWithItsSynSentAgain) {
    struct Case {
        const char* what;
        // What the looks after the first packet's and its SYN's sent again find.
        std::vector<FlowLook> later;
        bool holding;
        bool labelsKept;
        bool servesMeanwhile;  // MuveloCore's proxy begins to serve while the flow waits
        QueueVerdict first;    // the first SYN's verdict (unmarked)
        QueueVerdict again;    // the SYN sent again, which carries MuveloCore's taken mark
    };
    const Case cases[] = {
        {"a free program takes the socket", {unowned(5), owned(5, filterDecisionFreeProgram)}, true, true, false,
         passesFree, passesFreeTaken},
        {"a held program takes it while the proxy does not serve", {owned(5, filterDecisionHeldProgram)}, true, true,
         false, refusedHeldFlow, refusedHeldFlow},
        {"a held program takes it while the proxy serves", {owned(5, filterDecisionHeldProgram)}, false, true, false,
         passesHeldFlow, passesHeldFlowTaken},
        {"no program takes it while the proxy does not serve", {unowned(5)}, true, true, false, refusedUnlabelled,
         refusedUnlabelled},
        {"no program takes it while the proxy serves", {unowned(5)}, false, true, false, passesUnlabelled,
         passesUnlabelled},
        {"its maker exits and the socket closes", {gone()}, true, true, false, refusedUnlabelled, refusedUnlabelled},
        {"a free program takes it while labels are not kept", {owned(5, filterDecisionFreeProgram)}, true, false, false,
         passesUnlabelled, passesUnlabelled},
        // Sent before the proxy served, which MuveloCore may have passed over unclaimed: sent again, not let out.
        {"a held program takes it once the proxy serves", {owned(5, filterDecisionHeldProgram)}, true, true, true,
         droppedUnlabelled, droppedUnlabelled},
        {"no program takes it, the proxy serving by then", {unowned(5)}, true, true, true, droppedUnlabelled,
         droppedUnlabelled},
        {"a free program takes it once the proxy serves", {owned(5, filterDecisionFreeProgram)}, true, true, true,
         passesFree, passesFreeTaken},
    };
    std::uint32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        filter->holding = c.holding;
        labelsKept = c.labelsKept;
        seen = Sightings{{unowned(5), unowned(5)}};
        seen.ahead.insert(seen.ahead.end(), c.later.begin(), c.later.end());
        const int askedBefore = filter->asked;
        const std::size_t answeredBefore = answers().size();
        const QueuedPacketAddresses syn = filterDecisionSyn(static_cast<std::uint16_t>(41000 + id));
        const std::uint32_t firstID = ++id, againID = ++id;
        EXPECT_EQ(decisions->decide(filterDecisionPacket(firstID), syn, 0).kind, QueueVerdict::later);
        EXPECT_EQ(decisions->decide(filterDecisionPacket(againID, filterDecisionRules.takenMark), syn, 0).kind,
                  QueueVerdict::later);
        EXPECT_EQ(decisions->waiting(), 1u) << "one flow waits";
        EXPECT_EQ(filter->asked, askedBefore) << "nothing is decided before its program is looked for again";
        if (c.servesMeanwhile) filter->holding = false;
        timer->advance(400ms);
        const std::vector<Answered> now = answers();
        ASSERT_EQ(now.size(), answeredBefore + 2);
        EXPECT_EQ(now[answeredBefore].ticket.id, firstID);
        EXPECT_TRUE(sameVerdict(now[answeredBefore].verdict, c.first)) << now[answeredBefore].verdict.mark.value_or(0);
        EXPECT_EQ(now[answeredBefore + 1].ticket.id, againID);
        EXPECT_TRUE(sameVerdict(now[answeredBefore + 1].verdict, c.again)) << now[answeredBefore + 1].verdict.mark.value_or(0);
        EXPECT_EQ(filter->asked, askedBefore + 1) << "decided once";
        EXPECT_EQ(decisions->waiting(), 0u);
    }
}

TEST_F(FilterFlowDecisionsTest, AFlowWhoseProgramIsThereIsDecidedAtOnceAndAnOwnOnePassesFree) {
    const QueuedPacketAddresses syn = filterDecisionSyn(42000);
    seen = Sightings{{owned(9, filterDecisionFreeProgram)}};
    EXPECT_TRUE(sameVerdict(decisions->decide(filterDecisionPacket(1), syn, 0), passesFree));
    seen = Sightings{{owned(9, filterDecisionHeldProgram)}};
    EXPECT_TRUE(sameVerdict(decisions->decide(filterDecisionPacket(2), syn, 0), refusedHeldFlow));
    // A packet whose mark the rules cannot give back passes as it is, unremembered.
    seen = Sightings{{owned(9, filterDecisionFreeProgram)}};
    EXPECT_TRUE(sameVerdict(decisions->decide(filterDecisionPacket(3, 0x10), syn, 0), passesUnlabelled));
    seen = Sightings{{owned(10, static_cast<system::ProcessID>(::getpid()))}};
    EXPECT_TRUE(sameVerdict(decisions->decide(filterDecisionPacket(4), syn, 0), passesFree));
    EXPECT_EQ(filter->asked, 3) << "its own flow asks nobody";
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(timer->scheduled(), 0u);
}

TEST_F(FilterFlowDecisionsTest, EachUsersFlowsWaitApart) {
    seen = Sightings{{unowned(20)}};
    // The first user's share of waits is taken: its next flow is decided at once, without its program.
    EXPECT_EQ(decisions->decide(filterDecisionPacket(1), filterDecisionSyn(44000), 0).kind, QueueVerdict::later);
    EXPECT_EQ(decisions->decide(filterDecisionPacket(2), filterDecisionSyn(44001), 0).kind, QueueVerdict::later);
    EXPECT_TRUE(sameVerdict(decisions->decide(filterDecisionPacket(3), filterDecisionSyn(44002), 0), refusedUnlabelled));
    // The second user's flows still wait, on a timer of their own.
    EXPECT_EQ(decisions->decide(filterDecisionPacket(4), filterDecisionSyn(44003), 1).kind, QueueVerdict::later);
    EXPECT_EQ(decisions->waiting(), 3u);
    ASSERT_EQ(timers.size(), 2u);
    timers[0]->advance(400ms);
    EXPECT_EQ(decisions->waiting(), 1u);
    timers[1]->advance(400ms);
    EXPECT_EQ(decisions->waiting(), 0u);
    EXPECT_EQ(answers().size(), 3u);
}

// The labels are forgotten on a change of the routing: before MuveloFilter clears them it stops keeping
// new verdicts in them and awaits the verdict put off that is being given, which may still set one.
TEST(FilterFlowDecisionsLabels, AChangeAwaitsTheVerdictPutOffThatIsBeingGiven) {
    const auto filter = std::make_shared<FilterDecisionFilter>();
    filter->holding = false;
    FilterQueueGate gate = filterDecisionGate(filter);
    gate.setSettings(provider::FilterSettings{});
    std::atomic<int> looks{0}, order{0}, answeredAt{-1}, awaitedAt{-1};
    std::atomic<bool> kept{true};
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::vector<QueueVerdict> given;
    FirstPacketDecisionsOptions waits;
    waits.ownerDeadline = testsupport::eventuallyLimit;
    waits.firstRetry = 1ms;
    FilterFlowDecisions decisions(
        filterDecisionRules, waits, 1, gate,
        [&](const QueuedPacketAddresses&, std::size_t) {
            return looks++ == 0 ? unowned(5) : owned(5, filterDecisionFreeProgram);
        },
        [&] { return kept.load(); }, [&] { return filter->holding.load(); }, [] { return DecisionTimer::thread(); },
        [&](const QueueTicket&, const QueueVerdict& verdict) {
            {
                std::lock_guard lock(mutex);
                given.push_back(verdict);
            }
            entered.set_value();
            released.wait();
            answeredAt = order++;
        });
    EXPECT_EQ(decisions.decide(filterDecisionPacket(1), filterDecisionSyn(43000), 0).kind, QueueVerdict::later);
    ASSERT_EQ(entered.get_future().wait_for(testsupport::eventuallyLimit), std::future_status::ready);
    kept = false;
    std::atomic<bool> awaiting{false};
    std::thread awaiter([&] {
        awaiting = true;
        decisions.awaitVerdictsPutOff();
        awaitedAt = order++;
    });
    ASSERT_TRUE(testsupport::eventually([&] { return awaiting.load(); }));
    release.set_value();
    awaiter.join();
    EXPECT_GT(awaitedAt.load(), answeredAt.load()) << "awaited until the verdict went";
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(given.size(), 1u);
        EXPECT_TRUE(sameVerdict(given[0], passesFree)) << "decided while the labels were kept";
    }
    // Decided after the change: no label.
    EXPECT_TRUE(sameVerdict(decisions.decide(filterDecisionPacket(2), filterDecisionSyn(43001), 0), passesUnlabelled));
    decisions.awaitVerdictsPutOff();  // none under way: at once
}

} // namespace
} // namespace muvelo::platform::capture::detail
