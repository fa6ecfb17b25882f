#include "tests/support/HTTP2TestServer.h"

#include "platform/runtime/SerialQueue.h"
#include "platform/runtime/testing/ManualClock.h"

#include "tests/support/RuntimeTestSupport.h"
#include "HTTP2SessionReads.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using http2test::CollectingEndpoint;
using http2test::Harness;
using http2test::Settings;
using http2test::errorText;
using http2test::Fields;
using http2test::ScriptedServer;
using http2test::waitFor;
using testsupport::ascii;
using testsupport::eventually;
using testsupport::hex;
using testsupport::toHex;

using http2test::request;

TEST(HTTP2Session, OpeningSettingsAndPing) {
    Harness h;
    h.handshake({{HTTP2PeerSettings::maxConcurrentStreamsID, 100}});
    EXPECT_EQ(toHex(h.opening), toHex(ascii("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) +
                                    "000012040000000000" "000200000000" "000400400000" "000600010000"
                                    "000004080000000000" "00ff0001");
    // A PING with ACK is not answered; one without is answered once, with the same bytes.
    h.peer->send(HTTP2Frame{HTTP2Frame::ping, HTTP2Frame::ack, 0, hex("0000000000000001")});
    h.peer->send(HTTP2Frame{HTTP2Frame::ping, 0, 0, hex("0102030405060708")});
    EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::ping, HTTP2Frame::ack, 0, hex("0102030405060708")}));

    HTTP2Session::Tuning capped;
    capped.maxStreams = 3;
    Harness limited(capped);
    limited.handshake({{HTTP2PeerSettings::maxConcurrentStreamsID, 100}});
    EXPECT_EQ(limited.session->streamLimit(), 3);
    EXPECT_EQ(h.session->streamLimit(), 100);
    Harness unlimited;
    EXPECT_EQ(unlimited.session->streamLimit(), INT64_MAX);
}

TEST(HTTP2Session, ResponseTrailersAndEarlyData) {
    Harness h;
    h.handshake();
    HTTP2Stream stream = h.open(request, false);
    const HTTP2Frame headers = h.peer->frame();
    EXPECT_EQ(headers.type, HTTP2Frame::headers);
    EXPECT_EQ(headers.flags, HTTP2Frame::endHeaders);
    EXPECT_EQ(headers.streamID, 1u);
    EXPECT_EQ(h.peer->decode(headers), request);

    auto answer = h.response(1);
    std::vector<Fields> trailers;
    std::mutex trailersLock;
    h.session->setTrailersHandler(1, [&](Fields fields) {
        std::lock_guard guard(trailersLock);
        trailers.push_back(std::move(fields));
    });
    // An interim answer is dropped; the waiter sees only the final one.
    h.peer->sendHeaders(1, {{":status", "100"}}, false);
    h.peer->sendHeaders(1, {{":status", "200"}, {"server", "scripted"}}, false);
    // Data before any endpoint waits, uncredited, with the end of the stream.
    h.peer->send(HTTP2Frame{HTTP2Frame::data, HTTP2Frame::padded, 1, hex("02 6869 0000")});
    h.peer->send(HTTP2Frame{HTTP2Frame::data, 0, 1, ascii(" there")});
    h.peer->sendHeaders(1, {{"grpc-status", "0"}}, true);
    const auto [error, fields] = waitFor(answer);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(fields, (Fields{{":status", "200"}, {"server", "scripted"}}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(trailersLock);
        return trailers.size() == 1;
    }));
    EXPECT_EQ(trailers[0], (Fields{{"grpc-status", "0"}}));

    auto endpoint = std::make_shared<CollectingEndpoint>();
    h.session->attachEndpoint(1, endpoint);
    ASSERT_TRUE(eventually([&] { return endpoint->hasFinished(); }));
    EXPECT_EQ(std::string(endpoint->received.begin(), endpoint->received.end()), "hi there");
    EXPECT_EQ(endpoint->finishedAfter, 8u);
    // Our side still open: the stream lives on; finishing it once writes one END_STREAM.
    stream.finish();
    stream.finish();
    EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::data, HTTP2Frame::endStream, 1, {}}));
    // A sender after finish is told at once.
    auto refused = std::make_shared<std::promise<std::exception_ptr>>();
    auto refusedFuture = refused->get_future();
    stream.send(ascii("late"), [refused](std::exception_ptr e) { refused->set_value(e); });
    EXPECT_EQ(errorText(waitFor(refusedFuture)), "the HTTP/2 connection ended");
}

