// The AnyTLS session against a small AnyTLS server behind stunnel on 127.0.0.1: a mebibyte both ways on
// one stream, the settings and padding of the first opening, reuse of the session for the next stream,
// a wrong password and a server that closes after a frame, refused and unconfirmed streams, and the
// server's control frames (heartbeat, alert, padding schemes, a client's command); UDP datagrams over
// one stream both ways, refused datagrams and the ways a UDP flow ends.

#include "platform/runtime/testing/ManualClock.h"
#include "shared/protocols/anytls/AnyTLSError.h"
#include "shared/transport/AnyTLSSession.h"
#include "shared/transport/AnyTLSUDPSession.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/AnyTLSTestServer.h"
#include "tests/support/Caught.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <mutex>
#include <tuple>

namespace muvelo {
namespace {

using transporttest::AnyTLSServerSide;
using transporttest::AnyTLSTestServer;
using transporttest::AnyTLSUDPOverStreamServer;
using transporttest::InteropPKI;
using transporttest::TempDir;
using platform::runtime::testing::ManualClock;
using platform::runtime::testsupport::blockOn;

// A clock that outlives the test: a session's last work can still run on its queue after the test body.
ManualClock& lastingClock() {
    static std::deque<ManualClock> clocks;
    return clocks.emplace_back();
}

constexpr auto patience = std::chrono::seconds(30);

// What a stream's receiving side was given, waited on with a generous deadline.
class RecordingEndpoint : public SessionStreamEndpoint {
public:
    void deliver(Bytes bytes, std::function<void()> completion) override {
        {
            std::lock_guard guard(lock_);
            received_.insert(received_.end(), bytes.begin(), bytes.end());
        }
        changed_.notify_all();
        completion();
    }
    void finish() override {
        {
            std::lock_guard guard(lock_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    void abort(std::exception_ptr error) override {
        {
            std::lock_guard guard(lock_);
            error_ = error;
            ++aborts_;
        }
        changed_.notify_all();
    }

    bool waitForBytes(std::size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return received_.size() >= count || error_; }) &&
               received_.size() >= count;
    }
    std::exception_ptr waitForAbort() {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, patience, [&] { return error_ != nullptr; });
        return error_;
    }
    bool waitForFinish() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, patience, [&] { return finished_; });
    }
    Bytes received() {
        std::lock_guard guard(lock_);
        return received_;
    }
    int aborts() {
        std::lock_guard guard(lock_);
        return aborts_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Bytes received_;
    bool finished_ = false;
    std::exception_ptr error_;
    int aborts_ = 0;
};

// Everything the session tells its owner.
struct OwnerLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<AnyTLSPaddingScheme> schemes;
    int idle = 0;
    std::exception_ptr ended;

    template <class Predicate>
    bool waitUntil(Predicate predicate) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, patience, predicate);
    }
};

AnyTLSError anytlsError(const std::exception_ptr& error) {
    return testsupport::caught<AnyTLSError>([&] {
        if (error) std::rethrow_exception(error);
    });
}

struct Fixture {
    TempDir dir;
    InteropPKI pki{dir};
    std::unique_ptr<AnyTLSTestServer> server;
    std::shared_ptr<OwnerLog> owner = std::make_shared<OwnerLog>();

    bool start(AnyTLSTestServer::Script script) {
        if (!pki.ok) return false;
        server = std::make_unique<AnyTLSTestServer>(dir, pki, "pw-anytls", std::move(script));
        return server->hasStunnel() && server->running();
    }

    // The session's deadlines run on `clock`.
    std::shared_ptr<AnyTLSSession> session(const std::string& password = "pw-anytls",
                                           std::optional<std::string> client = std::nullopt,
                                           platform::runtime::Clock& clock = platform::runtime::Clock::system()) {
        auto connection = blockOn(
            ProxyTransportConnection::open(ProxyTransportEndpoint(server->profile(password)), {}, nullptr, 20, {}, nullptr));
        AnyTLSSession::Context context;
        context.seq = 1;
        context.paddingScheme = AnyTLSPaddingScheme::defaultScheme();
        context.name = "anytls-test";
        std::weak_ptr<OwnerLog> weak = owner;
        context.log = [weak](std::string line) {
            if (auto log = weak.lock()) {
                std::lock_guard guard(log->lock);
                log->lines.push_back(std::move(line));
                log->changed.notify_all();
            }
        };
        context.onPaddingScheme = [weak](AnyTLSPaddingScheme scheme) {
            if (auto log = weak.lock()) {
                std::lock_guard guard(log->lock);
                log->schemes.push_back(std::move(scheme));
                log->changed.notify_all();
            }
        };
        auto made = AnyTLSSession::make(connection, std::move(context), password, std::move(client), std::nullopt, clock);
        made->setIdleHandler([weak] {
            if (auto log = weak.lock()) {
                std::lock_guard guard(log->lock);
                ++log->idle;
                log->changed.notify_all();
            }
        });
        EXPECT_EQ(made->addEndHandler([weak](std::exception_ptr error) {
            if (auto log = weak.lock()) {
                std::lock_guard guard(log->lock);
                log->ended = error;
                log->changed.notify_all();
            }
        }),
                  nullptr);
        made->start();
        return made;
    }

