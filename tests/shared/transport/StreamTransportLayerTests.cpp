// The WebSocket, HTTP-upgrade and HTTP header layers in a layer stack over a recording connection: what
// they write and when, what they hold, what reaches the application, and how a bad answer fails them.

#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"
#include "shared/protocols/stream/WebSocketFrame.h"
#include "shared/protocols/stream/WebSocketHandshake.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/WebSocketLayer.h"

#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <variant>

namespace muvelo {
namespace {

using platform::net::FramerMessage;
using platform::net::NWError;
using testsupport::ascii;
using testsupport::hex;
using testsupport::toHex;

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A connection under the stack that keeps every write whole and gathers what reaches the application.
class LayerWire final : public platform::net::FramerInstance {
public:
    explicit LayerWire(platform::net::FramerOptions options) : options_(std::move(options)) {}

    const platform::net::FramerOptions& options() const override { return options_; }
    // Shows the callback at most `maximum` waiting bytes and removes as many as it says it used;
    // the others stay for the next call. With 10 bytes waiting, a maximum of 4 and a result of 3,
    // 7 bytes remain.
    bool parseInput(std::size_t minimum, std::size_t maximum, const Parse& parse) override {
        // The check for empty input is needed on its own: with a minimum of 0 the size comparison
        // alone would let an empty buffer through.
        if (input.empty() || input.size() < minimum) {
            parse(nullptr, 0, false);
            return false;
        }
        const std::size_t used = parse(input.data(), std::min(maximum, input.size()), false);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    // The minimum is ignored, because send() puts a whole message into the buffer beforehand, and
    // for the same reason the callback is told that the message is complete. Empty output is
    // passed on as well, which the test of an empty send needs.
    bool parseOutput(std::size_t, std::size_t maximum, const Parse& parse) override {
        const std::size_t used = parse(output.data(), std::min(maximum, output.size()), true);
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
    }
    // Joins the pieces, so the tests compare what arrives and not how it was cut up.
    void deliverInput(Bytes data, const FramerMessage&, bool) override {
        delivered.insert(delivered.end(), data.begin(), data.end());
    }
    // One call makes one entry, so the tests can tell how many writes were made and what was
    // joined in one of them.
    void writeOutput(Bytes data) override { writes.push_back(std::move(data)); }
    void markReady() override { ready = true; }
    void markFailed(std::optional<NWError> error) override { ended = error; }
    // Nothing fires by itself: the delay is kept for the tests to look at, a later one replaces
    // it, and LayerBench::pass does the waking.
    void scheduleWakeup(uint64_t milliseconds) override { wakeIn = milliseconds; }
    void cancelWakeup() override { wakeIn.reset(); }
    FramerMessage makeMessage() override { return FramerMessage{1}; }

    Bytes input;
    Bytes output;
    std::vector<Bytes> writes;
    Bytes delivered;
    // Two levels: the outer is empty while the connection lives, and the inner is empty when it
    // ended without an error.
    std::optional<std::optional<NWError>> ended;
    std::optional<uint64_t> wakeIn;
    bool ready = false;  // marked ready by the stack, or ready at its start

private:
    platform::net::FramerOptions options_;
};

// One layer made from its spec, as the stack makes it, with random bytes 0, 1, 2, ... and a hand clock.
struct LayerBench {
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    // Shared, so copies of the environment go on with one sequence and do not start again at 0.
    // After 255 the byte wraps to 0.
    std::shared_ptr<uint8_t> nextRandom = std::make_shared<uint8_t>(0);
    // In nanoseconds, while pass() takes milliseconds and converts them.
    uint64_t clock = 1'000'000'000;
    // Declared before the stack, which is built on a reference to it, so that the stack is
    // destroyed first.
    std::unique_ptr<LayerWire> wire;
    std::unique_ptr<ProxyLayerStack> stack;

