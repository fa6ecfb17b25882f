#include "shared/groups/URLTestExchange.h"

#include "tests/support/NetTestSupport.h"
#include "tests/support/RuntimeTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace muvelo {
namespace {

namespace X = URLTestExchange;
using platform::net::Connection;
using platform::net::Endpoint;
using platform::net::Parameters;
using platform::net::test::StateLog;
using platform::net::test::TcpPeer;
using platform::runtime::testsupport::blockOn;

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(URLTestExchangeTarget, TakesHTTPAndHTTPSURLsWithAHostAndAUsablePort) {
    struct Case {
        std::string url;
        std::optional<X::Target> target;
    };
    const Case cases[] = {
        {"https://www.example.com", X::Target{"www.example.com", 443, "/", true}},
        {"HTTP://Host.test:8080/a?b=1", X::Target{"Host.test", 8080, "/a?b=1", false}},
        {"http://h.test/p%20q?", X::Target{"h.test", 80, "/p%20q?", false}},
        {"http://h.test/a%0d%0aX:%201?b=%0A", X::Target{"h.test", 80, "/a%0d%0aX:%201?b=%0A", false}},
        {"http://h.test/a\r\nX: 1", std::nullopt},
        {"http://h.test/a\x7f", std::nullopt},
        {std::string("http://h.test/a\0b", 16), std::nullopt},
        {"http://user:pw@h.test/x#frag", X::Target{"h.test", 80, "/x", false}},
        {"http://[::1]:81/", X::Target{"::1", 81, "/", false}},
        {"ftp://h.test/", std::nullopt},
        {"http:///path", std::nullopt},
        {"http://h.test:0/", std::nullopt},
        {"http://h.test:65536/", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(X::Target::fromURL(c.url), c.target) << c.url;
    EXPECT_FALSE(X::Target::fromURL("http://" + std::string(256, 'a') + "/"));
}

TEST(URLTestExchangeRequest, HeadRequestsNameThePortUnlessItIs80) {
    EXPECT_EQ(text(X::request(X::Target{"h.test", 80, "/gen?x=1", false}, false)),
              "HEAD /gen?x=1 HTTP/1.1\r\nHost: h.test\r\nUser-Agent: Muvelo\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(text(X::request(X::Target{"h.test", 8080, "/", false}, true)),
              "HEAD / HTTP/1.1\r\nHost: h.test:8080\r\nUser-Agent: Muvelo\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(text(X::request(X::Target{"h.test", 443, "/", false}, true)),
              "HEAD / HTTP/1.1\r\nHost: h.test:443\r\nUser-Agent: Muvelo\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(text(X::request(X::Target{"::1", 80, "/", false}, true)),
              "HEAD / HTTP/1.1\r\nHost: [::1]\r\nUser-Agent: Muvelo\r\nConnection: close\r\n\r\n");
}

TEST(URLTestExchangeRequest, ClientHelloIsOneFixedRecordNamingTheHost) {
    // Worked by hand for an 11-byte host: lengths 67, 63 and 20.
    Bytes expected = {0x16, 0x03, 0x01, 0x00, 67, 0x01, 0x00, 0x00, 63, 0x03, 0x03};
    expected.insert(expected.end(), 32, 0x00);
    expected.insert(expected.end(), {0x00, 0x00, 0x02, 0xC0, 0x2F, 0x01, 0x00, 0x00, 20, 0x00, 0x00, 0x00, 16, 0x00, 14,
                                     0x00, 0x00, 11});
    const Bytes host = ascii("example.com");
    expected.insert(expected.end(), host.begin(), host.end());
    EXPECT_EQ(X::clientHello("example.com"), expected);
    EXPECT_EQ(expected.size(), 72u);
    EXPECT_EQ(X::request(X::Target{"example.com", 443, "/", true}, true), expected);

    // An address names no server: the same hello without extensions, lengths 45 and 41.
    Bytes unnamed = {0x16, 0x03, 0x01, 0x00, 45, 0x01, 0x00, 0x00, 41, 0x03, 0x03};
    unnamed.insert(unnamed.end(), 32, 0x00);
    unnamed.insert(unnamed.end(), {0x00, 0x00, 0x02, 0xC0, 0x2F, 0x01, 0x00});
    for (const char* address : {"1.0.0.1", "223.6.6.6", "::1", "2001:db8::1", ""}) {
        EXPECT_EQ(X::clientHello(address), unnamed) << address;
    }
    EXPECT_EQ(unnamed.size(), 50u);
}

TEST(URLTestExchangeJudgement, ServerRepliesAndKeptConnections) {
    EXPECT_TRUE(X::isServerReply(ascii("HTTP/1.1 403 Forbidden\r\n"), false));
    EXPECT_TRUE(X::isServerReply(ascii("HTTP/"), false));
    EXPECT_FALSE(X::isServerReply(ascii("HTTP"), false));
    EXPECT_FALSE(X::isServerReply(ascii("SSH-2.0-OpenSSH_9.2\r\n"), false));
    EXPECT_TRUE(X::isServerReply({0x15, 0x03, 0x03, 0x00, 0x02}, true));
    EXPECT_TRUE(X::isServerReply({0x16, 0x03, 0x01, 0x00, 0x40}, true));
    EXPECT_FALSE(X::isServerReply({0x15, 0x03}, true));
    EXPECT_FALSE(X::isServerReply({0x17, 0x03, 0x03, 0x00, 0x02}, true));

    EXPECT_EQ(X::headerEnd(ascii("HTTP/1.1 200 OK\r\n\r\nbody")), 19u);
    EXPECT_EQ(X::headerEnd(ascii("HTTP/1.1 200 OK\r\n")), std::nullopt);

    struct Case {
        const char* head;
        bool open;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nConnection: Close\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\n  CONNECTION\t: upgrade, close\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\n\r\n", true},
        {"HTTP/1.0 200 OK\r\n\r\n", false},
        {"http/1.1 200 OK\r\n\r\n", false},
        {"HTTP/2 200\r\n\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(X::keepsConnectionOpen(ascii(c.head)), c.open) << c.head;
    EXPECT_FALSE(X::keepsConnectionOpen(Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '0', 0xFF, '\r', '\n'}));
}

// A server on 127.0.0.1 that answers each request by `reply` (given the request number, from 0).
class ExchangeOnLoopback : public ::testing::Test {
protected:
    std::shared_ptr<Connection> open(uint16_t port) {
        auto connection = Connection::make(Endpoint::hostPort("127.0.0.1", port), Parameters::tcp());
        platform::net::test::startReady(*connection, log_);
        return connection;
    }
    static std::string readRequest(int fd) {
        std::string got;
        char c;
        while (got.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) got.push_back(c);
        return got;
    }
    StateLog log_;
};

TEST_F(ExchangeOnLoopback, KeptConnectionGetsASecondRoundThatClosesIt) {
    std::atomic<int> requests{0};
    std::string secondRequest;
    TcpPeer server([&](int fd) {
        readRequest(fd);
        ++requests;
        TcpPeer::writeAll(fd, "HTTP/1.1 204 No Content\r\nServer: t\r\n\r\n");
        secondRequest = readRequest(fd);
        ++requests;
        TcpPeer::writeAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    });
    auto connection = open(server.port());
    const X::Target target{"127.0.0.1", server.port(), "/", false};
    auto first = blockOn(X::firstRound(*connection, target, {}));
    EXPECT_GE(first.read.size(), X::httpJudgedBytes);
    auto second = blockOn(X::secondRound(*connection, first, target));
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(second->count(), 0);
    EXPECT_NE(secondRequest.find("Connection: close"), std::string::npos);
    connection->cancel();
}

// Escapes in the test URL reach the server as written: an escaped CR LF adds no header line.
TEST_F(ExchangeOnLoopback, TheRequestLineCarriesThePathAsWritten) {
    std::string request;
    TcpPeer server([&](int fd) {
        request = readRequest(fd);
        TcpPeer::writeAll(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    });
    const std::string port = std::to_string(server.port());
    const auto target = X::Target::fromURL("http://127.0.0.1:" + port + "/a%0d%0aX-Injected:%201?q=%0D%0Ab");
    ASSERT_TRUE(target.has_value());
    auto connection = open(server.port());
    blockOn(X::firstRound(*connection, *target, {}));
    connection->cancel();
    EXPECT_EQ(request, "HEAD /a%0d%0aX-Injected:%201?q=%0D%0Ab HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                           "\r\nUser-Agent: Muvelo\r\nConnection: keep-alive\r\n\r\n");
}

TEST_F(ExchangeOnLoopback, NoSecondRequestWhenTheHeadCannotBeFollowed) {
    struct Case {
        const char* name;
        std::string reply;  // sent in one piece, then the server waits for a second request
        bool closeAfter;
    };
    const Case cases[] = {
        {"a body came with the head", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false},
        {"the server closes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
        {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\n\r\n", false},
        {"the head never ends", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), false},
        {"the head is cut", "HTTP/1.1 200 OK\r\nX: y", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests{0};
        {
            TcpPeer server([&](int fd) {
                readRequest(fd);
                ++requests;
                TcpPeer::writeAll(fd, c.reply);
                if (c.closeAfter) return;
                if (!readRequest(fd).empty()) ++requests;
            });
            auto connection = open(server.port());
            const X::Target target{"127.0.0.1", server.port(), "/", false};
            auto first = blockOn(X::firstRound(*connection, target, {}));
            EXPECT_EQ(blockOn(X::secondRound(*connection, first, target)), std::nullopt);
            connection->cancel();
        }
        EXPECT_EQ(requests.load(), 1);
    }
}

TEST_F(ExchangeOnLoopback, FirstRepliesThatAreNotTheServersFail) {
    struct Case {
        const char* name;
        std::string reply;
        bool tls;
        X::ExchangeFailure::Case failure;
    };
    const Case cases[] = {
        {"closed without a byte", "", false, X::ExchangeFailure::Case::noReply},
        {"an SSH server", "SSH-2.0-OpenSSH_9.2\r\n", false, X::ExchangeFailure::Case::notTheServer},
        {"two bytes of a TLS alert", std::string("\x15\x03", 2), true, X::ExchangeFailure::Case::notTheServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer server([&](int fd) {
            char buffer[512];
            (void)::read(fd, buffer, sizeof buffer);
            TcpPeer::writeAll(fd, c.reply);
        });
        auto connection = open(server.port());
        try {
            blockOn(X::firstRound(*connection, X::Target{"127.0.0.1", server.port(), "/", c.tls}, {}));
            ADD_FAILURE() << "judged as the server's reply";
        } catch (const X::ExchangeFailure& failure) {
            EXPECT_EQ(failure.errorCase(), c.failure);
        }
        connection->cancel();
    }
}

TEST_F(ExchangeOnLoopback, BytesReceivedAheadAreJudgedWithoutWaiting) {
    std::atomic<bool> served{false};
    TcpPeer server([&](int fd) {
        readRequest(fd);
        served = true;
    });
    auto connection = open(server.port());
    auto first = blockOn(X::firstRound(*connection, X::Target{"127.0.0.1", server.port(), "/", false},
                                       ascii("HTTP/1.1 200 OK\r\n\r\n")));
    EXPECT_EQ(text(first.read), "HTTP/1.1 200 OK\r\n\r\n");
    connection->cancel();
}

} // namespace
} // namespace muvelo
