// The proxy layer stack driven through a recording framer instance with scripted layers: the way bytes
// travel both ways, the handshake gate and readiness, datagram delivery, windows and wake-ups, the
// departure on stop, failures, and the stack as the framer of a real connection.

#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/RecordingFramerInstance.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::net::FramerImplementation;
using platform::net::FramerMessage;
using platform::net::NWError;
using testsupport::RecordingFramerInstance;

constexpr auto layerBytes = testsupport::ascii;
std::string layerText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A layer that tags what it passes: outbound "x" becomes "<name>(x)", inbound "<name>(x)" becomes "x".
// The scripted hooks replace the default behaviour where set.
class ScriptedLayer final : public ProxyLayer {
public:
    ScriptedLayer(std::string name, std::vector<std::string>& calls, bool tls = false)
        : name(std::move(name)), calls(calls), tls(tls) {}

    void start(ProxyLayerStack& stack, int index) override {
        calls.push_back(name + " start");
        if (onStart) onStart(stack, index);
    }
    void firstWriteWindowElapsed(ProxyLayerStack&, int) override { calls.push_back(name + " window"); }
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override {
        calls.push_back(name + " out " + layerText(data));
        if (onOutbound) return onOutbound(data, stack, index);
        stack.emitOutbound(layerBytes(name + "(" + layerText(data) + ")"), index);
    }
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override {
        calls.push_back(name + " in " + layerText(data));
        if (onInbound) return onInbound(data, stack, index);
        std::string text = layerText(data);
        const std::string open = name + "(";
        if (text.rfind(open, 0) == 0 && text.back() == ')') text = text.substr(open.size(), text.size() - open.size() - 1);
        stack.emitInbound(layerBytes(text), index, false);
    }
    bool isHoldingOutput() const override { return holding; }
    void wake(ProxyLayerStack& stack, int index) override {
        calls.push_back(name + " wake");
        stack.emitOutbound(layerBytes(name + "-bye"), index);
    }
    bool switchToDirectCopy(ProxyLayerDirection direction, ProxyLayerStack&, int) override {
        calls.push_back(name + (direction == ProxyLayerDirection::input ? " direct input" : " direct output"));
        return true;
    }
    bool isTLSLayer() const override { return tls; }

    std::string name;
    std::vector<std::string>& calls;
    bool tls;
    bool holding = false;
    std::function<void(ProxyLayerStack&, int)> onStart;
    std::function<void(const Bytes&, ProxyLayerStack&, int)> onOutbound;
    std::function<void(const Bytes&, ProxyLayerStack&, int)> onInbound;
};

struct LayerStackHarness {
    std::vector<std::string> calls;
    std::vector<std::shared_ptr<ScriptedLayer>> layers;
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    uint64_t clock = 1'000'000'000;
    std::unique_ptr<RecordingFramerInstance> instance;
    std::unique_ptr<ProxyLayerStack> stack;

    ScriptedLayer& add(const std::string& name, bool tls = false) {
        layers.push_back(std::make_shared<ScriptedLayer>(name, calls, tls));
        return *layers.back();
    }
    // Makes the stack from options built like the layer composition builds them.
    void make(std::optional<int64_t> departureWindow = std::nullopt) {
        platform::net::FramerOptions options(ProxyLayerStack::definition());
        std::vector<ProxyLayerSpec> specs;
        for (const auto& layer : layers) specs.push_back(ProxyLayerSpec{[layer] { return layer; }});
        options.set(ProxyLayerStack::layersKey, specs);
        options.set(ProxyLayerStack::recordKey, record);
        if (departureWindow) options.set(ProxyLayerStack::departureWindowKey, *departureWindow);
        instance = std::make_unique<RecordingFramerInstance>(std::move(options));
        stack = std::make_unique<ProxyLayerStack>(*instance, [this] { return clock; });
    }
    FramerImplementation::StartResult start() { return stack->start(*instance); }
    std::vector<std::string> events() { return std::exchange(instance->events, {}); }
};