    std::exception_ptr waitForEnd() {
        owner->waitUntil([&] { return owner->ended != nullptr; });
        std::lock_guard guard(owner->lock);
        return owner->ended;
    }
};

std::uint32_t openStream(const std::shared_ptr<AnyTLSSession>& session, std::shared_ptr<SessionStreamEndpoint> endpoint,
                         const std::string& host, double confirmWithin = 10) {
    auto opening = AnyTLSSession::open(session, std::move(endpoint), host, 443, confirmWithin);
    return blockOn(std::move(opening));
}

#define MUVELO_START_SERVER(fixture, script)                                                                    \
    if (!(fixture).pki.ok) GTEST_SKIP() << "openssl could not make the test certificates";                     \
    if (!(fixture).start(script) && !(fixture).server->hasStunnel())                                            \
        GTEST_SKIP() << "stunnel4 is not installed (scripts/setup installs it)";                                \
    ASSERT_TRUE((fixture).server->running()) << "stunnel did not start"

TEST(AnyTLSSession, MebibyteBothWaysThenTheSessionCarriesTheNextStream) {
    Fixture f;
    std::mutex seenLock;
    std::vector<transporttest::AnyTLSServerSide::Opening> openings;
    auto script = [&](AnyTLSServerSide& side) {
        side.write(10, 0, std::string("v=2"));
        for (;;) {
            auto opening = side.acceptStream();
            if (!opening) return;
            {
                std::lock_guard guard(seenLock);
                openings.push_back(*opening);
            }
            side.write(7, opening->streamID);
            for (;;) {
                auto frame = side.next();
                if (!frame) return;
                if (frame->command == 2) side.write(2, frame->streamID, frame->payload);
                if (frame->command == 3) break;
            }
        }
    };
    MUVELO_START_SERVER(f, script);
    auto session = f.session("pw-anytls", "t");
    auto endpoint = std::make_shared<RecordingEndpoint>();
    const std::uint32_t id = openStream(session, endpoint, "example.com");
    EXPECT_EQ(id, 1u);

    Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    AnyTLSStreamCarrier carrier(session, id);
    constexpr std::size_t piece = 50000;
    for (std::size_t at = 0; at < data.size(); at += piece) {
        carrier.send(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                           data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + piece))),
                     [](std::exception_ptr error) { EXPECT_EQ(error, nullptr); });
    }
    ASSERT_TRUE(endpoint->waitForBytes(data.size())) << endpoint->received().size();
    EXPECT_EQ(endpoint->received(), data);

    carrier.finish();
    ASSERT_TRUE(f.owner->waitUntil([&] { return f.owner->idle == 1; }));
    auto second = std::make_shared<RecordingEndpoint>();
    EXPECT_EQ(openStream(session, second, "10.0.0.7"), 2u);
    AnyTLSStreamCarrier(session, 2).send(testsupport::ascii("again"), {});
    ASSERT_TRUE(second->waitForBytes(5));
    EXPECT_EQ(second->received(), testsupport::ascii("again"));
    // After the client's own fin, the stream takes no more data.
    AnyTLSStreamCarrier(session, 1).send(testsupport::ascii("late"), [&](std::exception_ptr error) {
        EXPECT_EQ(anytlsError(error), AnyTLSError::sessionClosed("the stream has ended"));
    });
    session->close();
    EXPECT_EQ(anytlsError(f.waitForEnd()), AnyTLSError::sessionClosed("closed"));
    EXPECT_EQ(second->aborts(), 1);
    EXPECT_EQ(endpoint->aborts(), 0);

    std::lock_guard guard(seenLock);
    ASSERT_EQ(openings.size(), 2u);
    EXPECT_EQ(openings[0].host, "example.com");
    EXPECT_EQ(openings[0].port, 443);
    EXPECT_EQ(openings[0].settings, "v=2\nclient=t\npadding-md5=75cff2ad89aadf5e257059ee571ebe11");
    EXPECT_EQ(openings[1].host, "10.0.0.7");
    EXPECT_EQ(openings[1].settings, std::nullopt);
    // The first opening (write 1: settings, syn and destination, 93 bytes) went out as one packet of 100
    // to 400 bytes filled up with padding; the data's writes were only cut, never padded.
    const std::size_t openingBytes = 7 + 57 + 7 + 7 + 15;
    EXPECT_GE(openings[1].wasteSoFar + openingBytes, 100u);
    EXPECT_LE(openings[1].wasteSoFar + openingBytes, 400u);
    EXPECT_EQ(f.server->authenticationPadding(), std::vector<std::size_t>{30});
}