TEST(HTTP2Session, ResponseHeadCases) {
    Harness h;
    h.handshake();
    h.open(request, true);
    h.open(request, true);
    h.open(request, true);
    for (int i = 0; i < 3; ++i) h.peer->frame();
    // A 103 that ends the stream is the final answer; an end before any answer resets the waiter.
    auto early = h.response(1);
    h.peer->sendHeaders(1, {{":status", "103"}}, true);
    EXPECT_EQ(waitFor(early).second, (Fields{{":status", "103"}}));
    auto ended = h.response(3);
    h.peer->send(HTTP2Frame{HTTP2Frame::data, HTTP2Frame::endStream, 3, {}});
    EXPECT_EQ(errorText(waitFor(ended).first), "HTTP/2 stream reset: NO_ERROR");
    auto reset = h.response(5);
    h.peer->send(HTTP2Frame::rstStream(5, HTTP2ErrorCode::refusedStream));
    EXPECT_EQ(errorText(waitFor(reset).first), "HTTP/2 stream reset: REFUSED_STREAM");
}

TEST(HTTP2Session, ReceiveWindowsAreGivenBackInHalfWindowSteps) {
    Harness h;
    h.handshake();
    h.open(request, true);
    h.peer->frame();
    auto endpoint = std::make_shared<CollectingEndpoint>();
    h.session->attachEndpoint(1, endpoint);
    h.peer->sendHeaders(1, {{":status", "200"}}, false);
    // 8,388,607 bytes: three stream updates of 2 MiB, none yet for the connection.
    const std::size_t total = 8388607;
    Bytes chunk(16384, 'x');
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t n = std::min(chunk.size(), total - sent);
        h.peer->send(HTTP2Frame{HTTP2Frame::data, 0, 1, Bytes(chunk.begin(), chunk.begin() + static_cast<long>(n))});
        sent += n;
        if (sent % (1 << 20) == 0) {
            // Keep reading so that the client's writes never wait on us.
            ASSERT_TRUE(eventually([&] { return endpoint->size() == sent; }));
        }
    }
    ASSERT_TRUE(eventually([&] { return endpoint->size() == total; }));
    h.peer->send(HTTP2Frame{HTTP2Frame::ping, 0, 0, hex("0000000000000009")});
    EXPECT_EQ(h.peer->frameSkippingWindowUpdates().type, HTTP2Frame::ping);
    const HTTP2Frame streamUpdate = HTTP2Frame::windowUpdate(1, 2097152);
    EXPECT_EQ(h.peer->windowUpdates, std::vector<HTTP2Frame>(3, streamUpdate));
    // One more byte consumed gives the connection its half window back.
    h.peer->send(HTTP2Frame{HTTP2Frame::data, 0, 1, ascii("y")});
    EXPECT_EQ(h.peer->frame(), HTTP2Frame::windowUpdate(0, 8388608));
}

