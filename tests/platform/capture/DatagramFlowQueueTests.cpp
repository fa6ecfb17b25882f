#include "platform/capture/detail/DatagramFlowQueue.h"

#include "platform/provider/ProviderError.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::capture {
namespace {

using detail::DatagramFlowQueue;

// What one read was answered with.
struct Answer {
    bool answered = false;
    std::vector<Bytes> datagrams;
    std::vector<provider::HostEndpoint> from;
    std::optional<provider::ProviderError> error;
};

provider::DatagramsCompletion into(Answer& answer) {
    return [&answer](std::optional<std::vector<Bytes>> datagrams, std::optional<std::vector<provider::HostEndpoint>> from,
                     std::optional<provider::ProviderError> error) {
        answer.answered = true;
        if (datagrams) answer.datagrams = std::move(*datagrams);
        if (from) answer.from = std::move(*from);
        answer.error = std::move(error);
    };
}



// A read takes all that waits at once; a read on an empty queue waits for the next datagram; a
// second waiting read is refused; past the bound datagrams are dropped.
TEST(DatagramFlowQueue, AReadTakesAllThatWaitsOrWaitsForTheNext) {
    DatagramFlowQueue queue(2);
    const provider::HostEndpoint peer{"192.0.2.7", "53"};
    EXPECT_TRUE(queue.deliver(testsupport::ascii("a"), peer));
    EXPECT_TRUE(queue.deliver(testsupport::ascii("b"), peer));
    EXPECT_FALSE(queue.deliver(testsupport::ascii("dropped"), peer));
    Answer first;
    EXPECT_FALSE(queue.read(into(first)));
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.datagrams, (std::vector<Bytes>{testsupport::ascii("a"), testsupport::ascii("b")}));
    EXPECT_EQ(first.from.size(), 2u);

    Answer waiting;
    EXPECT_TRUE(queue.read(into(waiting)));
    EXPECT_TRUE(queue.readWaits());
    Answer second;
    EXPECT_FALSE(queue.read(into(second)));
    ASSERT_TRUE(second.error);
    EXPECT_EQ(*second.error, flowError(provider::FlowErrorCode::readAlreadyPending));
    bool noted = false;
    EXPECT_TRUE(queue.deliver(testsupport::ascii("c"), peer, [&] { noted = !waiting.answered; }));
    EXPECT_TRUE(noted) << "the datagram is noted before the waiting read is answered";
    ASSERT_TRUE(waiting.answered);
    EXPECT_EQ(waiting.datagrams, std::vector<Bytes>{testsupport::ascii("c")});
    EXPECT_FALSE(queue.readWaits());
}

// The ends: a closed read side and an ended flow answer with the end, a released flow with an
// error; each answers a waiting read and drops what came after.
TEST(DatagramFlowQueue, ClosedEndedAndReleasedFlowsAnswerTheirReads) {
    const provider::HostEndpoint peer{"192.0.2.7", "53"};
    struct Case {
        const char* name;
        void (DatagramFlowQueue::*close)();
        std::optional<provider::ProviderError> error;
    };
    const Case cases[] = {
        {"closed", &DatagramFlowQueue::closeRead, std::nullopt},
        {"ended", &DatagramFlowQueue::end, std::nullopt},
        {"released", &DatagramFlowQueue::release, flowError(provider::FlowErrorCode::notConnected)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DatagramFlowQueue queue(8);
        Answer waiting;
        EXPECT_TRUE(queue.read(into(waiting)));
        (queue.*c.close)();
        ASSERT_TRUE(waiting.answered);
        EXPECT_TRUE(waiting.datagrams.empty());
        EXPECT_EQ(waiting.error, c.error);
        EXPECT_FALSE(queue.deliver(testsupport::ascii("late"), peer));
        Answer later;
        EXPECT_FALSE(queue.read(into(later)));
        ASSERT_TRUE(later.answered);
        EXPECT_TRUE(later.datagrams.empty());
        EXPECT_EQ(later.error, c.error);
    }
}

} // namespace
} // namespace muvelo::platform::capture
