// The hand-over of a multiplexed stream, with a fake carrier: both directions, the client's half-close
// (the download goes on), the remote end of stream, the upload's order and single finish whatever the
// carrier's chunk and reads ahead, an abort, what the client's report counts, and which loop the
// client runs on.

#include "shared/transport/LoopbackStreamBridge.h"
#include "platform/runtime/EventLoop.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::waitUntil;
using transporttest::blockOn;

// A carrier that takes everything at once and reports success before send returns. The test's
// thread polls it while the bridge writes to it, hence the lock around the bytes and the atomic
// flag.
class BridgeFakeCarrier : public SessionStreamCarrier {
public:
    // The lock is released before the completion runs: a completion may lead straight to the next
    // send, which would lock the same non-recursive mutex again.
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        {
            std::lock_guard guard(lock);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
        completion(nullptr);
    }
    // Notes only that the stream was finished, not how often or after which byte; ChunkingCarrier
    // records those.
    void finish() override { finished = true; }
    // Returns a copy made under the lock, so the caller can compare it while more bytes arrive.
    std::string sentText() {
        std::lock_guard guard(lock);
        return std::string(sent.begin(), sent.end());
    }
    std::mutex lock;
    Bytes sent;
    std::atomic<bool> finished{false};
};

TEST(LoopbackStreamBridge, BothDirectionsAndAHalfCloseThatKeepsTheDownload) {
    // The bridge's own queue. Deliveries, the finish and aborts are posted to it, not called from
    // the test's thread.
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.test.bridge");
    auto record = std::make_shared<ProxyLayerRecord>();
    auto bridge = std::make_shared<LoopbackStreamBridge>(
        queue, record, "com.ravik.Muvelo.test.bridge-client",
        [](std::string text) { return std::make_exception_ptr(std::runtime_error("the local hand-over: " + text)); },
        LoopbackStreamBridge::Protocols{}, false);
    // Blocks until the local connection stands or the deadline passes, in which case it throws.
    // The client is fetched only after that.
    blockOn(LoopbackStreamBridge::open(bridge, 20));
    auto carrier = std::make_shared<BridgeFakeCarrier>();
    bridge->attach(carrier);
    auto client = bridge->client();
    ASSERT_TRUE(client);

    // Posts the delivery and waits until its completion runs, which also keeps the captured
    // references valid. It must be called from outside the queue: on it, the wait would hold up
    // the very task it waits for.
    auto deliver = [&](const std::string& text) {
        std::promise<void> done;
        queue.async([&] { bridge->deliver(testsupport::ascii(text), [&done] { done.set_value(); }); });
        done.get_future().wait();
    };
    // A stream does not keep message borders, so "down-1" may come in pieces. Missing or empty
    // data ends the loop, and the shorter text then fails the comparison instead of looping
    // forever.
    auto receiveText = [&](std::size_t n) {
        std::string got;
        while (got.size() < n) {
            auto r = net::test::receive(*client, 1, 4096);
            if (!r.data || r.data->empty()) break;
            got += net::test::text(r.data);
        }
        return got;
    };

    deliver("down-1");
    EXPECT_EQ(receiveText(6), "down-1");
    // The helper returns the error, so a false value means the bytes were handed over.
    ASSERT_FALSE(net::test::send(*client, testsupport::ascii("up")));
    waitUntil([&] { return carrier->sentText() == "up"; });

    // The client ends its sending direction: the carrier's stream is finished, the download goes on.
    ASSERT_FALSE(net::test::send(*client, std::nullopt, net::ContentContext::finalMessage, true));
    // Waiting here puts the next delivery after the half-close, so "down-2" shows that the
    // download outlives it.
    waitUntil([&] { return carrier->finished.load(); });
    deliver("down-2");
    EXPECT_EQ(receiveText(6), "down-2");

    // Ends the download from the carrier's side. There is no wait, because the receive below
    // blocks until the end arrives.
    queue.async([&] { bridge->finish(); });
    auto end = net::test::receive(*client, 1, 4096);
    // The end may show as a completed stream or as an error; either one counts.
    EXPECT_TRUE(end.isComplete || end.error);
    // An orderly end must leave no failure in the record.
    EXPECT_FALSE(record->storedFailure());
    client->cancel();
    bridge->close();
}

