// The Shadowsocks layer in a layer stack driven through a small framer instance and a hand-turned
// clock: the first-write window, server bytes before the head, arrivals split at every byte, failing
// once, and the plain method.

#include "shared/protocols/shadowsocks/ShadowsocksError.h"
#include "shared/protocols/shadowsocks/ShadowsocksLayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyLayerStack.h"
#include "tests/support/Bytes.h"
#include "tests/support/ShadowsocksTestServer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using platform::net::FramerMessage;
using testsupport::ascii;
using testsupport::ShadowsocksTestServer;
using M = ShadowsocksMethod;

const std::string layerKey16 = "AAECAwQFBgcICQoLDA0ODw==";

// Collects what the stack writes and delivers.
class LayerInstance final : public platform::net::FramerInstance {
public:
    explicit LayerInstance(platform::net::FramerOptions options) : options_(std::move(options)) {}
    const platform::net::FramerOptions& options() const override { return options_; }
    // Shows the stack at most the maximum it asks for and drops only what it says it used. The
    // rest stays at the front of the input for the next arrival, which is how a partly received
    // chunk is kept.
    bool parseInput(std::size_t, std::size_t maximum, const Parse& parse) override {
        if (input.empty()) return false;
        const std::size_t used = parse(input.data(), std::min(maximum, input.size()), false);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    bool parseOutput(std::size_t, std::size_t maximum, const Parse& parse) override {
        const std::size_t used = parse(output.data(), std::min(maximum, output.size()), true);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    void deliverInput(Bytes data, const FramerMessage&, bool) override {
        delivered.insert(delivered.end(), data.begin(), data.end());
    }
    // Each write is kept apart, so a test can count them and tell a head that left with data from
    // one that left alone.
    void writeOutput(Bytes data) override { writes.push_back(std::move(data)); }
    void markReady() override {}
    void markFailed(std::optional<platform::net::NWError>) override { ++failures; }
    // Nothing is scheduled: the stack wakes only when a test calls elapse, so no result depends on
    // real time.
    void scheduleWakeup(uint64_t) override {}
    FramerMessage makeMessage() override { return FramerMessage{1}; }

    Bytes input, output, delivered;
    std::vector<Bytes> writes;
    int failures = 0;

private:
    platform::net::FramerOptions options_;
};

// Builds one layer with its stack and a matching server, and starts the stack in the constructor,
// so the first-write window is already running when a test gets the fixture.
struct LayerFixture {
    explicit LayerFixture(M method, const std::string& password, std::string host = "example.com")
        : material(ShadowsocksKeyMaterial::make(method, password)), server(material) {
        // The blake3 methods carry a time in their headers and refuse one too far from the clock,
        // so the server has to answer with the present time.
        server.timestamp = shadowsocks::unixSeconds(Date::now());
        settings->material = material;
        settings->targetHost = std::move(host);
        settings->targetPort = 443;
        settings->environment = ProxyCodecEnvironment::system();
        settings->record = record;
        // This callback and the stack's clock hold the fixture's address, so the fixture has to
        // stay where it was built.
        settings->onOpening = [this](uint64_t, bool withFirstBytes) { openings.push_back(withFirstBytes); };
        auto options = ProxyConnectionLayers::writeFramerOptions({ProxyLayerSpec::Shadowsocks{settings}}, record, 5000);
        instance = std::make_unique<LayerInstance>(*options);
        stack = std::make_unique<ProxyLayerStack>(*instance, [this] { return uptime; });
        stack->start(*instance);
    }

    void send(const Bytes& bytes) {
        // Replaces the pending output instead of adding to it, so the stack is given exactly the
        // bytes of this one write.
        instance->output = bytes;
        stack->handleOutput(*instance, FramerMessage{}, bytes.size(), true);
    }
    void arrive(const Bytes& bytes) {
        instance->input.insert(instance->input.end(), bytes.begin(), bytes.end());
        stack->handleInput(*instance);
    }
    void elapse(uint64_t milliseconds) {
        // The clock counts nanoseconds, so 50 ms adds 50,000,000. It moves before the wakeup
        // because the stack reads it to see whether the window has passed.
        uptime += milliseconds * 1'000'000;
        stack->wakeup(*instance);
    }
    // Everything written since the start, in order. A later call repeats the earlier bytes, so a
    // test passes it to the server once, after its last send.
    Bytes wire() const {
        Bytes all;
        for (const Bytes& w : instance->writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    // Gives the failure stored in the shared record, or nothing when none is stored. A stored
    // failure of another type is thrown on and fails the test.
    std::optional<ShadowsocksError> recorded() const {
        try {
            if (auto failure = record->storedFailure()) std::rethrow_exception(failure);
        } catch (const ShadowsocksError& e) {
            return e;
        }
        return std::nullopt;
    }

    ShadowsocksKeyMaterial material;
    ShadowsocksTestServer server;
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    std::shared_ptr<ShadowsocksLayerSettings> settings = std::make_shared<ShadowsocksLayerSettings>();
    std::vector<bool> openings;
    uint64_t uptime = 1'000'000'000;
    // Declared before the stack, so it is destroyed after it; the stack is built on a reference to
    // this instance.
    std::unique_ptr<LayerInstance> instance;
    std::unique_ptr<ProxyLayerStack> stack;
};

TEST(ShadowsocksLayer, FirstBytesWithinTheWindowLeaveWithTheHead) {
    LayerFixture f(M::blake3AES128GCM, layerKey16);
    EXPECT_TRUE(f.instance->writes.empty());
    // One millisecond short of the 50 at which the next test sees the head leave alone.
    f.elapse(49);
    EXPECT_TRUE(f.instance->writes.empty());
    f.send(ascii("hello"));
    ASSERT_EQ(f.instance->writes.size(), 1u);
    f.server.receive(f.wire());
    EXPECT_EQ(f.server.payload, ascii("hello"));
    // A head that carries data needs no padding; one without data gets between 1 and 900 bytes, as
    // the next test checks.
    EXPECT_EQ(f.server.paddingLength, 0u);
    EXPECT_EQ(f.server.destination->host, "example.com");
    EXPECT_EQ(f.openings, std::vector<bool>{true});
    // The window passing later changes nothing.
    f.elapse(100);
    EXPECT_EQ(f.instance->writes.size(), 1u);
}

TEST(ShadowsocksLayer, AnEmptyHeadLeavesWhenTheWindowPasses) {
    LayerFixture f(M::blake3AES128GCM, layerKey16);
    f.elapse(50);
    ASSERT_EQ(f.instance->writes.size(), 1u);
    f.send(ascii("later"));
    EXPECT_EQ(f.instance->writes.size(), 2u);
    f.server.receive(f.wire());
    EXPECT_GE(f.server.paddingLength, 1u);
    EXPECT_LE(f.server.paddingLength, 900u);
    EXPECT_EQ(f.server.payload, ascii("later"));
    EXPECT_EQ(f.openings, std::vector<bool>{false});

    // The answer, one byte per arrival, decodes to what one arrival gives.
    const Bytes answer = f.server.reply(ascii("the answer, in pieces"));
    // The reply is made after the server has read the request, since a blake3 answer refers to it.
    // Single bytes make every boundary inside the answer fall between two arrivals.
    for (uint8_t byte : answer) f.arrive(Bytes{byte});
    EXPECT_EQ(f.instance->delivered, ascii("the answer, in pieces"));
    EXPECT_EQ(f.instance->failures, 0);
}

// An idle flow's layer holds none of the dial's settings once its head has left, whichever way it left,
// and the flow goes on: what follows is sealed, answers open, a failure is still recorded.
TEST(ShadowsocksLayer, OnceTheHeadHasLeftTheLayerKeepsNoneOfItsSettings) {
    struct Case {
        M method;
        std::string password;
        bool withFirstBytes;
    };
    const Case cases[] = {{M::blake3AES128GCM, layerKey16, true},
                          {M::blake3AES128GCM, layerKey16, false},
                          {M::chacha20IETFPoly1305, "pw", true},
                          {M::none, "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method.rawValue()) + (c.withFirstBytes ? " with first bytes" : " after the window"));
        LayerFixture f(c.method, c.password);
        // Counted after the start, so it includes the fixture's own pointer and the layer's. One
        // fewer after the head has left means that the layer let go of its pointer while the
        // others stayed.
        const long held = f.settings.use_count();
        if (c.withFirstBytes) f.send(ascii("first"));
        else f.elapse(50);
        ASSERT_EQ(f.instance->writes.size(), 1u);
        EXPECT_EQ(f.settings.use_count(), held - 1);
        f.send(ascii("then"));
        if (c.method != M::none) {
            f.server.receive(f.wire());
            EXPECT_EQ(f.server.payload, c.withFirstBytes ? ascii("firstthen") : ascii("then"));
            f.arrive(f.server.reply(ascii("answer")));
        } else {
            f.arrive(ascii("answer"));
        }
        EXPECT_EQ(f.instance->delivered, ascii("answer"));
        // The plain method checks nothing, so it has no bad bytes to notice and the failure step
        // does not apply to it.
        if (c.method == M::none) continue;
        f.arrive(Bytes(100, 1));
        EXPECT_EQ(f.recorded(), ShadowsocksError::decryptionFailed());
    }
}

TEST(ShadowsocksLayer, ServerBytesBeforeTheHeadAreDecodedAfterIt) {
    LayerFixture f(M::aes128GCM, "pw");
    // An AEAD server's answer does not depend on the request, so it can come first.
    const Bytes answer = f.server.reply(ascii("early"));
    // The answer begins with a 16-byte salt, so a cut at 20 falls inside the first sealed length.
    // Both parts have to be held, in order, until the head leaves.
    f.arrive(Bytes(answer.begin(), answer.begin() + 20));
    f.arrive(Bytes(answer.begin() + 20, answer.end()));
    EXPECT_TRUE(f.instance->delivered.empty());
    f.send(ascii("GET"));
    EXPECT_EQ(f.instance->delivered, ascii("early"));
    f.server.receive(f.wire());
    EXPECT_EQ(f.server.payload, ascii("GET"));
}

// A write larger than a read buffer leaves whole, in chunks the server reads back; an answer larger
// than one arrival decodes whole however its arrivals cut its chunks.
TEST(ShadowsocksLayer, WritesAndAnswersLargerThanAReadBufferPassWhole) {
    Bytes large(200 * 1024 + 7);
    // The product alone repeats every 256 bytes. The shifted term adds one for each 1024, so byte
    // 0 is 0 and byte 1024 is 1, and a chunk lost, repeated or out of place shows in the
    // comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
    for (M method : {M::aes256GCM, M::blake3AES128GCM}) {
        // The sizes run from single bytes to pieces that hold several chunks. 0x3FFF + 34 is one
        // full AEAD chunk: a 2-byte length, its 16-byte tag, 16383 bytes of data and their 16-byte
        // tag.
        for (std::size_t arrival :
             {std::size_t{1}, std::size_t{17}, std::size_t{1000}, std::size_t{0x3FFF + 34}, std::size_t{65536}, large.size() + 200}) {
            LayerFixture f(method, method == M::aes256GCM ? "pw" : layerKey16);
            f.send(ascii("head"));
            f.send(large);
            f.server.receive(f.wire());
            Bytes expected = ascii("head");
            expected.insert(expected.end(), large.begin(), large.end());
            EXPECT_EQ(f.server.payload, expected) << method.rawValue();

            const Bytes answer = f.server.reply(large);
            for (std::size_t at = 0; at < answer.size(); at += arrival)
                f.arrive(Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                               answer.begin() + static_cast<std::ptrdiff_t>(std::min(answer.size(), at + arrival))));
            EXPECT_EQ(f.instance->delivered, large) << method.rawValue() << " arriving in " << arrival;
            EXPECT_EQ(f.instance->failures, 0);
        }
    }
}

TEST(ShadowsocksLayer, TheFirstFailureIsRecordedOnceAndEndsTheLayer) {
    LayerFixture f(M::chacha20IETFPoly1305, "right");
    f.send(ascii("GET"));
    // Same method but another password, so the answer is well formed and fails only when it is
    // opened.
    ShadowsocksTestServer stranger(ShadowsocksKeyMaterial::make(M::chacha20IETFPoly1305, "wrong"));
    f.arrive(stranger.reply(ascii("hello")));
    EXPECT_EQ(f.recorded(), ShadowsocksError::decryptionFailed());
    EXPECT_EQ(f.instance->failures, 1);
    // Counted after the failure: from here on neither a send nor an arrival may add a write, a
    // delivery or a second failure.
    const std::size_t written = f.instance->writes.size();
    f.send(ascii("more"));
    f.arrive(Bytes(100, 1));
    EXPECT_EQ(f.instance->writes.size(), written);
    EXPECT_TRUE(f.instance->delivered.empty());
    EXPECT_EQ(f.instance->failures, 1);

    // The host's length has to fit one byte, so 256 is refused as the layer starts, before
    // anything is sent. Neither data nor the passing window brings out a head afterwards.
    LayerFixture tooLong(M::aes128GCM, "pw", std::string(256, 'n'));
    EXPECT_EQ(tooLong.recorded(), ShadowsocksError::addressTooLong());
    tooLong.send(ascii("x"));
    tooLong.elapse(100);
    EXPECT_TRUE(tooLong.instance->writes.empty());

    // A server talking before the request is heard has a bound.
    LayerFixture chatty(M::aes128GCM, "pw");
    // 204,800 bytes are still under the limit of 262,144; the next 102,400 bring the total to
    // 307,200 and go over it. The zeros cause no decryption error because nothing is decoded
    // before the head has left.
    chatty.arrive(Bytes(200 * 1024, 0));
    EXPECT_FALSE(chatty.recorded());
    chatty.arrive(Bytes(100 * 1024, 0));
    EXPECT_EQ(chatty.recorded(),
              ShadowsocksError::badReply("the server sent more than 262144 bytes before the request"));
}

TEST(ShadowsocksLayer, ThePlainMethodOnlyAddsTheAddress) {
    LayerFixture f(M::none, "");
    // Even with nothing to decrypt, these bytes wait for the head; they are delivered ahead of the
    // later reply.
    f.arrive(ascii("early "));
    f.elapse(50);
    ASSERT_EQ(f.instance->writes.size(), 1u);
    EXPECT_EQ(f.instance->writes[0], shadowsocks::address("example.com", 443));
    f.send(ascii("bytes"));
    // The second write is the data unchanged, with no length, tag or salt around it.
    EXPECT_EQ(f.instance->writes[1], ascii("bytes"));
    f.arrive(ascii("reply"));
    EXPECT_EQ(f.instance->delivered, ascii("early reply"));
}

} // namespace
} // namespace muvelo
