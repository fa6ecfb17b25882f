// TCP relay ending: the pump's reaction to each event in turn and the close reason the relay ends with.

#include "shared/transport/TCPRelayEnding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using Side = TCPRelayEnding::Side;
using Reaction = TCPRelayEnding::Reaction;

struct RelayEndingStep {
    enum class Event { ended, failed } event;
    Side side;
    // For `ended` the reaction, for `failed` whether the relay must finish.
    Reaction reaction = Reaction::ignore;
    bool mustFinish = false;
};

TEST(TCPRelayEnding, EventSequences) {
    using E = RelayEndingStep::Event;
    struct Case {
        std::string name;
        std::vector<RelayEndingStep> steps;
        bool layerFailed;
        FlowCloseReason reason;
        std::optional<Side> firstToEnd;
    };
    const std::vector<Case> cases{
        {"upstream ends, then the app",
         {{E::ended, Side::upstream, Reaction::closeAppWrite}, {E::ended, Side::app, Reaction::finish}},
         false, FlowCloseReason::finished(), Side::upstream},
        {"app ends first; a later upstream end is ignored",
         {{E::ended, Side::app, Reaction::finish}, {E::ended, Side::upstream, Reaction::ignore}},
         true, FlowCloseReason::finished(), Side::app},
        {"the same side twice",
         {{E::ended, Side::upstream, Reaction::closeAppWrite}, {E::ended, Side::upstream, Reaction::ignore}},
         false, FlowCloseReason::finished(), Side::upstream},
        {"upstream ended, then fails",
         {{E::ended, Side::upstream, Reaction::closeAppWrite}, {E::failed, Side::upstream, {}, true}},
         false, FlowCloseReason::upstreamBroke(), Side::upstream},
        {"the app side fails",
         {{E::failed, Side::app, {}, true}, {E::failed, Side::upstream, {}, false}},
         true, FlowCloseReason::finished(), Side::app},
        {"upstream fails; nothing after counts",
         {{E::failed, Side::upstream, {}, true}, {E::ended, Side::app, Reaction::ignore}},
         false, FlowCloseReason::upstreamBroke(), Side::upstream},
        {"app ended, then a failure is too late",
         {{E::ended, Side::app, Reaction::finish}, {E::failed, Side::upstream, {}, false}},
         true, FlowCloseReason::finished(), Side::app},
        {"given up after only the upstream ended", {{E::ended, Side::upstream, Reaction::closeAppWrite}},
         true, FlowCloseReason::finished(), Side::upstream},
        {"given up with nothing ended", {}, false, FlowCloseReason::aborted(), std::nullopt},
        {"given up with nothing ended and a failed layer", {}, true, FlowCloseReason::upstreamBroke(), std::nullopt},
    };
    for (const Case& c : cases) {
        TCPRelayEnding ending;
        for (const RelayEndingStep& step : c.steps) {
            if (step.event == E::ended) EXPECT_EQ(ending.streamEnded(step.side), step.reaction) << c.name;
            else EXPECT_EQ(ending.streamFailed(step.side), step.mustFinish) << c.name;
        }
        ending.giveUp();
        EXPECT_EQ(ending.closeReason(c.layerFailed), c.reason) << c.name;
        EXPECT_EQ(ending.firstToEnd, c.firstToEnd) << c.name;
    }
}

TEST(TCPRelayEnding, NothingChangesOnceGivenUp) {
    TCPRelayEnding ending;
    ending.giveUp();
    const TCPRelayEnding given = ending;
    EXPECT_EQ(given.endedWhenGivenUp, std::set<Side>{});
    EXPECT_EQ(ending.streamEnded(Side::app), Reaction::ignore);
    EXPECT_EQ(ending.streamEnded(Side::upstream), Reaction::ignore);
    EXPECT_FALSE(ending.streamFailed(Side::upstream));
    ending.giveUp();
    EXPECT_EQ(ending, given);
    EXPECT_EQ(ending.closeReason(false), FlowCloseReason::aborted());

    // A settled ending is not given up over again: what had ended then stays recorded as it was.
    TCPRelayEnding finished;
    finished.streamEnded(Side::app);
    finished.giveUp();
    EXPECT_FALSE(finished.endedWhenGivenUp.has_value());
}

} // namespace
} // namespace muvelo
