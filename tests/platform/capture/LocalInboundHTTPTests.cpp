// What a server gets from a plain HTTP request sent to the local proxy: one request, read strictly,
// without the proxy's own fields, and nothing the client sent after it.
#include "tests/support/Calls.h"

#include "platform/capture/InboundRequestBody.h"
#include "platform/capture/LocalInboundHandshake.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/capture/LocalInboundSource.h"
#include "tests/support/ServerThreads.h"
#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::capture {
namespace {

Bytes forwardBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string forwardText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string forwardBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct ForwardCase {
    const char* name;
    std::string sent;    // what the client sends, head and all that follows it
    std::string origin;  // what the server is sent; empty: the client is answered 400
};

// The requests each fault showed with, and the framings a body may have. Every line a server could
// read otherwise than the proxy (a bare LF or CR, a line without a colon, a space before the colon, a
// folded line) carried a Proxy-Authorization field past the stripping.
const std::vector<ForwardCase>& forwardCases() {
    static const std::string get = "GET http://a.example/p HTTP/1.1\r\n";
    static const std::string credentials = "Proxy-Authorization: Basic c2VjcmV0\r\n";
    static const std::vector<ForwardCase> cases = {
        {"a bare LF ends a line", get + "Host: a.example\n" + credentials + "\r\n", ""},
        {"bare LFs only", "GET http://a.example/p HTTP/1.1\nHost: a.example\n\n", ""},
        {"a bare CR", get + "X-A: 1\r" + credentials + "\r\n", ""},
        {"a line without a colon", get + "Host: a.example\r\nProxy-Authorization Basic c2VjcmV0\r\n\r\n", ""},
        {"a space before the colon", get + "Proxy-Authorization : Basic c2VjcmV0\r\n\r\n", ""},
        {"a folded line", get + "X-A: 1\r\n " + credentials + "\r\n", ""},
        {"a NUL in a value", get + std::string("X-A: a\0b\r\n\r\n", 12), ""},
        {"two spaces in the request line", "GET  http://a.example/p HTTP/1.1\r\n\r\n", ""},
        {"another HTTP version", "GET http://a.example/p HTTP/2.0\r\n\r\n", ""},
        {"the proxy's credentials end here", get + "Host: a.example\r\n" + credentials + "Accept: */*\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost: a.example\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"hop-by-hop fields and those Connection names end here",
         get + "Connection: keep-alive, X-Foo\r\nX-Foo: secret\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
               "Upgrade: h2c\r\nProxy-Authenticate: Basic\r\nProxy-Connection: keep-alive\r\nX-Bar: kept\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost: a.example\r\nX-Bar: kept\r\nConnection: close\r\n\r\n"},
        {"a Host naming another site", get + "Host: b.example\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"},
        {"a pipelined second request", get + "Host: a.example\r\n\r\nGET http://b.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n",
         "GET /p HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\n"},
        {"a counted body, then a pipelined request",
         "POST http://a.example/p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET http://b.example/ HTTP/1.1\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"a chunked body with a trailer, then a pipelined request",
         "POST http://a.example/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
         "5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\nGET http://b.example/ HTTP/1.1\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "5;e=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"},
        {"Connection cannot take the body's framing away",
         "POST http://a.example/p HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\nhi",
         "POST /p HTTP/1.1\r\nHost: a.example\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
        {"both a length and chunked", "POST http://a.example/p HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
        {"chunked not the last coding", "POST http://a.example/p HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ""},
        {"chunked in HTTP/1.0", "POST http://a.example/p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
        {"two lengths", "POST http://a.example/p HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi", ""},
        {"a length that is no number", "POST http://a.example/p HTTP/1.1\r\nContent-Length: +2\r\n\r\nhi", ""},
        {"a broken chunk", "POST http://a.example/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX", ""},
        {"CONNECT with a bare LF", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example\n\r\n", ""},
    };
    return cases;
}

TEST(LocalInboundHTTPForward, OneStrictlyReadRequestWithoutTheProxysFields) {
    for (const auto& c : forwardCases()) {
        SCOPED_TRACE(c.name);
        // Whole, and byte by byte: the answer does not depend on how the request arrives. Byte by
        // byte the head completes alone, and the flow reads the rest through the body's framing.
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
            LocalInboundHandshake handshake;
            LocalInboundHandshake::Step step;
            const Bytes sent = forwardBytes(c.sent);
            const std::size_t piece = bytewise ? 1 : sent.size();
            std::size_t fed = 0;
            for (; fed < sent.size() && step.kind == LocalInboundHandshake::Step::needMore; fed += piece)
                step = handshake.feed(sent.data() + fed, piece);
            std::string origin = forwardText(step.firstBytes);
            if (step.kind == LocalInboundHandshake::Step::complete && step.requestBody)
                origin.append(c.sent, fed, step.requestBody->take(sent.data() + fed, sent.size() - fed));
            if (c.origin.empty()) {
                if (step.kind == LocalInboundHandshake::Step::refuse) {
                    EXPECT_EQ(forwardText(step.reply), forwardBadRequest);
                } else {
                    ASSERT_EQ(step.kind, LocalInboundHandshake::Step::complete) << "got " << origin;
                    EXPECT_TRUE(bytewise && step.requestBody && step.requestBody->malformed()) << "got " << origin;
                }
                continue;
            }
            ASSERT_EQ(step.kind, LocalInboundHandshake::Step::complete) << step.problem;
            EXPECT_EQ(step.inboundReply, InboundReply::httpForward);
            EXPECT_EQ(origin, c.origin);
            ASSERT_TRUE(step.requestBody.has_value());
            EXPECT_TRUE(step.requestBody->ended());
        }
    }
}

TEST(LocalInboundHTTPForward, TheHeadStaysBounded) {
    std::string many = "GET http://a.example/ HTTP/1.1\r\n";
    for (std::size_t i = 0; i <= LocalInboundHandshake::maximumFields; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
    many += "\r\n";
    LocalInboundHandshake handshake;
    const auto step = handshake.feed(reinterpret_cast<const std::uint8_t*>(many.data()), many.size());
    EXPECT_EQ(step.kind, LocalInboundHandshake::Step::refuse);
    EXPECT_EQ(forwardText(step.reply), forwardBadRequest);

    // A body that comes with a head near the bound does not count against it.
    std::string large = "POST http://a.example/ HTTP/1.1\r\nX-A: " + std::string(15000, 'a') + "\r\nContent-Length: 4096\r\n\r\n";
    large += std::string(4096, 'b');
    LocalInboundHandshake second;
    const auto posted = second.feed(reinterpret_cast<const std::uint8_t*>(large.data()), large.size());
    ASSERT_EQ(posted.kind, LocalInboundHandshake::Step::complete) << posted.problem;
    EXPECT_TRUE(posted.requestBody->ended());
}

struct BodyCase {
    const char* name;
    bool chunked;
    std::uint64_t length;
    std::string bytes;
    std::size_t taken;
    bool ended, malformed;
};

TEST(LocalInboundHTTPForward, WhereABodyEnds) {
    const std::string longLine = "1;" + std::string(InboundRequestBody::maximumLine, 'e') + "\r\nx\r\n0\r\n\r\n";
    const std::vector<BodyCase> cases = {
        {"counted, more follows", false, 3, "abcde", 3, true, false},
        {"counted, not all here", false, 9, "abcde", 5, false, false},
        {"chunks, extensions, trailers, more follows", true, 0, "a;x=\"y\"\r\n0123456789\r\n1 ;z\r\nA\r\n0\r\nT: 1\r\nU:2\r\n\r\nGET",
         46, true, false},
        {"chunks, not all here", true, 0, "5\r\nhel", 6, false, false},
        {"no digits", true, 0, "\r\n", 0, false, true},
        {"a size past the bound", true, 0, "10000000000000000\r\n", 15, false, true},
        {"no CRLF after the data", true, 0, "1\r\nxy\r\n", 4, false, true},
        {"a bare LF after the size", true, 0, "1\nx\r\n", 1, false, true},
        {"a bare LF in a trailer", true, 0, "0\r\nT: 1\n\r\n", 7, false, true},
        {"a trailer without a colon", true, 0, "0\r\nT 1\r\n\r\n", 7, false, true},
        {"a folded trailer", true, 0, "0\r\nT: 1\r\n 2\r\n\r\n", 12, false, true},
        {"a control character in an extension", true, 0, std::string("1;\0\r\nx\r\n0\r\n\r\n", 13), 2, false, true},
        {"a size line past the bound", true, 0, longLine, InboundRequestBody::maximumLine, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        auto whole = c.chunked ? InboundRequestBody::chunked() : InboundRequestBody::length(c.length);
        EXPECT_EQ(whole.take(data, c.bytes.size()), c.taken);
        EXPECT_EQ(whole.ended(), c.ended);
        EXPECT_EQ(whole.malformed(), c.malformed);
        auto bytewise = c.chunked ? InboundRequestBody::chunked() : InboundRequestBody::length(c.length);
        std::size_t taken = 0;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) taken += bytewise.take(data + i, 1);
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(bytewise.ended(), c.ended);
        EXPECT_EQ(bytewise.malformed(), c.malformed);
    }
}

// A forwarded request's flow gives the provider the request and its body only; a relay of the bare
// socket could not stop there, so the socket is not handed over.
TEST(LocalInboundHTTPForward, TheFlowCarriesTheBodyAndNothingAfterIt) {
    auto [app, carried] = testsupport::connectedLoopbackSockets();
    const std::string head = "POST /p HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhe";
    auto body = InboundRequestBody::length(3);
    auto flow = provider::AppProxyTCPFlow::create({}, {}, {"a.example", "80"},
                                        makeSocketTCPFlowIO(carried, InboundReply::httpForward, forwardBytes(head), body));
    testsupport::Calls<std::optional<provider::ProviderError>> opened;
    flow->open(std::nullopt, opened.callback());
    ASSERT_TRUE(opened.waitFor(1));
    flow->upstreamReady();
    std::promise<provider::TakenConnection> taken;
    flow->takeConnection([&taken](provider::TakenConnection c) { taken.set_value(std::move(c)); });
    EXPECT_EQ(taken.get_future().get().connection, nullptr);

    const std::string rest = "lloGET http://b.example/ HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(app, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    ::shutdown(app, SHUT_WR);
    std::string got;
    for (;;) {
        testsupport::Calls<std::optional<Bytes>, std::optional<provider::ProviderError>> read;
        flow->readData(read.callback());
        ASSERT_TRUE(read.waitFor(1));
        auto [data, error] = read.at(0);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(data);
        if (data->empty()) break;
        got += forwardText(*data);
    }
    EXPECT_EQ(got, head + "llo");
    flow->closeRead(std::nullopt);
    flow->closeWrite(std::nullopt);
    ::close(app);
}

// Through the listener

// Reads a connection to its end; false when the peer took longer than a minute.
std::string forwardReadAll(int fd) {
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

std::string forwardEcho(const std::string& received) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(received.size()) + "\r\nConnection: close\r\n\r\n" + received;
}

// A server on loopback that answers each connection, once its client ended it, with all it received.
class ForwardOrigin {
public:
    ForwardOrigin() {
        std::tie(fd_, port_) = testsupport::boundLoopbackSocket(SOCK_STREAM);
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                const std::string response = forwardEcho(forwardReadAll(client));
                (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~ForwardOrigin() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Serves each flow itself as ForwardOrigin does, or hands it back.
class ForwardProvider final : public provider::TransparentProxyProviderBase {
public:
    void startProxy(std::optional<provider::PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }

    std::atomic<bool> serve{true};

    bool handleNewFlow(const std::shared_ptr<provider::AppProxyTCPFlow>& flow) override {
        if (!serve.load()) return false;
        std::lock_guard lock(mutex_);
        servers_.start([flow] {
            testsupport::Calls<std::optional<provider::ProviderError>> opened;
            flow->open(std::nullopt, opened.callback());
            if (!opened.waitFor(1)) return;
            flow->upstreamReady();
            std::string received;
            for (;;) {
                testsupport::Calls<std::optional<Bytes>, std::optional<provider::ProviderError>> read;
                flow->readData(read.callback());
                if (!read.waitFor(1)) return;
                auto [data, error] = read.at(0);
                if (!data || data->empty()) break;
                received += forwardText(*data);
            }
            const std::string response = forwardEcho(received);
            testsupport::Calls<std::optional<provider::ProviderError>> written;
            flow->write(forwardBytes(response), written.callback());
            written.waitFor(1);
            flow->closeWrite(std::nullopt);
            flow->closeRead(std::nullopt);
        });
        return true;
    }

private:
    std::mutex mutex_;
    testsupport::ServerThreads servers_;
};

// Sends `request` (in two writes, split at `split`, when given), ends its side and reads the answer
// to its end.
std::string forwardExchange(const std::string& port, const std::string& request, std::size_t split = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(port)));
    std::string answer = "no connection";
    const std::string first = request.substr(0, split ? split : request.size()), second = request.substr(first.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0 &&
        ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size())) {
        if (!second.empty()) {
            // Most likely read apart; the answer is the same either way.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            (void)::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_WR);
        answer = forwardReadAll(fd);
    }
    ::close(fd);
    return answer;
}

// The same requests, from a client of the listener, to a flow the provider serves and to one it hands
// back (the source then connects to the server itself).
TEST(LocalInboundHTTPForward, ThroughTheListenerTakenAndHandedBack) {
    ForwardOrigin origin;
    auto provider = std::make_shared<ForwardProvider>();
    LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    options.provider = testsupport::reachedWithoutKeeping<provider::TransparentProxyProviderBase>(provider);
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    const std::string site = "127.0.0.1:" + std::to_string(origin.port());
    const auto here = [&site](std::string text) {
        for (std::size_t at; (at = text.find("a.example")) != std::string::npos;) text.replace(at, 9, site);
        return text;
    };
    for (const bool served : {true, false}) {
        provider->serve = served;
        for (const auto& c : forwardCases()) {
            SCOPED_TRACE(std::string(c.name) + (served ? ", served" : ", handed back"));
            const std::string sent = here(c.sent);
            EXPECT_EQ(forwardExchange(port, sent), c.origin.empty() ? forwardBadRequest : forwardEcho(here(c.origin)));
            // What follows the head also reaches the flow after it started, through the body's framing.
            if (c.origin.empty()) continue;
            EXPECT_EQ(forwardExchange(port, sent, sent.find("\r\n\r\n") + 4), forwardEcho(here(c.origin))) << "split";
        }
    }
    source.stop();
}

} // namespace
} // namespace muvelo::platform::capture