TEST(AnyTLSSession, ServerClosingTellsAWrongPasswordFromALaterEnd) {
    Fixture f;
    auto script = [](AnyTLSServerSide& side) { side.write(0, 0, Bytes(5, 0)); };
    MUVELO_START_SERVER(f, script);
    {
        auto session = f.session("not-the-password");
        const auto expected = AnyTLSError::authenticationRejected();
        EXPECT_EQ(anytlsError(f.waitForEnd()), expected);
        EXPECT_EQ(f.server->rejected(), 1);
        EXPECT_TRUE(session->isClosed());
        // The owner learns the reason when it comes too late for a handler.
        EXPECT_EQ(anytlsError(session->addEndHandler([](std::exception_ptr) { ADD_FAILURE(); })), expected);
        auto refused = AnyTLSSession::open(session, std::make_shared<RecordingEndpoint>(), "example.com", 443, 10);
        EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { blockOn(std::move(refused)); }), expected);
    }
    f.owner = std::make_shared<OwnerLog>();
    auto session = f.session();
    EXPECT_EQ(anytlsError(f.waitForEnd()), AnyTLSError::sessionClosed("closed by the server"));
}

TEST(AnyTLSSession, RefusedStreamLeavesTheSessionUsable) {
    Fixture f;
    auto go = std::make_shared<std::promise<void>>();
    auto script = [ready = go->get_future().share()](AnyTLSServerSide& side) {
        auto first = side.acceptStream();
        if (!first) return;
        side.write(7, first->streamID, std::string("no route"));
        auto fin = side.next();
        if (!fin || fin->command != 3 || fin->streamID != first->streamID) return;
        auto second = side.acceptStream();
        if (!second) return;
        side.write(7, second->streamID);
        side.write(8, 7);
        auto answer = side.next();
        if (answer && answer->command == 9 && answer->streamID == 7 && answer->payload.empty()) {
            side.write(2, second->streamID, std::string("heart answered"));
        }
        side.write(3, second->streamID);
        side.write(2, second->streamID, std::string("after fin"));
        side.write(2, first->streamID, std::string("an ended stream's"));
        ready.wait_for(patience);
        side.write(5, 0, std::string("bye"));
        side.next();
    };
    MUVELO_START_SERVER(f, script);
    auto session = f.session();
    auto refused = std::make_shared<RecordingEndpoint>();
    EXPECT_EQ(openStream(session, refused, "example.com"), 1u);
    EXPECT_EQ(anytlsError(refused->waitForAbort()), AnyTLSError::streamRefused("no route"));
    EXPECT_EQ(std::string(AnyTLSError::streamRefused("no route").what()),
              "AnyTLS: the server could not open the connection: no route");
    ASSERT_TRUE(f.owner->waitUntil([&] { return f.owner->idle == 1; }));

    auto endpoint = std::make_shared<RecordingEndpoint>();
    EXPECT_EQ(openStream(session, endpoint, "example.com"), 2u);
    ASSERT_TRUE(endpoint->waitForFinish());
    // The stream stays current until the client finishes it.
    auto busy = AnyTLSSession::open(session, std::make_shared<RecordingEndpoint>(), "example.com", 443, 10);
    EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { blockOn(std::move(busy)); }),
              AnyTLSError::bridgeFailed("the session already carries a stream"));
    go->set_value();
    EXPECT_EQ(anytlsError(f.waitForEnd()), AnyTLSError::alert("bye"));
    // Data after the server's fin, and for a stream that has ended, was dropped; a stream the server had finished
    // is not aborted by the end.
    EXPECT_EQ(endpoint->received(), testsupport::ascii("heart answered"));
    EXPECT_EQ(endpoint->aborts(), 0);
}

