// The gRPC gun transport: the message and protobuf wire forms as fixed bytes, the service path, the status
// judgements, and whole calls against a gun server written here from the protocol (a scripted HTTP/2 peer
// that checks the request head, unwraps what the client sends and answers with split and merged messages).

#include "tests/support/HTTP2TestServer.h"

#include "platform/runtime/testing/ManualClock.h"
#include "shared/transport/GRPCGunStream.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"
#include "HTTP2SessionReads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

namespace muvelo {
namespace {

using http2test::Fields;
using platform::runtime::testsupport::blockOn;
using testsupport::eventually;

std::string gunMalformedText(const std::function<void()>& body) {
    try {
        body();
    } catch (const GRPCError& e) {
        return e.kind() == GRPCError::Case::malformedMessage ? *e.text() : e.what();
    }
    return "(no failure)";
}

TEST(GRPCGun, MessageFraming) {
    EXPECT_EQ(grpcgun::frameMessage(Bytes{}), testsupport::hex("0000000002" "0a00"));
    EXPECT_EQ(grpcgun::frameMessage(Bytes{'h', 'i'}), testsupport::hex("0000000004" "0a02" "6869"));
    // 20,000 bytes: a body of 1 + 3 + 20,000 = 20,004 (0x4E24) with the length as varint A0 9C 01.
    const Bytes big(20000, 0x5A);
    const Bytes framed = grpcgun::frameMessage(big);
    EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 9), testsupport::hex("0000004e24" "0aa09c01"));
    EXPECT_EQ(framed.size(), 5u + 20004u);
}

TEST(GRPCGun, ProtobufBodies) {
    struct Case {
        std::string body;
        std::string payload;  // hex; or the failure text
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"0a01410a0142", "4142"},              // field 1 twice: concatenated
        {"0896010a0143", "43"},                // field 1 as a varint is skipped
        {"1203616263", ""},                    // another field only
        {"0d01020304" "0a0144", "44"},         // a 32-bit field skipped
        {"090102030405060708" "0a0145", "45"}, // a 64-bit field skipped
        {"0b", "protobuf wire type 3", true},
        {"0a05414243", "a field of 5 bytes in 3", true},
        {"0d0102", "a protobuf field cut short", true},
        {"0a", "a varint cut short", true},
        {"08ffffffffffffffffff", "a varint cut short", true},
        {"08ffffffffffffffffffff", "a varint cut short", true},
        {"08ffffffffffffffffffff00", "a varint over 64 bits", true},
        // A length that would not fit a signed count is refused like any other too long for its body.
        {"0affffffffffffffffff01", "a field of 18446744073709551615 bytes in 0", true},
    };
    for (const auto& c : cases) {
        if (c.fails) {
            EXPECT_EQ(gunMalformedText([&] { grpcgun::decodeField1(testsupport::hex(c.body)); }), c.payload) << c.body;
        } else {
            EXPECT_EQ(grpcgun::decodeField1(testsupport::hex(c.body)), testsupport::hex(c.payload)) << c.body;
        }
    }
}

TEST(GRPCGun, ReaderTakesWholeMessagesOnly) {
    GRPCGunReader reader;
    const Bytes message = grpcgun::frameMessage(Bytes{'a', 'b', 'c'});
    reader.append(std::span<const uint8_t>(message).first(3));
    EXPECT_FALSE(reader.next());
    reader.append(std::span<const uint8_t>(message).subspan(3, 4));
    EXPECT_FALSE(reader.next());
    reader.append(std::span<const uint8_t>(message).subspan(7));
    EXPECT_EQ(reader.next(), (Bytes{'a', 'b', 'c'}));
    EXPECT_TRUE(reader.isEmpty());

    // The limit is 4 MiB exactly: one byte more fails as soon as the prefix is in.
    GRPCGunReader limit;
    limit.append(testsupport::hex("0000400000"));
    EXPECT_FALSE(limit.next());
    GRPCGunReader over;
    over.append(testsupport::hex("0000400001"));
    EXPECT_EQ(gunMalformedText([&] { over.next(); }), "a message of 4194305 bytes, over 4194304");
    GRPCGunReader compressed;
    compressed.append(testsupport::hex("0100000000"));
    EXPECT_EQ(gunMalformedText([&] { compressed.next(); }), "a compressed message, never asked for");
}

