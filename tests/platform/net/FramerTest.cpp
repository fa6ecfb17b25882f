#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <future>
#include <thread>

#include "platform/net/Framer.h"
#include "platform/net/testing/FakeConnection.h"
#include "tests/support/Eventually.h"
#include "tests/support/NetTestSupport.h"
#include "tests/support/TestPKI.h"

namespace muvelo::platform::net {
namespace {

using namespace test;
using testing::FakeConnection;
using Kind = ConnectionState::Kind;

FakeConnection::Behavior with(bool FakeConnection::Behavior::*flag) {
    FakeConnection::Behavior b;
    b.*flag = true;
    return b;
}

// A layer that transforms bytes both ways. Options:
//   "handshake": write "HELLO" at start and stay unready until the peer's "HELLO" comes back;
//   "stop-later": a stop waits; the wake-up 20 ms later completes it;
//   "fail-at-start": markFailed(EINVAL) from start;
//   "transform": "xor" (0x5A both ways) or "case" (upper out, lower in);
//   "take": "whole" takes input and output with takeInput/takeOutput, "after-one" parses one byte
//   first and takes the rest.
class TransformFramer final : public FramerImplementation {
public:
    explicit TransformFramer(FramerInstance& instance) {
        const auto& o = instance.options();
        handshake_ = o.valueAs<bool>("handshake") && *o.valueAs<bool>("handshake");
        stopLater_ = o.valueAs<bool>("stop-later") && *o.valueAs<bool>("stop-later");
        failAtStart_ = o.valueAs<bool>("fail-at-start") && *o.valueAs<bool>("fail-at-start");
        auto t = o.valueAs<std::string>("transform");
        caseMode_ = t && *t == "case";
        if (auto take = o.valueAs<std::string>("take")) take_ = *take;
        if (auto log = o.valueAs<std::shared_ptr<std::vector<std::string>>>("log")) log_ = *log;
    }
    StartResult start(FramerInstance& instance) override {
        note("start");
        if (failAtStart_) {
            instance.markFailed(NWError::posix(EINVAL));
            return StartResult::ready;
        }
        if (!handshake_) return StartResult::ready;
        instance.writeOutput(out(Bytes{'H', 'E', 'L', 'L', 'O'}));
        return StartResult::willMarkReady;
    }
    std::size_t handleInput(FramerInstance& instance) override {
        Bytes all;
        if (!take_.empty()) {
            all = taken(instance, true);
        } else {
            while (instance.parseInput(1, 65536, [&](const uint8_t* b, std::size_t n, bool) {
                if (b) all.insert(all.end(), b, b + n);
                return n;
            })) {
            }
        }
        Bytes plain = in(all);
        if (handshake_ && !greeted_) {
            pendingHello_.insert(pendingHello_.end(), plain.begin(), plain.end());
            if (pendingHello_.size() < 5) return 1;
            greeted_ = true;
            plain.assign(pendingHello_.begin() + 5, pendingHello_.end());
            instance.markReady();
        }
        if (!plain.empty()) instance.deliverInput(plain, message_, false);
        return 1;
    }
    void handleOutput(FramerInstance& instance, const FramerMessage&, std::size_t length, bool) override {
        Bytes data;
        if (!take_.empty()) {
            data = taken(instance, false);
        } else {
            instance.parseOutput(length, length, [&](const uint8_t* b, std::size_t n, bool) {
                if (b) data.assign(b, b + n);
                return n;
            });
        }
        instance.writeOutput(out(data));
    }
    void wakeup(FramerInstance& instance) override {
        note("wakeup");
        if (stopping_) instance.markFailed(std::nullopt);
    }
    bool stop(FramerInstance& instance) override {
        note("stop");
        if (!stopLater_) return true;
        stopping_ = true;
        // The earliest counts; the others lie far beyond any wait the test allows.
        instance.scheduleWakeup(600000);
        instance.scheduleWakeup(20);
        instance.scheduleWakeup(1200000);
        return false;
    }
    void cleanup(FramerInstance&) override { note("cleanup"); }

private:
    Bytes taken(FramerInstance& instance, bool input) const {
        Bytes first;
        if (take_ == "after-one") {
            auto one = [&](const uint8_t* b, std::size_t n, bool) -> std::size_t {
                if (b) first.assign(b, b + n);
                return n;
            };
            if (input) instance.parseInput(1, 1, one);
            else instance.parseOutput(1, 1, one);
        }
        Bytes rest = input ? instance.takeInput() : instance.takeOutput();
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    }
    Bytes out(Bytes b) const {
        for (auto& c : b) c = caseMode_ ? static_cast<uint8_t>(std::toupper(c)) : static_cast<uint8_t>(c ^ 0x5A);
        return b;
    }
    Bytes in(Bytes b) const {
        for (auto& c : b) c = caseMode_ ? static_cast<uint8_t>(std::tolower(c)) : static_cast<uint8_t>(c ^ 0x5A);
        return b;
    }
    void note(const char* what) {
        if (log_) log_->push_back(what);
    }
    bool handshake_ = false, stopLater_ = false, failAtStart_ = false, caseMode_ = false;
    bool greeted_ = false, stopping_ = false;
    std::string take_;
    Bytes pendingHello_;
    FramerMessage message_;
    std::shared_ptr<std::vector<std::string>> log_;
};

std::shared_ptr<const FramerDefinition> definition() {
    static auto d = std::make_shared<FramerDefinition>(
        "ProxyLayers", [](FramerInstance& i) { return std::make_unique<TransformFramer>(i); });
    return d;
}

std::shared_ptr<FramerOptions> options(std::initializer_list<const char*> flags, std::string transform = "xor") {
    auto o = std::make_shared<FramerOptions>(definition());
    for (const char* f : flags) o->set(f, true);
    o->set("transform", transform);
    return o;
}

TEST(FramerTest, TransformsBothWaysOverAnInMemoryEcho) {
    auto lower = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::echo));
    auto c = makeFramedConnection(lower, options({}), runtime::Clock::system());
    StateLog log;
    startReady(*c, log);
    EXPECT_FALSE(send(*c, bytes("round trip")));
    EXPECT_EQ(text(receive(*c, 10, 10).data), "round trip");
    Bytes wire = lower->sentBytes();
    ASSERT_EQ(wire.size(), 10u);
    EXPECT_EQ(wire[0], 'r' ^ 0x5A);
    // A final send reaches the lower stack as a FIN after what the framer wrote for it.
    EXPECT_FALSE(send(*c, bytes("!"), ContentContext::finalMessage, true));
    EXPECT_TRUE(lower->sentFinal());
    auto r = receive(*c, 1, 10);
    EXPECT_EQ(text(r.data), "!");
    EXPECT_TRUE(r.isComplete || receive(*c, 1, 10).isComplete);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// The framer reads its options as it is made; the connection holds them no longer than that, and
// the framer goes on with what it read.
TEST(FramerTest, AFramedConnectionLetsItsOptionsGoOnceItsFramerIsMade) {
    auto lower = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::echo));
    auto o = options({});
    auto notes = std::make_shared<std::vector<std::string>>();
    o->set("log", notes);
    std::weak_ptr<FramerOptions> weak = o;
    auto c = makeFramedConnection(lower, std::move(o), runtime::Clock::system());
    EXPECT_FALSE(weak.expired());
    StateLog log;
    startReady(*c, log);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(send(*c, bytes("still framed")));
    EXPECT_EQ(text(receive(*c, 12, 12).data), "still framed");
    EXPECT_EQ(lower->sentBytes()[0], 's' ^ 0x5A);
    ASSERT_FALSE(notes->empty());
    EXPECT_EQ(notes->front(), "start");
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return b;
}