// The confirmation's time passes on the session's clock, moved only once the server's settings (and a
// padding scheme after them, to know they have been read) are in.
TEST(AnyTLSSession, UnconfirmedStreamEndsTheSessionOnlyWithAVersion2Server) {
    for (const int version : {2, 1}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ManualClock& clock = lastingClock();
        Fixture f;
        auto dataMay = std::make_shared<std::promise<void>>();
        auto script = [version, dataMay](AnyTLSServerSide& side) {
            auto opening = side.acceptStream();
            if (!opening) return;
            side.write(10, 0, "v=" + std::to_string(version));
            side.write(6, 0, std::string("stop=8"));
            if (version == 1) {
                if (dataMay->get_future().wait_for(patience) != std::future_status::ready) return;
                side.write(2, opening->streamID, std::string("still open"));
            }
            side.next();
        };
        MUVELO_START_SERVER(f, script);
        auto session = f.session("pw-anytls", std::nullopt, clock);
        auto endpoint = std::make_shared<RecordingEndpoint>();
        const double confirmWithin = version == 2 ? 2.5 : 0.2;
        openStream(session, endpoint, "example.com", confirmWithin);
        ASSERT_TRUE(f.owner->waitUntil([&] { return f.owner->schemes.size() == 1; }));
        ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
        // The wait is at least a second, however short the one asked for.
        clock.advance(platform::runtime::Seconds(std::max(1.0, confirmWithin)));
        if (version == 2) {
            const auto expected = AnyTLSError::streamNotConfirmed(3);
            EXPECT_EQ(anytlsError(f.waitForEnd()), expected);
            EXPECT_EQ(anytlsError(endpoint->waitForAbort()), expected);
            EXPECT_EQ(std::string(expected.what()), "AnyTLS: the server did not confirm the stream within 3 s");
        } else {
            // The data comes after the confirmation's deadline has run on the session's queue.
            std::promise<void> passed;
            session->queue().async([&] { passed.set_value(); });
            ASSERT_EQ(passed.get_future().wait_for(patience), std::future_status::ready);
            dataMay->set_value();
            ASSERT_TRUE(endpoint->waitForBytes(10));
            EXPECT_FALSE(session->isClosed());
            session->close();
        }
    }
}

// Once a server has said it confirms streams, it answers each opening before any data: the opening is
// granted on the confirmation, and a refusal or a silent server is the opening's failure, not a stream
// handed over and aborted later.
TEST(AnyTLSSession, OnAConfirmingServerAStreamIsGrantedOnlyOnItsConfirmation) {
    Fixture f;
    auto script = [](AnyTLSServerSide& side) {
        side.write(10, 0, std::string("v=2"));
        auto first = side.acceptStream();
        if (!first) return;
        side.write(7, first->streamID);
        side.write(2, first->streamID, std::string("hello"));
        for (auto frame = side.next(); frame && frame->command != 3; frame = side.next()) {
        }
        auto refused = side.acceptStream();
        if (!refused) return;
        side.write(7, refused->streamID, std::string("no route"));
        auto silent = side.acceptStream();
        if (!silent) return;
        side.next();
    };
    MUVELO_START_SERVER(f, script);
    ManualClock& clock = lastingClock();
    auto session = f.session("pw-anytls", std::nullopt, clock);
    auto endpoint = std::make_shared<RecordingEndpoint>();
    // The server's settings come before its data: once the data is here the session knows them.
    EXPECT_EQ(openStream(session, endpoint, "example.com"), 1u);
    ASSERT_TRUE(endpoint->waitForBytes(5));
    AnyTLSStreamCarrier(session, 1).finish();
    ASSERT_TRUE(f.owner->waitUntil([&] { return f.owner->idle == 1; }));

    auto refusedEndpoint = std::make_shared<RecordingEndpoint>();
    auto refused = AnyTLSSession::open(session, refusedEndpoint, "example.com", 443, 10);
    EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { blockOn(std::move(refused)); }),
              AnyTLSError::streamRefused("no route"));
    EXPECT_EQ(refusedEndpoint->aborts(), 0);
    ASSERT_TRUE(f.owner->waitUntil([&] { return f.owner->idle == 2; }));
    EXPECT_FALSE(session->isClosed());

    auto silentEndpoint = std::make_shared<RecordingEndpoint>();
    auto silent = platform::runtime::Task<std::uint32_t>::spawn(
        platform::runtime::Executor::shared().executor(),
        AnyTLSSession::open(session, silentEndpoint, "example.com", 443, 1));
    ASSERT_TRUE(testsupport::eventually([&] { return clock.pendingWakes() == 1; }));
    clock.advance(platform::runtime::Seconds(1));
    EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { blockOn(silent.value()); }),
              AnyTLSError::streamNotConfirmed(1));
    EXPECT_EQ(anytlsError(f.waitForEnd()), AnyTLSError::streamNotConfirmed(1));
    EXPECT_EQ(silentEndpoint->aborts(), 0);
}