// A carrier whose chunk size and reads ahead are chosen, and whose completions come late, from another
// queue: what it is sent arrives whole and in order, and its stream is finished once, after the last byte.
class ChunkingCarrier final : public SessionStreamCarrier {
public:
    ChunkingCarrier(std::size_t chunk, std::size_t ahead, bool completesLater)
        : chunk_(chunk), ahead_(ahead), completesLater_(completesLater) {}
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        {
            std::lock_guard guard(lock);
            // Counted here and checked by the test at the end, as send may run on a thread other
            // than the test's. With a chunk of 1000, a piece of 1001 bytes counts.
            if (bytes.size() > chunk_) ++oversized;
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
        // As the lock's scope has ended, the completion may call send again from inside this call.
        if (!completesLater_) return completion(nullptr);
        // Completes from another queue, possibly even before send has returned, so the bridge
        // can't count on its own thread or on any fixed moment.
        other_.async([completion = std::move(completion)] { completion(nullptr); });
    }
    // Keeps the number of finishes and the bytes present at the latest one. A finish that
    // overtakes data leaves sentAtFinish below the final size, and a second finish shows in the
    // count.
    void finish() override {
        std::lock_guard guard(lock);
        ++finishes;
        sentAtFinish = sent.size();
    }
    // The largest piece the bridge may pass to one send; the upload test expects no larger one.
    std::size_t sendChunk() const override { return chunk_; }
    std::size_t readsAhead() const override { return ahead_; }

    // Public so that the test can hold it while reading several fields that belong together.
    std::mutex lock;
    Bytes sent;
    int oversized = 0;
    int finishes = 0;
    std::size_t sentAtFinish = 0;

private:
    const std::size_t chunk_;
    const std::size_t ahead_;
    const bool completesLater_;
    platform::runtime::SerialQueue other_{"com.ravik.Muvelo.test.bridge-carrier"};
};

// The client's end runs on the bridge's own loop when asked (one thread for the flow), else on another
// loop while there is one; either way both directions are carried.
TEST(LoopbackStreamBridge, TheClientRunsOnTheBridgesLoopOrOnAnother) {
    namespace rt = platform::runtime;
    // Asks a queue for its thread by running a task on it. Two queue objects can share a thread,
    // so the threads are compared and not the queues.
    auto threadOf = [](const rt::SerialQueue& queue) {
        std::promise<std::thread::id> id;
        queue.async([&id] { id.set_value(std::this_thread::get_id()); });
        return id.get_future().get();
    };
    for (const auto loop : {LoopbackStreamBridge::ClientLoop::bridges, LoopbackStreamBridge::ClientLoop::other}) {
        const bool same = loop == LoopbackStreamBridge::ClientLoop::bridges;
        SCOPED_TRACE(same ? "the bridge's loop" : "another loop");
        if (!same && rt::EventLoop::count() < 2) continue;  // one loop: there is no other
        const rt::SerialQueue queue = rt::EventLoop::sharedQueue(rt::EventLoop::next());
        // The record is null here, as this test looks at no failure; the bridge has to work
        // without one.
        auto bridge = std::make_shared<LoopbackStreamBridge>(
            queue, nullptr, "com.ravik.Muvelo.test.bridge-client",
            [](std::string text) { return std::make_exception_ptr(std::runtime_error(text)); },
            LoopbackStreamBridge::Protocols{}, false, loop);
        blockOn(LoopbackStreamBridge::open(bridge, 20));
        auto carrier = std::make_shared<BridgeFakeCarrier>();
        bridge->attach(carrier);
        auto client = bridge->client();
        ASSERT_TRUE(client);
        // Checks both ways: with the bridge's loop the threads must be equal, with the other one
        // they must differ.
        EXPECT_EQ(threadOf(client->makeSameThreadQueue("com.ravik.Muvelo.test.client")) == threadOf(queue), same);
        ASSERT_FALSE(net::test::send(*client, testsupport::ascii("up")));
        waitUntil([&] { return carrier->sentText() == "up"; });
        std::promise<void> done;
        queue.async([&] { bridge->deliver(testsupport::ascii("down"), [&done] { done.set_value(); }); });
        done.get_future().wait();
        // Asks for at least 4 bytes, the length of "down", so one receive is enough and no loop is
        // needed.
        auto r = net::test::receive(*client, 4, 4096);
        EXPECT_EQ(net::test::text(r.data), "down");
        client->cancel();
        bridge->close();
    }
}