TEST(HTTP2Session, DataIsCreditedBackByItsWholeLength) {
    // The window covers the whole DATA payload, pad length and padding included, whatever reaches the
    // endpoint: eight bytes against a window of 16 give back exactly eight.
    struct Case {
        const char* name;
        uint8_t flags;
        const char* payload;
        const char* content;
    };
    const Case cases[] = {
        {"unpadded", 0, "6869 6a6b 6c6d 6e6f", "hijklmno"},
        {"padded", HTTP2Frame::padded, "05 6869 0000000000", "hi"},
        {"padding alone", HTTP2Frame::padded, "07 00000000000000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTP2Session::Tuning tuning;
        tuning.streamWindow = 16;
        Harness h(tuning);
        h.handshake();
        h.open(request, true);
        h.peer->frame();
        auto endpoint = std::make_shared<CollectingEndpoint>();
        h.session->attachEndpoint(1, endpoint);
        h.peer->sendHeaders(1, {{":status", "200"}}, false);
        h.peer->send(HTTP2Frame{HTTP2Frame::data, c.flags, 1, hex(c.payload)});
        ASSERT_TRUE(eventually([&] { return endpoint->size() == std::string(c.content).size(); }));
        h.peer->send(HTTP2Frame{HTTP2Frame::ping, 0, 0, hex("0000000000000009")});
        EXPECT_EQ(h.peer->frameSkippingWindowUpdates().type, HTTP2Frame::ping);
        EXPECT_EQ(h.peer->windowUpdates, std::vector<HTTP2Frame>{HTTP2Frame::windowUpdate(1, 8)});
        EXPECT_EQ(std::string(endpoint->received.begin(), endpoint->received.end()), c.content);
    }
}

TEST(HTTP2Session, SendingFollowsBothWindows) {
    Harness h;
    h.handshake({{HTTP2PeerSettings::initialWindowSizeID, 10}});
    HTTP2Stream stream = h.open();
    h.peer->frame();
    std::atomic<int> completions = 0;
    stream.send(Bytes(25, 'a'), [&](std::exception_ptr error) {
        EXPECT_EQ(error, nullptr);
        ++completions;
    });
    EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::data, 0, 1, Bytes(10, 'a')}));
    // Lowering the initial window below what is in flight leaves the window negative: nothing moves
    // until updates lift it above zero.
    h.peer->send(HTTP2Frame::settings({{HTTP2PeerSettings::initialWindowSizeID, 5}}));
    EXPECT_EQ(h.peer->frame(), HTTP2Frame::settingsAck());
    h.peer->send(HTTP2Frame::windowUpdate(1, 5));
    h.peer->send(HTTP2Frame::windowUpdate(1, 7));
    EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::data, 0, 1, Bytes(7, 'a')}));
    EXPECT_EQ(completions, 0);
    h.peer->send(HTTP2Frame::windowUpdate(1, 100));
    EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::data, 0, 1, Bytes(8, 'a')}));
    ASSERT_TRUE(eventually([&] { return completions == 1; }));
    // A zero increment on a stream resets only that stream.
    auto answer = h.response(1);
    h.peer->send(HTTP2Frame{HTTP2Frame::windowUpdateType, 0, 1, hex("00000000")});
    EXPECT_EQ(h.peer->frame(), HTTP2Frame::rstStream(1, HTTP2ErrorCode::protocolError));
    EXPECT_EQ(errorText(waitFor(answer).first), "HTTP/2 stream reset: PROTOCOL_ERROR");
    EXPECT_FALSE(h.session->hasEnded());
}

// Reads DATA frames until `bytes` of stream payload came; returns their streams and sizes in order.
std::vector<std::pair<uint32_t, std::size_t>> dataFrames(ScriptedServer& peer, std::size_t bytes) {
    std::vector<std::pair<uint32_t, std::size_t>> frames;
    for (std::size_t got = 0; got < bytes;) {
        const HTTP2Frame frame = peer.frame();
        if (frame.type != HTTP2Frame::data) continue;
        frames.emplace_back(frame.streamID, frame.payload.size());
        got += frame.payload.size();
    }
    return frames;
}

TEST(HTTP2Session, WindowUpdatesReadTogetherAreUsedAsOne) {
    // The stream's window closes with 5 bytes of the connection's left; a stream update and a
    // connection update in one read then let the rest go as one frame, not 5 bytes and then 35.
    Harness h;
    h.handshake({{HTTP2PeerSettings::initialWindowSizeID, 65530}});
    HTTP2Stream stream = h.open();
    h.peer->frame();
    stream.send(Bytes(65570, 'a'), [](std::exception_ptr) {});
    const auto first = dataFrames(*h.peer, 65530);
    EXPECT_EQ(first.size(), 4u);
    Bytes both = HTTP2Frame::encoded(HTTP2Frame::windowUpdate(1, 100));
    HTTP2Frame::appendEncoded(both, HTTP2Frame::windowUpdate(0, 100));
    h.peer->sendBytes(both);
    EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::data, 0, 1, Bytes(40, 'a')}));
}

