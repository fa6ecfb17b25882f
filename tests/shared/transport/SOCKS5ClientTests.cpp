// The SOCKS5 client and UDP association against scripted servers (plain sockets), for the answers a real
// server does not give: methods never offered, bad replies, cut streams, relay addresses; and the datagram
// header codec on fixed bytes.

#include "shared/network/ServerTLSAlert.h"
#include "shared/transport/SOCKS5.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace net = platform::net;
using transporttest::blockOn;
using transporttest::TcpPeer;

// Reads exactly n bytes from a scripted server's socket.
Bytes socks5ScriptRead(int fd, std::size_t n) {
    // The buffer starts at the full length and is cut to what arrived, so a stream that ends early
    // gives a short result instead of zero padding. The name limit test relies on this when it
    // takes the size as the request's length.
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}
void socks5ScriptWrite(int fd, const Bytes& bytes) {
    // The replies are small enough for one write, so its result is not looked at. If a reply did
    // fall short, the client's outcome would show it.
    [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
}

// Blocks until the plain TCP connection is open. The caller cancels it when done, because most
// scripts keep reading until the client's side ends.
std::shared_ptr<net::Connection> socks5ScriptDial(uint16_t port) {
    return blockOn(ProxyTransportConnection::dial(net::Endpoint::hostPort("127.0.0.1", port), ProxyTransport::tcp(),
                                                  std::nullopt, {}, 10, nullptr, nullptr));
}

// Runs one handshake to port 443 against the given script and returns the error case, or nothing
// when the handshake succeeded. Only SOCKS5Error is turned into a result; another exception leaves
// the helper and fails the test.
std::optional<SOCKS5Error::Case> socks5ScriptHandshake(std::function<void(int)> server,
                                                       std::optional<std::string> user = std::nullopt,
                                                       std::optional<std::string> password = std::nullopt,
                                                       std::string target = "example.org") {
    TcpPeer peer(std::move(server));
    auto connection = socks5ScriptDial(peer.port());
    SOCKS5Client client(connection, target, 443, user, password);
    std::optional<SOCKS5Error::Case> outcome;
    try {
        blockOn(client.performHandshake());
    } catch (const SOCKS5Error& e) {
        outcome = e.errorCase();
    }
    // Cancelling comes before the peer goes out of scope, since a script waiting in a read gets
    // its end of stream from this.
    connection->cancel();
    return outcome;
}

TEST(SOCKS5Client, RefusesWhatTheServerShouldNotAnswer) {
    using C = SOCKS5Error::Case;
    struct Row {
        const char* name;
        Bytes selection;  // after the greeting
        Bytes rest;       // after the CONNECT request
        bool withCredentials;
        std::optional<C> expected;
        // Stands last with a default, so rows may leave it out and get version 1 with status 0,
        // credentials accepted.
        Bytes authStatus{0x01, 0x00};  // after the username/password request
    };
    const Bytes ok{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x01, 0xBB};
    // The same selection can mean different errors: 0xFF is authenticationRequired when the client
    // had no credentials to offer, but noAcceptableAuthMethod when it had. Replies cut after four
    // bytes must already be decided by the code or the address type in them, without waiting for
    // an address.
    const Row rows[] = {
        {"no authentication", {0x05, 0x00}, ok, false, std::nullopt},
        {"GSS-API was never offered", {0x05, 0x01}, ok, false, C::invalidResponse},
        {"username/password not offered", {0x05, 0x02}, ok, false, C::authenticationRequired},
        {"no acceptable method, none offered but anonymous", {0x05, 0xFF}, {}, false, C::authenticationRequired},
        {"no acceptable method with credentials", {0x05, 0xFF}, {}, true, C::noAcceptableAuthMethod},
        {"credentials refused", {0x05, 0x02}, {}, true, C::authenticationFailed, {0x01, 0x01}},
        {"credentials answered in another version", {0x05, 0x02}, {}, true, C::invalidResponse, {0x05, 0x00}},
        {"another version", {0x04, 0x00}, {}, false, C::invalidResponse},
        {"an unknown method", {0x05, 0x80}, {}, false, C::invalidResponse},
        {"refused destination", {0x05, 0x00}, {0x05, 0x05, 0x00, 0x01}, false, C::connectionFailed},
        {"reply code past the table", {0x05, 0x00}, {0x05, 0x09, 0x00, 0x01}, false, C::invalidResponse},
        {"reply of another version", {0x05, 0x00}, {0x04, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x01, 0xBB}, false,
         C::invalidResponse},
        {"unknown bound address type", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x05}, false, C::invalidResponse},
        {"empty bound name", {0x05, 0x00}, {0x05, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, false, std::nullopt},
        {"stream cut inside the selection", {0x05}, {}, false, C::connectionClosed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto outcome = socks5ScriptHandshake(
            [&r](int fd) {
                // The greeting is the version, the number of methods and the methods: 3 bytes when
                // only anonymous access is offered, 4 when username/password is offered as well.
                socks5ScriptRead(fd, r.withCredentials ? 4 : 3);
                socks5ScriptWrite(fd, r.selection);
                // Ending the script here closes the stream after one byte of the two-byte
                // selection, which the client has to report as connectionClosed.
                if (r.selection.size() < 2) return;
                // Without credentials the client gives up on method 2 and sends no
                // username/password request, so there is none to read.
                if (r.selection[1] == 0x02 && r.withCredentials) {
                    // One version byte, then a length and "u", then a length and "p", 5 bytes in
                    // all.
                    socks5ScriptRead(fd, 1 + 2 + 2);  // the whole request: closing on unread bytes resets
                    socks5ScriptWrite(fd, r.authStatus);
                }
                if (r.rest.empty()) return;
                // The CONNECT request is 18 bytes: version, command and reserved byte, address
                // type, name length, the 11 bytes of "example.org" and the port. Where the client
                // has already refused the selection, this read comes back short once the client
                // cancels.
                socks5ScriptRead(fd, 3 + 1 + 1 + 11 + 2);
                socks5ScriptWrite(fd, r.rest);
                ::shutdown(fd, SHUT_WR);
                // Reading on until the client closes keeps the socket from being closed over
                // unread bytes, which could reset the connection before the client has read the
                // reply.
                char sink[64];
                while (::read(fd, sink, sizeof sink) > 0) {
                }
            },
            r.withCredentials ? std::optional<std::string>("u") : std::nullopt,
            r.withCredentials ? std::optional<std::string>("p") : std::nullopt);
        EXPECT_EQ(outcome, r.expected);
    }
}

TEST(SOCKS5Client, SendsExactRequestsAndReadsNoMore) {
    // The script fills these on its own side while the test waits. Each is stored before the
    // answer to it is written, so once the handshake has returned, all three are complete and can
    // be compared.
    Bytes greeting, auth, request;
    TcpPeer peer([&](int fd) {
        greeting = socks5ScriptRead(fd, 4);
        socks5ScriptWrite(fd, {0x05, 0x02});
        // Version, two length bytes, the 4 bytes of "user" and the 6 of "secret": 13 in all.
        auth = socks5ScriptRead(fd, 3 + 4 + 6);
        socks5ScriptWrite(fd, {0x01, 0x00});
        // Three leading bytes, then the address type with its 16 IPv6 bytes, then the port: 22 in
        // all. The address is sent in binary, not as a name.
        request = socks5ScriptRead(fd, 3 + 17 + 2);
        // The reply and the destination's first bytes in one write.
        Bytes reply{0x05, 0x00, 0x00, 0x04};
        // Zeros fill the 16 address bytes and the 2 port bytes, so the reply ends at byte 22 and
        // "hi" already belongs to the destination.
        reply.resize(4 + 18, 0x00);
        reply.push_back('h');
        reply.push_back('i');
        socks5ScriptWrite(fd, reply);
        char sink[16];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
    });
    auto connection = socks5ScriptDial(peer.port());
    SOCKS5Client client(connection, "2001:db8::1", 8443, std::string("user"), std::string("secret"));
    blockOn(client.performHandshake());
    EXPECT_EQ(greeting, (Bytes{0x05, 0x02, 0x00, 0x02}));
    EXPECT_EQ(auth, (Bytes{0x01, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
    Bytes expected{0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0d, 0xb8};
    // This stops one byte short of the address: four leading bytes and 15 of its 16. The 0x01 that
    // follows completes 2001:db8::1, and 0x20FB is port 8443.
    expected.resize(3 + 16, 0x00);
    expected.push_back(0x01);
    expected.push_back(0x20);
    expected.push_back(0xFB);
    EXPECT_EQ(request, expected);
    // Asks for exactly two bytes. Had the handshake read past its reply, they would be missing
    // here.
    auto after = net::test::receive(*connection, 2, 2);
    EXPECT_EQ(net::test::text(after.data), "hi");
    connection->cancel();
}

// Whatever the bound address, the handshake takes exactly its bytes and the port: the destination's
// first bytes, sent in the same write, are the next thing the stream gives.
TEST(SOCKS5Client, StandsRightAfterEachKindOfBoundAddress) {
    struct Row {
        const char* name;
        Bytes boundAddress;  // type, address and port
    };
    Bytes longName{0x03, 255};
    // The longest name that a one-byte length can announce: 257 bytes with type and length, and
    // the port after them.
    longName.resize(2 + 255, 'n');
    longName.push_back(0x01);
    longName.push_back(0xBB);
    Bytes ipv6{0x04, 0x20, 0x01, 0x0d, 0xb8};
    ipv6.resize(1 + 16, 0x00);
    ipv6.push_back(0x01);
    ipv6.push_back(0xBB);
    const Row rows[] = {
        {"IPv4", {0x01, 192, 0, 2, 7, 0x01, 0xBB}},
        {"IPv6", ipv6},
        {"a name", {0x03, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0x01, 0xBB}},
        {"a name of 255 bytes", longName},
        {"an empty name", {0x03, 0x00, 0x01, 0xBB}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TcpPeer peer([&r](int fd) {
            socks5ScriptRead(fd, 3);
            socks5ScriptWrite(fd, {0x05, 0x00});
            socks5ScriptRead(fd, 3 + 1 + 1 + 11 + 2);
            // Version, success and reserved byte; the row supplies the type, the address and the
            // port.
            Bytes reply{0x05, 0x00, 0x00};
            reply.insert(reply.end(), r.boundAddress.begin(), r.boundAddress.end());
            // Being in the same write, these bytes are likely to be there while the client is
            // still reading the reply. One byte too many taken would leave "ata", one too few
            // would put 0xBB, the end of the port, in front.
            reply.insert(reply.end(), {'d', 'a', 't', 'a'});
            socks5ScriptWrite(fd, reply);
            char sink[16];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
        });
        auto connection = socks5ScriptDial(peer.port());
        SOCKS5Client client(connection, "example.org", 443, std::nullopt, std::nullopt);
        blockOn(client.performHandshake());
        EXPECT_EQ(client.state(), SOCKS5State::established);
        auto after = net::test::receive(*connection, 4, 4);
        EXPECT_EQ(net::test::text(after.data), "data");
        connection->cancel();
    }
}

TEST(SOCKS5Client, LimitsOfNamesAndCredentials) {
    using C = SOCKS5Error::Case;
    // A name of 255 bytes is sent; 256 are refused before anything is sent for it.
    std::size_t requestLength = 0;
    auto accepted = socks5ScriptHandshake(
        [&](int fd) {
            socks5ScriptRead(fd, 3);
            socks5ScriptWrite(fd, {0x05, 0x00});
            // The full request is 3 leading bytes, type and length, 255 bytes of name and 2 of
            // port, which makes 262.
            requestLength = socks5ScriptRead(fd, 3 + 2 + 255 + 2).size();
            socks5ScriptWrite(fd, {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
        },
        std::nullopt, std::nullopt, std::string(255, 'a'));
    EXPECT_EQ(accepted, std::nullopt);
    EXPECT_EQ(requestLength, 262u);
    EXPECT_EQ(socks5ScriptHandshake(
                  [](int fd) {
                      socks5ScriptRead(fd, 3);
                      socks5ScriptWrite(fd, {0x05, 0x00});
                      // The script waits here until the client cancels. Were it to return at once,
                      // the client could meet a closed stream, and the error would no longer show
                      // that the name itself was refused.
                      socks5ScriptRead(fd, 1);
                  },
                  std::nullopt, std::nullopt, std::string(256, 'a')),
              C::domainNameTooLong);
    EXPECT_EQ(socks5ScriptHandshake(
                  [](int fd) {
                      socks5ScriptRead(fd, 4);
                      // The server selects username/password, so the credentials are really called
                      // for, and a username of 256 bytes does not fit the one-byte length in front
                      // of it.
                      socks5ScriptWrite(fd, {0x05, 0x02});
                      socks5ScriptRead(fd, 1);
                  },
                  std::string(256, 'u'), std::string("p")),
              C::credentialsTooLong);
    EXPECT_EQ(SOCKS5Error::domainNameTooLong(256).description(), "Domain name too long: 256 bytes (max 255)");
    EXPECT_EQ(SOCKS5Error::connectionFailed(SOCKS5Reply::connectionRefused).description(),
              "SOCKS5 connection failed: Connection refused");
}

// ---- UDP association ----

std::variant<UDPRelayEndpoint, SOCKS5Error::Case> socks5ScriptAssociate(Bytes replyTail) {
    TcpPeer peer([&replyTail](int fd) {
        socks5ScriptRead(fd, 3);
        socks5ScriptWrite(fd, {0x05, 0x00});
        // A UDP ASSOCIATE request with an IPv4 address: 4 leading bytes, 4 of address and 2 of
        // port.
        socks5ScriptRead(fd, 10);
        socks5ScriptWrite(fd, replyTail);
        char sink[16];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
    });
    auto connection = socks5ScriptDial(peer.port());
    SOCKS5UDPAssociator associator(connection, "proxy.example", std::nullopt, std::nullopt);
    std::variant<UDPRelayEndpoint, SOCKS5Error::Case> outcome;
    try {
        outcome = blockOn(associator.associate());
    } catch (const SOCKS5Error& e) {
        outcome = e.errorCase();
    }
    connection->cancel();
    return outcome;
}

TEST(SOCKS5UDPAssociation, RelayAddresses) {
    using C = SOCKS5Error::Case;
    using Outcome = std::variant<UDPRelayEndpoint, SOCKS5Error::Case>;
    // Sixteen zero bytes are the IPv6 address "::", and 0x9C40 is port 40000.
    Bytes v6zero{0x05, 0x00, 0x00, 0x04};
    v6zero.resize(4 + 16, 0x00);
    v6zero.push_back(0x9C);
    v6zero.push_back(0x40);
    struct Row {
        const char* name;
        Bytes reply;
        Outcome expected;
    };
    // An unspecified address names no host to send to, so the proxy's own host takes its place
    // while the port from the reply stays. In the row that is not UTF-8, 0xC3 opens a two-byte
    // character but 0x28 cannot continue one.
    const Row rows[] = {
        {"IPv4 address", {0x05, 0x00, 0x00, 0x01, 10, 0, 0, 7, 0x9C, 0x40}, UDPRelayEndpoint{"10.0.0.7", 40000}},
        {"unspecified IPv4 becomes the proxy host", {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x9C, 0x40},
         UDPRelayEndpoint{"proxy.example", 40000}},
        {"unspecified IPv6 becomes the proxy host", v6zero, UDPRelayEndpoint{"proxy.example", 40000}},
        {"\"::\" as a name becomes the proxy host", {0x05, 0x00, 0x00, 0x03, 2, ':', ':', 0x00, 0x35},
         UDPRelayEndpoint{"proxy.example", 53}},
        {"a name", {0x05, 0x00, 0x00, 0x03, 5, 'r', 'e', 'l', 'a', 'y', 0x00, 0x35}, UDPRelayEndpoint{"relay", 53}},
        {"a name that is not UTF-8", {0x05, 0x00, 0x00, 0x03, 2, 0xC3, 0x28, 0x00, 0x35}, C::udpRelayAddressInvalid},
        {"an unknown address type", {0x05, 0x00, 0x00, 0x02, 0, 0}, C::udpRelayAddressInvalid},
        {"refused", {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, C::udpAssociateFailed},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(socks5ScriptAssociate(r.reply), r.expected);
    }
    EXPECT_EQ(SOCKS5Error::udpAssociateFailed(SOCKS5Reply::commandNotSupported).description(),
              "SOCKS5 UDP ASSOCIATE failed: Command not supported");
}

TEST(SOCKS5UDPRelayCodec, DatagramHeader) {
    // Two reserved bytes, fragment number 0, address type, address, port and payload. The type
    // follows from the host text: 1 for an IPv4 literal, 4 for an IPv6 literal, and 3 with a
    // length byte for other names.
    EXPECT_EQ(SOCKS5UDPRelayCodec::encapsulate({0xAA}, "10.0.0.1", 53),
              (Bytes{0, 0, 0, 0x01, 10, 0, 0, 1, 0x00, 0x35, 0xAA}));
    EXPECT_EQ(SOCKS5UDPRelayCodec::encapsulate({0xAA}, "dns", 53),
              (Bytes{0, 0, 0, 0x03, 3, 'd', 'n', 's', 0x00, 0x35, 0xAA}));
    EXPECT_EQ(SOCKS5UDPRelayCodec::encapsulate({0xAA}, "2001:db8::1", 53),
              (Bytes{0, 0, 0, 0x04, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35, 0xAA}));
    // 10 bytes of header for an IPv4 destination: 1462 bytes of payload fill 1472.
    EXPECT_EQ(SOCKS5UDPRelayCodec::encapsulate(Bytes(1462, 1), "10.0.0.1", 53).size(), 1472u);
    try {
        // One byte more of payload makes 1473 with the 10 bytes of header. The error counts the
        // whole datagram, not the payload alone.
        SOCKS5UDPRelayCodec::encapsulate(Bytes(1463, 1), "10.0.0.1", 53);
        ADD_FAILURE() << "accepted";
    } catch (const SOCKS5Error& e) {
        EXPECT_EQ(e.errorCase(), SOCKS5Error::Case::datagramTooLarge);
        EXPECT_EQ(e.count(), 1473);
    }

    auto decoded = SOCKS5UDPRelayCodec::decapsulate({0, 0, 0, 0x01, 192, 0, 2, 1, 0x01, 0xBB, 'x', 'y'});
    EXPECT_EQ(decoded, (SOCKS5UDPRelayCodec::Decapsulated{{'x', 'y'}, "192.0.2.1", 443}));
    // The last row has 11 bytes, more than an IPv4 header needs, so a check of the total length
    // alone would let it through; the name's own length, 20 with 6 bytes present, has to be
    // checked against what is left.
    const Bytes invalid[] = {
        {0, 0, 0, 0x01, 192, 0, 2, 1, 0x01},        // 9 bytes
        {0, 0, 1, 0x01, 192, 0, 2, 1, 0x01, 0xBB, 'x'},  // a fragment: never handed on as a whole datagram
        {0, 0, 0, 0x01, 192, 0, 2, 1, 0x01, 0xBB},       // no payload
        {0, 0, 0, 0x05, 192, 0, 2, 1, 0x01, 0xBB, 'x'},  // unknown address type
        {0, 0, 0, 0x03, 20, 'a', 'b', 'c', 'd', 'e', 'f'},  // name longer than the datagram
    };
    for (const Bytes& datagram : invalid) {
        try {
            SOCKS5UDPRelayCodec::decapsulate(datagram);
            ADD_FAILURE() << "accepted " << datagram.size() << " bytes";
        } catch (const SOCKS5Error& e) {
            EXPECT_EQ(e.errorCase(), SOCKS5Error::Case::invalidDatagram);
        }
    }
}

} // namespace
} // namespace muvelo