    ProxyCodecEnvironment environment() const {
        ProxyCodecEnvironment environment;
        // Captures the counter's pointer and not the bench, so the function stays valid wherever
        // the settings carry it.
        environment.randomBytes = [next = nextRandom](int64_t count) {
            Bytes out(static_cast<std::size_t>(count));
            for (auto& b : out) b = (*next)++;
            return out;
        };
        // A constant date keeps what the layers write the same from run to run.
        environment.now = [] { return Date::fromTimeIntervalSince1970(0); };
        return environment;
    }
    // Builds wire and stack and starts the stack. What a layer sends at its start is therefore
    // already in the writes when this returns.
    void make(ProxyLayerSpec spec) {
        platform::net::FramerOptions options(ProxyLayerStack::definition());
        options.set(ProxyLayerStack::layersKey, std::vector<ProxyLayerSpec>{std::move(spec)});
        options.set(ProxyLayerStack::recordKey, record);
        wire = std::make_unique<LayerWire>(std::move(options));
        // The clock function holds a pointer to this bench, so a bench must not be moved or copied
        // once it is made.
        stack = std::make_unique<ProxyLayerStack>(*wire, [this] { return clock; });
        // A stack can report readiness as the result of start or later through markReady; both end
        // up in the same flag, so the tests need not tell them apart.
        if (stack->start(*wire) == platform::net::FramerImplementation::StartResult::ready) wire->ready = true;
    }
    void send(const Bytes& bytes) {
        // Replaces the buffer and does not add to it: one call stands for one complete message of
        // the application.
        wire->output = bytes;
        stack->handleOutput(*wire, FramerMessage{}, bytes.size(), true);
    }
    void receive(const Bytes& bytes) {
        // Appended behind bytes that the stack has not used yet, as on a real stream, so an answer
        // can be fed in pieces.
        wire->input.insert(wire->input.end(), bytes.begin(), bytes.end());
        stack->handleInput(*wire);
    }
    void pass(uint64_t milliseconds) {
        // The clock moves first and then the stack is woken, whether or not it asked for it. A
        // layer therefore has to compare its deadline with the clock: being woken does not mean
        // that the time is up.
        clock += milliseconds * 1'000'000;
        stack->wakeup(*wire);
    }
    // Takes the writes out, so a second call shows just what came since the first; delivered()
    // works the same way. A call without using the result discards what is there.
    std::vector<Bytes> writes() { return std::exchange(wire->writes, {}); }
    Bytes delivered() { return std::exchange(wire->delivered, {}); }
    // Needs all three: the connection ended, it ended with an error, and the error is EBADMSG. An
    // end without an error does not count.
    bool failedWithBadMessage() const { return wire->ended && *wire->ended && (*wire->ended)->code == EBADMSG; }
};

// Uses the bench's environment and record, which exist from the start, so it can be called in the
// argument of make(). The extra header is there for the tests to see where it lands in the
// request.
std::shared_ptr<WebSocketLayerSettings> webSocketSettings(const LayerBench& bench, WebSocketLayerSettings::Mode mode) {
    auto settings = std::make_shared<WebSocketLayerSettings>();
    settings->mode = std::move(mode);
    settings->path = "/ws";
    settings->host = "example.com:8080";
    settings->headers = {{"X-Extra", "1"}};
    settings->environment = bench.environment();
    settings->record = bench.record;
    return settings;
}

// The key the first 16 random bytes 00 .. 0F make.
constexpr const char* benchKey = "AAECAwQFBgcICQoLDA0ODw==";

// Without a key the Accept line is left out, which is the answer to a plain HTTP upgrade. A key
// other than the one sent makes a well-formed answer with a wrong Accept value.
Bytes answer101(std::optional<std::string> key) {
    std::string text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (key) text += "Sec-WebSocket-Accept: " + WebSocketHandshake::acceptValue(*key) + "\r\n";
    return ascii(text + "\r\n");
}

// The payloads of the client frames in one write, and their mask keys.
struct ClientFrames {
    std::vector<Bytes> payloads;
    std::vector<std::string> masks;
    std::vector<uint8_t> opcodes;
};
// Walks through the frames of one write and takes off their masks, so the tests can compare plain
// payloads. It needs whole frames: the next one is found from the length of the one before.
ClientFrames clientFrames(const Bytes& written) {
    ClientFrames frames;
    std::size_t at = 0;
    while (at < written.size()) {
        // The upper four bits are the final flag and three reserved bits, so 0x80 means a complete
        // message with no extension in use.
        EXPECT_EQ(written[at] & 0xF0, 0x80) << "not a final frame";
        EXPECT_EQ(written[at + 1] & 0x80, 0x80) << "not masked";
        uint64_t length = written[at + 1] & 0x7F;
        std::size_t head = 2;
        // Two length bytes follow, highest first: a payload of 2952 bytes has 0B 88 here. The next
        // line reads the eight-byte form.
        if (length == 126) { length = (written[at + 2] << 8) | written[at + 3]; head = 4; }
        if (length == 127) { length = 0; for (int i = 0; i < 8; ++i) length = (length << 8) | written[at + 2 + i]; head = 10; }
        frames.opcodes.push_back(written[at] & 0x0F);
        // The four mask bytes stand between the length and the payload, hence the offset of head
        // plus 4 below.
        frames.masks.push_back(toHex(std::span(written).subspan(at + head, 4)));
        Bytes payload(written.begin() + static_cast<std::ptrdiff_t>(at + head + 4),
                      written.begin() + static_cast<std::ptrdiff_t>(at + head + 4 + length));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= written[at + head + i % 4];
        frames.payloads.push_back(std::move(payload));
        at += head + 4 + length;
    }
    return frames;
}

// Throws the stored exception again to get at its type. No failure, or one of another type, is
// reported as a test failure, and the error returned after that just gives the caller a value to
// go on with.
WebSocketError recordedWebSocketError(const LayerBench& bench) {
    try {
        if (auto stored = bench.record->storedFailure()) std::rethrow_exception(stored);
    } catch (const WebSocketError& error) {
        return error;
    } catch (...) {
    }
    ADD_FAILURE() << "no WebSocket error recorded";
    return WebSocketError::closedByServer(std::nullopt);
}

TEST(WebSocketLayer, WithoutEarlyDataTheRequestGoesAtStartAndOutputWaitsForTheAnswer) {
    LayerBench bench;
    bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::webSocket(0, "Sec-WebSocket-Protocol"))});
    // Start alone must have produced the whole request in a single write, with nothing asked of
    // the application yet.
    EXPECT_EQ(bench.writes(), std::vector<Bytes>{ascii(
                                  "GET /ws HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\nSec-WebSocket-Version: 13\r\nX-Extra: 1\r\n\r\n")});
    EXPECT_EQ(bench.wire->wakeIn, 10000u);  // the answer's window
    bench.send(ascii("hello"));
    bench.send(ascii("again"));
    EXPECT_TRUE(bench.writes().empty());
    EXPECT_TRUE(bench.record->holdsOutput());