// Reads `size` bytes in receives of at most `maximum`; each receive keeps to its bounds.
Bytes receiveAll(Connection& c, std::size_t size, std::size_t maximum) {
    Bytes got;
    while (got.size() < size) {
        auto r = receive(c, 1, maximum);
        if (!r.data || r.data->empty() || r.error) break;
        EXPECT_LE(r.data->size(), maximum);
        got.insert(got.end(), r.data->begin(), r.data->end());
    }
    return got;
}

// A framer may take the buffer whole, or parse some of it and take the rest; either way every byte
// passes once, in order, whatever the size of the send.
TEST(FramerTest, TakenInputAndOutputKeepEveryByteInOrder) {
    for (const char* take : {"whole", "after-one"}) {
        for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{4096}, std::size_t{70000}}) {
            auto lower = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::echo));
            auto o = options({});
            o->set("take", std::string(take));
            auto c = makeFramedConnection(lower, o, runtime::Clock::system());
            StateLog log;
            startReady(*c, log);
            const Bytes sent = pattern(size);
            EXPECT_FALSE(send(*c, sent));
            EXPECT_EQ(receiveAll(*c, size, 65536), sent) << take << " " << size;
            Bytes wire = lower->sentBytes();
            ASSERT_EQ(wire.size(), size);
            EXPECT_EQ(wire.back(), sent.back() ^ 0x5A) << take << " " << size;
            c->cancel();
            EXPECT_TRUE(log.waitFor(Kind::cancelled));
        }
    }
}

