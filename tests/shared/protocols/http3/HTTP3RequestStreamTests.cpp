// The request stream over one end of a local socket pair, the test writing the server's bytes on the
// other: answers after interim heads, body bytes that came with the answer, the errors of a stream that
// is not HTTP/3, and the DATA frames of what is sent.

#include "shared/protocols/http3/HTTP3RequestStream.h"

#include "platform/foundation/Error.h"
#include "shared/protocols/http3/HTTP3ProxyError.h"
#include "tests/support/Bytes.h"
#include "tests/support/ForwardingConnection.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <future>
#include <thread>
#include <string>

namespace muvelo {
namespace {

namespace net = platform::net;
using testsupport::hex;
using testsupport::toHex;
using Fields = HTTP3RequestStream::Fields;

// A HEADERS frame of a ":status" literal with a static name reference (index 24) and the given value.
Bytes statusHead(const std::string& status) {
    Bytes block{0x00, 0x00, 0x5f, 0x09, static_cast<uint8_t>(status.size())};
    block.insert(block.end(), status.begin(), status.end());
    return HTTP3Frame::encode(0x01, block);
}

Bytes dataFrame(const std::string& text) {
    Bytes frame = HTTP3Frame::dataFrameHeader(text.size());
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The client end, noting the largest size each receive asks for.
class ReadSizes final : public testsupport::ForwardingConnection {
public:
    using ForwardingConnection::ForwardingConnection;
    void receive(std::size_t minimum, std::size_t maximum, net::ReceiveCompletion completion) override {
        {
            std::lock_guard guard(lock_);
            maxima_.push_back(maximum);
        }
        ForwardingConnection::receive(minimum, maximum, std::move(completion));
    }
    std::vector<std::size_t> maxima() const {
        std::lock_guard guard(lock_);
        return maxima_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::size_t> maxima_;
};

struct RequestStreamPair {
    platform::runtime::SerialQueue queue{"com.ravik.Muvelo.test.http3"};
    std::shared_ptr<net::Connection> server;
    std::shared_ptr<ReadSizes> reads;
    std::shared_ptr<HTTP3RequestStream> request;
    net::test::StateLog ours, theirs;

    RequestStreamPair() {
        auto [client, peer] = net::makeLocalPair();
        server = peer;
        net::test::startReady(*server, theirs);
        client->setStateUpdateHandler([](net::ConnectionState) {});
        client->start(queue);
        reads = std::make_shared<ReadSizes>(client);
        request = std::make_shared<HTTP3RequestStream>(reads, queue);
    }
    ~RequestStreamPair() {
        request->cancel();
        server->cancel();
    }
    void serverSends(const Bytes& bytes, bool end = false) {
        EXPECT_EQ(net::test::send(*server, bytes, end ? net::ContentContext::finalMessage : net::ContentContext::defaultMessage,
                                  end),
                  std::nullopt);
    }
    std::pair<std::exception_ptr, Fields> answer() {
        auto done = std::make_shared<std::promise<std::pair<std::exception_ptr, Fields>>>();
        request->readAnswer([done](std::exception_ptr error, Fields fields) { done->set_value({error, fields}); });
        auto future = done->get_future();
        EXPECT_EQ(future.wait_for(net::test::kWait), std::future_status::ready);
        return future.get();
    }
    // The body until its end or abort: the bytes, and the abort's text ("" for a finish).
    std::pair<std::string, std::string> body() {
        struct Seen {
            std::mutex lock;
            std::string bytes;
            std::promise<std::string> end;
        };
        auto seen = std::make_shared<Seen>();
        request->readBody(
            [seen](Bytes bytes, std::function<void()> done) {
                {
                    std::lock_guard guard(seen->lock);
                    seen->bytes.append(bytes.begin(), bytes.end());
                }
                done();
            },
            [seen] { seen->end.set_value(""); },
            [seen](std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    seen->end.set_value(e.what());
                }
            });
        auto future = seen->end.get_future();
        EXPECT_EQ(future.wait_for(net::test::kWait), std::future_status::ready);
        std::string end = future.get();
        std::lock_guard guard(seen->lock);
        return {seen->bytes, end};
    }
};

std::string textOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(HTTP3RequestStream, TheAnswerComesAfterInterimHeadsAndBodyBytesWithItAreDeliveredFirst) {
    RequestStreamPair pair;
    // One write: an interim 103, the answer, two DATA frames and the end of the stream.
    pair.serverSends(joined({statusHead("103"), statusHead("200"), dataFrame("hel"), dataFrame("lo")}), true);
    auto [error, fields] = pair.answer();
    ASSERT_FALSE(error) << textOf(error);
    EXPECT_EQ(fields, (Fields{{":status", "200"}}));
    // Delivered, then finished without another read.
    EXPECT_EQ(pair.body(), std::make_pair(std::string("hello"), std::string()));
}

TEST(HTTP3RequestStream, ABodyCutAnywhereArrivesWholeAndEndsWithTheStream) {
    RequestStreamPair pair;
    pair.serverSends(statusHead("200"));
    ASSERT_FALSE(pair.answer().first);
    const Bytes rest = joined({dataFrame("0123456789"), HTTP3Frame::encode(0x21, hex("aabbcc")), dataFrame("!"),
                               HTTP3Frame::encode(0x01, hex("0000d9"))});
    std::thread writer([&] {
        for (uint8_t b : rest) pair.serverSends(Bytes{b});
        pair.serverSends({}, true);
    });
    const auto body = pair.body();
    writer.join();
    EXPECT_EQ(body, std::make_pair(std::string("0123456789!"), std::string()));
}

// A body far larger than one read is taken 64 KiB at a time at most, by the answer's read and the body's.
TEST(HTTP3RequestStream, EveryReadAsksForAtMost64KiB) {
    RequestStreamPair pair;
    const std::string large(300000, 'b');
    std::thread writer([&] { pair.serverSends(joined({statusHead("200"), dataFrame(large)}), true); });
    ASSERT_FALSE(pair.answer().first);
    const auto body = pair.body();
    writer.join();
    EXPECT_EQ(body.first.size(), large.size());
    EXPECT_EQ(body.second, "");
    const std::vector<std::size_t> maxima = pair.reads->maxima();
    ASSERT_GE(maxima.size(), 2u);
    for (std::size_t maximum : maxima) EXPECT_EQ(maximum, 65536u);
}

// A body cut by our own side (the flow closed, the proxy's connection let go) ends as a cancellation,
// which is not told as the server's failure.
TEST(HTTP3RequestStream, ABodyEndedByOurOwnSideIsACancellation) {
    RequestStreamPair pair;
    pair.serverSends(joined({statusHead("200"), dataFrame("part")}));
    ASSERT_FALSE(pair.answer().first);
    pair.request->cancel();
    EXPECT_EQ(pair.body().second, CancellationError().what());
}

TEST(HTTP3RequestStream, WhatIsNotAnAnswerFailsTheRead) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool end;
        std::string text;
    };
    const Case cases[] = {
        {"DATA first", dataFrame("x"), false,
         "HTTP/3: the server's answer is not HTTP/3 (the answer: malformed(\"DATA before the answer\"))"},
        {"an oversized HEADERS frame", hex("01" "80011170"), false,
         "HTTP/3: the server's answer is not HTTP/3 (the answer: malformed(\"a HEADERS frame of 70000 bytes\"))"},
        {"a GOAWAY on the stream", hex("0701" "00"), false,
         "HTTP/3: the server's answer is not HTTP/3 (the answer: malformed(\"a frame of type 0x7 on a request "
         "stream\"))"},
        {"the end before any head", HTTP3Frame::encode(0x21, {}), true,
         "HTTP/3: the connection to the server ended (the server ended the request stream without an answer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestStreamPair pair;
        pair.serverSends(c.bytes, c.end);
        auto [error, fields] = pair.answer();
        ASSERT_TRUE(error);
        EXPECT_EQ(textOf(error), c.text);
    }
}

TEST(HTTP3RequestStream, SendsDataFramesAndEndsItsDirection) {
    RequestStreamPair pair;
    pair.request->sendHead({{":method", "CONNECT"}});
    std::promise<std::exception_ptr> sent;
    pair.request->send(net::test::bytes("abc"), [&sent](std::exception_ptr e) { sent.set_value(e); });
    pair.request->send({}, nullptr);
    pair.request->finish();
    EXPECT_FALSE(sent.get_future().get());
    std::string wire;
    for (;;) {
        auto r = net::test::receive(*pair.server, 1, 4096);
        wire += net::test::text(r.data);
        if (r.isComplete || r.error) break;
    }
    const Bytes expected = joined({HTTP3Frame::encode(0x01, encodeQPACKFieldSection({{":method", "CONNECT"}})),
                                   hex("0003616263"), hex("0000")});
    EXPECT_EQ(toHex(Bytes(wire.begin(), wire.end())), toHex(expected));
}

// A sender with one chunk in flight (the loopback bridge) still keeps a mebibyte queued for the QUIC
// stack; past that (and past what the socket pair holds), a send completes only once the stream took it.
TEST(HTTP3RequestStream, SendsWithinTheWindowCompleteAtOnceAndLaterOnesWaitForTheStream) {
    RequestStreamPair pair;
    std::atomic<int> completed{0};
    const Bytes chunk(200000, 'w');
    for (int i = 0; i < 5; ++i) pair.request->send(chunk, [&](std::exception_ptr e) { completed += e ? 100 : 1; });
    EXPECT_EQ(completed.load(), 5) << "five frames of 200005 bytes fit the window before the server reads a byte";
    for (int i = 0; i < 35; ++i) pair.request->send(chunk, [&](std::exception_ptr e) { completed += e ? 100 : 1; });
    // Every completion the stream or its connection has handed to the queue by now has run.
    pair.queue.syncOrInline([] {});
    EXPECT_LT(completed.load(), 40) << "eight megabytes are not all taken while nobody reads";
    std::size_t read = 0;
    while (read < 40 * 200005) read += net::test::receive(*pair.server, 1, 1 << 20).data->size();
    platform::runtime::testsupport::waitUntil([&] { return completed.load() == 40; });
}

} // namespace
} // namespace muvelo
