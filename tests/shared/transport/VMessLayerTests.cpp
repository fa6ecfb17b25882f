// The VMess layer in a layer stack: the header waits for the app's first write or leaves alone when the
// window ends, replies rise as one block or one datagram per chunk, a failure is recorded once and
// silences the layer; over a real connection to a scripted peer byte for byte; and against Debian's v2ray
// on 127.0.0.1 for each security both support, over TCP and UDP, and with a user ID it does not know.

#include "shared/protocols/vless/VMessError.h"
#include "shared/protocols/vless/VMessLayerSettings.h"
#include "shared/transport/ProxyConnectionLayers.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/VMessLayer.h"
#include "tests/support/Bytes.h"
#include "tests/support/RecordingFramerInstance.h"
#include "tests/support/V2RayServer.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/TransportTestSupport.h"
#include "tests/support/VMessTestVectors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
namespace vectors = testsupport::vmess;
using testsupport::hex;
using testsupport::RecordingFramerInstance;

std::string bytesText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::shared_ptr<VMessLayerSettings> vmessSettings(VMessStream::Command command = VMessStream::Command::tcp,
                                                  std::shared_ptr<ProxyLayerRecord> record = {}) {
    auto settings = std::make_shared<VMessLayerSettings>();
    settings->userID = vectors::user();
    settings->security = VMessSecurity::aes128GCM;
    settings->command = command;
    settings->targetHost = "example.com";
    settings->targetPort = 443;
    settings->environment = vectors::CountingEnvironment(0).environment;
    settings->record = std::move(record);
    return settings;
}

// One VMess layer made from its layer entry, as the composers list it, in a stack over a recording instance.
struct VMessStackHarness {
    std::shared_ptr<ProxyLayerRecord> record = std::make_shared<ProxyLayerRecord>();
    uint64_t clock = 1'000'000'000;
    std::unique_ptr<RecordingFramerInstance> instance;
    std::unique_ptr<ProxyLayerStack> stack;

    explicit VMessStackHarness(std::shared_ptr<VMessLayerSettings> settings) {
        platform::net::FramerOptions options(ProxyLayerStack::definition());
        options.set(ProxyLayerStack::layersKey, std::vector<ProxyLayerSpec>{ProxyLayerSpec::VMess{std::move(settings)}});
        options.set(ProxyLayerStack::recordKey, record);
        instance = std::make_unique<RecordingFramerInstance>(std::move(options));
        stack = std::make_unique<ProxyLayerStack>(*instance, [this] { return clock; });
        stack->start(*instance);
    }
    void elapse(uint64_t milliseconds) {
        clock += milliseconds * 1'000'000;
        stack->wakeup(*instance);
    }
    // Wire bytes in hex; the stack's wake-up requests only when asked for.
    std::vector<std::string> events(bool wakeups = false) {
        std::vector<std::string> out;
        for (std::string& event : std::exchange(instance->events, {})) {
            if (event.rfind("wake in ", 0) == 0 && !wakeups) continue;
            if (event.rfind("wire ", 0) == 0) event = "wire " + testsupport::toHex(testsupport::ascii(event.substr(5)));
            out.push_back(std::move(event));
        }
        return out;
    }
};

std::string wire(const std::string& hexBytes) { return "wire " + hexBytes; }

// A proxy connection to 127.0.0.1:`port` with the VMess layer alone.
std::shared_ptr<net::Connection> openVMess(uint16_t port, const std::shared_ptr<VMessLayerSettings>& settings) {
    ProxyProfileDTO profile;
    profile.id = UUID::random();
    profile.type = ProxyType::vmess;
    profile.host = "127.0.0.1";
    profile.port = port;
    ProxyConnectionLayers layers = ProxyConnectionLayers::of({ProxyLayerSpec::VMess{settings}}, settings->record);
    return transporttest::blockOn(ProxyTransportConnection::open(ProxyTransportEndpoint(profile), layers.protocols,
                                                                 layers.record, 20, {}, nullptr));
}

// Reads until `count` bytes have come or the stream ends.
Bytes receiveBytes(net::Connection& connection, std::size_t count) {
    Bytes got;
    while (got.size() < count) {
        auto r = net::test::receive(connection, 1, 1 << 20);
        if (r.error || !r.data || r.data->empty()) break;
        got.insert(got.end(), r.data->begin(), r.data->end());
    }
    return got;
}