TEST(ProxyLayerStack, BytesTravelThroughEveryLayerBothWays) {
    LayerStackHarness h;
    h.add("a");
    h.add("b");
    h.make();
    EXPECT_EQ(h.start(), FramerImplementation::StartResult::ready);
    h.instance->send(*h.stack, "hi");
    EXPECT_EQ(h.events(), std::vector<std::string>{"wire a(b(hi))"});
    // Input in several platform pieces reaches the lowest layer in one call; stream bytes reuse one message.
    EXPECT_EQ(h.instance->receive(*h.stack, "a(b(yo))"), 1u);
    EXPECT_EQ(h.instance->receive(*h.stack, "a(b(more))"), 1u);
    EXPECT_EQ(h.events(), (std::vector<std::string>{"stream yo #1", "stream more #1"}));
    EXPECT_EQ(h.calls, (std::vector<std::string>{"a start", "b start", "b out hi", "a out b(hi)", "a in a(b(yo))",
                                                 "b in b(yo)", "a in a(b(more))", "b in b(more)"}));
}

TEST(ProxyLayerStack, InputLargerThanOnePieceIsGatheredIntoOneCall) {
    LayerStackHarness h;
    std::vector<std::size_t> sizes;
    h.add("a").onInbound = [&](const Bytes& data, ProxyLayerStack&, int) { sizes.push_back(data.size()); };
    h.make();
    h.start();
    h.instance->receive(*h.stack, std::string(65536 * 2 + 10, 'x'));
    EXPECT_EQ(sizes, std::vector<std::size_t>{65536 * 2 + 10});
    EXPECT_EQ(h.instance->inputPieces, 3);
}

TEST(ProxyLayerStack, NoLayersFailsAtStart) {
    LayerStackHarness h;
    h.make();
    EXPECT_EQ(h.start(), FramerImplementation::StartResult::ready);
    EXPECT_EQ(h.events(), std::vector<std::string>{"failed " + std::to_string(EINVAL)});
}

TEST(ProxyLayerStack, HandshakeGatesHoldTheLayersAboveAndTheReadiness) {
    LayerStackHarness h;
    // Two TLS-type layers, each finishing its handshake on the inbound text "done".
    for (const char* name : {"tls", "inner"}) {
        ScriptedLayer& layer = h.add(name, true);
        layer.onInbound = [](const Bytes& data, ProxyLayerStack& stack, int index) {
            if (layerText(data) == "done") stack.handshakeCompleted(index);
            else stack.emitInbound(data, index, false);
        };
    }
    h.add("top");
    h.make();
    EXPECT_EQ(h.start(), FramerImplementation::StartResult::willMarkReady);
    EXPECT_EQ(h.calls, std::vector<std::string>{"tls start"});
    h.instance->send(*h.stack, "one");
    h.instance->send(*h.stack, "two");
    EXPECT_TRUE(h.events().empty());

    // The first gate opens; the second closes at once: still not ready, output still waits.
    h.instance->receive(*h.stack, "done");
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.calls.back(), "inner start");
    // A wrong index changes nothing.
    h.stack->handshakeCompleted(0);
    EXPECT_TRUE(h.events().empty());

    // Bytes meant for the second handshake get there; then the waiting output goes as one chunk, before ready.
    h.layers[0]->onInbound = [](const Bytes& data, ProxyLayerStack& stack, int index) { stack.emitInbound(data, index, false); };
    h.instance->receive(*h.stack, "done");
    EXPECT_EQ(h.events(), (std::vector<std::string>{"wire tls(inner(top(onetwo)))", "ready"}));
    EXPECT_EQ(h.calls.back(), "tls out inner(top(onetwo))");
}

TEST(ProxyLayerStack, BytesRisingToAnUnstartedLayerAreDropped) {
    LayerStackHarness h;
    h.add("tls", true);
    h.add("top");
    h.make();
    h.start();
    h.instance->receive(*h.stack, "tls(early)");
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.calls, (std::vector<std::string>{"tls start", "tls in tls(early)"}));
}

TEST(ProxyLayerStack, DatagramsAreDeliveredOneByOneAndEmptyOnesCount) {
    LayerStackHarness h;
    h.add("a");
    h.add("udp").onInbound = [](const Bytes& data, ProxyLayerStack& stack, int index) {
        // Unframes "x|y|" into datagrams, with an empty one for "||".
        std::string text = layerText(data), piece;
        for (char c : text) {
            if (c == '|') {
                stack.emitInbound(layerBytes(piece), index, true);
                piece.clear();
            } else {
                piece += c;
            }
        }
        stack.emitInbound(Bytes{}, index, false);  // an empty stream chunk: never delivered
    };
    h.make();
    h.start();
    h.instance->receive(*h.stack, "a(x||y|)");
    EXPECT_EQ(h.events(), (std::vector<std::string>{"datagram x #1", "datagram  #2", "datagram y #3"}));
}