    // The answer's end and a whole frame in one input: the frame's payload rises at once.
    const Bytes answer = answer101(benchKey);
    // Cuts inside the blank line: the last three bytes, a line feed and an empty line, come with
    // the frame in the next input. The layer has to find the end across two inputs and then go on
    // with what is behind it.
    bench.receive(Bytes(answer.begin(), answer.end() - 3));
    Bytes rest(answer.end() - 3, answer.end());
    // An unmasked final text frame with 5 bytes, World. Its payload reaches the application just
    // as that of a binary frame does.
    for (uint8_t b : hex("8105576f726c64")) rest.push_back(b);
    bench.receive(rest);
    EXPECT_EQ(asText(bench.delivered()), "World");
    const auto writes = bench.writes();
    // The two sends held back before the answer stay two frames in their order; they are not
    // merged when released.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(clientFrames(writes[0]).payloads, std::vector<Bytes>{ascii("hello")});
    EXPECT_EQ(clientFrames(writes[1]).payloads, std::vector<Bytes>{ascii("again")});
    EXPECT_EQ(clientFrames(writes[1]).opcodes, std::vector<uint8_t>{2});
    EXPECT_FALSE(bench.record->holdsOutput());
    // Upgraded, the connection waits for no window: its wake-up is let go.
    EXPECT_FALSE(bench.wire->wakeIn.has_value());
}