TEST(VMessLayer, TheHeaderLeavesWithTheFirstWriteOrAloneWhenTheWindowEnds) {
    {
        VMessStackHarness h(vmessSettings());
        EXPECT_EQ(h.events(true), std::vector<std::string>{"wake in 50"});
        h.instance->send(*h.stack, vectors::firstWrite);
        EXPECT_EQ(h.events(), std::vector<std::string>{wire(vectors::sealedHeader + vectors::firstChunk)});
        h.elapse(50);
        EXPECT_TRUE(h.events().empty());
    }
    {
        VMessStackHarness h(vmessSettings());
        h.events();
        h.elapse(49);
        EXPECT_EQ(h.events(true), std::vector<std::string>{"wake in 1"});
        h.elapse(1);
        EXPECT_EQ(h.events(), std::vector<std::string>{wire(vectors::sealedHeader)});
        h.instance->send(*h.stack, vectors::firstWrite);
        EXPECT_EQ(h.events(), std::vector<std::string>{wire(vectors::firstChunk)});
    }
}

TEST(VMessLayer, RepliesRiseAsOneBlockOrOneDatagramPerChunk) {
    struct Row {
        VMessStream::Command command;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        {VMessStream::Command::tcp, {"stream pong! #1"}},
        {VMessStream::Command::mux, {"stream pong! #1"}},
        {VMessStream::Command::udp, {"datagram pong #1", "datagram ! #2"}},
    };
    for (const Row& row : rows) {
        VMessStackHarness h(vmessSettings(row.command));
        h.events();
        EXPECT_EQ(h.instance->receive(*h.stack, bytesText(hex(vectors::responseHead + vectors::aesResponseBody))), 1u);
        EXPECT_EQ(h.events(), row.events) << static_cast<int>(row.command);
        EXPECT_EQ(h.record->storedFailure(), nullptr);
    }
}

TEST(VMessLayer, AFailureIsRecordedOnceAndSilencesBothDirections) {
    auto storedCase = [](const std::shared_ptr<ProxyLayerRecord>& record) {
        try {
            std::rethrow_exception(record->storedFailure());
        } catch (const VMessError& e) {
            return e.errorCase();
        } catch (...) {
        }
        ADD_FAILURE() << "no VMess error stored";
        return VMessError::Case::sealingFailed;
    };
    const std::string failed = "failed " + std::to_string(EBADMSG);
    {
        // A reply under other keys.
        auto settingsRecord = std::make_shared<ProxyLayerRecord>();
        VMessStackHarness h(vmessSettings(VMessStream::Command::tcp, settingsRecord));
        h.instance->send(*h.stack, vectors::firstWrite);
        h.events();
        Bytes reply = hex(vectors::responseHead + vectors::aesResponseBody);
        reply[3] ^= 0x40;
        h.instance->receive(*h.stack, bytesText(reply));
        EXPECT_EQ(h.events(), std::vector<std::string>{failed});
        EXPECT_EQ(storedCase(settingsRecord), VMessError::Case::decryptionFailed);
        h.instance->send(*h.stack, "more");
        h.instance->receive(*h.stack, bytesText(hex(vectors::responseHead + vectors::aesResponseBody)));
        h.elapse(100);
        EXPECT_TRUE(h.events().empty());
    }
    {
        // A destination name over 255 bytes fails at start.
        auto settings = vmessSettings();
        settings->targetHost = std::string(256, 'a');
        VMessStackHarness h(settings);
        EXPECT_EQ(h.events(), std::vector<std::string>{failed});
        EXPECT_EQ(storedCase(h.record), VMessError::Case::addressTooLong);
        h.instance->send(*h.stack, "x");
        EXPECT_TRUE(h.events().empty());
    }
}

// Over a real connection: a peer of plain sockets that takes the header and first chunk and answers with
// the reply worked out for them.
TEST(VMessLayer, RunsOverARealConnection) {
    const Bytes expected = hex(vectors::sealedHeader + vectors::firstChunk);
    auto seen = std::make_shared<std::promise<Bytes>>();
    transporttest::TcpPeer peer([seen, expected](int fd) {
        Bytes got;
        uint8_t buffer[4096];
        while (got.size() < expected.size()) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        seen->set_value(got);
        const Bytes reply = hex(vectors::responseHead + vectors::aesResponseBody);
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
        while (::read(fd, buffer, sizeof buffer) > 0) {}
    });
    auto connection =
        openVMess(peer.port(), vmessSettings(VMessStream::Command::tcp, std::make_shared<ProxyLayerRecord>()));
    ASSERT_FALSE(net::test::send(*connection, testsupport::ascii(vectors::firstWrite)));
    EXPECT_EQ(testsupport::toHex(seen->get_future().get()), testsupport::toHex(expected));
    EXPECT_EQ(bytesText(receiveBytes(*connection, 5)), "pong!");
    connection->cancel();
}

} // namespace
} // namespace muvelo