TEST(GRPCGun, ServicePaths) {
    struct Case {
        std::string name;
        std::optional<std::string> gun, multi;
    };
    const std::vector<Case> cases = {
        {"", "/GunService/Tun", "/GunService/TunMulti"},
        {"my svc", "/my%20svc/Tun", "/my%20svc/TunMulti"},
        {"a/b", "/a%2Fb/Tun", "/a%2Fb/TunMulti"},
        {"/a/b/Tun|TunMulti", "/a/b/Tun", "/a/b/TunMulti"},
        {"/x/y/One", "/x/y/One", "/x/y/One"},
        {"/a/b/Tun|", "/a/b/Tun", "/a/b/Tun"},
        {"/s p/Tun", "/s%20p/Tun", "/s%20p/Tun"},
        {"/a/b/|TunMulti", std::nullopt, std::nullopt},
        {"/Tun", std::nullopt, std::nullopt},
        {"//Tun", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grpcgun::servicePath(c.name, false), c.gun) << c.name;
        EXPECT_EQ(grpcgun::servicePath(c.name, true), c.multi) << c.name;
    }

    ProxyTransportEndpoint endpoint;
    endpoint.type = ProxyType::vless;
    endpoint.host = "203.0.113.9";
    endpoint.tls.serverName = "cdn.test";
    EXPECT_EQ(GRPCGunStream::requestHead(endpoint),
              (Fields{{":method", "POST"}, {":scheme", "https"}, {":path", "/GunService/Tun"},
                      {":authority", "cdn.test"}, {"content-type", "application/grpc"}, {"te", "trailers"},
                      {"user-agent", "grpc-go/1.36.0"}}));
    endpoint.stream = ProxyStreamOptions{};
    endpoint.stream->path = " \t/ ";
    endpoint.stream->host = "  front.test ";
    EXPECT_EQ(GRPCGunStream::requestHead(endpoint)[2].value, "/GunService/Tun");
    EXPECT_EQ(GRPCGunStream::requestHead(endpoint)[3].value, "front.test");
    endpoint.stream->path = "/One";
    EXPECT_EQ(gunMalformedText([&] { GRPCGunStream::requestHead(endpoint); }), "the service name /One makes no path");
}

TEST(GRPCGun, StatusJudgements) {
    using grpcgun::checkResponseHead;
    using grpcgun::trailerVerdict;
    EXPECT_EQ(trailerVerdict({{"grpc-status", "0"}}), std::nullopt);
    EXPECT_EQ(trailerVerdict({{"grpc-status", "14"}, {"grpc-message", "no%20route"}}), GRPCError::status(14, "no route"));
    EXPECT_EQ(trailerVerdict({{"grpc-status", "2"}, {"grpc-message", "50%"}}), GRPCError::status(2, "50%"));
    EXPECT_EQ(trailerVerdict({{"grpc-status", "13"}}), GRPCError::status(13, ""));
    EXPECT_EQ(trailerVerdict({{"grpc-status", ""}}), GRPCError::missingStatus());
    EXPECT_EQ(trailerVerdict({}), GRPCError::missingStatus());

    auto headFailure = [](const Fields& fields) -> std::optional<GRPCError> {
        try {
            checkResponseHead(fields);
        } catch (const GRPCError& e) {
            return e;
        }
        return std::nullopt;
    };
    EXPECT_EQ(headFailure({{":status", "404"}}), GRPCError::httpStatus(404));
    EXPECT_EQ(headFailure({{"content-type", "application/grpc"}}), GRPCError::httpStatus(0));
    EXPECT_EQ(headFailure({{":status", "200"}, {"content-type", "text/html"}}), GRPCError::notGRPC("text/html"));
    EXPECT_EQ(headFailure({{":status", "200"}}), GRPCError::notGRPC(std::nullopt));
    EXPECT_EQ(headFailure({{":status", "200"}, {"content-type", "Application/GRPC+proto"}}), std::nullopt);
    EXPECT_EQ(headFailure({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "7"}}),
              GRPCError::status(7, ""));
    EXPECT_EQ(headFailure({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "x"}}),
              GRPCError::missingStatus());
    EXPECT_TRUE(checkResponseHead({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}}));
}

// The gun server's side of one call on a scripted HTTP/2 peer.
struct GunServer {
    http2test::Harness h;
    explicit GunServer(platform::runtime::Clock& clock = platform::runtime::Clock::system()) : h({}, {}, clock) {
        h.handshake();
    }

    // The next DATA payload's messages, unwrapped.
    Bytes nextPayload() {
        HTTP2Frame frame = h.peer->frameSkippingWindowUpdates();
        EXPECT_EQ(frame.type, HTTP2Frame::data);
        GRPCGunReader reader;
        reader.append(frame.payload);
        Bytes out;
        while (auto payload = reader.next()) out.insert(out.end(), payload->begin(), payload->end());
        return out;
    }
    void sendData(uint32_t stream, const Bytes& bytes, bool endStream = false) {
        h.peer->send(HTTP2Frame{HTTP2Frame::data, endStream ? HTTP2Frame::endStream : uint8_t(0), stream, bytes});
    }
};