TEST(LoopbackStreamBridge, UploadArrivesInOrderAndFinishesOnceWhateverTheReadsAhead) {
    struct Case {
        std::size_t chunk;
        std::size_t ahead;
        bool completesLater;
    };
    // The chunks lie on both sides of the client's 50000-byte writes: 1000 takes at least 600
    // sends, 262144 at least three. Reading ahead with late completions is the case in which
    // pieces could overtake each other or the finish.
    const Case cases[] = {{32768, 1, false}, {1000, 2, false}, {1000, 2, true}, {262144, 2, true}, {4096, 3, true}};
    Bytes upload(600000);
    // i * 7 alone repeats every 256 bytes, so swapped blocks could look alike. The slow term
    // shifts the pattern: byte 0 is 0, byte 256 is 1792 + 1, which leaves 1.
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (const Case& c : cases) {
        SCOPED_TRACE("chunk " + std::to_string(c.chunk) + ", " + std::to_string(c.ahead) + " ahead" +
                     (c.completesLater ? ", completing later" : ""));
        platform::runtime::SerialQueue queue("com.ravik.Muvelo.test.bridge");
        auto bridge = std::make_shared<LoopbackStreamBridge>(
            queue, nullptr, "com.ravik.Muvelo.test.bridge-client",
            [](std::string text) { return std::make_exception_ptr(std::runtime_error(text)); },
            LoopbackStreamBridge::Protocols{}, false);
        blockOn(LoopbackStreamBridge::open(bridge, 20));
        auto carrier = std::make_shared<ChunkingCarrier>(c.chunk, c.ahead, c.completesLater);
        bridge->attach(carrier);
        auto client = bridge->client();
        ASSERT_TRUE(client);
        // Twelve writes of 50000 bytes make up the 600000. The size must stay a multiple of the
        // step, or the last range would run past the end of the upload.
        for (std::size_t at = 0; at < upload.size(); at += 50000)
            ASSERT_FALSE(net::test::send(*client, Bytes(upload.begin() + static_cast<std::ptrdiff_t>(at),
                                                        upload.begin() + static_cast<std::ptrdiff_t>(at + 50000))));
        // No data, only the end of the sending direction, which must reach the carrier behind all
        // bytes still on their way.
        ASSERT_FALSE(net::test::send(*client, std::nullopt, net::ContentContext::finalMessage, true));
        waitUntil([&] {
            std::lock_guard guard(carrier->lock);
            return carrier->finishes > 0;
        });
        std::lock_guard guard(carrier->lock);
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the contents.
        EXPECT_TRUE(carrier->sent == upload)
            << carrier->sent.size() << " bytes, not the " << upload.size() << " sent, in order";
        // All bytes were there when finish came, so none followed it.
        EXPECT_EQ(carrier->sentAtFinish, upload.size());
        EXPECT_EQ(carrier->finishes, 1);
        EXPECT_EQ(carrier->oversized, 0);
        client->cancel();
        bridge->close();
    }
}

TEST(LoopbackStreamBridge, AbortRecordsTheFirstFailureAndTimeoutFailsTheOpening) {
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.test.bridge");
    auto record = std::make_shared<ProxyLayerRecord>();
    // Stored before the bridge exists, so the failure of the abort below comes second and must not
    // replace it.
    record->recordFailure(std::make_exception_ptr(std::runtime_error("earlier")));
    auto failure = [](std::string text) { return std::make_exception_ptr(std::runtime_error(text)); };
    auto bridge = std::make_shared<LoopbackStreamBridge>(queue, record, "com.ravik.Muvelo.test.bridge-client",
                                                         failure, LoopbackStreamBridge::Protocols{}, false);
    blockOn(LoopbackStreamBridge::open(bridge, 20));
    std::promise<void> aborted;
    queue.async([&] {
        bridge->abort(std::make_exception_ptr(std::runtime_error("later")));
        aborted.set_value();
    });
    // The record is read only after the abort has run on the queue.
    aborted.get_future().wait();
    try {
        // Rethrowing is the way to reach the text. The pointer must not be null, which the failure
        // stored above ensures.
        std::rethrow_exception(record->storedFailure());
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "earlier");
    }
    bridge->close();
    // Closing twice is allowed; the second call must do nothing harmful.
    bridge->close();

    // A zero deadline fires at once, but only after the hand-over has started: on a loaded machine the
    // hand-over can still win that race, so it is tried until the deadline wins.
    std::optional<std::string> timedOut;
    for (int attempt = 0; attempt < 20 && !timedOut; ++attempt) {
        // Each attempt needs a new bridge, as an earlier one has already been opened and closed.
        auto late = std::make_shared<LoopbackStreamBridge>(queue, nullptr, "com.ravik.Muvelo.test.bridge-client",
                                                           failure, LoopbackStreamBridge::Protocols{}, false);
        try {
            blockOn(LoopbackStreamBridge::open(late, 0));
            // Reached only when the hand-over won; that bridge is closed before the next attempt.
            late->close();
        } catch (const std::runtime_error& e) {
            timedOut = e.what();
        }
    }
    ASSERT_TRUE(timedOut) << "the hand-over always beat a zero deadline";
    // This factory passes the bridge's text on without a prefix, so the whole message can be
    // compared.
    EXPECT_EQ(*timedOut, "the local hand-over did not connect in time");
}

