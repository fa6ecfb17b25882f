// Flow close reasons: the socket error of each, and which reasons are the same.

#include "shared/traffic/FlowCloseReason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace muvelo {
namespace {

using Failure = FlowCloseReason::ConnectFailure;

TEST(FlowCloseReason, SocketErrors) {
    struct Case {
        FlowCloseReason reason;
        std::optional<int> error;
    };
    const std::vector<Case> cases{
        {FlowCloseReason::couldNotConnect(Failure::timedOut), ETIMEDOUT},
        {FlowCloseReason::couldNotConnect(Failure::interfaceUnavailable), ENETUNREACH},
        {FlowCloseReason::couldNotConnect(Failure::refused), ECONNREFUSED},
        {FlowCloseReason::finished(), std::nullopt},
        {FlowCloseReason::upstreamBroke(), ECONNRESET},
        {FlowCloseReason::aborted(), ECONNABORTED},
        {FlowCloseReason::refused(), ECONNREFUSED},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].reason.posixError(), cases[i].error) << i;
        // Each reason equals only itself, however alike two errors are.
        for (std::size_t j = 0; j < cases.size(); ++j) EXPECT_EQ(cases[i].reason == cases[j].reason, i == j) << i << "," << j;
    }
}

TEST(FlowCloseReason, TheConnectFailureCountsOnlyForFailedConnects) {
    FlowCloseReason a = FlowCloseReason::aborted();
    FlowCloseReason b = FlowCloseReason::aborted();
    a.connectFailure = Failure::timedOut;
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace muvelo