TEST(WebSocketLayer, EarlyDataRidesInTheRequestAndTheRestFollowsTheAnswer) {
    LayerBench bench;
    bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::webSocket(2048, "X-Early"))});
    // Nothing goes out at start, because the request waits for a payload to carry. The wake-up
    // checked next bounds that wait to 500 ms.
    EXPECT_TRUE(bench.writes().empty());
    EXPECT_EQ(bench.wire->wakeIn, 500u);
    Bytes payload(5000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    // Larger than the limit on purpose: 2048 bytes fit into the header field, and the other 2952
    // have to wait for the answer.
    bench.send(payload);
    auto writes = bench.writes();
    ASSERT_EQ(writes.size(), 1u);
    const std::string request = asText(writes[0]);
    const std::string early = base64Encoded(Bytes(payload.begin(), payload.begin() + 2048));
    std::string urlSafe;
    // Builds the expected field from ordinary Base64 by dropping the padding and swapping the two
    // characters that differ. 2048 bytes give 2731 characters.
    for (char c : early) {
        if (c == '=') continue;
        urlSafe += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    EXPECT_TRUE(request.ends_with("X-Extra: 1\r\nX-Early: " + urlSafe + "\r\n\r\n")) << request.substr(0, 200);
    bench.receive(answer101(benchKey));
    writes = bench.writes();
    ASSERT_EQ(writes.size(), 1u);
    // Starts at byte 2048, so early data is neither sent twice nor followed by a gap.
    EXPECT_EQ(clientFrames(writes[0]).payloads, std::vector<Bytes>{Bytes(payload.begin() + 2048, payload.end())});
    // The window passing later changes nothing.
    bench.pass(500);
    EXPECT_TRUE(bench.writes().empty());
}

TEST(WebSocketLayer, EarlyDataWindowPassingSendsTheRequestAlone) {
    LayerBench bench;
    bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::webSocket(2048, "X-Early"))});
    // One millisecond short of the window: the stack is woken and must still do nothing.
    bench.pass(499);
    EXPECT_TRUE(bench.writes().empty());
    bench.pass(1);
    const auto writes = bench.writes();
    ASSERT_EQ(writes.size(), 1u);
    // The extra header is the last line, so the early data field is left out altogether and not
    // sent empty.
    EXPECT_TRUE(asText(writes[0]).ends_with("Sec-WebSocket-Version: 13\r\nX-Extra: 1\r\n\r\n"));
}

TEST(WebSocketLayer, HTTPUpgradeWithAndWithoutFastOpen) {
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: example.com:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Extra: 1\r\n\r\n";
    {
        LayerBench bench;
        bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::httpUpgrade(true))});
        EXPECT_TRUE(bench.writes().empty());
        bench.send(ascii("abc"));
        bench.send(ascii("def"));
        // With fast open the first payload shares a write with the request, and the second goes
        // out at once although no answer has come.
        EXPECT_EQ(bench.writes(), (std::vector<Bytes>{ascii(request + "abc"), ascii("def")}));
        // Whatever stands behind the blank line already belongs to the stream and must reach the
        // application.
        bench.receive(ascii("HTTP/1.1 101 Switching Protocols\r\n\r\nraw"));
        EXPECT_EQ(asText(bench.delivered()), "raw");
        bench.receive(ascii("\x81\x01"));  // no frames after an HTTP upgrade
        EXPECT_EQ(asText(bench.delivered()), "\x81\x01");
    }
    {
        LayerBench bench;
        bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::httpUpgrade(false))});
        EXPECT_EQ(bench.writes(), std::vector<Bytes>{ascii(request)});
        bench.send(ascii("one"));
        bench.send(ascii("two"));
        EXPECT_TRUE(bench.writes().empty());
        bench.receive(ascii("HTTP/1.1 101 Switching Protocols\r\n\r\n"));
        // The held sends leave as plain bytes with no frame around them, one write for each.
        EXPECT_EQ(bench.writes(), (std::vector<Bytes>{ascii("one"), ascii("two")}));
        bench.send(ascii("three"));
        EXPECT_EQ(bench.writes(), std::vector<Bytes>{ascii("three")});
    }
    {
        // Fast open still needs the 101.
        LayerBench bench;
        bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::httpUpgrade(true))});
        bench.send(ascii("abc"));
        bench.receive(ascii("HTTP/1.1 200 OK\r\n\r\n"));
        EXPECT_TRUE(bench.failedWithBadMessage());
        EXPECT_EQ(recordedWebSocketError(bench), WebSocketError::upgradeRefused(200, "OK"));
    }
}