// What the framer hands up waits for the application's receives, each taking what it may: below,
// at and above the size a receive is handed whole from, and more than one read's worth at once.
TEST(FramerTest, ReceivesTakeDeliveredBytesWithinTheirBoundsInOrder) {
    const Bytes sent = pattern(200 * 1024 + 3);
    Bytes wire = sent;
    for (auto& b : wire) b ^= 0x5A;
    for (std::size_t maximum : {std::size_t{1000}, std::size_t{4095}, std::size_t{4096}, std::size_t{65536},
                                std::size_t{300 * 1024}}) {
        auto lower = std::make_shared<FakeConnection>();
        auto c = makeFramedConnection(lower, options({}), runtime::Clock::system());
        StateLog log;
        startReady(*c, log);
        lower->deliver(wire);
        EXPECT_EQ(receiveAll(*c, sent.size(), maximum), sent) << maximum;
        c->cancel();
        EXPECT_TRUE(log.waitFor(Kind::cancelled));
    }
}

// An application that reads nothing holds the lower stack back once the framer has handed up what may
// wait for it; its receives then take everything, in order, as the reading resumes.
TEST(FramerTest, AReaderThatFallsBehindHoldsTheLowerStackBack) {
    constexpr std::size_t total = 1 << 20, piece = 64 * 1024;
    const Bytes sent = pattern(total);
    Bytes wire = sent;
    for (auto& b : wire) b ^= 0x5A;
    auto lower = std::make_shared<FakeConnection>();
    auto c = makeFramedConnection(lower, options({}), runtime::Clock::system());
    StateLog log;
    startReady(*c, log);
    // A send's completion comes through the framed connection's queue after what was queued before it.
    EXPECT_FALSE(send(*c, bytes("x")));
    std::size_t delivered = 0;
    while (delivered < total && lower->waitingReceives() > 0) {
        lower->deliver(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(delivered),
                             wire.begin() + static_cast<std::ptrdiff_t>(delivered + piece)));
        delivered += piece;
        // The read's completion has run and asked for the next read, or asked for none.
        EXPECT_FALSE(send(*c, bytes("x")));
    }
    EXPECT_GE(delivered, 256 * 1024u);
    EXPECT_LE(delivered, 256 * 1024u + piece);
    lower->deliver(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(delivered), wire.end()));
    EXPECT_EQ(receiveAll(*c, total, 65536), sent);
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// Over a socket, with the application on the connection's own queue: a receive asked for from a
// completion is served in that same turn, before what the completion queued there; one asked for on
// another thread while a completion runs, and known to come first, still takes the bytes first.
TEST(FramerTest, ReceivesAskedOnTheOwnQueueAreServedInTheirTurnAndInOrder) {
    std::string wire = "0123";
    for (auto& b : wire) b = static_cast<char>(b ^ 0x5A);
    TcpPeer peer([&](int fd) {
        TcpPeer::writeAll(fd, wire);  // one segment: every byte is handed up at once
        char done;
        (void)::read(fd, &done, 1);
    });
    Parameters p = Parameters::tcp();
    p.applicationProtocols.push_back(options({}));
    OnItsOwnQueue own(Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), p), "com.ravik.Muvelo.test-framed-order");
    auto& [c, queue, log] = own;
    ASSERT_TRUE(log.waitFor(Kind::ready));

    // Written on the queue only; read once the last completion has run.
    std::string seen;
    std::promise<void> done;
    auto note = [&](const std::optional<Bytes>& data) { seen += data && data->size() == 1 ? char((*data)[0]) : '?'; };
    ReceiveCompletion last = [&](std::optional<Bytes> data, std::optional<ContentContext>, bool, std::optional<NWError>) {
        note(data);
        done.set_value();
    };
    ReceiveCompletion third = [&](std::optional<Bytes> data, std::optional<ContentContext>, bool, std::optional<NWError>) {
        note(data);
        queue.async([&] { seen += 'N'; });
        c->receive(1, 1, last);
    };
    c->receive(1, 1, [&](std::optional<Bytes> data, std::optional<ContentContext>, bool, std::optional<NWError>) {
        note(data);
        queue.async([&] { seen += 'M'; });
        std::thread([&] {
            c->receive(1, 1, [&](std::optional<Bytes> d, std::optional<ContentContext>, bool, std::optional<NWError>) {
                note(d);
            });
        }).join();
        c->receive(1, 1, third);
    });
    auto finished = done.get_future();
    ASSERT_EQ(finished.wait_for(kWait), std::future_status::ready);
    std::promise<std::string> read;
    queue.async([&] { read.set_value(seen); });
    auto result = read.get_future();
    EXPECT_EQ(get(result), "0M123N");
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