TEST(HTTP2Session, StreamsTakeTheConnectionWindowInTurn) {
    // Stream 1 fills the connection window (the streams' own are large); with 30 bytes more queued on
    // each stream, every update of 10 goes to the other stream than the last, never all to the lowest
    // stream first.
    Harness h;
    h.handshake({{HTTP2PeerSettings::initialWindowSizeID, 1 << 20}});
    HTTP2Stream one = h.open();
    h.peer->frame();
    HTTP2Stream three = h.open();
    h.peer->frame();
    one.send(Bytes(65535 + 30, 'a'), [](std::exception_ptr) {});
    dataFrames(*h.peer, 65535);
    three.send(Bytes(30, 'b'), [](std::exception_ptr) {});
    std::vector<std::pair<uint32_t, std::size_t>> turns;
    for (int i = 0; i < 6; ++i) {
        h.peer->send(HTTP2Frame::windowUpdate(0, 10));
        const auto next = dataFrames(*h.peer, 10);
        turns.insert(turns.end(), next.begin(), next.end());
    }
    EXPECT_EQ(turns, (std::vector<std::pair<uint32_t, std::size_t>>{{3, 10}, {1, 10}, {3, 10}, {1, 10}, {3, 10}, {1, 10}}));
}

TEST(HTTP2Session, GoAwayKeepsStreamsBelowItsLastStream) {
    Harness h;
    h.handshake();
    for (int i = 0; i < 3; ++i) {
        h.open();
        h.peer->frame();
    }
    auto five = h.response(5);
    h.peer->send(HTTP2Frame::goAway(3, HTTP2ErrorCode::noError, "draining"));
    EXPECT_EQ(errorText(waitFor(five).first), "HTTP/2 GOAWAY NO_ERROR: draining");
    EXPECT_FALSE(h.session->reserveStream());
    EXPECT_FALSE(h.session->hasEnded());
    EXPECT_EQ(h.log->all(), std::vector<std::string>{"HTTP/2 GOAWAY NO_ERROR, last stream 3: draining"});
    for (uint32_t id : {3u, 1u}) {
        h.peer->sendHeaders(id, {{":status", "200"}}, true);
        h.session->finish(id);
        EXPECT_EQ(h.peer->frame(), (HTTP2Frame{HTTP2Frame::data, HTTP2Frame::endStream, id, {}}));
    }
    // The session ends without a GOAWAY of its own.
    EXPECT_EQ(h.endReason(), "the HTTP/2 connection ended");
    EXPECT_EQ(h.peer->next(), std::nullopt);
}

TEST(HTTP2Session, AfterTheEndEverythingFailsAtOnce) {
    Harness h;
    h.handshake();
    h.session->close();
    EXPECT_EQ(h.peer->frame(), HTTP2Frame::goAway(0, HTTP2ErrorCode::noError, ""));
    EXPECT_EQ(h.endReason(), "the HTTP/2 connection ended");
    EXPECT_FALSE(h.session->reserveStream());
    EXPECT_FALSE(h.session->onEnd([] {}));
    // Closing again writes nothing.
    h.session->close();
    EXPECT_EQ(h.peer->next(), std::nullopt);

    // A retired session with no stream ends at once; its end handlers run once.
    Harness retired;
    retired.handshake();
    std::atomic<int> ends = 0;
    EXPECT_TRUE(retired.session->onEnd([&] { ++ends; }));
    retired.session->retire();
    EXPECT_EQ(retired.peer->frame(), HTTP2Frame::goAway(0, HTTP2ErrorCode::noError, ""));
    ASSERT_TRUE(eventually([&] { return ends == 1; }));
}

struct Hostile {
    const char* name;
    std::function<void(ScriptedServer&)> script;
    uint32_t code;
    std::string text;
};