TEST(AnyTLSSession, ControlFramesFromTheServer) {
    struct Row {
        const char* name;
        std::function<void(AnyTLSServerSide&)> send;
        std::optional<AnyTLSError> end;
        std::string line;
        std::size_t schemes;
    };
    std::string wasteful = "stop=3\n1=65535";
    for (int i = 0; i < 16; ++i) wasteful += ",65535";
    const Row rows[] = {
        {"alert", [](AnyTLSServerSide& s) { s.write(5, 0, std::string("user expired")); },
         AnyTLSError::alert("user expired"), "AnyTLS server for anytls-test ended a session: user expired", 0},
        {"a client's command", [](AnyTLSServerSide& s) { s.write(1, 3); },
         AnyTLSError::malformedFrame("the server sent a client's command (1)"), "", 0},
        {"an unknown command", [](AnyTLSServerSide& s) { s.write(11, 0); }, AnyTLSError::malformedFrame("command 11"),
         "", 0},
        {"a padding scheme", [](AnyTLSServerSide& s) { s.write(6, 0, std::string("stop=8")); }, std::nullopt,
         "AnyTLS server for anytls-test sent a padding scheme (md5 7e525c516aa9fd5e4219edf63adff720); the next "
         "sessions use it",
         1},
        {"a scheme that does not read", [](AnyTLSServerSide& s) { s.write(6, 0, std::string("1=5")); }, std::nullopt,
         "AnyTLS server for anytls-test sent a padding scheme that does not read; keeping the one in use", 0},
        {"a scheme padding too much", [wasteful](AnyTLSServerSide& s) { s.write(6, 0, wasteful); }, std::nullopt,
         "AnyTLS server for anytls-test sent a padding scheme that could pad a session with over 1,048,576 bytes; "
         "keeping the one in use",
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        const auto send = row.send;
        auto script = [send](AnyTLSServerSide& side) {
            send(side);
            side.next();
        };
        MUVELO_START_SERVER(f, script);
        auto session = f.session();
        if (row.end) {
            EXPECT_EQ(anytlsError(f.waitForEnd()), *row.end);
        } else {
            ASSERT_TRUE(f.owner->waitUntil(
                [&] { return !f.owner->lines.empty() && f.owner->schemes.size() == row.schemes; }));
            EXPECT_FALSE(session->isClosed());
        }
        std::lock_guard guard(f.owner->lock);
        EXPECT_EQ(f.owner->lines, row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
        EXPECT_EQ(f.owner->schemes.size(), row.schemes);
    }
}

struct UDPFlow {
    std::shared_ptr<AnyTLSUDPSession> udp;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::tuple<Bytes, std::string, std::uint16_t>> datagrams;
    std::vector<std::exception_ptr> ends;

    explicit UDPFlow(const std::shared_ptr<AnyTLSSession>& session)
        : udp(std::make_shared<AnyTLSUDPSession>(session->queue())) {
        auto opening = AnyTLSSession::open(session, udp, AnyTLSUDPSession::destinationHost, 0, 10);
        udp->attach(session, blockOn(std::move(opening)));
        udp->setDatagramHandler([this](Bytes payload, std::string host, std::uint16_t port) {
            std::lock_guard guard(lock);
            datagrams.emplace_back(std::move(payload), std::move(host), port);
            changed.notify_all();
        });
        udp->setEndHandler([this](std::exception_ptr error) {
            std::lock_guard guard(lock);
            ends.push_back(error);
            changed.notify_all();
        });
    }
    ~UDPFlow() {
        udp->setDatagramHandler(nullptr);
        udp->setEndHandler(nullptr);
        udp->close();
    }
    template <class Predicate>
    bool waitUntil(Predicate predicate) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, patience, predicate);
    }
};