TEST(WebSocketLayer, FramesLongWritesAndAnswersPingAndClose) {
    LayerBench bench;
    bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::webSocket(0, "Sec-WebSocket-Protocol"))});
    // Throws away the request, so that the counts below concern frames alone.
    bench.writes();
    bench.receive(answer101(benchKey));
    Bytes big(20000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    bench.send(big);
    auto writes = bench.writes();
    // A frame carries at most 16384 bytes here, so 20000 are split into 16384 and 3616.
    ASSERT_EQ(writes.size(), 2u);
    const ClientFrames first = clientFrames(writes[0]);
    const ClientFrames second = clientFrames(writes[1]);
    ASSERT_EQ(first.payloads.size(), 1u);
    ASSERT_EQ(second.payloads.size(), 1u);
    EXPECT_EQ(first.payloads[0], Bytes(big.begin(), big.begin() + 16384));
    EXPECT_EQ(second.payloads[0], Bytes(big.begin() + 16384, big.end()));
    // A mask key must be drawn anew for each frame, even when both come from one send.
    EXPECT_NE(first.masks[0], second.masks[0]);

    bench.send(Bytes{});
    writes = bench.writes();
    ASSERT_EQ(writes.size(), 1u);
    // An empty send still produces a frame, with an empty payload.
    EXPECT_EQ(clientFrames(writes[0]).payloads, std::vector<Bytes>{Bytes{}});

    // Data, a ping, data: the data rises in one piece, the pong carries the ping's payload.
    bench.receive(hex("820141" "8903010203" "820142"));
    EXPECT_EQ(asText(bench.delivered()), "AB");
    writes = bench.writes();
    ASSERT_EQ(writes.size(), 1u);
    // Opcode 10 is a pong. It is the only write, so the data frames around the ping cause none.
    EXPECT_EQ(clientFrames(writes[0]).opcodes, std::vector<uint8_t>{10});
    EXPECT_EQ(clientFrames(writes[0]).payloads, std::vector<Bytes>{hex("010203")});

    // A close frame with status 03E8, which is 1000, followed by a data frame that must be
    // ignored, as nothing counts after a close.
    bench.receive(hex("880203e8" "820143"));
    writes = bench.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(clientFrames(writes[0]).opcodes, std::vector<uint8_t>{8});
    // The answer to a close is a close with the same status.
    EXPECT_EQ(clientFrames(writes[0]).payloads, std::vector<Bytes>{hex("03e8")});
    EXPECT_TRUE(bench.delivered().empty());
    // An orderly close by the server is not a failure: the connection has not ended and the record
    // stays empty.
    EXPECT_FALSE(bench.wire->ended);
    EXPECT_FALSE(bench.record->storedFailure());
    // Output is still framed after the server's close.
    bench.send(ascii("x"));
    EXPECT_EQ(bench.writes().size(), 1u);
}