// Frames no server may send end the session with a GOAWAY that names the fault.
TEST(HTTP2Session, HostileServersAreSentAway) {
    const Fields big = {{"x-big", std::string(70000, 'v')}};
    const std::vector<Hostile> cases = {
        {"header block interrupted",
         [](ScriptedServer& s) {
             s.send(HTTP2Frame{HTTP2Frame::headers, 0, 1, hex("88")});
             s.send(HTTP2Frame{HTTP2Frame::data, 0, 1, ascii("x")});
         },
         HTTP2ErrorCode::protocolError, "frame type 0 inside a header block"},
        {"CONTINUATION flood",
         [](ScriptedServer& s) {
             s.send(HTTP2Frame{HTTP2Frame::headers, 0, 1, Bytes(16384, 0x82)});
             for (int i = 0; i < 9; ++i) s.send(HTTP2Frame{HTTP2Frame::continuation, 0, 1, Bytes(16384, 0x82)});
         },
         HTTP2ErrorCode::enhanceYourCalm, "a header block over 131072 bytes"},
        {"CONTINUATION alone",
         [](ScriptedServer& s) { s.send(HTTP2Frame{HTTP2Frame::continuation, HTTP2Frame::endHeaders, 1, hex("88")}); },
         HTTP2ErrorCode::protocolError, "CONTINUATION without HEADERS"},
        {"oversized frame", [](ScriptedServer& s) { s.sendBytes(hex("004001000000000001")); },
         HTTP2ErrorCode::frameSizeError, "a frame of 16385 bytes, over 16384"},
        {"DATA on stream 0", [](ScriptedServer& s) { s.send(HTTP2Frame{HTTP2Frame::data, 0, 0, ascii("x")}); },
         HTTP2ErrorCode::protocolError, "DATA on stream 0"},
        {"DATA never opened", [](ScriptedServer& s) { s.send(HTTP2Frame{HTTP2Frame::data, 0, 7, ascii("x")}); },
         HTTP2ErrorCode::protocolError, "DATA on stream 7, never opened"},
        {"HEADERS never opened", [](ScriptedServer& s) { s.sendHeaders(9, {{":status", "200"}}, false); },
         HTTP2ErrorCode::protocolError, "HEADERS on stream 9, never opened"},
        {"push", [](ScriptedServer& s) { s.send(HTTP2Frame{HTTP2Frame::pushPromise, 4, 1, hex("0000000288")}); },
         HTTP2ErrorCode::protocolError, "PUSH_PROMISE with push disabled"},
        {"connection window overflow",
         [](ScriptedServer& s) { s.send(HTTP2Frame::windowUpdate(0, 0x7fffffff)); },
         HTTP2ErrorCode::flowControlError, "the connection window over 2^31-1"},
        {"stream windows overflow by SETTINGS",
         [](ScriptedServer& s) {
             s.send(HTTP2Frame::windowUpdate(3, 0x7fffffff - 65535));
             s.send(HTTP2Frame::settings({{HTTP2PeerSettings::initialWindowSizeID, 65536}}));
         },
         HTTP2ErrorCode::flowControlError, "a stream window over 2^31-1"},
        {"table size update beyond the limit", [](ScriptedServer& s) {
             s.send(HTTP2Frame{HTTP2Frame::headers, HTTP2Frame::endHeaders, 1, hex("3fe21f88")});
         },
         HTTP2ErrorCode::compressionError, "a table size of 4097, over the 4096 announced"},
        {"bad Huffman padding", [](ScriptedServer& s) {
             s.send(HTTP2Frame{HTTP2Frame::headers, HTTP2Frame::endHeaders, 1, hex("88 0f2b 8118")});
         },
         HTTP2ErrorCode::compressionError, "Huffman padding"},
        {"header list over the limit", [&big](ScriptedServer& s) { s.sendHeaders(1, big, false); },
         HTTP2ErrorCode::compressionError, "a header list over 65536 bytes"},
        {"bad SETTINGS", [](ScriptedServer& s) { s.send(HTTP2Frame::settings({{HTTP2PeerSettings::maxFrameSizeID, 1}})); },
         HTTP2ErrorCode::protocolError, "MAX_FRAME_SIZE 1"},
        {"RST_STREAM flood",
         [](ScriptedServer& s) {
             for (int i = 0; i < 110; ++i) s.send(HTTP2Frame::rstStream(1, HTTP2ErrorCode::cancel));
         },
         HTTP2ErrorCode::enhanceYourCalm, "RST_STREAM for 102 streams that are not open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.handshake();
        h.open();  // stream 1
        h.peer->frame();
        h.session->reset(1, HTTP2ErrorCode::cancel);
        EXPECT_EQ(h.peer->frame(), HTTP2Frame::rstStream(1, HTTP2ErrorCode::cancel));
        if (std::string(c.name) == "stream windows overflow by SETTINGS") {
            h.open();  // stream 3 stays open
            h.peer->frame();
        }
        try {
            c.script(*h.peer);
        } catch (const std::exception&) {
            // The client may already have hung up on the rest of the script.
        }
        const std::string text = HTTP2Error::connectionError(c.code, c.text).text();
        HTTP2Frame goAway;
        try {
            do {
                goAway = h.peer->frameSkippingWindowUpdates();
            } while (goAway == HTTP2Frame::settingsAck());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(goAway, HTTP2Frame::goAway(0, c.code, text));
        EXPECT_EQ(h.endReason(), text);
    }
}

TEST(HTTP2Session, FloodsAndClosedWindowsAreBounded) {
    // A server that asks for PING or SETTINGS answers faster than it takes them: they cannot pile up.
    for (const HTTP2Frame& asking : {HTTP2Frame{HTTP2Frame::ping, 0, 0, Bytes(8, 1)}, HTTP2Frame::settings({})}) {
        HTTP2Session::Tuning tuning;
        tuning.unreadAnswerLimit = 64;
        Harness flooded(tuning);
        flooded.handshake();
        Bytes flood;
        for (int i = 0; i < 20000; ++i) HTTP2Frame::appendEncoded(flood, asking);
        std::thread writer([&] {
            try {
                flooded.peer->sendBytes(flood);
            } catch (...) {
            }
        });
        EXPECT_EQ(flooded.endReason(),
                  "HTTP/2 ENHANCE_YOUR_CALM: over 64 SETTINGS or PING answers the server has not read");
        ::shutdown(flooded.peer->fd(), SHUT_RDWR);
        writer.join();
    }

    // Data held back by a connection window the server never opens ends the session, once the stall's
    // time has passed on the session's clock (which outlives the session's close on its queue).
    static std::deque<platform::runtime::testing::ManualClock> clocks;
    auto& clock = clocks.emplace_back();
    HTTP2Session::Tuning stall;
    stall.windowStallSeconds = 1;
    Harness stalled(stall, {}, clock);
    stalled.handshake({{HTTP2PeerSettings::initialWindowSizeID, 1 << 20}});
    HTTP2Stream stream = stalled.open();
    stream.send(Bytes(70000, 'z'), {});
    ASSERT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(platform::runtime::Seconds(1));
    EXPECT_EQ(stalled.endReason(), "HTTP/2 FLOW_CONTROL_ERROR: the server kept the connection window closed for 1 seconds");
}

// The wait runs on the clock of the session's queue, moved past it by the test.
TEST(HTTP2Session, SettingsThatNeverComeTimeTheOpeningOut) {
    namespace rt = platform::runtime;
    // Outlive the sessions' closes, which the harness leaves to their queues.
    static std::deque<rt::testing::ManualClock> clocks;
    auto awaitSettings = [](const std::shared_ptr<HTTP2Session>& session, double timeout) {
        return rt::Task<>::spawn(rt::Executor::shared().executor(), HTTP2Session::startAndAwaitSettings(session, timeout));
    };
    auto& clock = clocks.emplace_back();
    Harness h({}, {}, clock);
    auto silent = awaitSettings(h.session, 0.3);
    ASSERT_TRUE(eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(rt::Seconds(0.3));
    try {
        rt::testsupport::blockOn(silent.value());
        ADD_FAILURE() << "no timeout";
    } catch (const HTTP2Error& error) {
        EXPECT_EQ(error, HTTP2Error::settingsTimeout());
    }
    h.peer->raw(24 + 9 + 18 + 9 + 4);
    h.peer->switchToFrames();
    EXPECT_EQ(h.peer->frame(), HTTP2Frame::goAway(0, HTTP2ErrorCode::noError, ""));
    EXPECT_EQ(h.endReason(), "the HTTP/2 connection ended");

    // SETTINGS that come a byte each tenth of the wait: the wait is the whole opening's, which no byte
    // renews.
    auto& trickleClock = clocks.emplace_back();
    Harness trickled({}, {}, trickleClock);
    auto trickledOpening = awaitSettings(trickled.session, 1);
    ASSERT_TRUE(eventually([&] { return trickleClock.pendingWakes() == 1; }));
    const Bytes settings = HTTP2Frame::encoded(HTTP2Frame::settings({{1, 4096}, {2, 0}, {3, 100}, {4, 65535}}));
    ASSERT_GT(settings.size(), 10u);
    // Each tenth moves only once the session has handled the byte before it: a byte that renewed the wait
    // would have done so by then.
    http2test::SessionReads reads(trickled);
    for (std::size_t i = 0; i < 10; ++i) {
        trickled.peer->sendBytes(Bytes{settings[i]});
        ASSERT_TRUE(reads.reach(i + 1));
        trickleClock.advance(rt::Seconds(0.1));
    }
    try {
        rt::testsupport::blockOn(trickledOpening.value());
        ADD_FAILURE() << "no timeout";
    } catch (const HTTP2Error& error) {
        EXPECT_EQ(error, HTTP2Error::settingsTimeout());
    }

    // A session that ends first gives its own reason.
    Harness refused;
    auto opening = std::async(std::launch::async, [&] {
        platform::runtime::testsupport::blockOn(HTTP2Session::startAndAwaitSettings(refused.session, 30));
    });
    refused.peer->raw(24 + 9 + 18 + 9 + 4);
    refused.peer->switchToFrames();
    refused.peer->send(HTTP2Frame::goAway(0, HTTP2ErrorCode::http11Required, "h2 off"));
    try {
        opening.get();
        ADD_FAILURE() << "opened";
    } catch (const HTTP2Error& error) {
        EXPECT_EQ(error, HTTP2Error::goAway(HTTP2ErrorCode::http11Required, "h2 off"));
    }
}

TEST(CheckConnectResponse, Statuses) {
    struct Case {
        Fields fields;
        bool credentials;
        std::optional<HTTP2ConnectError> expected;
    };
    const std::vector<Case> cases = {
        {{{":status", "200"}}, false, std::nullopt},
        {{{":status", "204"}}, true, std::nullopt},
        {{{":status", "+299"}}, false, std::nullopt},
        {{{":status", "407"}}, false, HTTP2ConnectError::authenticationRequired(407)},
        {{{":status", "407"}}, true, HTTP2ConnectError::authenticationFailed(407)},
        {{{":status", "401"}}, false, HTTP2ConnectError::authenticationRequired(401)},
        {{{":status", "403"}, {":status", "200"}}, false, HTTP2ConnectError::refused(403)},
        {{{":status", "-1"}}, false, HTTP2ConnectError::refused(-1)},
        {{{":status", "2x0"}}, false, HTTP2ConnectError::malformedResponse()},
        {{{":status", ""}}, false, HTTP2ConnectError::malformedResponse()},
        {{{"status", "200"}}, false, HTTP2ConnectError::malformedResponse()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.front().value);
        try {
            checkConnectResponse(c.fields, c.credentials);
            EXPECT_FALSE(c.expected.has_value());
        } catch (const HTTP2ConnectError& error) {
            ASSERT_TRUE(c.expected.has_value()) << error.what();
            EXPECT_EQ(error, *c.expected);
        }
    }
}

} // namespace
} // namespace muvelo
