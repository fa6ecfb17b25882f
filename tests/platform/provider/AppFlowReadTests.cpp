/*
 * Pins down how an app flow completes its reads when the I/O beneath it answers late, repeatedly
 * or not at all, and what remains of the flow once its connection is given away. A flow hands its
 * I/O a completion; the hand-answered I/Os store it, the test calls it when it suits, and the flow
 * passes the result on to the reader through the bound SerialQueue. Delivery is asynchronous, so
 * the tests wait on recorded calls or futures, and drain the queue before asserting that something
 * did not happen.
 */
#include "tests/support/Calls.h"

#include "platform/net/Connection.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/SerialQueue.h"
#include "tests/support/Bytes.h"
#include "tests/support/Sockets.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::platform::provider {
namespace {

using AppFlowReadCalls = testsupport::Calls<std::optional<Bytes>, std::optional<ProviderError>>;
using AppFlowDatagramCalls =
    testsupport::Calls<std::optional<std::vector<Bytes>>, std::optional<std::vector<HostEndpoint>>, std::optional<ProviderError>>;

constexpr auto appFlowBytes = testsupport::ascii;

// An I/O whose answers the test gives by hand, at any time and as often as it likes: every read
// completion it was handed stays callable, also after the flow let it go.
class HandAnsweredTCPIO final : public TCPFlowIO {
public:
    void open(ErrorCompletion done) override { done(std::nullopt); }
    // Only stores the completion. Nothing is ever removed, so an index keeps naming the same read:
    // 0 is the first read even after a second was started.
    void read(ReadCompletion done) override {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(done));
    }
    void write(Bytes, ErrorCompletion done) override { done(std::nullopt); }
    void closeRead(const std::optional<ProviderError>&) override {}
    void closeWrite(const std::optional<ProviderError>&) override {}
    // Notes the release but leaves waiting reads unanswered, so a completion that arrives after it
    // was produced by the flow itself.
    void release() override {
        std::lock_guard lock(mutex_);
        released_ = true;
    }

    // Calls the completion of the read handed over `index`-th.
    void answer(std::size_t index, std::optional<Bytes> data, std::optional<ProviderError> error = std::nullopt) {
        // The completion is copied, not moved, so the same index can be answered again. It is
        // called after the lock is dropped, because a completion that starts another read comes
        // back into read() and would block forever on the non-recursive mutex. An index with no
        // read makes at() throw.
        ReadCompletion done;
        {
            std::lock_guard lock(mutex_);
            done = reads_.at(index);
        }
        done(std::move(data), std::move(error));
    }
    std::size_t reads() {
        std::lock_guard lock(mutex_);
        return reads_.size();
    }
    bool released() {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    std::mutex mutex_;
    std::vector<ReadCompletion> reads_;
    bool released_ = false;
};

// The datagram counterpart: reads wait for the test, while opening and writing succeed at once.
class HandAnsweredUDPIO final : public UDPFlowIO {
public:
    void open(ErrorCompletion done) override { done(std::nullopt); }
    void readDatagrams(DatagramsCompletion done) override {
        std::lock_guard lock(mutex_);
        reads_.push_back(std::move(done));
    }
    void writeDatagrams(std::vector<Bytes>, std::vector<HostEndpoint>, ErrorCompletion done) override {
        done(std::nullopt);
    }
    void closeRead(const std::optional<ProviderError>&) override {}
    void closeWrite(const std::optional<ProviderError>&) override {}
    void release() override {}

