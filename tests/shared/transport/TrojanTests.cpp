// The Trojan client's request bytes and their send, and the Trojan UDP layer cutting the server's
// stream into whole packets inside a layer stack.

#include "shared/protocols/vless/TrojanError.h"
#include "shared/protocols/vless/TrojanUDPStreamRecord.h"
#include "shared/transport/ProxyLayerStack.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "shared/transport/TrojanRequest.h"
#include "tests/support/Bytes.h"
#include "tests/support/Eventually.h"
#include "tests/support/LayerStackSupport.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace muvelo {
namespace {

using testsupport::ascii;
using testsupport::hex;
using transporttest::blockOn;

TrojanError trojanErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TrojanError& error) {
        return error;
    }
    ADD_FAILURE() << "no TrojanError";
    return TrojanError::timeout();
}

TEST(TrojanRequest, PasswordHashIsTheLowerCaseHexOfItsSHA224) {
    // SHA-224 of "password1" and of nothing, worked with a separate tool.
    EXPECT_EQ(TrojanRequest::passwordHash("password1"), "9440e64e095ff718c1926110fd811e64948984c9dee7ef860feb4d5d");
    EXPECT_EQ(TrojanRequest::passwordHash(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
    for (const std::size_t length : {1u, 55u, 56u, 57u, 1000u}) {
        const std::string hash = TrojanRequest::passwordHash(std::string(length, 'P'));
        EXPECT_EQ(hash.size(), 56u) << length;
        EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << length;
    }
}

TEST(TrojanRequest, BytesByDestinationAndCommand) {
    const Bytes hash = ascii(TrojanRequest::passwordHash("password1"));
    auto withHash = [&](const Bytes& rest) {
        Bytes out = hash;
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    using Command = TrojanRequest::Command;
    const struct {
        const char* name;
        Command command;
        std::string host;
        uint16_t port;
        Bytes expected;
    } rows[] = {
        {"IPv4", Command::connect, "192.0.2.1", 443, withHash(hex("0D0A 01 01 C0000201 01BB 0D0A"))},
        {"IPv6, never a name", Command::connect, "2001:db8::1", 53,
         withHash(hex("0D0A 01 04 20010DB8000000000000000000000001 0035 0D0A"))},
        {"name", Command::connect, "ex.com", 80, withHash(hex("0D0A 01 03 06 65782E636F6D 0050 0D0A"))},
        {"UDP", Command::udp, "192.0.2.1", 53, withHash(hex("0D0A 03 01 C0000201 0035 0D0A"))},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TrojanRequest::make(std::string("password1"), row.command, row.host, row.port), row.expected) << row.name;
    }
    EXPECT_EQ(TrojanRequest::make(std::string("password1"), Command::connect, "192.0.2.1", 443).size(), 68u);

    // The longest name fits with length byte 255; one byte more is refused, as is a missing password.
    const Bytes longest = TrojanRequest::make(std::string("pw"), Command::connect, std::string(255, 'a'), 1);
    EXPECT_EQ(longest[59], 0x03);
    EXPECT_EQ(longest[60], 255);
    EXPECT_EQ(trojanErrorOf([] { TrojanRequest::make(std::string("pw"), Command::connect, std::string(256, 'a'), 1); }),
              TrojanError::requestTooLong());
    for (const std::optional<std::string>& password : {std::optional<std::string>(), std::optional<std::string>("")}) {
        const TrojanError missing = trojanErrorOf([&] { TrojanRequest::make(password, Command::connect, "ex.com", 1); });
        EXPECT_EQ(missing, TrojanError::passwordMissing());
        EXPECT_STREQ(missing.what(), "Trojan proxy has no password");
    }
}

TEST(TrojanRequest, SentAsOneMessageOrFailingWithTheLinksText) {
    auto received = std::make_shared<std::pair<std::mutex, Bytes>>();
    transporttest::TcpPeer peer([received](int fd) {
        uint8_t buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            std::lock_guard guard(received->first);
            received->second.insert(received->second.end(), buffer, buffer + n);
        }
    });
    auto connection = blockOn(ProxyTransportConnection::dial(platform::net::Endpoint::hostPort("127.0.0.1", peer.port()),
                                                             ProxyTransport::tcp(), std::nullopt, {}, 30, nullptr, nullptr));
    const TrojanClient client(connection, "ex.com", 443, std::string("password1"));
    blockOn(sendTrojanRequest(client, 30));
    const Bytes expected = TrojanRequest::make(std::string("password1"), TrojanRequest::Command::connect, "ex.com", 443);
    EXPECT_TRUE(testsupport::eventually([&] {
        std::lock_guard guard(received->first);
        return received->second == expected;
    }));

    connection->cancel();
    const TrojanError failed = trojanErrorOf([&] { blockOn(TrojanRequest::send(ascii("late"), connection, 30)); });
    EXPECT_EQ(failed.errorCase(), TrojanError::Case::linkFailed);
    EXPECT_EQ(std::string(failed.what()).rfind("Trojan proxy connection failed during the request: ", 0), 0u) << failed.what();
}

// The request's own deadline, apart from the connect's: a server that takes nothing fails the send
// with the request's timeout once it runs out, and the connection is the caller's to cancel.
TEST(TrojanRequest, ASendTheServerNeverTakesEndsAtItsTimeout) {
    std::promise<void> done;
    std::shared_future<void> released = done.get_future().share();
    transporttest::TcpPeer peer([released](int) { released.wait_for(std::chrono::seconds(60)); });
    auto connection = blockOn(ProxyTransportConnection::dial(platform::net::Endpoint::hostPort("127.0.0.1", peer.port()),
                                                             ProxyTransport::tcp(), std::nullopt, {}, 30, nullptr, nullptr));
    // More than both sockets' buffers hold, so the send cannot complete while the server reads nothing.
    const TrojanError timedOut =
        trojanErrorOf([&] { blockOn(TrojanRequest::send(Bytes(std::size_t(64) << 20, 0x54), connection, 0.3)); });
    EXPECT_EQ(timedOut, TrojanError::timeout());
    EXPECT_STREQ(timedOut.what(), "Trojan request timeout");
    connection->cancel();
    done.set_value();
}

struct TrojanUDPStack {
    explicit TrojanUDPStack(std::shared_ptr<TrojanUDPStreamRecord> record = std::make_shared<TrojanUDPStreamRecord>())
        : record(record), instance([&] {
              platform::net::FramerOptions options(ProxyLayerStack::definition());
              options.set(ProxyLayerStack::layersKey, std::vector<ProxyLayerSpec>{ProxyLayerSpec::TrojanUDP{record}});
              return options;
          }()),
          stack(instance) {
        stack.start(instance);
    }
    std::shared_ptr<TrojanUDPStreamRecord> record;
    testsupport::StackDrivingInstance instance;
    ProxyLayerStack stack;
};

TEST(TrojanUDPLayer, HandsUpEachWholePacketOnceHoweverTheStreamIsCut) {
    const Bytes first = hex("03 06 65782E636F6D 01BB 0002 0D0A 6869");
    const Bytes second = hex("01 C0000201 0035 0000 0D0A");
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    // Every cut of the two packets, even inside an address or the CR LF.
    for (std::size_t cut = 0; cut <= both.size(); ++cut) {
        TrojanUDPStack udp;
        udp.instance.receive(udp.stack, Bytes(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(cut)));
        udp.instance.receive(udp.stack, Bytes(both.begin() + static_cast<std::ptrdiff_t>(cut), both.end()));
        EXPECT_EQ(udp.instance.datagrams, (std::vector<Bytes>{first, second})) << "cut at " << cut;
        EXPECT_FALSE(udp.instance.failed);
    }
    // Byte by byte, with the largest payload a header can announce.
    Bytes largest = hex("03 00 0035 FFFF 0D0A");
    largest.resize(largest.size() + 65535, 0x5A);
    TrojanUDPStack udp;
    for (uint8_t byte : largest) udp.instance.receive(udp.stack, Bytes{byte});
    ASSERT_EQ(udp.instance.datagrams.size(), 1u);
    EXPECT_EQ(udp.instance.datagrams[0], largest);
}

TEST(TrojanUDPLayer, OutgoingPacketsPassAsTheyAre) {
    TrojanUDPStack udp;
    udp.instance.send(udp.stack, hex("01 C0000201 0035 0001 0D0A 78"));
    EXPECT_EQ(udp.instance.wire, std::vector<Bytes>{hex("01 C0000201 0035 0001 0D0A 78")});
}

TEST(TrojanUDPLayer, AMalformedPacketFailsTheStackOnceAndDropsWhatFollows) {
    const struct {
        const char* name;
        Bytes bytes;
        std::string detail;
    } rows[] = {
        {"unknown address type", hex("05 C0000201 0035 0001 0D0A 78"), "unknown address type 5"},
        {"no CR LF", hex("01 C0000201 0035 0001 0A0D 78"), "no CRLF after the length"},
    };
    for (const auto& row : rows) {
        int reported = 0;
        auto record = std::make_shared<TrojanUDPStreamRecord>([&](std::exception_ptr) { ++reported; });
        TrojanUDPStack udp(record);
        udp.instance.receive(udp.stack, hex("01 C0000201 0035 0000 0D0A"));
        udp.instance.receive(udp.stack, row.bytes);
        udp.instance.receive(udp.stack, hex("05 00"));
        EXPECT_EQ(udp.instance.datagrams.size(), 1u) << row.name;
        EXPECT_TRUE(udp.instance.failed) << row.name;
        EXPECT_EQ(reported, 1) << row.name;
        EXPECT_EQ(trojanErrorOf([&] { std::rethrow_exception(record->storedFailure()); }),
                  TrojanError::malformedPacket(row.detail))
            << row.name;
    }
}

} // namespace
} // namespace muvelo