TEST(WebSocketLayer, BadAnswersAndFramesFailTheConnectionOnce) {
    struct Row {
        const char* name;
        Bytes input;
        WebSocketError error;
    };
    // The Accept value is computed from a key the client did not send, so the status and headers
    // are in order and the proof alone is wrong.
    Bytes badAccept = answer101("another key");
    Bytes badFrame = answer101(benchKey);
    // 0xC2 is 0x80 plus 0x40 plus 2: a final binary frame with one reserved bit set. It follows a
    // good answer, so this row fails after the upgrade and not during it.
    for (uint8_t b : hex("c20141")) badFrame.push_back(b);
    const Row rows[] = {
        {"refused", ascii("HTTP/1.1 403 Forbidden\r\n\r\n"), WebSocketError::upgradeRefused(403, "Forbidden")},
        {"wrong accept", badAccept, WebSocketError::malformedUpgradeResponse("Sec-WebSocket-Accept does not answer the key")},
        {"not HTTP", ascii("SSH-2.0-x\r\n"), WebSocketError::malformedUpgradeResponse("the answer is not HTTP")},
        {"reserved bits", badFrame, WebSocketError::malformedFrame("reserved bits set (no extension was agreed)")},
    };
    for (const Row& row : rows) {
        LayerBench bench;
        bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::webSocket(0, "P"))});
        bench.writes();
        // Sent before the answer, so there is held output that a failure has to let go of; the
        // record shows below that it did.
        bench.send(ascii("held"));
        bench.receive(row.input);
        EXPECT_TRUE(bench.failedWithBadMessage()) << row.name;
        EXPECT_EQ(recordedWebSocketError(bench), row.error) << row.name;
        EXPECT_FALSE(bench.record->holdsOutput()) << row.name;
        // A valid frame and another send after the failure must have no effect: the error is final
        // in both directions.
        bench.receive(hex("820141"));
        bench.send(ascii("later"));
        EXPECT_TRUE(bench.delivered().empty()) << row.name;
        // The row with the bad frame is left out, because its good answer had already released the
        // held output as a frame before the failure.
        if (row.error.errorCase() != WebSocketError::Case::malformedFrame) {
            EXPECT_TRUE(bench.writes().empty()) << row.name;
        }
    }
}

TEST(WebSocketLayer, AnswerHeadIsBoundedAsIfReadByteByByte) {
    const std::string start = "HTTP/1.1 101 Switching Protocols\r\nX: ";
    // A head of 8193 bytes including its blank line is read, whether in one piece or in small ones.
    const std::string longest = start + std::string(8193 - start.size() - 4, 'a') + "\r\n\r\n";
    // The small pieces end with 3 bytes, since 8193 is 1170 times 7 plus 3, so the blank line is
    // split between two inputs.
    for (std::size_t piece : {std::size_t{8193}, std::size_t{7}}) {
        LayerBench bench;
        bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::httpUpgrade(false))});
        for (std::size_t at = 0; at < longest.size(); at += piece) bench.receive(ascii(longest.substr(at, piece)));
        bench.receive(ascii("after"));
        EXPECT_FALSE(bench.wire->ended) << piece;
        EXPECT_EQ(asText(bench.delivered()), "after") << piece;
    }
    // One byte more before the blank line fails, even when the blank line comes in the same input.
    const std::string tooLong = start + std::string(8194 - start.size() - 4, 'a') + "\r\n\r\n";
    // At 8194 bytes the first 8193 do not contain the end. The head must then be refused although
    // the end is in the buffer, or the outcome would depend on how the network cuts the stream.
    LayerBench bench;
    bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::httpUpgrade(false))});
    bench.receive(ascii(tooLong));
    EXPECT_TRUE(bench.failedWithBadMessage());
    EXPECT_EQ(recordedWebSocketError(bench), WebSocketError::malformedUpgradeResponse("no end of headers in 8192 bytes"));
}

TEST(WebSocketLayer, OutputHeldForASilentServerIsBounded) {
    LayerBench bench;
    bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, WebSocketLayerSettings::Mode::httpUpgrade(false))});
    const Bytes chunk(65536, 1);
    // Runs until more than the limit has been offered or the connection has ended. The first
    // condition keeps the test from going on without end if the layer did not enforce its limit.
    for (std::size_t sent = 0; sent <= WebSocketLayer::heldOutputLimit && !bench.wire->ended; sent += chunk.size()) {
        bench.send(chunk);
    }
    EXPECT_TRUE(bench.failedWithBadMessage());
    EXPECT_EQ(recordedWebSocketError(bench).errorCase(), WebSocketError::Case::malformedUpgradeResponse);
    // After the failure the buffer must be gone and not just closed to further output.
    EXPECT_FALSE(bench.record->holdsOutput());
}