TEST(ProxyLayerStack, WindowsFireInLayerOrderOnOneScheduledWakeup) {
    LayerStackHarness h;
    h.add("a").onStart = [](ProxyLayerStack& stack, int index) { stack.armWindow(index, 300); };
    h.add("b").onStart = [](ProxyLayerStack& stack, int index) {
        stack.armWindow(index, 500);
        stack.armWindow(index, 300);  // re-armed: the earlier deadline is replaced
    };
    h.make();
    h.start();
    EXPECT_EQ(h.events(), std::vector<std::string>{"wake in 300"});
    h.clock += 299'000'000;
    h.stack->wakeup(*h.instance);
    EXPECT_EQ(h.events(), std::vector<std::string>{"wake in 1"});
    h.clock += 1'000'000;
    h.stack->wakeup(*h.instance);
    EXPECT_EQ(h.events(), std::vector<std::string>{});
    EXPECT_EQ(std::vector<std::string>(h.calls.end() - 2, h.calls.end()), (std::vector<std::string>{"a window", "b window"}));
}

TEST(ProxyLayerStack, WakeupDelaysRoundUpToWholeMilliseconds) {
    struct Case {
        int64_t armedNanoseconds;  // relative to now, through a window armed in the past
        std::string scheduled;
    };
    for (const Case& c : {Case{1, "wake in 1"}, Case{1'000'000, "wake in 1"}, Case{1'000'001, "wake in 2"},
                          Case{0, "wake in 0"}, Case{-5'000'000, "wake in 0"}}) {
        LayerStackHarness h;
        h.add("a").onStart = [](ProxyLayerStack& stack, int index) { stack.armWindow(index, 10); };
        h.make();
        // Arm at a time chosen so that the deadline lands `armedNanoseconds` after the start.
        h.clock = static_cast<uint64_t>(1'000'000'000 + c.armedNanoseconds - 10'000'000);
        h.stack->start(*h.instance);
        h.events();
        h.clock = 1'000'000'000;
        h.instance->send(*h.stack, "x");
        EXPECT_EQ(h.events().back(), c.scheduled) << c.armedNanoseconds;
    }
}

// A window whose end does not fit the nanosecond clock must not wrap round to an early wake-up.
TEST(ProxyLayerStack, WindowsBeyondTheClockRangeNeverFireEarly) {
    for (const int64_t milliseconds : {INT64_MAX, INT64_MAX / 1'000'000 + 1, int64_t{18'446'744'073'709}}) {
        LayerStackHarness h;
        h.add("a").onStart = [milliseconds](ProxyLayerStack& stack, int index) { stack.armWindow(index, milliseconds); };
        h.make();
        h.clock = 1'000'000'000;
        h.start();
        const std::string scheduled = h.events().back();
        EXPECT_GE(scheduled.size(), std::string("wake in 18446744073").size()) << milliseconds << " " << scheduled;
        h.clock += 3'600'000'000'000;
        h.stack->wakeup(*h.instance);
        EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "a window"), 0) << milliseconds;
    }
}

TEST(ProxyLayerStack, StopClosesLayersTopDownOrDepartsWhileOutputIsHeld) {
    {
        LayerStackHarness h;
        h.add("a");
        h.add("b");
        h.make();
        h.start();
        EXPECT_TRUE(h.stack->stop(*h.instance));
        EXPECT_EQ(h.calls, (std::vector<std::string>{"a start", "b start", "b wake", "a out b-bye", "a wake"}));
        EXPECT_EQ(h.events(), (std::vector<std::string>{"wire a(b-bye)", "wire a-bye"}));
    }
    // Held output: the stop waits the departure window, then ends without an error.
    for (const std::optional<int64_t>& window : {std::optional<int64_t>(), std::optional<int64_t>(200)}) {
        LayerStackHarness h;
        h.add("a").holding = true;
        h.make(window);
        h.start();
        EXPECT_TRUE(h.record->holdsOutput());
        EXPECT_FALSE(h.stack->stop(*h.instance));
        const std::string wait = "wake in " + std::to_string(window.value_or(5000));
        EXPECT_EQ(h.events(), std::vector<std::string>{wait});
        // Rising bytes are no longer delivered meanwhile.
        h.instance->receive(*h.stack, "a(late)");
        h.clock += static_cast<uint64_t>(window.value_or(5000)) * 1'000'000;
        h.stack->wakeup(*h.instance);
        EXPECT_EQ(h.events(), (std::vector<std::string>{wait, "wire a-bye", "stopped"}));
        EXPECT_FALSE(h.record->holdsOutput());
        EXPECT_TRUE(h.stack->isFinished());
        EXPECT_TRUE(h.stack->stop(*h.instance));
        EXPECT_EQ(h.instance->receive(*h.stack, "a(more)"), 0u);
    }
    // The departure ends as soon as the layers let go of their output.
    {
        LayerStackHarness h;
        ScriptedLayer& a = h.add("a");
        a.holding = true;
        h.make();
        h.start();
        EXPECT_FALSE(h.stack->stop(*h.instance));
        h.events();
        a.holding = false;
        h.instance->send(*h.stack, "flush");
        EXPECT_EQ(h.events(), (std::vector<std::string>{"wire a(flush)", "wire a-bye", "stopped"}));
    }
}