// Sends asked on the connection's own queue go through the framer in the order asked, behind one
// asked meanwhile from another thread, and none completes inside the call that asked for it.
TEST(FramerTest, SendsAskedOnTheOwnQueueKeepTheirOrderAndCompleteOutsideTheCall) {
    TcpPeer peer(TcpPeer::echo);
    Parameters p = Parameters::tcp();
    p.applicationProtocols.push_back(options({}));
    OnItsOwnQueue own(Connection::make(Endpoint::hostPort("127.0.0.1", peer.port()), p), "com.ravik.Muvelo.test-framed-send-order");
    auto& [c, queue, log] = own;
    ASSERT_TRUE(log.waitFor(Kind::ready));

    std::atomic<bool> returned{false};
    std::promise<bool> firstAfterTheCall;
    std::promise<void> asked;
    queue.async([&] {
        c->send(bytes("a"), ContentContext::defaultMessage, false,
                [&](std::optional<NWError> error) { firstAfterTheCall.set_value(!error && returned.load()); });
        std::thread([&] { c->send(bytes("b"), ContentContext::defaultMessage, false, nullptr); }).join();
        c->send(bytes("c"), ContentContext::defaultMessage, false, nullptr);
        c->send(bytes("d"), ContentContext::defaultMessage, false, nullptr);
        returned = true;
        asked.set_value();
    });
    auto f = firstAfterTheCall.get_future();
    EXPECT_TRUE(get(f)) << "the completion ran inside send()";
    asked.get_future().wait();
    EXPECT_FALSE(send(*c, bytes("e")));
    EXPECT_EQ(text(receive(*c, 5, 5).data), "abcde");
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(FramerTest, ReadinessWaitsForMarkReadyAndEarlySendsPassThroughTheFramer) {
    auto lower = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::echo));
    auto c = makeFramedConnection(lower, options({"handshake"}), runtime::Clock::system());
    StateLog log;
    log.attach(*c);
    // Sent before the connection is ready: the framer handles it at once, in order after its hello.
    auto early = sendAsync(*c, bytes("early"));
    c->start(testQueue());
    ASSERT_TRUE(log.waitFor(Kind::ready));
    EXPECT_FALSE(get(early));
    EXPECT_EQ(text(receive(*c, 5, 5).data), "early");
    auto states = log.states();
    EXPECT_EQ(states.back().kind, Kind::ready);
    c->cancel();
}

TEST(FramerTest, NeverReadyWithoutMarkReady) {
    auto lower = std::make_shared<FakeConnection>();  // no echo: the hello never comes back
    auto c = makeFramedConnection(lower, options({"handshake"}), runtime::Clock::system());
    StateLog log;
    log.attach(*c);
    c->start(testQueue());
    EXPECT_FALSE(log.waitFor(Kind::ready, std::chrono::milliseconds(100)));
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
    EXPECT_EQ(lower->cancelCount(), 1);
}