// Whether the connection is ready before the server's answer, and how long the answer may take. A
// request sent at start holds readiness until the 101; early data and fast open need the first payload,
// which comes only once the connection is ready, so they are ready at once. In every mode a silent,
// resetting or babbling server fails the connection, and a silent one only once the window has passed.
TEST(WebSocketLayer, ReadyOnlyOnTheAnswerAndTheAnswerHasADeadline) {
    struct Row {
        const char* name;
        WebSocketLayerSettings::Mode mode;
        bool readyBeforeAnswer;
        uint64_t untilRequest;  // milliseconds before the request goes out without a payload
        // Empty for HTTP upgrade, whose request has no key to answer.
        std::optional<std::string> key;
    };
    const Row rows[] = {
        {"WebSocket", WebSocketLayerSettings::Mode::webSocket(0, "P"), false, 0, benchKey},
        {"HTTP upgrade", WebSocketLayerSettings::Mode::httpUpgrade(false), false, 0, std::nullopt},
        {"early data", WebSocketLayerSettings::Mode::webSocket(2048, "X-Early"), true, 500, benchKey},
        {"fast open", WebSocketLayerSettings::Mode::httpUpgrade(true), true, 500, std::nullopt},
    };
    for (const Row& row : rows) {
        {
            SCOPED_TRACE(std::string(row.name) + ": answered in time");
            LayerBench bench;
            bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, row.mode)});
            EXPECT_EQ(bench.wire->ready, row.readyBeforeAnswer);
            // No payload is sent, so in the two modes that wait for one the request goes out when
            // the 500 ms are over.
            if (row.untilRequest) bench.pass(row.untilRequest);
            // Makes sure the request has left, since the time allowed for the answer is counted
            // from there.
            ASSERT_EQ(bench.writes().size(), 1u);
            // One millisecond short of the 10 seconds; an answer at this point is still in time.
            bench.pass(9999);
            EXPECT_EQ(bench.wire->ready, row.readyBeforeAnswer);
            bench.receive(answer101(row.key));
            EXPECT_TRUE(bench.wire->ready);
            // A minute after the upgrade shows that the deadline is gone and a quiet connection
            // may stay open.
            bench.pass(60000);
            EXPECT_FALSE(bench.wire->ended);
        }
        {
            SCOPED_TRACE(std::string(row.name) + ": silent");
            LayerBench bench;
            bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, row.mode)});
            if (row.untilRequest) bench.pass(row.untilRequest);
            // Stops just before the limit. In the modes with a payload window this is 10499 ms
            // after the start, so a limit counted from the start would already have failed here.
            bench.pass(9999);
            EXPECT_FALSE(bench.wire->ended);
            bench.pass(1);
            EXPECT_TRUE(bench.failedWithBadMessage());
            EXPECT_EQ(recordedWebSocketError(bench), WebSocketError::unanswered(10));
            EXPECT_EQ(std::string(recordedWebSocketError(bench).what()),
                      "WebSocket: the server did not answer the WebSocket upgrade within 10 s");
            // Failing does not make a connection ready, and one that was ready before keeps the
            // mark.
            EXPECT_EQ(bench.wire->ready, row.readyBeforeAnswer);
        }
        {
            // A byte of a good answer every 200 ms: the window is the whole answer's, not renewed by a byte.
            SCOPED_TRACE(std::string(row.name) + ": trickle");
            LayerBench bench;
            bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, row.mode)});
            if (row.untilRequest) bench.pass(row.untilRequest);
            const Bytes answer = answer101(row.key);
            // Guards the loop below: the answer must be longer than the 50 bytes fed in, so that
            // it is still incomplete at the deadline and the index stays in range.
            ASSERT_GT(answer.size(), 50u);
            // 50 steps of 200 ms add up to the 10 seconds. Before the last byte 9800 ms have gone
            // by and the connection must still be alive.
            for (std::size_t i = 0; i < 50; ++i) {
                EXPECT_FALSE(bench.wire->ended) << i;
                bench.receive(Bytes{answer[i]});
                bench.pass(200);
            }
            EXPECT_TRUE(bench.failedWithBadMessage());
            EXPECT_EQ(recordedWebSocketError(bench), WebSocketError::unanswered(10));
            EXPECT_EQ(bench.wire->ready, row.readyBeforeAnswer);
        }
        {
            SCOPED_TRACE(std::string(row.name) + ": garbage");
            LayerBench bench;
            bench.make(ProxyLayerSpec::Transport{webSocketSettings(bench, row.mode)});
            if (row.untilRequest) bench.pass(row.untilRequest);
            // Bytes that cannot begin an HTTP answer fail the connection at once, with no time
            // passing on the bench's clock.
            bench.receive(ascii("SSH-2.0-x\r\n"));
            EXPECT_TRUE(bench.failedWithBadMessage());
            EXPECT_EQ(bench.wire->ready, row.readyBeforeAnswer);
        }
    }
}

