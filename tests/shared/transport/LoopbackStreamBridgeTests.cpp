// The loopback hand-over of a multiplexed stream, with a fake carrier: both directions, the client's
// half-close (the download goes on), the remote end of stream, and the refusal of strangers.

#include "shared/transport/LoopbackStreamBridge.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using platform::runtime::testsupport::waitUntil;
using transporttest::blockOn;

class BridgeFakeCarrier : public SessionStreamCarrier {
public:
    void send(Bytes bytes, std::function<void(std::exception_ptr)> completion) override {
        {
            std::lock_guard guard(lock);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
        }
        completion(nullptr);
    }
    void finish() override { finished = true; }
    std::string sentText() {
        std::lock_guard guard(lock);
        return std::string(sent.begin(), sent.end());
    }
    std::mutex lock;
    Bytes sent;
    std::atomic<bool> finished{false};
};

TEST(LoopbackStreamBridge, BothDirectionsAndAHalfCloseThatKeepsTheDownload) {
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.test.bridge");
    auto record = std::make_shared<ProxyLayerRecord>();
    auto bridge = std::make_shared<LoopbackStreamBridge>(
        queue, record, "com.ravik.Muvelo.test.bridge-client",
        [](std::string text) { return std::make_exception_ptr(std::runtime_error("the local hand-over: " + text)); },
        LoopbackStreamBridge::Protocols{}, false);
    blockOn(LoopbackStreamBridge::open(bridge, 20));
    auto carrier = std::make_shared<BridgeFakeCarrier>();
    bridge->attach(carrier);
    auto client = bridge->client();
    ASSERT_TRUE(client);

    auto deliver = [&](const std::string& text) {
        std::promise<void> done;
        queue.async([&] { bridge->deliver(testsupport::ascii(text), [&done] { done.set_value(); }); });
        done.get_future().wait();
    };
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
    ASSERT_FALSE(net::test::send(*client, testsupport::ascii("up")));
    waitUntil([&] { return carrier->sentText() == "up"; });

    // The client ends its sending direction: the carrier's stream is finished, the download goes on.
    ASSERT_FALSE(net::test::send(*client, std::nullopt, net::ContentContext::finalMessage, true));
    waitUntil([&] { return carrier->finished.load(); });
    deliver("down-2");
    EXPECT_EQ(receiveText(6), "down-2");

    queue.async([&] { bridge->finish(); });
    auto end = net::test::receive(*client, 1, 4096);
    EXPECT_TRUE(end.isComplete || end.error);
    EXPECT_FALSE(record->storedFailure());
    client->cancel();
    bridge->close();
}

TEST(LoopbackStreamBridge, AbortRecordsTheFirstFailureAndTimeoutFailsTheOpening) {
    platform::runtime::SerialQueue queue("com.ravik.Muvelo.test.bridge");
    auto record = std::make_shared<ProxyLayerRecord>();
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
    aborted.get_future().wait();
    try {
        std::rethrow_exception(record->storedFailure());
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "earlier");
    }
    bridge->close();
    bridge->close();

    auto late = std::make_shared<LoopbackStreamBridge>(queue, nullptr, "com.ravik.Muvelo.test.bridge-client", failure,
                                                       LoopbackStreamBridge::Protocols{}, false);
    try {
        blockOn(LoopbackStreamBridge::open(late, 0));
        ADD_FAILURE() << "opened with no time";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the local hand-over did not connect in time");
    }
}

} // namespace
} // namespace muvelo