TEST(AnyTLSUDPSession, DatagramsBothWaysOverOneStream) {
    // Before the server, whose threads use it until they end.
    AnyTLSUDPOverStreamServer udpServer;
    Fixture f;
    auto script = [&](AnyTLSServerSide& side) { udpServer.run(side, {}); };
    MUVELO_START_SERVER(f, script);
    auto session = f.session();
    UDPFlow flow(session);

    const Bytes largest(65535, 0x5C);
    flow.udp->send(testsupport::ascii("abc"), "127.0.0.1", 53);
    flow.udp->send(testsupport::ascii("name"), "dns.example", 853);
    flow.udp->send(largest, "::1", 9);
    ASSERT_TRUE(flow.waitUntil([&] { return flow.datagrams.size() == 3; }));
    std::lock_guard guard(flow.lock);
    EXPECT_EQ(flow.datagrams[0], std::make_tuple(testsupport::ascii("abc"), std::string("127.0.0.1"), std::uint16_t{53}));
    EXPECT_EQ(flow.datagrams[1], std::make_tuple(testsupport::ascii("name"), std::string("dns.example"), std::uint16_t{853}));
    EXPECT_EQ(std::get<0>(flow.datagrams[2]), largest);
    EXPECT_EQ(std::get<2>(flow.datagrams[2]), 9);
    std::lock_guard serverGuard(udpServer.lock);
    // The request header names the first datagram's destination; the packets follow.
    const Bytes expected = testsupport::hex("00 01 7F000001 0035  00 7F000001 0035 0003 616263  02 0B 646e732e6578616d706c65 0355 0004 6e616d65");
    ASSERT_GE(udpServer.firstBytes.size(), expected.size());
    EXPECT_EQ(Bytes(udpServer.firstBytes.begin(), udpServer.firstBytes.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

TEST(AnyTLSUDPSession, RefusedDatagramsAndTheWaysAFlowEnds) {
    struct Row {
        const char* name;
        std::function<void(AnyTLSServerSide&, std::uint32_t)> afterFirst;
        AnyTLSError end;
    };
    const Row rows[] = {
        {"the server's fin", [](AnyTLSServerSide& s, std::uint32_t id) { s.write(3, id); },
         AnyTLSError::sessionClosed("the server closed the UDP stream")},
        {"an address that does not read",
         [](AnyTLSServerSide& s, std::uint32_t id) { s.write(2, id, testsupport::hex("03 01020304 0035 0000")); },
         AnyTLSError::malformedFrame("a UDP over TCP datagram's address does not read")},
        {"the session's end", [](AnyTLSServerSide& s, std::uint32_t) { s.write(5, 0, std::string("maintenance")); },
         AnyTLSError::alert("maintenance")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AnyTLSUDPOverStreamServer udpServer;
        Fixture f;
        const auto afterFirst = row.afterFirst;
        auto script = [&udpServer, afterFirst](AnyTLSServerSide& side) { udpServer.run(side, afterFirst); };
        MUVELO_START_SERVER(f, script);
        auto session = f.session();
        UDPFlow flow(session);

        EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { flow.udp->send(Bytes(65536), "127.0.0.1", 1); }),
                  AnyTLSError::datagramTooLarge(65536));
        EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { flow.udp->send(Bytes(1), std::string(256, 'n'), 1); }),
                  AnyTLSError::destinationNameTooLong());
        flow.udp->send(testsupport::ascii("x"), "127.0.0.1", 7);
        ASSERT_TRUE(flow.waitUntil([&] { return !flow.ends.empty(); }));
        {
            std::lock_guard guard(flow.lock);
            ASSERT_EQ(flow.ends.size(), 1u);
            EXPECT_EQ(anytlsError(flow.ends[0]), row.end);
        }
        EXPECT_EQ(testsupport::caught<AnyTLSError>([&] { flow.udp->send(testsupport::ascii("y"), "127.0.0.1", 7); }),
                  row.end);
        int late = 0;
        flow.udp->setEndHandler([&](std::exception_ptr error) {
            EXPECT_EQ(anytlsError(error), row.end);
            ++late;
        });
        EXPECT_EQ(late, 1);
    }
    EXPECT_EQ(std::string(AnyTLSError::datagramTooLarge(65536).what()),
              "AnyTLS: a UDP datagram of 65536 bytes is over the 65,535 UDP over TCP carries");
}

} // namespace
} // namespace muvelo