// Against v2ray.

namespace muvelo {
namespace {

using transporttest::TempDir;
using transporttest::V2RayServer;

std::string vmessInbound(const std::string& id) {
    return "{\"clients\": [{\"id\": \"" + id + "\", \"alterId\": 0}]}";
}

std::shared_ptr<VMessLayerSettings> v2raySettings(VMessSecurity security, VMessStream::Command command, uint16_t port,
                                                  const char* user = vectors::userText) {
    auto settings = std::make_shared<VMessLayerSettings>();
    settings->userID = *V2RayUserID::fromText(user);
    settings->security = security;
    settings->command = command;
    settings->targetHost = "127.0.0.1";
    settings->targetPort = port;
    settings->environment = ProxyCodecEnvironment::system();
    settings->record = std::make_shared<ProxyLayerRecord>();
    return settings;
}

#define MUVELO_REQUIRE_V2RAY(server)                                                                            \
    if (!(server).process) GTEST_SKIP() << "v2ray is not installed (scripts/setup installs it)";                \
    ASSERT_TRUE((server).running) << "v2ray did not start"

TEST(VMessInterop, OneMebibyteThroughV2RayForEverySecurity) {
    TempDir dir;
    V2RayServer v2ray(dir, "vmess", vmessInbound(vectors::userText));
    MUVELO_REQUIRE_V2RAY(v2ray);
    transporttest::TcpPeer echo(transporttest::echoStream, 5);
    Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    for (VMessSecurity security : {VMessSecurity::auto_, VMessSecurity::aes128GCM, VMessSecurity::chacha20Poly1305,
                                   VMessSecurity::none, VMessSecurity::zero}) {
        auto settings = v2raySettings(security, VMessStream::Command::tcp, echo.port());
        auto connection = openVMess(v2ray.port, settings);
        // Sent in pieces while the echo is read, so neither side waits on the other's buffers.
        std::vector<std::future<std::optional<net::NWError>>> sends;
        for (std::size_t offset = 0; offset < data.size(); offset += 65536) {
            sends.push_back(net::test::sendAsync(*connection, Bytes(data.begin() + offset, data.begin() + offset + 65536)));
        }
        const Bytes back = receiveBytes(*connection, data.size());
        EXPECT_TRUE(back == data) << rawValue(security) << ": " << back.size() << " bytes came back";
        for (auto& sent : sends) EXPECT_FALSE(net::test::get(sent)) << rawValue(security);
        EXPECT_EQ(settings->record->storedFailure(), nullptr) << rawValue(security);
        connection->cancel();
    }
}

TEST(VMessInterop, DatagramsThroughV2Ray) {
    TempDir dir;
    V2RayServer v2ray(dir, "vmess", vmessInbound(vectors::userText));
    MUVELO_REQUIRE_V2RAY(v2ray);
    transporttest::UDPEcho echo;
    for (VMessSecurity security : {VMessSecurity::aes128GCM, VMessSecurity::chacha20Poly1305, VMessSecurity::none}) {
        auto connection = openVMess(v2ray.port, v2raySettings(security, VMessStream::Command::udp, echo.port()));
        for (const std::string datagram : {"first datagram", "second"}) {
            ASSERT_FALSE(net::test::send(*connection, testsupport::ascii(datagram)));
            EXPECT_EQ(bytesText(receiveBytes(*connection, datagram.size())), datagram) << rawValue(security);
        }
        connection->cancel();
    }
}

TEST(VMessInterop, AnUnknownUserIDGetsNoReply) {
    TempDir dir;
    V2RayServer v2ray(dir, "vmess", vmessInbound(vectors::userText));
    MUVELO_REQUIRE_V2RAY(v2ray);
    transporttest::TcpPeer echo(transporttest::echoStream);
    auto settings = v2raySettings(VMessSecurity::aes128GCM, VMessStream::Command::tcp, echo.port(),
                                  "0d5e4c3b-2a19-4807-b6a5-948372615049");
    auto connection = openVMess(v2ray.port, settings);
    // The server finds no user for the header, reads on for a while so as not to give itself away, and
    // ends the connection without a reply, possibly before this send is through.
    net::test::send(*connection, Bytes(64 * 1024, 0x61));
    auto r = net::test::receive(*connection, 1, 4096);
    EXPECT_TRUE(r.error || !r.data || r.data->empty()) << "got " << (r.data ? r.data->size() : 0) << " bytes";
    connection->cancel();
}

} // namespace
} // namespace muvelo
