// The HTTP CONNECT client against scripted servers (plain sockets): what a proxy sends after its
// response head is the destination's, however the head arrives; and the status line on fixed texts.

#include "shared/transport/HTTPProxyClient.h"
#include "shared/transport/ProxyTransportConnection.h"
#include "tests/support/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using transporttest::blockOn;
using transporttest::TcpPeer;

std::string httpScriptReadHead(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    return head;
}

void httpScriptWrite(int fd, const std::string& text) {
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
}

// Bytes of the destination that come in the same write as the head, or in writes after a head cut
// anywhere, are handed back whole, and the stream stands right after them.
TEST(HTTPProxyClient, BytesAfterTheHeadAreTheDestinationsWhereverTheHeadIsCut) {
    struct Row {
        const char* name;
        std::vector<std::string> writes;  // each written once the previous has been read
        std::string ahead;                // what the handshake hands back
    };
    const Row rows[] = {
        {"head and bytes in one write", {"HTTP/1.1 200 Connection established\r\n\r\nearly"}, "early"},
        {"a head alone", {"HTTP/1.1 200 OK\r\n\r\n"}, ""},
        {"the blank line cut in two", {"HTTP/1.1 200 OK\r\nVia: p\r\n\r", "\nearly"}, "early"},
        {"a head in pieces, then bytes with the last", {"HTTP/1.1 200", " OK\r\nVia: p\r\n", "\r\nearly!"}, "early!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TcpPeer peer([&r](int fd) {
            EXPECT_TRUE(httpScriptReadHead(fd).starts_with("CONNECT example.org:443 HTTP/1.1\r\n"));
            for (const std::string& text : r.writes) {
                httpScriptWrite(fd, text);
                // Only makes separate reads likely: the outcome must be the same when writes join.
                ::usleep(20000);
            }
            // The next bytes come once the handshake is over, so that they cannot join the head's.
            char go[2];
            if (::read(fd, go, sizeof go) != 2) return;
            httpScriptWrite(fd, "late");
            char sink[16];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
        });
        auto connection = blockOn(ProxyTransportConnection::dial(net::Endpoint::hostPort("127.0.0.1", peer.port()),
                                                                 ProxyTransport::tcp(), std::nullopt, {}, 10, nullptr, nullptr));
        HTTPProxyClient client(connection, "example.org", 443, std::nullopt, std::nullopt, platform::runtime::Clock::system());
        const Bytes ahead = blockOn(client.performHandshake(10));
        EXPECT_EQ(net::test::text(ahead), r.ahead);
        EXPECT_EQ(net::test::send(*connection, net::test::bytes("go")), std::nullopt);
        EXPECT_EQ(net::test::text(net::test::receive(*connection, 4, 4).data), "late");
        connection->cancel();
    }
}

TEST(HTTPProxyClient, OnlyStatus200IsAConnection) {
    using C = HTTPProxyError::Case;
    struct Row {
        const char* head;
        bool credentialsSent;
        std::optional<C> fault;  // none: connected
        std::int64_t status = 0;
    };
    const Row rows[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", false, std::nullopt},
        {"HTTP/1.0 200\r\n\r\n", false, std::nullopt},
        {"HTTP/1.1  200   OK\r\n\r\n", false, std::nullopt},
        {"HTTP/1.1 200abc OK\r\n\r\n", false, C::invalidStatusLine},
        {"HTTP/1.1 2OO OK\r\n\r\n", false, C::invalidStatusLine},
        {"HTTP/1.1\r\n\r\n", false, C::invalidStatusLine},
        {"\r\n\r\n", false, C::invalidStatusLine},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, C::authenticationRequired},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, C::authenticationFailed},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", true, C::authenticationFailed},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", true, C::connectionFailed, 403},
        {"HTTP/1.1 201 Created\r\n\r\n", false, C::connectionFailed, 201},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.head);
        std::optional<C> got;
        std::int64_t status = 0;
        try {
            HTTPProxyClient::checkConnectStatus(r.head, r.credentialsSent);
        } catch (const HTTPProxyError& e) {
            got = e.errorCase();
            status = e.statusCode();
        }
        EXPECT_EQ(got, r.fault);
        EXPECT_EQ(status, r.status);
    }
}

} // namespace
} // namespace muvelo