TEST(ProxyLayerStack, AFailureEndsTheStackOnce) {
    LayerStackHarness h;
    int failures = 0;
    h.record = std::make_shared<ProxyLayerRecord>([&](std::exception_ptr) { ++failures; });
    ScriptedLayer& a = h.add("a");
    a.holding = true;
    a.onInbound = [&h](const Bytes& data, ProxyLayerStack& stack, int) {
        h.record->recordFailure(std::make_exception_ptr(std::runtime_error(layerText(data))));
        stack.fail();
    };
    h.make();
    h.start();
    EXPECT_TRUE(h.record->holdsOutput());
    h.instance->receive(*h.stack, "first");
    EXPECT_EQ(h.stack->handleInput(*h.instance), 0u);
    h.stack->fail();
    EXPECT_EQ(h.events(), std::vector<std::string>{"failed " + std::to_string(EBADMSG)});
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(h.record->holdsOutput());
    try {
        std::rethrow_exception(h.record->storedFailure());
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    // Once finished, output is dropped and the stop is immediate.
    h.instance->send(*h.stack, "x");
    EXPECT_TRUE(h.stack->stop(*h.instance));
    EXPECT_TRUE(h.events().empty());
}

TEST(ProxyLayerStack, DirectCopyIsAskedOfTheLayerBelow) {
    LayerStackHarness h;
    h.add("tls");
    h.add("vless");
    h.make();
    h.start();
    EXPECT_FALSE(h.stack->switchBelowToDirectCopy(ProxyLayerDirection::input, 0));
    EXPECT_TRUE(h.stack->switchBelowToDirectCopy(ProxyLayerDirection::input, 1));
    EXPECT_EQ(h.calls.back(), "tls direct input");
    h.stack->fail();
    EXPECT_FALSE(h.stack->switchBelowToDirectCopy(ProxyLayerDirection::output, 1));
}

TEST(ProxyLayerStack, TheSharedDefinitionMakesStacksFromOptions) {
    auto definition = ProxyLayerStack::definition();
    EXPECT_EQ(definition, ProxyLayerStack::definition());
    EXPECT_EQ(definition->label(), "ProxyLayers");
    std::vector<std::string> calls;
    auto layer = std::make_shared<ScriptedLayer>("only", calls);
    platform::net::FramerOptions options(definition);
    options.set(ProxyLayerStack::layersKey, std::vector<ProxyLayerSpec>{ProxyLayerSpec{[layer] { return layer; }}});
    options.set(ProxyLayerStack::departureWindowKey, std::string("not a number"));
    RecordingFramerInstance instance(std::move(options));
    auto framer = definition->make(instance);
    EXPECT_EQ(framer->start(instance), FramerImplementation::StartResult::ready);
    EXPECT_EQ(calls, std::vector<std::string>{"only start"});
}

TEST(ProxyLayerStack, ASpecWithoutItsLayerFailsTheWholeStackAtStart) {
    std::vector<std::string> calls;
    auto layer = std::make_shared<ScriptedLayer>("only", calls);
    platform::net::FramerOptions options(ProxyLayerStack::definition());
    options.set(ProxyLayerStack::layersKey,
                std::vector<ProxyLayerSpec>{ProxyLayerSpec{[layer] { return layer; }},
                                            ProxyLayerSpec::XUDP{std::make_shared<ProxyLayerRecord>()},
                                            ProxyLayerSpec{[] { return std::shared_ptr<ProxyLayer>(); }}});
    RecordingFramerInstance instance(std::move(options));
    ProxyLayerStack stack(instance);
    EXPECT_EQ(stack.start(instance), FramerImplementation::StartResult::ready);
    EXPECT_EQ(instance.events, std::vector<std::string>{"failed " + std::to_string(EINVAL)});
    EXPECT_TRUE(calls.empty());
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

TEST(ProxyConnectionLayers, FramerOptionsCarryTheLayersRecordAndWindow) {
    EXPECT_TRUE(ProxyConnectionLayers::none().protocols.empty());
    EXPECT_EQ(ProxyConnectionLayers::none().record, nullptr);
    EXPECT_EQ(&ProxyConnectionLayers::none(), &ProxyConnectionLayers::none());

    auto record = std::make_shared<ProxyLayerRecord>();
    EXPECT_TRUE(ProxyConnectionLayers::of({}, record).protocols.empty());
    EXPECT_EQ(ProxyConnectionLayers::of({}, record).record, record);

    std::vector<std::string> calls;
    auto layer = std::make_shared<ScriptedLayer>("only", calls);
    layer->holding = true;
    ProxyConnectionLayers layers = ProxyConnectionLayers::of({ProxyLayerSpec{[layer] { return layer; }}}, record);
    ASSERT_EQ(layers.protocols.size(), 1u);
    EXPECT_EQ(layers.record, record);
    const platform::net::FramerOptions& options = *layers.protocols.front();
    EXPECT_EQ(options.definition().label(), "ProxyLayers");
    ASSERT_NE(options.valueAs<int64_t>(ProxyLayerStack::departureWindowKey), nullptr);
    EXPECT_EQ(*options.valueAs<int64_t>(ProxyLayerStack::departureWindowKey), 5000);

    // A stack made from them runs the layer, reports to the record and departs within 5 seconds.
    RecordingFramerInstance instance(options);
    uint64_t clock = 0;
    ProxyLayerStack stack(instance, [&] { return clock; });
    stack.start(instance);
    EXPECT_TRUE(record->holdsOutput());
    EXPECT_FALSE(stack.stop(instance));
    EXPECT_EQ(instance.events, std::vector<std::string>{"wake in 5000"});
}

} // namespace
} // namespace muvelo