// Carries the bench's record and environment as webSocketSettings does; the random bytes matter
// here because one of them chooses the User-Agent.
std::shared_ptr<HTTPHeaderLayerSettings> headerSettings(const LayerBench& bench) {
    auto settings = std::make_shared<HTTPHeaderLayerSettings>();
    settings->path = "/";
    settings->host = "192.0.2.7:8080";
    settings->environment = bench.environment();
    settings->record = bench.record;
    return settings;
}

TEST(HTTPHeaderLayer, RequestHeadRidesWithTheFirstPayloadAndTheResponseHeadIsStripped) {
    LayerBench bench;
    bench.make(ProxyLayerSpec::HTTPHeader{headerSettings(bench)});
    // The request head waits for the first payload, so that both leave in one write; checked
    // before anything is sent or received.
    EXPECT_TRUE(bench.writes().empty());
    // The response head may come first, in pieces.
    bench.receive(ascii("HTTP/1.1 200 OK\r\nContent-"));
    bench.receive(ascii("Type: text/html\r\n\r\n0123456789"));
    // Delivered although nothing has been sent yet: the two directions are handled independently,
    // and bytes behind the response head pass on at once.
    EXPECT_EQ(asText(bench.delivered()), "0123456789");
    bench.send(ascii("first"));
    bench.send(ascii("second"));
    const auto writes = bench.writes();
    ASSERT_EQ(writes.size(), 2u);
    // Random byte 0 picks the first User-Agent.
    EXPECT_EQ(asText(writes[0]), "GET / HTTP/1.1\r\nHost: 192.0.2.7:8080\r\nUser-Agent: " +
                                     std::string(HTTPHeaderHead::userAgents[0]) +
                                     "\r\nAccept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nPragma: "
                                     "no-cache\r\n\r\nfirst");
    // The head is sent once; later payloads go out bare.
    EXPECT_EQ(asText(writes[1]), "second");
    bench.receive(ascii("HTTP/1.1 200 OK\r\n\r\n"));  // later bytes pass unchanged
    EXPECT_EQ(asText(bench.delivered()), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(HTTPHeaderLayer, RefusedOrForeignResponsesFailTheConnection) {
    struct Row {
        const char* response;
        HTTPHeaderError error;
    };
    // A status that refuses, with bytes behind its head that must not be delivered, and an answer
    // that is not HTTP. The two lead to different errors.
    const Row rows[] = {
        {"HTTP/1.1 404 Not Found\r\nConnection: Close\r\n\r\nrest", HTTPHeaderError::refused(404, "Not Found")},
        {"SSH-2.0-OpenSSH\r\n", HTTPHeaderError::malformedResponse("it is not an HTTP response")},
    };
    for (const Row& row : rows) {
        LayerBench bench;
        bench.make(ProxyLayerSpec::HTTPHeader{headerSettings(bench)});
        bench.receive(ascii(row.response));
        EXPECT_TRUE(bench.failedWithBadMessage()) << row.response;
        try {
            // The stored failure is thrown again to compare the whole error, with its status and
            // reason, and not just its kind.
            std::rethrow_exception(bench.record->storedFailure());
        } catch (const HTTPHeaderError& error) {
            EXPECT_EQ(error, row.error) << row.response;
        } catch (...) {
            ADD_FAILURE() << "no HTTP header error for " << row.response;
        }
        // After the failure neither direction may move data: nothing sent reaches the wire, and
        // nothing received, the refused response's body included, reaches the application.
        bench.send(ascii("later"));
        bench.receive(ascii("more"));
        EXPECT_TRUE(bench.writes().empty());
        EXPECT_TRUE(bench.delivered().empty());
    }
}

} // namespace
} // namespace muvelo