    void answer(std::size_t index, std::vector<Bytes> datagrams) {
        DatagramsCompletion done;
        {
            std::lock_guard lock(mutex_);
            done = reads_.at(index);
        }
        // Datagrams and endpoints are parallel lists, so one endpoint is made for each datagram;
        // three datagrams get three copies of the same address.
        std::vector<HostEndpoint> endpoints(datagrams.size(), HostEndpoint{"198.18.0.1", "53"});
        done(std::move(datagrams), std::move(endpoints), std::nullopt);
    }

private:
    std::mutex mutex_;
    std::vector<DatagramsCompletion> reads_;
};

// Waits until everything submitted to the queue so far has run.
void appFlowDrain(const runtime::SerialQueue& queue) {
    queue.syncOrInline([] {});
}

TEST(AppFlowReads, AnAnswerTheIOGivesAgainNeverEndsALaterRead) {
    runtime::SerialQueue queue("tests.app-flow.reads");
    auto io = std::make_shared<HandAnsweredTCPIO>();
    auto flow = AppProxyTCPFlow::create({}, {}, {"192.0.2.1", "443"}, io);
    flow->bindCompletionQueue(queue);
    AppFlowReadCalls first, second;
    flow->readData(first.callback());
    io->answer(0, appFlowBytes("one"));
    // The first read has to be over before the next starts, or the flow would refuse the second as
    // already pending.
    ASSERT_TRUE(first.waitFor(1));
    flow->readData(second.callback());
    ASSERT_EQ(io->reads(), 2u);
    // The first read's completion called once more, with other bytes, while the second waits.
    io->answer(0, appFlowBytes("stale"));
    // The repeat is tried with bytes and with an error, since either could wrongly finish the
    // second read.
    io->answer(0, std::nullopt, flowError(FlowErrorCode::peerReset));
    // The third read is a probe. Its refusal with readAlreadyPending shows the second is still
    // waiting; had a stale answer ended that one, the third would have been accepted and left
    // waiting at the I/O.
    AppFlowReadCalls third;
    flow->readData(third.callback());
    ASSERT_TRUE(third.waitFor(1));
    EXPECT_EQ(std::get<1>(third.at(0)), flowError(FlowErrorCode::readAlreadyPending));
    // A wrong delivery could still be sitting in the queue, so a count of zero means something
    // only after the drain.
    appFlowDrain(queue);
    EXPECT_EQ(second.count(), 0u) << "the second read still waits for its own answer";
    io->answer(1, appFlowBytes("two"));
    ASSERT_TRUE(second.waitFor(1));
    appFlowDrain(queue);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(std::get<0>(first.at(0)), appFlowBytes("one"));
    EXPECT_EQ(second.count(), 1u);
    EXPECT_EQ(std::get<0>(second.at(0)), appFlowBytes("two"));
}

TEST(AppFlowReads, AFlowLetGoEndsItsPendingReadOnceWhateverTheIOAnswersLater) {
    struct Case {
        std::string name;
        std::optional<Bytes> lateData;
        std::optional<ProviderError> lateError;
    };
    // Empty bytes are a value and stand for the end of the stream, unlike nullopt beside an error.
    // The last case repeats the very error the flow reports itself, so there only the count can
    // reveal a second completion.
    const std::vector<Case> cases = {
        {"late bytes", appFlowBytes("late"), std::nullopt},
        {"late end of stream", Bytes(), std::nullopt},
        {"the release's own answer", std::nullopt, flowError(FlowErrorCode::notConnected)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::SerialQueue queue("tests.app-flow.let-go");
        auto io = std::make_shared<HandAnsweredTCPIO>();
        auto flow = AppProxyTCPFlow::create({}, {}, {"192.0.2.1", "443"}, io);
        flow->bindCompletionQueue(queue);
        AppFlowReadCalls reads;
        flow->readData(reads.callback());
        // Dropping the flow must release the I/O before reset() returns, as the next line checks
        // without waiting.
        flow.reset();
        EXPECT_TRUE(io->released());
        ASSERT_TRUE(reads.waitFor(1));
        // The I/O still holds the completion although the flow is gone, so calling it must neither
        // depend on the flow nor reach the reader again.
        io->answer(0, c.lateData, c.lateError);
        appFlowDrain(queue);
        ASSERT_EQ(reads.count(), 1u);
        EXPECT_EQ(std::get<0>(reads.at(0)), std::nullopt);
        EXPECT_EQ(std::get<1>(reads.at(0)), flowError(FlowErrorCode::notConnected));
    }
}

TEST(AppFlowReads, AReadCompletesOnTheQueueBoundWhenItStarted) {
    runtime::SerialQueue before("tests.app-flow.before"), after("tests.app-flow.after");
    auto io = std::make_shared<HandAnsweredTCPIO>();
    auto flow = AppProxyTCPFlow::create({}, {}, {"192.0.2.1", "443"}, io);
    flow->bindCompletionQueue(before);
    std::promise<bool> onBefore;
    // The promise also guards against a double completion, since a second set_value would throw.
    flow->readData([&onBefore, before](auto, auto) { onBefore.set_value(before.isCurrent()); });
    // Rebinding while the read is pending must not move it: the queue is fixed when the read
    // starts, and only the next read lands on `after`.
    flow->bindCompletionQueue(after);
    io->answer(0, appFlowBytes("x"));
    auto first = onBefore.get_future();
    // The wait is bounded so that a lost completion fails the test instead of hanging it.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(first.get());

    std::promise<bool> onAfter;
    flow->readData([&onAfter, after](auto, auto) { onAfter.set_value(after.isCurrent()); });
    io->answer(1, appFlowBytes("y"));
    auto second = onAfter.get_future();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST(AppFlowReads, UDPReadsFollowTheSameRules) {
    runtime::SerialQueue queue("tests.app-flow.udp");
    auto io = std::make_shared<HandAnsweredUDPIO>();
    FlowOrigin origin;
    origin.localEndpoint = HostEndpoint{"10.0.0.2", "5353"};
    auto flow = AppProxyUDPFlow::create({}, origin, io);
    // The local endpoint given at creation is reported as it is and does not by itself make the
    // flow count as bound.
    EXPECT_EQ(flow->localEndpoint(), origin.localEndpoint);
    EXPECT_FALSE(flow->isBound());
    flow->bindCompletionQueue(queue);
    AppFlowDatagramCalls first, second;
    flow->readDatagrams(first.callback());
    io->answer(0, {appFlowBytes("a")});
    ASSERT_TRUE(first.waitFor(1));
    flow->readDatagrams(second.callback());
    // Read 0 is answered again while read 1 waits; the datagrams must be dropped.
    io->answer(0, {appFlowBytes("stale")});
    appFlowDrain(queue);
    EXPECT_EQ(second.count(), 0u);
    // Letting the flow go is what ends the second read, so the answer given to it afterwards comes
    // too late to count.
    flow.reset();
    ASSERT_TRUE(second.waitFor(1));
    io->answer(1, {appFlowBytes("late")});
    appFlowDrain(queue);
    EXPECT_EQ(first.count(), 1u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_FALSE(std::get<0>(second.at(0)));
    // A datagram completion has three parts, datagrams, endpoints and error, so the error sits at
    // index 2 rather than 1.
    EXPECT_EQ(std::get<2>(second.at(0)), flowError(FlowErrorCode::notConnected));
}


// An I/O that hands its connection over when asked, and counts what the flow does to it afterwards.
class HandingOverTCPIO final : public TCPFlowIO {
public:
    // Takes over the descriptor; -1 marks it as handed on, and the destructor closes it only while
    // it is still here.
    explicit HandingOverTCPIO(int fd) : fd_(fd) {}
    ~HandingOverTCPIO() override {
        if (fd_ >= 0) ::close(fd_);
    }
    void takeConnection(ConnectionCompletion done) override {
        // Ownership is given up before the connection adopts the descriptor, so the destructor
        // cannot close it under the new owner.
        const int fd = std::exchange(fd_, -1);
        done({net::adoptConnectedStream(fd), appFlowBytes("held")});
    }
    void open(ErrorCompletion done) override { done(std::nullopt); }
    void read(ReadCompletion done) override {
        ++calls;
        // These bytes would surface in the test if a read still reached the source after the
        // hand-over.
        done(appFlowBytes("source"), std::nullopt);
    }
    void write(Bytes, ErrorCompletion done) override {
        ++calls;
        done(std::nullopt);
    }
    void closeRead(const std::optional<ProviderError>&) override { ++calls; }
    void closeWrite(const std::optional<ProviderError>&) override { ++calls; }
    void release() override { ++releases; }

    std::atomic<int> calls{0};
    std::atomic<int> releases{0};

private:
    int fd_;
};

// Once the connection is handed over the flow lets its source go at once: the source is released
// then and never again, and the flow's reads and writes fail without reaching it.
TEST(AppFlowHandOver, TheSourceIsLetGoWithTheConnection) {
    auto [app, carried] = testsupport::connectedLoopbackSockets();
    auto io = std::make_shared<HandingOverTCPIO>(carried);
    // Watches the source without keeping it alive: once the test drops its own pointer, expiry
    // proves the flow holds none.
    std::weak_ptr<HandingOverTCPIO> watched = io;
    auto flow = AppProxyTCPFlow::create({}, {}, {"192.0.2.1", "443"}, io);
    std::promise<TakenConnection> taken;
    flow->takeConnection([&taken](TakenConnection t) { taken.set_value(std::move(t)); });
    auto handed = taken.get_future().get();
    ASSERT_TRUE(handed.connection);
    EXPECT_EQ(handed.held, appFlowBytes("held"));
    // Read as soon as the completion has arrived, so the release has to come before the connection
    // is delivered.
    EXPECT_EQ(io->releases.load(), 1);
    io.reset();
    EXPECT_TRUE(watched.expired()) << "the flow keeps none of its source";

    AppFlowReadCalls reads;
    flow->readData(reads.callback());
    ASSERT_TRUE(reads.waitFor(1));
    EXPECT_EQ(std::get<1>(reads.at(0)), flowError(FlowErrorCode::notConnected));
    testsupport::Calls<std::optional<ProviderError>> writes;
    flow->write(appFlowBytes("w"), writes.callback());
    ASSERT_TRUE(writes.waitFor(1));
    EXPECT_EQ(std::get<0>(writes.at(0)), flowError(FlowErrorCode::notConnected));
    // A second request must still be answered, with an empty connection, or get() below would wait
    // forever.
    std::promise<TakenConnection> again;
    flow->takeConnection([&again](TakenConnection t) { again.set_value(std::move(t)); });
    EXPECT_FALSE(again.get_future().get().connection) << "handed over once";
    // Closing either side after the hand-over must cope with there being no source left to call.
    flow->closeRead(std::nullopt);
    flow->closeWrite(flowError(FlowErrorCode::aborted));
    flow.reset();
    // The connection now belongs to the test and does not end with the flow, so it is cancelled
    // here.
    handed.connection->cancel();
    ::close(app);
}

} // namespace
} // namespace muvelo::platform::provider