TEST(FramerTest, MarkFailedFailsTheConnection) {
    auto lower = std::make_shared<FakeConnection>();
    auto c = makeFramedConnection(lower, options({"fail-at-start"}), runtime::Clock::system());
    StateLog log;
    log.attach(*c);
    c->start(testQueue());
    auto failed = log.waitFor(Kind::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(EINVAL));
    EXPECT_EQ(log.count(Kind::ready), 0u);
    EXPECT_EQ(send(*c, bytes("x")), NWError::posix(EINVAL));
}

TEST(FramerTest, LowerFailureFailsTheStack) {
    auto lower = std::make_shared<FakeConnection>();
    auto c = makeFramedConnection(lower, options({}), runtime::Clock::system());
    StateLog log;
    startReady(*c, log);
    auto pending = receiveAsync(*c, 1, 1);
    lower->failWith(NWError::posix(ECONNRESET));
    EXPECT_EQ(get(pending).error, NWError::posix(ECONNRESET));
    auto failed = log.waitFor(Kind::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, NWError::posix(ECONNRESET));
}

TEST(FramerTest, AStopThatWaitsEndsAtTheEarliestWakeup) {
    auto calls = std::make_shared<std::vector<std::string>>();
    auto o = options({"stop-later"});
    o->set("log", calls);
    auto lower = std::make_shared<FakeConnection>();
    auto c = makeFramedConnection(lower, o, runtime::Clock::system());
    StateLog log;
    startReady(*c, log);
    auto pending = receiveAsync(*c, 1, 1);
    c->cancel();
    EXPECT_EQ(get(pending).error, NWError::posix(ECANCELED));
    ASSERT_TRUE(log.waitFor(Kind::cancelled));
    EXPECT_EQ(lower->cancelCount(), 1);
    EXPECT_EQ(*calls, (std::vector<std::string>{"start", "stop", "wakeup", "cleanup"}));
}

TEST(FramerTest, StackedAboveTLS) {
    muvelo::test::pkiDirectory();
    muvelo::test::OpenSSLServer server({"-cert", muvelo::test::pkiPath("server.pem"), "-key",
                                        muvelo::test::pkiPath("server.key"), "-cert_chain",
                                        muvelo::test::pkiPath("inter-ca.pem")});
    auto tlsOptions = std::make_shared<tls::Options>();
    tlsOptions->serverName = "localhost";
    Parameters p = Parameters::tls(tlsOptions);
    p.applicationProtocols.push_back(options({}, "case"));
    auto c = Connection::make(Endpoint::hostPort("127.0.0.1", server.port()), p);
    StateLog log;
    startReady(*c, log);
    EXPECT_TRUE(c->tlsMetadata());
    // Upper-cased on the way out, reversed by the server, lower-cased on the way in.
    EXPECT_FALSE(send(*c, bytes("abc\n")));
    EXPECT_EQ(text(receive(*c, 4, 4).data), "cba\n");
    c->cancel();
    EXPECT_TRUE(log.waitFor(Kind::cancelled));
}

TEST(FakeConnectionTest, MisbehavesOnRequest) {
    {
        auto f = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::emptyReads));
        StateLog log;
        startReady(*f, log);
        auto r = receive(*f, 1, 1);
        EXPECT_FALSE(r.data);
        EXPECT_FALSE(r.isComplete);
        EXPECT_FALSE(r.error);
    }
    {
        auto f = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::doubleCompletion));
        StateLog log;
        startReady(*f, log);
        std::atomic<int> calls{0};
        f->receive(1, 1, [&](auto, auto, bool, auto) { ++calls; });
        f->deliver(bytes("x"));
        const auto giveUp = std::chrono::steady_clock::now() + kWait;
        while (calls.load() < 2 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(calls.load(), 2);
    }
    {
        auto f = std::make_shared<FakeConnection>(with(&FakeConnection::Behavior::neverReady));
        StateLog log;
        log.attach(*f);
        f->start(testQueue());
        EXPECT_FALSE(log.waitFor(Kind::ready, std::chrono::milliseconds(50)));
        auto pending = receiveAsync(*f, 1, 1);
        f->cancel();
        EXPECT_EQ(get(pending).error, NWError::posix(ECANCELED));
    }
}

}  // namespace
}  // namespace muvelo::platform::net