std::string gunReadText(platform::net::Connection& client, std::size_t count) {
    std::string got;
    while (got.size() < count) {
        auto r = platform::net::test::receive(client, 1, 65536);
        if (!r.data || r.data->empty()) break;
        got.append(r.data->begin(), r.data->end());
    }
    return got;
}

ProxyTransportEndpoint gunEndpoint(const std::string& serviceName) {
    ProxyTransportEndpoint endpoint;
    endpoint.type = ProxyType::trojan;
    endpoint.host = "proxy.test";
    endpoint.stream = ProxyStreamOptions{};
    endpoint.stream->path = serviceName;
    return endpoint;
}

TEST(GRPCGun, CallAgainstAGunServer) {
    GunServer server;
    auto record = std::make_shared<ProxyLayerRecord>();
    const ProxyTransportEndpoint endpoint = gunEndpoint("my svc");
    ASSERT_TRUE(server.h.session->reserveStream());
    auto client = blockOn(GRPCGunStream::open(server.h.session, endpoint, {}, record, 20));

    HTTP2Frame headers = server.h.peer->frame();
    ASSERT_EQ(headers.type, HTTP2Frame::headers);
    EXPECT_EQ(server.h.peer->decode(headers),
              (Fields{{":method", "POST"}, {":scheme", "https"}, {":path", "/my%20svc/Tun"}, {":authority", "proxy.test"},
                      {"content-type", "application/grpc"}, {"te", "trailers"}, {"user-agent", "grpc-go/1.36.0"}}));
    const uint32_t id = headers.streamID;

    // What the local side writes goes out as one message.
    ASSERT_FALSE(platform::net::test::send(*client, platform::net::test::bytes("hello")));
    EXPECT_EQ(server.nextPayload(), (Bytes{'h', 'e', 'l', 'l', 'o'}));

    // A message split over three DATA frames, then two messages in one frame.
    server.h.peer->sendHeaders(id, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
    const Bytes world = grpcgun::frameMessage(Bytes{'w', 'o', 'r', 'l', 'd'});
    server.sendData(id, Bytes(world.begin(), world.begin() + 2));
    server.sendData(id, Bytes(world.begin() + 2, world.begin() + 8));
    server.sendData(id, Bytes(world.begin() + 8, world.end()));
    Bytes two = grpcgun::frameMessage(Bytes{'1'});
    const Bytes second = grpcgun::frameMessage(Bytes{'2', '3'});
    two.insert(two.end(), second.begin(), second.end());
    server.sendData(id, two);
    EXPECT_EQ(gunReadText(*client, 8), "world123");

    // A failing status ends the call toward the local side; the server is told to stop.
    server.h.peer->sendHeaders(id, {{"grpc-status", "14"}, {"grpc-message", "no%20route"}}, true);
    EXPECT_EQ(server.h.peer->frameSkippingWindowUpdates(), HTTP2Frame::rstStream(id, HTTP2ErrorCode::cancel));
    ASSERT_TRUE(eventually([&] { return record->storedFailure() != nullptr; }));
    try {
        std::rethrow_exception(record->storedFailure());
    } catch (const GRPCError& e) {
        EXPECT_EQ(e, GRPCError::status(14, "no route"));
    }
    EXPECT_TRUE(eventually([&] { return server.h.session->streamsInUse() == 0; }));
    client->cancel();
}

TEST(GRPCGun, FailedOpeningsGiveTheirStreamPlaceBack) {
    GunServer server;
    ProxyTransportEndpoint endpoint = gunEndpoint("/Tun");
    ASSERT_TRUE(server.h.session->reserveStream());
    EXPECT_EQ(gunMalformedText([&] {
                  blockOn(GRPCGunStream::open(server.h.session, endpoint, {}, std::make_shared<ProxyLayerRecord>(), 5));
              }),
              "the service name /Tun makes no path");
    EXPECT_EQ(server.h.session->streamsInUse(), 0);

    // A server that ends the call with a bad message: the stream is reset and its place comes back.
    endpoint.stream->path = "svc";
    auto record = std::make_shared<ProxyLayerRecord>();
    ASSERT_TRUE(server.h.session->reserveStream());
    auto client = blockOn(GRPCGunStream::open(server.h.session, endpoint, {}, record, 20));
    const uint32_t id = server.h.peer->frame().streamID;
    server.h.peer->sendHeaders(id, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
    server.sendData(id, testsupport::hex("0000000002" "0a05"), true);
    EXPECT_EQ(server.h.peer->frameSkippingWindowUpdates(), HTTP2Frame::rstStream(id, HTTP2ErrorCode::cancel));
    ASSERT_TRUE(eventually([&] { return record->storedFailure() != nullptr; }));
    EXPECT_EQ(gunMalformedText([&] { std::rethrow_exception(record->storedFailure()); }), "a field of 5 bytes in 0");
    EXPECT_TRUE(eventually([&] { return server.h.session->streamsInUse() == 0; }));
    client->cancel();
}

// A gun server sends its response head with its first message, so the call is handed over before it; once
// the first message is out the head has the opening's wait. A server that answers in time keeps the call
// past that wait; one that never answers, or trickles its head a byte every 100 ms (each well within the
// wait, which no byte renews), gets the call reset and the failure recorded.
// The wait runs on the session's clock: the rows move it past the second and see what the call did.
TEST(GRPCGun, TheResponseHeadIsDueWithinTheWaitOfTheFirstMessage) {
    enum class Server { answers, silent, trickles };
    for (const Server kind : {Server::answers, Server::silent, Server::trickles}) {
        const bool answers = kind == Server::answers;
        SCOPED_TRACE(answers ? "answered" : kind == Server::silent ? "silent" : "trickle");
        // Outlives the session's close, which the harness leaves to its queue.
        static std::deque<platform::runtime::testing::ManualClock> clocks;
        auto& clock = clocks.emplace_back();
        GunServer server(clock);
        auto record = std::make_shared<ProxyLayerRecord>();
        ASSERT_TRUE(server.h.session->reserveStream());
        auto client = blockOn(GRPCGunStream::open(server.h.session, gunEndpoint("svc"), {}, record, 1));
        const uint32_t id = server.h.peer->frame().streamID;
        ASSERT_FALSE(platform::net::test::send(*client, platform::net::test::bytes("GET /")));
        EXPECT_EQ(server.nextPayload(), (Bytes{'G', 'E', 'T', ' ', '/'}));
        // Armed in the turn that handed the message on.
        ASSERT_GE(clock.pendingWakes(), 1u);
        if (answers) {
            server.h.peer->sendHeaders(id, {{":status", "200"}, {"content-type", "application/grpc"}}, false);
            server.sendData(id, grpcgun::frameMessage(Bytes{'o', 'k'}));
            EXPECT_EQ(gunReadText(*client, 2), "ok");
            // Well past the wait: the call still carries bytes.
            clock.advance(platform::runtime::Seconds(1.5));
            ASSERT_FALSE(platform::net::test::send(*client, platform::net::test::bytes("more")));
            EXPECT_EQ(server.nextPayload(), (Bytes{'m', 'o', 'r', 'e'}));
            EXPECT_EQ(record->storedFailure(), nullptr);
        } else {
            if (kind == Server::trickles) {
                Bytes head;
                for (const auto& frame : HTTP2Frame::headerBlockFrames(
                         id, encodeHeaderBlock({{":status", "200"}, {"content-type", "application/grpc"}, {"x-pad", std::string(40, 'p')}}),
                         false, 16384)) {
                    const Bytes bytes = HTTP2Frame::encoded(frame);
                    head.insert(head.end(), bytes.begin(), bytes.end());
                }
                // A byte of the head each tenth of the wait; the head is longer than ten bytes.
                ASSERT_GT(head.size(), 10u);
                // Each tenth moves only once the session has handled the byte before it.
                http2test::SessionReads reads(server.h);
                for (std::size_t i = 0; i < 10; ++i) {
                    server.h.peer->sendBytes(Bytes{head[i]});
                    ASSERT_TRUE(reads.reach(i + 1));
                    clock.advance(platform::runtime::Seconds(0.1));
                }
            } else {
                clock.advance(platform::runtime::Seconds(1));
            }
            EXPECT_EQ(server.h.peer->frameSkippingWindowUpdates(), HTTP2Frame::rstStream(id, HTTP2ErrorCode::cancel));
            ASSERT_TRUE(eventually([&] { return record->storedFailure() != nullptr; }));
            try {
                std::rethrow_exception(record->storedFailure());
            } catch (const GRPCError& e) {
                EXPECT_EQ(e, GRPCError::unanswered(1));
                EXPECT_STREQ(e.what(), "gRPC: the server did not answer the call within 1 s");
            }
            auto ended = platform::net::test::receive(*client, 1, 65536);
            EXPECT_TRUE(ended.error || !ended.data || ended.data->empty());
            EXPECT_TRUE(eventually([&] { return server.h.session->streamsInUse() == 0; }));
        }
        client->cancel();
    }
}

} // namespace
} // namespace muvelo