// The client's report counts what it handed over, and as sent what the carrier has taken; an abort
// of the stream resets the client after it, and delivers nothing more.
TEST(LoopbackStreamBridge, TheClientsReportCountsWhatTheCarrierTookAndAnAbortResetsIt) {
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.test.bridge");
    auto record = std::make_shared<ProxyLayerRecord>();
    auto bridge = std::make_shared<LoopbackStreamBridge>(
        queue, record, "com.ravik.Muvelo.test.bridge-client",
        [](std::string text) { return std::make_exception_ptr(std::runtime_error(text)); },
        LoopbackStreamBridge::Protocols{}, false);
    blockOn(LoopbackStreamBridge::open(bridge, 20));
    auto client = bridge->client();
    ASSERT_TRUE(client);
    ASSERT_EQ(client->state().kind, net::ConnectionState::Kind::ready);
    // Started before the first send, so that the 18 bytes fall within the report.
    auto report = client->startDataTransferReport();
    ASSERT_FALSE(net::test::send(*client, testsupport::ascii("before the carrier")));
    // The report is handed over on the bridge's queue; the promise brings it back to the test's
    // thread and keeps the captured reference alive until then.
    auto collect = [&] {
        std::promise<net::DataTransferReport> got;
        report->collect(queue, [&](net::DataTransferReport d) { got.set_value(d); });
        return got.get_future().get();
    };
    // No carrier yet: handed over, not gone.
    auto first = collect();
    // "before the carrier" has 18 bytes. Without a carrier they all count as handed over and
    // unsent, and none as transported.
    EXPECT_EQ(first.applicationBytesSent, 18u);
    EXPECT_EQ(first.transportBytesSent, 0u);
    EXPECT_EQ(client->tcpMetadata()->unsentBytes, 18u);

    auto carrier = std::make_shared<BridgeFakeCarrier>();
    // Attached only after the client has written, so the bridge must pass on what it was given
    // earlier.
    bridge->attach(carrier);
    waitUntil([&] { return carrier->sentText() == "before the carrier"; });
    auto second = collect();
    // The 18 bytes have moved from one count to the other: 18 and 0 before, 0 and 18 now.
    EXPECT_EQ(second.applicationBytesSent, 0u);
    EXPECT_EQ(second.transportBytesSent, 18u);
    EXPECT_EQ(client->tcpMetadata()->unsentBytes, 0u);

    std::promise<void> aborted;
    // All three calls share one task, so no other task of this queue comes between them. The
    // completion of "after" must run although its bytes are dropped, or the wait below would never
    // end.
    queue.async([&] {
        bridge->deliver(testsupport::ascii("partial"), [] {});
        bridge->abort(std::make_exception_ptr(std::runtime_error("the stream was reset")));
        bridge->deliver(testsupport::ascii("after"), [&aborted] { aborted.set_value(); });
    });
    aborted.get_future().wait();
    auto r = net::test::receive(*client, 1, 4096);
    // The reset is reported by the very first receive, even though "partial" was delivered before
    // the abort.
    EXPECT_EQ(r.error, net::NWError::posix(ECONNRESET));
    try {
        std::rethrow_exception(record->storedFailure());
    } catch (const std::exception& e) {
        // Nothing was stored earlier in this record, so here the failure given to abort is the one
        // kept.
        EXPECT_STREQ(e.what(), "the stream was reset");
    }
    client->cancel();
    bridge->close();
}

} // namespace
} // namespace muvelo