// The stack as the framer of a real proxy connection to a loopback peer that echoes what it gets.

namespace muvelo {
namespace {

// Flips every byte both ways, so the peer sees other bytes than the application writes.
class XorProxyLayer final : public ProxyLayer {
public:
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override {
        for (auto& b : data) b ^= 0x5A;
        stack.emitOutbound(std::move(data), index);
    }
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override {
        for (auto& b : data) b ^= 0x5A;
        stack.emitInbound(std::move(data), index, false);
    }
};

TEST(ProxyLayerStack, RunsAsTheFramerOfAProxyConnection) {
    auto seen = std::make_shared<std::pair<std::mutex, std::string>>();
    transporttest::TcpPeer peer([seen](int fd) {
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            {
                std::lock_guard guard(seen->first);
                seen->second.append(buffer, static_cast<std::size_t>(n));
            }
            if (::write(fd, buffer, static_cast<size_t>(n)) != n) return;
        }
    });
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::socks5;
    profile.host = "127.0.0.1";
    profile.port = peer.port();
    auto record = std::make_shared<ProxyLayerRecord>();
    ProxyConnectionLayers layers =
        ProxyConnectionLayers::of({ProxyLayerSpec{[] { return std::make_shared<XorProxyLayer>(); }}}, record);
    auto connection = transporttest::blockOn(
        ProxyTransportConnection::open(ProxyTransportEndpoint(profile), layers.protocols, layers.record, 20, {}, nullptr));
    const std::string line = "through the layers\n";
    ASSERT_FALSE(platform::net::test::send(*connection, layerBytes(line)));
    std::string got;
    while (got.size() < line.size()) {
        auto r = platform::net::test::receive(*connection, 1, 4096);
        ASSERT_FALSE(r.error);
        ASSERT_TRUE(r.data && !r.data->empty()) << "ended after " << got.size() << " bytes";
        got += layerText(*r.data);
    }
    EXPECT_EQ(got, line);
    std::string flipped = line;
    for (char& c : flipped) c = static_cast<char>(c ^ 0x5A);
    std::lock_guard guard(seen->first);
    EXPECT_EQ(seen->second, flipped);
    connection->cancel();
}

} // namespace
} // namespace muvelo
