#include "tests/support/Calls.h"

#include "platform/host/HostFlowSource.h"
#include "platform/capture/LocalInboundAssociation.h"
#include "platform/capture/LocalInboundHandshake.h"
#include "platform/capture/SocketFlowIO.h"
#include "platform/capture/LocalInboundSource.h"
#include "platform/provider/SystemProxySettings.h"
#include "platform/system/AuditToken.h"
#include "platform/system/SocketTable.h"
#include "tests/support/Bytes.h"
#include "tests/support/Descriptors.h"
#include "tests/support/ServerThreads.h"
#include "tests/support/Sockets.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/net/Connection.h"
#include "platform/runtime/EventLoop.h"

#include <asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <tuple>

namespace muvelo::platform::capture {
namespace {

constexpr auto inboundBytes = testsupport::ascii;

// Handshakes

struct InboundHandshakeCase {
    const char* name;
    std::vector<Bytes> chunks;         // what the client sends, in pieces
    std::vector<Bytes> replies;        // what each piece is answered with
    LocalInboundHandshake::Step::Kind last;
    provider::HostEndpoint destination;
    InboundReply reply = InboundReply::none;
    Bytes firstBytes;
    bool associate = false;
};

TEST(LocalInboundHandshake, RequestsAndTheirAnswers) {
    const Bytes refusedCommand{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    using K = LocalInboundHandshake::Step;
    const std::vector<InboundHandshakeCase> cases = {
        {"SOCKS5 IPv4, no authentication",
         {{0x05, 0x01, 0x00}, {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x01, 0xbb}},
         {{0x05, 0x00}, {}}, K::complete, {"10.0.0.1", "443"}, InboundReply::socks5, {}},
        {"SOCKS5 name, in byte-sized pieces",
         {{0x05}, {0x01}, {0x00}, {0x05, 0x01, 0x00, 0x03, 0x0b}, inboundBytes("example.com"), {0x00}, {0x50, 'G'}},
         {{}, {}, {0x05, 0x00}, {}, {}, {}, {}}, K::complete, {"example.com", "80"}, InboundReply::socks5,
         inboundBytes("G")},
        {"SOCKS5 IPv6 with credentials, sent without waiting",
         {{0x05, 0x02, 0x02, 0x00 + 0x01, 0x01, 0x01, 'u', 0x01, 'p', 0x05, 0x01, 0x00, 0x04,
           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35}},
         {{0x05, 0x02, 0x01, 0x00}}, K::complete, {"::1", "53"}, InboundReply::socks5, {}},
        {"SOCKS5 without an acceptable method", {{0x05, 0x01, 0x01}}, {{0x05, 0xff}}, K::refuse, {}, InboundReply::none, {}},
        {"SOCKS5 UDP ASSOCIATE, client endpoint not said", {{0x05, 0x01, 0x00}, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
         {{0x05, 0x00}, {}}, K::complete, {"0.0.0.0", "0"}, InboundReply::socks5, {}, true},
        {"SOCKS5 UDP ASSOCIATE from a said port",
         {{0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x30, 0x39}},
         {{0x05, 0x00}}, K::complete, {"::1", "12345"}, InboundReply::socks5, {}, true},
        {"SOCKS5 BIND", {{0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80}},
         {{0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}, K::refuse, {}, InboundReply::none, {}},
        {"SOCKS5 port 0", {{0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 1, 2, 3, 4, 0, 0}},
         {{0x05, 0x00, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}}, K::refuse, {}, InboundReply::none, {}},
        {"HTTP CONNECT", {inboundBytes("CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: x\r\n\r\nhello")}, {{}},
         K::complete, {"2001:db8::1", "8443"}, InboundReply::httpConnect, inboundBytes("hello")},
        {"HTTP absolute form, rewritten",
         {inboundBytes("GET http://example.com:8080/a?b HTTP/1.1\r\nHost: example.com:8080\r\n"
                       "Proxy-Connection: keep-alive\r\nAccept: */*\r\n\r\n")},
         {{}}, K::complete, {"example.com", "8080"}, InboundReply::httpForward,
         inboundBytes("GET /a?b HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n")},
        {"HTTP origin form is no proxy request", {inboundBytes("GET / HTTP/1.1\r\n\r\n")},
         {inboundBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")}, K::refuse, {}, InboundReply::none, {}},
        {"HTTP CONNECT to port 70000", {inboundBytes("CONNECT a:70000 HTTP/1.1\r\n\r\n")},
         {inboundBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")}, K::refuse, {}, InboundReply::none, {}},
        // Answered on the first byte, never read as the start of an HTTP head.
        {"SOCKS4 CONNECT", {{0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 'u', 0x00}},
         {{0x00, 0x5b, 0, 0, 0, 0, 0, 0}}, K::refuse, {}, InboundReply::none, {}},
        {"SOCKS4 version byte alone", {{0x04}}, {{0x00, 0x5b, 0, 0, 0, 0, 0, 0}}, K::refuse, {}, InboundReply::none, {}},
        {"a TLS ClientHello", {{0x16, 0x03, 0x01, 0x02, 0x00}},
         {inboundBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")}, K::refuse, {}, InboundReply::none, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalInboundHandshake handshake;
        LocalInboundHandshake::Step step;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            step = handshake.feed(c.chunks[i].data(), c.chunks[i].size());
            EXPECT_EQ(step.reply, c.replies.at(i)) << "piece " << i;
            if (i + 1 < c.chunks.size()) {
                ASSERT_NE(step.kind, K::complete);
            }
        }
        ASSERT_EQ(step.kind, c.last) << step.problem;
        if (c.last != K::complete) continue;
        EXPECT_EQ(step.destination, c.destination);
        EXPECT_EQ(step.inboundReply, c.reply);
        EXPECT_EQ(step.firstBytes, c.firstBytes);
        EXPECT_EQ(step.udpAssociate, c.associate);
    }
}

// The SOCKS5 UDP header, worked by hand: RSV 0 0, FRAG 0, ATYP, address, port.
TEST(LocalInboundAssociation, DatagramHeadersBothWays) {
    struct Case {
        provider::HostEndpoint endpoint;
        Bytes header; // empty: cannot be written
    };
    Bytes v6{0, 0, 0, 0x04};
    v6.insert(v6.end(), 15, 0);
    v6.insert(v6.end(), {1, 0x01, 0xbb});
    const std::vector<Case> cases = {
        {{"10.0.0.1", "53"}, {0, 0, 0, 0x01, 10, 0, 0, 1, 0x00, 0x35}},
        {{"::1", "443"}, v6},
        {{"svc.example", "80"}, {0, 0, 0, 0x03, 11, 's', 'v', 'c', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x00, 0x50}},
        {{std::string(256, 'a'), "1"}, {}},
        {{"a", "70000"}, {}},
        {{"a", "8x"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.hostname.substr(0, 20) + ":" + c.endpoint.port);
        const Bytes header = inboundDatagramHeader(c.endpoint);
        EXPECT_EQ(header, c.header);
        if (header.empty()) continue;
        Bytes datagram = header;
        datagram.insert(datagram.end(), {'h', 'i'});
        provider::HostEndpoint parsed;
        Bytes payload;
        ASSERT_TRUE(parseInboundDatagram(datagram.data(), datagram.size(), parsed, payload));
        EXPECT_EQ(parsed, c.endpoint);
        EXPECT_EQ(payload, inboundBytes("hi"));
    }
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"a fragment", {0, 0, 1, 0x01, 10, 0, 0, 1, 0, 53, 'x'}},
        {"reserved bytes set", {0, 1, 0, 0x01, 10, 0, 0, 1, 0, 53, 'x'}},
        {"cut in the address", {0, 0, 0, 0x01, 10, 0, 0}},
        {"cut in the port", {0, 0, 0, 0x01, 10, 0, 0, 1, 0}},
        {"port 0", {0, 0, 0, 0x01, 10, 0, 0, 1, 0, 0, 'x'}},
        {"unknown address type", {0, 0, 0, 0x05, 10, 0, 0, 1, 0, 53}},
        {"empty name", {0, 0, 0, 0x03, 0, 0, 53}},
        {"name longer than the datagram", {0, 0, 0, 0x03, 9, 'a', 'b', 0, 53}},
        {"name with a space", {0, 0, 0, 0x03, 3, 'a', ' ', 'b', 0, 53}},
        {"too short", {0, 0, 0}},
    };
    for (const auto& [name, datagram] : refused) {
        provider::HostEndpoint parsed;
        Bytes payload;
        EXPECT_FALSE(parseInboundDatagram(datagram.data(), datagram.size(), parsed, payload)) << name;
    }
}

TEST(LocalInboundHandshake, ARequestThatNeverEndsIsRefusedAtTheLimit) {
    LocalInboundHandshake handshake;
    const Bytes header = inboundBytes("GET http://a/ HTTP/1.1\r\nX: ");
    auto step = handshake.feed(header.data(), header.size());
    ASSERT_EQ(step.kind, LocalInboundHandshake::Step::needMore);
    const Bytes filler(1024, 'a');
    for (int i = 0; i < 64 && step.kind == LocalInboundHandshake::Step::needMore; ++i)
        step = handshake.feed(filler.data(), filler.size());
    EXPECT_EQ(step.kind, LocalInboundHandshake::Step::refuse);
}

// The reply a client waits for

// What the app end of a local-inbound flow reads until the flow's end.
std::string inboundAppReadsAll(int app) {
    timeval patience{60, 0}; // only so that a reply that never comes cannot hang the test
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string got;
    char buffer[2048];
    for (ssize_t n; (n = ::recv(app, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

std::string inboundHTTPFailure(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The provider opens the flow, then either readies it (or writes to it) or closes it, perhaps saying
// why: the client gets the success reply only in the first case, otherwise the failure reply that
// tells the outcome.
TEST(LocalInboundReplies, TheReplyWaitsForTheOutcomeAndTellsIt) {
    struct Case {
        const char* name;
        InboundReply reply;
        enum { ready, write, close } action;
        std::optional<int> error;            // the close's POSIX error
        std::optional<provider::FlowRefusal> refusal;  // said before the close
        std::string expected;
    };
    const std::string socksGranted("\x05\x00\x00\x01\0\0\0\0\0\0", 10);
    auto socks = [](int code) { return std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01\0\0\0\0\0\0", 8); };
    const std::string connected = "HTTP/1.1 200 Connection established\r\n\r\n";
    const provider::FlowRefusal blocked{true, "Muvelo's rules block curl from reaching example.com:443"};
    const provider::FlowRefusal proxyDown{false, "Muvelo could not reach example.com:443 through the proxy \"P\": refused"};
    const std::vector<Case> cases = {
        {"SOCKS5, readied", InboundReply::socks5, Case::ready, {}, {}, socksGranted + "data"},
        {"SOCKS5, written to", InboundReply::socks5, Case::write, {}, {}, socksGranted + "data"},
        {"SOCKS5, blocked", InboundReply::socks5, Case::close, ECONNREFUSED, blocked, socks(2)},
        {"SOCKS5, refused", InboundReply::socks5, Case::close, ECONNREFUSED, proxyDown, socks(5)},
        {"SOCKS5, network unreachable", InboundReply::socks5, Case::close, ENETUNREACH, {}, socks(3)},
        {"SOCKS5, host unreachable", InboundReply::socks5, Case::close, EHOSTUNREACH, {}, socks(4)},
        {"SOCKS5, timed out", InboundReply::socks5, Case::close, ETIMEDOUT, {}, socks(6)},
        {"SOCKS5, closed without an error", InboundReply::socks5, Case::close, {}, {}, socks(1)},
        {"CONNECT, readied", InboundReply::httpConnect, Case::ready, {}, {}, connected + "data"},
        {"CONNECT, written to", InboundReply::httpConnect, Case::write, {}, {}, connected + "data"},
        {"CONNECT, blocked", InboundReply::httpConnect, Case::close, ECONNREFUSED, blocked,
         inboundHTTPFailure("403 Forbidden", blocked.reason + "\n")},
        {"CONNECT, refused", InboundReply::httpConnect, Case::close, ECONNREFUSED, proxyDown,
         inboundHTTPFailure("502 Bad Gateway", proxyDown.reason + "\n")},
        {"CONNECT, timed out without a reason", InboundReply::httpConnect, Case::close, ETIMEDOUT, {},
         inboundHTTPFailure("504 Gateway Timeout", provider::ProviderError::posix(ETIMEDOUT).description() + "\n")},
        {"CONNECT, closed without an error", InboundReply::httpConnect, Case::close, {}, {},
         inboundHTTPFailure("502 Bad Gateway", "")},
        {"forwarded request, readied", InboundReply::httpForward, Case::ready, {}, {}, "data"},
        {"forwarded request, blocked", InboundReply::httpForward, Case::close, ECONNREFUSED, blocked,
         inboundHTTPFailure("403 Forbidden", blocked.reason + "\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [app, carried] = testsupport::connectedLoopbackSockets();
        auto flow = provider::AppProxyTCPFlow::create({}, {}, {"example.com", "443"}, makeSocketTCPFlowIO(carried, c.reply));
        testsupport::Calls<std::optional<provider::ProviderError>> opened;
        flow->open(std::nullopt, opened.callback());
        ASSERT_TRUE(opened.waitFor(1));
        std::optional<provider::ProviderError> error;
        if (c.error) error = provider::ProviderError::posix(*c.error);
        if (c.action == Case::close) {
            if (c.refusal) flow->explainRefusal(*c.refusal);
            flow->closeRead(error);
            flow->closeWrite(error);
            EXPECT_EQ(flow->refusal(), c.refusal);
        } else {
            if (c.action == Case::ready) flow->upstreamReady();
            testsupport::Calls<std::optional<provider::ProviderError>> written;
            flow->write(inboundBytes("data"), written.callback());
            ASSERT_TRUE(written.waitFor(1));
            EXPECT_TRUE(flow->isUpstreamReady());
            // Said too late: the client has its answer already.
            flow->explainRefusal(blocked);
            EXPECT_EQ(flow->refusal(), std::nullopt);
            flow->closeWrite(std::nullopt);
            flow->closeRead(std::nullopt);
        }
        EXPECT_EQ(inboundAppReadsAll(app), c.expected);
        flow.reset();
        ::close(app);
    }
}

// The relay takes the client's socket once it is ready: the success reply still going out is
// finished first, and nothing of it is lost or sent twice.
TEST(LocalInboundReplies, TheSocketIsHandedOverAfterTheSuccessReply) {
    const auto [app, carried] = testsupport::connectedLoopbackSockets();
    auto flow = provider::AppProxyTCPFlow::create({}, {}, {"example.com", "80"}, makeSocketTCPFlowIO(carried, InboundReply::httpConnect));
    testsupport::Calls<provider::TakenConnection> taken;
    flow->takeConnection(taken.callback());
    ASSERT_TRUE(taken.waitFor(1));
    EXPECT_EQ(std::get<0>(taken.at(0)).connection, nullptr) << "not opened: kept";
    testsupport::Calls<std::optional<provider::ProviderError>> opened;
    flow->open(std::nullopt, opened.callback());
    ASSERT_TRUE(opened.waitFor(1));
    flow->takeConnection(taken.callback());
    ASSERT_TRUE(taken.waitFor(2));
    EXPECT_EQ(std::get<0>(taken.at(1)).connection, nullptr) << "not ready: the client still waits for its reply";
    flow->upstreamReady();
    flow->takeConnection(taken.callback());
    ASSERT_TRUE(taken.waitFor(3));
    auto connection = std::get<0>(taken.at(2)).connection;
    ASSERT_NE(connection, nullptr);
    const std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
    std::string got(reply.size(), '\0');
    timeval patience{60, 0};
    ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ASSERT_EQ(::recv(app, got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(got, reply);
    flow.reset();
    connection->forceCancel();
    connection.reset();
    EXPECT_EQ(inboundAppReadsAll(app), "") << "only the reply, once";
    ::close(app);
}

// The listener with a real client

class InboundTestProvider final : public provider::TransparentProxyProviderBase {
public:
    void startProxy(std::optional<provider::PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }

    enum class Answer { serve, decline, refuse, take };
    std::atomic<Answer> answer{Answer::serve};

    bool handleNewFlow(const std::shared_ptr<provider::AppProxyTCPFlow>& flow) override {
        {
            std::lock_guard lock(mutex_);
            flows_.push_back(flow);
            offeredOn_.push_back(runtime::EventLoop::current() ? std::optional(std::this_thread::get_id()) : std::nullopt);
        }
        const Answer now = answer.load();
        if (now == Answer::decline) return false;
        std::lock_guard lock(mutex_);
        servers_.start([this, flow, now] {
            if (now == Answer::refuse) {
                flow->closeRead(provider::ProviderError::posix(ECONNREFUSED));
                flow->closeWrite(provider::ProviderError::posix(ECONNREFUSED));
                return;
            }
            testsupport::Calls<std::optional<provider::ProviderError>> opened;
            flow->open(std::nullopt, opened.callback());
            if (!opened.waitFor(1)) return;
            // It serves the request itself: its "upstream" is ready at once.
            flow->upstreamReady();
            if (now == Answer::take) {
                testsupport::Calls<provider::TakenConnection> took;
                flow->takeConnection(took.callback());
                if (took.waitFor(1)) taken.callback()(std::get<0>(took.at(0)).connection);
                return;
            }
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                testsupport::Calls<std::optional<Bytes>, std::optional<provider::ProviderError>> read;
                flow->readData(read.callback());
                if (!read.waitFor(1)) return;
                auto [data, error] = read.at(0);
                if (!data || data->empty()) return;
                request.append(data->begin(), data->end());
            }
            const std::string body = "served " + flow->remoteEndpoint().hostname + " " + request.substr(0, request.find("\r\n"));
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body;
            testsupport::Calls<std::optional<provider::ProviderError>> written;
            flow->write(Bytes(response.begin(), response.end()), written.callback());
            written.waitFor(1);
            flow->closeWrite(std::nullopt);
            flow->closeRead(std::nullopt);
        });
        return true;
    }

    // Answers each datagram with "echo:" and its payload, as coming from its destination; notes the
    // end of the flow.
    bool handleNewUDPFlow(const std::shared_ptr<provider::AppProxyUDPFlow>& flow, const provider::HostEndpoint&) override {
        ++udpOffered;
        // A declined flow is let go at once, as a real provider does.
        if (answer.load() == Answer::decline) return false;
        std::lock_guard lock(mutex_);
        udpFlows_.push_back(flow);
        servers_.start([this, flow] {
            testsupport::Calls<std::optional<provider::ProviderError>> opened;
            flow->open(std::nullopt, opened.callback());
            if (!opened.waitFor(1)) return;
            for (;;) {
                using Read = testsupport::Calls<std::optional<std::vector<Bytes>>, std::optional<std::vector<provider::HostEndpoint>>,
                                         std::optional<provider::ProviderError>>;
                Read read;
                flow->readDatagrams(read.callback());
                if (!read.waitFor(1, std::chrono::seconds(60))) return;
                auto [datagrams, endpoints, error] = read.at(0);
                if (!datagrams || !endpoints) break;
                std::vector<Bytes> answers;
                for (auto& d : *datagrams) {
                    Bytes answer = inboundBytes("echo:");
                    answer.insert(answer.end(), d.begin(), d.end());
                    answers.push_back(std::move(answer));
                }
                testsupport::Calls<std::optional<provider::ProviderError>> written;
                flow->writeDatagrams(std::move(answers), *endpoints, written.callback());
                written.waitFor(1);
            }
            udpEnded.callback()();
            flow->closeRead(std::nullopt);
            flow->closeWrite(std::nullopt);
        });
        return true;
    }

    std::vector<std::shared_ptr<provider::AppProxyTCPFlow>> flows() {
        std::lock_guard lock(mutex_);
        return flows_;
    }
    std::vector<std::shared_ptr<provider::AppProxyUDPFlow>> udpFlows() {
        std::lock_guard lock(mutex_);
        return udpFlows_;
    }
    // The thread each flow was offered on, in order; none for a thread of no event loop.
    std::vector<std::optional<std::thread::id>> offeredOn() {
        std::lock_guard lock(mutex_);
        return offeredOn_;
    }
    testsupport::Calls<> udpEnded;
    std::atomic<int> udpOffered{0};
    // The connections taken from flows (Answer::take), each once its client's reply went out.
    testsupport::Calls<std::shared_ptr<net::Connection>> taken;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<provider::AppProxyTCPFlow>> flows_;
    std::vector<std::shared_ptr<provider::AppProxyUDPFlow>> udpFlows_;
    std::vector<std::optional<std::thread::id>> offeredOn_;
    testsupport::ServerThreads servers_;
};

struct InboundCurlRun {
    pid_t pid = 0;
    int exitCode = -1;
    std::string output;
};

InboundCurlRun inboundCurl(std::vector<std::string> arguments) {
    InboundCurlRun run;
    int out[2];
    if (::pipe(out) != 0) return run;
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        std::vector<char*> argv;
        static std::string curl = "curl";
        argv.push_back(curl.data());
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("curl", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// An HTTP server on loopback for handed-back requests: answers each request with what it received.
class InboundDirectServer {
public:
    InboundDirectServer() {
        std::tie(fd_, port_) = testsupport::listeningLoopbackSocket(8);
        thread_ = std::thread([this] {
            for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                ++accepted_;
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                                             "\r\nConnection: close\r\n\r\n" + request;
                (void)::write(client, response.data(), response.size());
                ::close(client);
            }
        });
    }
    ~InboundDirectServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::size_t accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

// A listener on 127.0.0.1 at a free port for `provider` (null: none runs), which the test keeps: the
// source only reaches it, so that it ends on the test's thread.
LocalInboundOptions inboundAdmissionOptions(const std::shared_ptr<InboundTestProvider>& provider) {
    LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    options.provider = testsupport::reachedWithoutKeeping<provider::TransparentProxyProviderBase>(provider);
    // A client's process may be slow to show in /proc on a loaded machine.
    return options;
}

class LocalInboundWithCurl : public ::testing::Test {
protected:
    void SetUp() override {
        if (::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        provider = std::make_shared<InboundTestProvider>();
        source = std::make_unique<LocalInboundSource>(inboundAdmissionOptions(provider));
        source->start();
        ASSERT_EQ(source->listenEndpoints().size(), 1u);
        port = source->listenEndpoints()[0].port;
    }
    // The provider ends here, on the test's thread, once no session holds it for a call.
    void TearDown() override {
        source.reset();
        EXPECT_TRUE(testsupport::eventually([&] { return provider.use_count() == 1; }));
        provider.reset();
    }

    std::shared_ptr<InboundTestProvider> provider;
    std::unique_ptr<LocalInboundSource> source;
    std::string port;
};

TEST_F(LocalInboundWithCurl, TakenFlowsCarryTheRequestAndTheClientsIdentity) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"SOCKS5 with the name", {"--socks5-hostname", "127.0.0.1:" + port, "http://app.example:8080/x"},
         "served app.example GET /x HTTP/1.1"},
        {"HTTP proxy", {"--proxy", "http://127.0.0.1:" + port, "http://app.example/y?z"},
         "served app.example GET /y?z HTTP/1.1"},
        {"HTTP CONNECT", {"--proxytunnel", "--proxy", "http://127.0.0.1:" + port, "http://192.0.2.7:81/t"},
         "served 192.0.2.7 GET /t HTTP/1.1"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto arguments = c.arguments;
        arguments.insert(arguments.begin(), {"-sS", "--max-time", "30"});
        const InboundCurlRun run = inboundCurl(arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, c.expected);
        const auto flows = provider->flows();
        ASSERT_EQ(flows.size(), i + 1);
        const auto& token = flows.back()->metaData().sourceAppAuditToken;
        ASSERT_TRUE(token.has_value()) << "the client process was not found";
        EXPECT_EQ(system::auditToken::word(*token, system::auditToken::processID), static_cast<std::uint32_t>(run.pid));
        EXPECT_TRUE(flows.back()->metaData().filterFlowIdentifier.has_value());
    }
}

TEST_F(LocalInboundWithCurl, HandedBackRequestsGoDirectlyAndRefusalsReachTheClient) {
    InboundDirectServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/direct";
    provider->answer = InboundTestProvider::Answer::decline;
    const auto socks = inboundCurl({"-sS", "--max-time", "30", "--socks5", "127.0.0.1:" + port, url});
    EXPECT_EQ(socks.exitCode, 0);
    EXPECT_NE(socks.output.find("GET /direct HTTP/1.1"), std::string::npos) << socks.output;
    const auto http = inboundCurl({"-sS", "--max-time", "30", "--proxy", "http://127.0.0.1:" + port, url});
    EXPECT_EQ(http.exitCode, 0);
    EXPECT_NE(http.output.find("GET /direct HTTP/1.1\r\n"), std::string::npos) << http.output;
    EXPECT_NE(http.output.find("Connection: close\r\n"), std::string::npos) << "rewritten to origin form";
    EXPECT_EQ(http.output.find("Proxy-Connection"), std::string::npos);

    provider->answer = InboundTestProvider::Answer::refuse;
    const auto refusedSocks = inboundCurl({"-sS", "--max-time", "30", "--socks5", "127.0.0.1:" + port, url});
    EXPECT_EQ(refusedSocks.exitCode, 97) << "curl's proxy handshake error";
    const auto refusedHttp = inboundCurl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--proxy",
                                          "http://127.0.0.1:" + port, url});
    EXPECT_EQ(refusedHttp.output, "502");
    for (const auto& flow : provider->flows()) {
        if (flow->remoteEndpoint().port == std::to_string(server.port())) {
            EXPECT_EQ(flow->remoteEndpoint().hostname, "127.0.0.1");
        }
    }
}

// A SOCKS5 UDP client: one association, a datagram to each destination given as arguments
// ("host port payload" each), every answer printed as "<source> <payload>".
const char* inboundUDPClient =
    "import socket, struct, sys\n"
    "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)\n"
    "c.sendall(b'\\x05\\x01\\x00'); assert c.recv(2) == b'\\x05\\x00'\n"
    "c.sendall(b'\\x05\\x03\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00')\n"
    "r = c.recv(10); assert r[:4] == b'\\x05\\x00\\x00\\x01', r\n"
    "relay = (socket.inet_ntoa(r[4:8]), struct.unpack('>H', r[8:10])[0])\n"
    "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(20)\n"
    "def header(host, port):\n"
    "    try:\n"
    "        return b'\\x00\\x00\\x00\\x01' + socket.inet_aton(host) + struct.pack('>H', port)\n"
    "    except OSError:\n"
    "        return b'\\x00\\x00\\x00\\x03' + bytes([len(host)]) + host.encode() + struct.pack('>H', port)\n"
    "args = sys.argv[2:]\n"
    "for i in range(0, len(args), 3):\n"
    "    u.sendto(header(args[i], int(args[i + 1])) + args[i + 2].encode(), relay)\n"
    "    d = u.recv(2048)\n"
    "    if d[3] == 1:\n"
    "        source, rest = socket.inet_ntoa(d[4:8]), d[8:]\n"
    "    else:\n"
    "        source, rest = d[5:5 + d[4]].decode(), d[5 + d[4]:]\n"
    "    print(source + ':' + str(struct.unpack('>H', rest[:2])[0]), rest[2:].decode())\n";

TEST_F(LocalInboundWithCurl, AUDPAssociationIsOneFlowOfTheClientAndEndsWithItsConnection) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    auto python = [&](std::vector<std::string> arguments) {
        InboundCurlRun run;
        int out[2];
        if (::pipe(out) != 0) return run;
        arguments.insert(arguments.begin(), {"python3", "-c", inboundUDPClient, port});
        run.pid = ::fork();
        if (run.pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> argv;
            for (auto& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            run.output.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(run.pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    };

    const auto taken = python({"192.0.2.9", "5353", "ping", "svc.example", "7", "two"});
    EXPECT_EQ(taken.exitCode, 0);
    EXPECT_EQ(taken.output, "192.0.2.9:5353 echo:ping\nsvc.example:7 echo:two\n");
    auto flows = provider->udpFlows();
    ASSERT_EQ(flows.size(), 1u) << "one flow for the association, whatever its destinations";
    const auto& token = flows[0]->metaData().sourceAppAuditToken;
    ASSERT_TRUE(token.has_value()) << "the client process was not found";
    EXPECT_EQ(system::auditToken::word(*token, system::auditToken::processID), static_cast<std::uint32_t>(taken.pid));
    EXPECT_TRUE(provider->udpEnded.waitFor(1, std::chrono::seconds(60))) << "the client's connection closed: the flow ends";

    // Handed back: the source sends the datagram itself and relays the answer.
    provider->answer = InboundTestProvider::Answer::decline;
    const auto [echo, boundPort] = testsupport::boundLoopbackSocket(SOCK_DGRAM);
    const timeval patience{60, 0}; // only so that a lost datagram cannot hang the test
    ::setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string echoPort = std::to_string(boundPort);
    std::thread echoing([echo] {
        for (int i = 0; i < 3; ++i) {
            char buffer[2048];
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t n = ::recvfrom(echo, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (n <= 0) return;
            ::sendto(echo, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
    });
    // Datagram after datagram: the declined flow's end is not the association's.
    const auto direct = python({"127.0.0.1", echoPort, "straight", "127.0.0.1", echoPort, "on", "127.0.0.1", echoPort, "on"});
    echoing.join();
    ::close(echo);
    EXPECT_EQ(direct.exitCode, 0);
    const std::string from = "127.0.0.1:" + echoPort;
    EXPECT_EQ(direct.output, from + " straight\n" + from + " on\n" + from + " on\n");
    EXPECT_EQ(provider->udpOffered.load(), 2);
}

// Sends `request` to the local proxy at once (a client may send on without waiting) and reads every
// byte it answers until it closes.
std::string inboundExchange(const std::string& port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(port)));
    std::string answer = "no connection";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        answer = inboundAppReadsAll(fd);
    ::close(fd);
    return answer;
}

const std::string inboundSOCKSHello("\x05\x01\x00", 3);

// A SOCKS5 CONNECT (or UDP ASSOCIATE) with the destination's name, after the greeting.
std::string inboundSOCKSRequest(const std::string& host, std::uint16_t port, bool associate = false) {
    std::string request = inboundSOCKSHello + std::string(associate ? "\x05\x03\x00\x03" : "\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    return request;
}

std::string inboundSOCKSAnswer(int code) {
    return std::string("\x05\x00\x05", 3) + static_cast<char>(code) + std::string("\x00\x01\0\0\0\0\0\0", 8);
}

// While no provider runs nothing decides a request's route: each is refused, saying why, rather than
// carried past the rules; the log says so once per burst, not once per request.
TEST(LocalInboundFailClosed, WithoutAProviderEveryRequestIsRefusedSayingSo) {
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    options.provider = [] { return std::shared_ptr<provider::TransparentProxyProviderBase>(); };
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    InboundDirectServer server;
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    const std::string refused = inboundHTTPFailure("502 Bad Gateway", "Muvelo's proxy is not running\n");

    EXPECT_EQ(inboundExchange(port, inboundSOCKSRequest("127.0.0.1", server.port())), inboundSOCKSAnswer(1));
    EXPECT_EQ(inboundExchange(port, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"), refused);
    EXPECT_EQ(inboundExchange(port, "GET http://" + target + "/x HTTP/1.1\r\nHost: " + target + "\r\n\r\n"), refused);
    EXPECT_EQ(inboundExchange(port, inboundSOCKSRequest("0.0.0.0", 0, true)), inboundSOCKSAnswer(1));
    EXPECT_EQ(server.accepted(), 0u) << "a request reached its destination";
    std::size_t lines = 0;
    for (const auto& text : sink->texts()) {
        if (text.find("Muvelo's proxy is not running") != std::string::npos) ++lines;
    }
    EXPECT_EQ(lines, 1u);
    source.stop();
}

// A content filter that drops what goes to "dropped.example", and notes what it was asked.
class InboundTestFilter final : public provider::FilterDataProviderBase {
public:
    void startFilter(provider::ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    provider::FilterNewFlowVerdict handleNewFlow(const provider::FilterSocketFlow& flow) override {
        ++asked;
        const bool drop = flow.remoteEndpoint && flow.remoteEndpoint->hostname == "dropped.example";
        return drop ? provider::FilterNewFlowVerdict::dropVerdict() : provider::FilterNewFlowVerdict::allowVerdict();
    }
    std::atomic<int> asked{0};
};

// The content filter decides for local-proxy requests as for captured connections: asked first while
// its settings say so, and a request it drops never reaches the provider.
TEST_F(LocalInboundWithCurl, TheContentFilterDecidesBeforeTheProvider) {
    auto filter = std::make_shared<InboundTestFilter>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    options.filter = [filter] { return filter; };
    LocalInboundSource filtered(options);
    filtered.start();
    const std::string filteredPort = filtered.listenEndpoints().at(0).port;
    auto apply = [&](std::optional<provider::FilterSettings> settings) {
        testsupport::Calls<std::optional<provider::ProviderError>> applied;
        filtered.filterSettingsSink()->apply(settings, applied.callback());
        ASSERT_TRUE(applied.waitFor(1));
    };
    apply(provider::FilterSettings{});
    const std::string get = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(inboundExchange(filteredPort, inboundSOCKSRequest("dropped.example", 80) + get), inboundSOCKSAnswer(2));
    EXPECT_EQ(inboundExchange(filteredPort, "CONNECT dropped.example:443 HTTP/1.1\r\n\r\n"),
              inboundHTTPFailure("403 Forbidden", "Muvelo's content filter dropped this connection\n"));
    EXPECT_TRUE(provider->flows().empty()) << "the provider was asked about a dropped request";
    EXPECT_TRUE(inboundExchange(filteredPort, inboundSOCKSRequest("kept.example", 80) + get)
                    .ends_with("served kept.example GET /f HTTP/1.1"));
    EXPECT_EQ(filter->asked.load(), 3);
    // Without settings the filter is not asked.
    apply(std::nullopt);
    EXPECT_TRUE(inboundExchange(filteredPort, inboundSOCKSRequest("dropped.example", 80) + get)
                    .ends_with("served dropped.example GET /f HTTP/1.1"));
    EXPECT_EQ(filter->asked.load(), 3);
    filtered.stop();
}

// Admission: who may use the proxy, and how the waiting room is shared

// A connection to the local proxy, nothing sent yet; -1 when it cannot be made.
int inboundConnect(const std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(port)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0) return fd;
    ::close(fd);
    return -1;
}

// Whether the proxy has closed its end (the client reads its end or an error, never "nothing yet").
bool inboundClosedByProxy(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Unfinished requests to the local proxy (a SOCKS5 greeting begun, never finished), and how many of
// them the proxy still holds.
std::vector<int> inboundUnfinished(const std::string& port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = inboundConnect(port);
        if (fd < 0 || ::send(fd, "\x05", 1, MSG_NOSIGNAL) != 1) ADD_FAILURE() << "request " << i << " not begun";
        fds.push_back(fd);
    }
    return fds;
}
std::size_t inboundHeld(const std::vector<int>& fds) {
    return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return !inboundClosedByProxy(fd); }));
}

// Runs `clients` while every event loop is held: the listener finds what they did waiting when it
// next wakes, their connections made and what they sent already there.
void inboundWithLoopsHeld(const std::function<void()>& clients) {
    std::promise<void> letGo;
    std::shared_future<void> holding = letGo.get_future().share();
    // Each loop is held once it runs the wait: work it had before then may still take a connection.
    auto held = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < runtime::EventLoop::count(); ++i)
        asio::post(runtime::EventLoop::next(), [holding, held] {
            ++*held;
            holding.wait();
        });
    EXPECT_TRUE(testsupport::eventually([&] { return *held == runtime::EventLoop::count(); }));
    clients();
    letGo.set_value();
}

std::size_t inboundLinesWith(const log::testing::MemoryLogSink& sink, const std::string& text) {
    std::size_t lines = 0;
    for (const auto& line : sink.texts()) lines += line.find(text) != std::string::npos;
    return lines;
}

// A slow flood from one program holds no more than its share of the waiting room: the proxy turns
// the rest away, other programs are still served while the flood lasts, and the flood's further
// requests are answered with a failure (not a bare reset), logged once for the burst.
TEST_F(LocalInboundWithCurl, ASlowFloodLeavesOtherProgramsServed) {
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    // The flood's requests stay unfinished for the whole test.
    options.handshakeDeadline = std::chrono::minutes(2);
    LocalInboundSource flooded(options);
    flooded.start();
    const std::string floodedPort = flooded.listenEndpoints().at(0).port;

    // Each starts a SOCKS5 greeting and never finishes it.
    const std::vector<int> flood = inboundUnfinished(floodedPort, 300);
    // The proxy keeps only its share of them.
    const auto held = [&] { return inboundHeld(flood); };
    EXPECT_TRUE(testsupport::eventually([&] { return held() <= options.maximumPendingPerProcess; })) << held() << " held";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const InboundCurlRun run = inboundCurl({"-sS", "--max-time", "30", "--socks5-hostname", "127.0.0.1:" + floodedPort,
                                                "http://app.example/n"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, "served app.example GET /n HTTP/1.1");
    }
    EXPECT_EQ(held(), options.maximumPendingPerProcess) << "the flood's own held requests were let go";
    // Over its share, the flood's whole requests are answered, each in its own protocol.
    const std::string target = "kept.example:80";
    EXPECT_EQ(inboundExchange(floodedPort, inboundSOCKSRequest("kept.example", 80)), inboundSOCKSAnswer(1));
    EXPECT_TRUE(inboundExchange(floodedPort, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")
                    .starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
    const std::size_t lines = inboundLinesWith(*sink, "too many requests");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << "one line per burst, not one per connection";
    for (int fd : flood) ::close(fd);
    flooded.stop();
}

// Each share of the waiting room, of a program and of a user, holds that many unfinished requests
// and no more, and every request that ends gives its place back: far more requests than either share
// are served one after another.
TEST(LocalInboundAdmission, EachShareHoldsItsLimitAndIsGivenBack) {
    struct Row {
        const char* name;
        std::size_t perProgram;
        std::size_t perUser;
    };
    const Row rows[] = {{"the program's share", 3, 50}, {"the user's share", 50, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto provider = std::make_shared<InboundTestProvider>();
        LocalInboundOptions options = inboundAdmissionOptions(provider);
        options.maximumPendingPerProcess = row.perProgram;
        options.maximumPendingPerUser = row.perUser;
        options.handshakeDeadline = std::chrono::minutes(2);
        LocalInboundSource source(options);
        source.start();
        const std::string port = source.listenEndpoints().at(0).port;
        const std::string get = "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n";
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(inboundExchange(port, inboundSOCKSRequest("app.example", 80) + get).find("served app.example GET /n"),
                      std::string::npos);
        }
        const std::vector<int> waiting = inboundUnfinished(port, 6);
        const auto held = [&] { return inboundHeld(waiting); };
        EXPECT_TRUE(testsupport::eventually([&] { return held() <= 3; })) << held() << " held";
        EXPECT_EQ(held(), 3u);
        for (int fd : waiting) ::close(fd);
        source.stop();
    }
}

// Connections one after another and many at once, taken several at a wake, are all served, each on
// one of the loops, which share them: no loop serves more than every other one. Stopped, the
// listening socket closes.
TEST(LocalInboundAdmission, ConnectionsAreTakenAndSharedOverTheLoops) {
    struct Row {
        const char* name;
        int clients;
        int each;
        int waitingFirst;  // connections made and left waiting before the clients start
    };
    const Row rows[] = {{"one after another", 1, 24, 0},
                        {"many at once", 8, 12, 0},
                        {"more waiting than one wake takes", 0, 0, 40}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto provider = std::make_shared<InboundTestProvider>();
        LocalInboundSource source(inboundAdmissionOptions(provider));
        source.start();
        const std::string port = source.listenEndpoints().at(0).port;
        const std::string request = inboundSOCKSRequest("app.example", 80) + "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n";
        const auto asks = [&](int fd) {
            return fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        };
        const auto served = [&](int fd) { return inboundAppReadsAll(fd).find("served app.example GET /n") != std::string::npos; };
        // The loops are held while those connect, so that the listener finds them all at one wake.
        std::vector<int> waiting;
        if (row.waitingFirst > 0)
            inboundWithLoopsHeld([&] {
                for (int i = 0; i < row.waitingFirst; ++i) waiting.push_back(inboundConnect(port));
            });
        // Each asks at once: its first bytes have a deadline from its accept on.
        std::vector<bool> asked;
        for (int fd : waiting) asked.push_back(asks(fd));
        std::atomic<int> answered{0};
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (asked[i] && served(waiting[i])) ++answered;
            if (waiting[i] >= 0) ::close(waiting[i]);
        }
        std::vector<std::thread> clients;
        for (int c = 0; c < row.clients; ++c)
            clients.emplace_back([&] {
                for (int i = 0; i < row.each; ++i) {
                    const int fd = inboundConnect(port);
                    if (asks(fd) && served(fd)) ++answered;
                    if (fd >= 0) ::close(fd);
                }
            });
        for (auto& client : clients) client.join();
        source.stop();
        EXPECT_TRUE(testsupport::eventually([&] {
            const int fd = inboundConnect(port);
            if (fd >= 0) ::close(fd);
            return fd < 0;
        })) << "the listening socket is closed once stopped";
        const int total = row.clients * row.each + row.waitingFirst;
        EXPECT_EQ(answered.load(), total);
        std::map<std::thread::id, int> perLoop;
        for (const auto& thread : provider->offeredOn()) {
            EXPECT_TRUE(thread.has_value()) << "a session ran off the loops";
            if (thread) ++perLoop[*thread];
        }
        EXPECT_GE(perLoop.size(), 2u);
        for (const auto& [thread, count] : perLoop) EXPECT_LE(count, (total + 1) / 2) << "one loop kept them";
    }
}

// A loop that takes connections serves those it keeps itself: with every other loop held up by long
// work, the free one takes them all and serves every other one at once; only those it handed on wait
// for a held loop. The first loop and the second take connections whatever their number.
TEST(LocalInboundAdmission, ALoopThatTakesConnectionsServesThoseItKeepsWhileOthersAreHeld) {
    const std::vector<asio::any_io_executor> loops = runtime::EventLoop::each();
    ASSERT_GE(loops.size(), 2u);
    const std::string request = inboundSOCKSRequest("app.example", 80) + "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n";
    for (const std::size_t free : {std::size_t(0), std::size_t(1)}) {
        SCOPED_TRACE("the loop left free: " + std::to_string(free));
        auto provider = std::make_shared<InboundTestProvider>();
        LocalInboundSource source(inboundAdmissionOptions(provider));
        source.start();
        const std::string port = source.listenEndpoints().at(0).port;
        std::promise<std::thread::id> freeThread;
        asio::post(loops[free], [&freeThread] { freeThread.set_value(std::this_thread::get_id()); });
        const std::thread::id freeId = freeThread.get_future().get();
        std::promise<void> letGo;
        std::shared_future<void> holding = letGo.get_future().share();
        auto held = std::make_shared<std::atomic<std::size_t>>(0);
        for (std::size_t i = 0; i < loops.size(); ++i)
            if (i != free)
                asio::post(loops[i], [holding, held] {
                    ++*held;
                    holding.wait();
                });
        EXPECT_TRUE(testsupport::eventually([&] { return *held == loops.size() - 1; }));
        std::vector<int> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(inboundConnect(port));
            EXPECT_TRUE(clients.back() >= 0 && testsupport::sendAll(clients.back(), request));
        }
        const auto answered = [](int fd) {
            char bytes[512];
            const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
            return n > 0 && std::string(bytes, static_cast<std::size_t>(n)).find("served app.example GET /n") != std::string::npos;
        };
        const auto answeredCount = [&] { return std::count_if(clients.begin(), clients.end(), answered); };
        EXPECT_TRUE(testsupport::eventually([&] { return answeredCount() >= 4; })) << "the free loop kept too few";
        std::size_t onFree = 0;
        for (const auto& thread : provider->offeredOn()) onFree += thread == std::optional(freeId);
        EXPECT_GE(onFree, 4u) << "served on a held loop";
        letGo.set_value();
        EXPECT_TRUE(testsupport::eventually([&] { return answeredCount() == 8; })) << "a request handed on was lost";
        for (const int fd : clients)
            if (fd >= 0) ::close(fd);
        source.stop();
    }
}

// A program of this user (python3) making `total` SOCKS5 requests, `width` at a time, each sent whole
// at once and read to its close: prints how many were not served, then the first few answers they got
// (in hex, "" for a bare close).
const char* const inboundChurnClient =
    "import socket, sys, threading\n"
    "port, total, width, request = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])\n"
    "lock, left, failed = threading.Lock(), [total], []\n"
    "def client():\n"
    "    while True:\n"
    "        with lock:\n"
    "            if left[0] == 0: return\n"
    "            left[0] -= 1\n"
    "        s = socket.create_connection(('127.0.0.1', port))\n"
    "        s.settimeout(120)\n"
    "        s.sendall(request)\n"
    "        got = b''\n"
    "        while True:\n"
    "            try: chunk = s.recv(4096)\n"
    "            except OSError: break\n"
    "            if not chunk: break\n"
    "            got += chunk\n"
    "        s.close()\n"
    "        if b'served' not in got:\n"
    "            with lock: failed.append(got)\n"
    "threads = [threading.Thread(target=client) for _ in range(width)]\n"
    "for t in threads: t.start()\n"
    "for t in threads: t.join()\n"
    "print(len(failed))\n"
    "for answer in failed[:5]: print(answer.hex())\n";

std::string inboundHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// What a python3 program given `script` and `arguments` printed; none when python3 is not there.
std::optional<std::string> inboundPython(const char* script, std::vector<std::string> arguments) {
    if (::access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    arguments.insert(arguments.begin(), {"python3", "-c", script});
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execv("/usr/bin/python3", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return output;
}

// One program making many connections at once, while another (this one) makes its own now and then,
// as the app's probe does: every request of either is attributed to its program and served.
TEST(LocalInboundAdmission, EveryRequestOfAProgramMakingManyAtOnceIsServed) {
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    // A share of the searches small beside what all the flows' searches read together (and a
    // search's budget enough for a walk of this machine's /proc): finding a program must not spend it.
    options.attributionBudget = {1u << 16};
    options.attributionEntriesPerUserPerSecond = 1u << 10;
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    const std::string request = inboundSOCKSRequest("app.example", 80) + "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n";
    std::atomic<bool> churning{true};
    std::atomic<int> probes{0}, probesServed{0};
    std::thread probe([&] {
        while (churning) {
            ++probes;
            if (inboundExchange(port, request).find("served app.example GET /n") != std::string::npos) ++probesServed;
        }
    });
    const auto output = inboundPython(inboundChurnClient, {port, "2000", "32", inboundHex(request)});
    churning = false;
    probe.join();
    if (!output) GTEST_SKIP() << "python3 is not installed";
    EXPECT_EQ(output->substr(0, 2), "0\n") << *output;
    EXPECT_EQ(probesServed.load(), probes.load());
    EXPECT_EQ(inboundLinesWith(*sink, "could not be found"), 0u);
    source.stop();
}

// A client that closes its connection at once, before its program is found, is refused with a line
// of its own: nobody holds its socket, which is no failure of the search, and "could not be found"
// is kept for a live socket's program.
TEST(LocalInboundAdmission, AClientGoneBeforeItsProgramIsFoundIsToldApartFromOneNotFound) {
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    const log::testing::ScopedLogLevels levels("local-inbound=info");
    auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundSource source(inboundAdmissionOptions(provider));
    source.start();
    const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(source.listenEndpoints().at(0).port)));
    // A client whose session begins before it closes is found, and nothing is refused: it tries again.
    EXPECT_TRUE(testsupport::eventually([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) == 0;
        ::close(fd);
        return connected && inboundLinesWith(*sink, "closed before its program was found") > 0;
    }));
    EXPECT_EQ(inboundLinesWith(*sink, "could not be found"), 0u);
    source.stop();
}

// The connection a flow hands over for its relay has the client's end as the accept gave it, IPv4 and
// IPv6 alike.
TEST(LocalInboundAdmission, TheConnectionAFlowHandsOverIsToTheClientsEnd) {
    for (const int family : {AF_INET, AF_INET6}) {
        const std::string host = family == AF_INET ? "127.0.0.1" : "::1";
        SCOPED_TRACE(host);
        auto provider = std::make_shared<InboundTestProvider>();
        provider->answer = InboundTestProvider::Answer::take;
        LocalInboundOptions options = inboundAdmissionOptions(provider);
        options.addresses = {host};
        LocalInboundSource source(options);
        source.start();
        if (source.listenEndpoints().empty()) {
            EXPECT_EQ(family, AF_INET6) << "no listener on 127.0.0.1";
            continue;  // no IPv6 loopback here
        }
        const auto port = static_cast<uint16_t>(std::stoul(source.listenEndpoints().at(0).port));
        const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage proxy{};
        socklen_t proxyLength = 0;
        if (family == AF_INET) {
            auto& a = reinterpret_cast<sockaddr_in&>(proxy);
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            proxyLength = sizeof a;
        } else {
            auto& a = reinterpret_cast<sockaddr_in6&>(proxy);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            proxyLength = sizeof a;
        }
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&proxy), proxyLength), 0) << std::strerror(errno);
        const std::string request = inboundSOCKSRequest("app.example", 80);
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        ASSERT_TRUE(provider->taken.waitFor(1));
        const auto connection = std::get<0>(provider->taken.at(0));
        ASSERT_NE(connection, nullptr);
        sockaddr_storage own{};
        socklen_t length = sizeof own;
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length), 0);
        const auto* remote = connection->endpoint().asHostPort();
        ASSERT_NE(remote, nullptr);
        EXPECT_EQ(remote->host, host);
        const uint16_t ownPort = family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(own).sin6_port
                                                    : reinterpret_cast<const sockaddr_in&>(own).sin_port;
        EXPECT_EQ(remote->port, ntohs(ownPort));
        connection->forceCancel();
        ::close(client);
        source.stop();
    }
}

// A port that another listener holds is refused, a second local proxy's as well as any program's,
// and every request still reaches the proxy that listened first: a port shared among listeners (as
// the kernel allows the same user's) would split the requests between two proxies unnoticed.
TEST(LocalInboundAdmission, APortAnotherListenerHoldsIsRefused) {
    struct Row {
        const char* name;
        bool anotherProxy;  // else a plain listening socket
    };
    const Row rows[] = {{"another local proxy", true}, {"a plain listener", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto first = std::make_shared<InboundTestProvider>();
        std::optional<LocalInboundSource> holder;
        int plain = -1;
        std::string port;
        if (row.anotherProxy) {
            holder.emplace(inboundAdmissionOptions(first));
            holder->start();
            port = holder->listenEndpoints().at(0).port;
        } else {
            std::uint16_t number = 0;
            std::tie(plain, number) = testsupport::listeningLoopbackSocket(8);
            port = std::to_string(number);
        }
        auto second = std::make_shared<InboundTestProvider>();
        LocalInboundOptions options = inboundAdmissionOptions(second);
        options.port = static_cast<std::uint16_t>(std::stoul(port));
        LocalInboundSource late(options);
        EXPECT_THROW(late.start(), provider::ProviderError);
        if (holder) {
            for (int i = 0; i < 16; ++i)
                EXPECT_NE(inboundExchange(port, inboundSOCKSRequest("app.example", 80) + "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n")
                              .find("served app.example GET /n"),
                          std::string::npos);
            EXPECT_EQ(first->offeredOn().size(), 16u);
            holder->stop();
        }
        EXPECT_TRUE(second->offeredOn().empty()) << "a request reached the late one";
        if (plain >= 0) ::close(plain);
    }
}

// A client that sends nothing is let go sooner than one that has started its request. The first bytes'
// deadline is long beside the moment between the started client's connect and its byte, which load
// stretches; the silent one is let go at it however loaded the machine is.
TEST(LocalInboundAdmission, AClientThatSendsNothingIsLetGoFirst) {
    const auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    options.handshakeDeadline = std::chrono::minutes(2);
    options.firstBytesDeadline = std::chrono::seconds(2);
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    const int started = inboundConnect(port);
    const int silent = inboundConnect(port);
    ASSERT_GE(started, 0);
    ASSERT_GE(silent, 0);
    ASSERT_EQ(::send(started, "\x05", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(inboundAppReadsAll(silent), "");
    EXPECT_TRUE(inboundClosedByProxy(silent));
    EXPECT_FALSE(inboundClosedByProxy(started));
    ::close(started);
    ::close(silent);
    source.stop();
}

const std::string inboundTooSlow = "Muvelo's proxy did not receive the whole request in time\n";

// A request cut short at its deadline, admitted or being turned away, is answered in its protocol,
// where it had got to, before the close; only a client that said nothing is closed without a word.
TEST(LocalInboundAdmission, ARequestCutShortIsAnsweredInItsProtocolAtItsDeadline) {
    struct Row {
        const char* name;
        bool turnedAway;
        std::string sent;
        std::string answer;
    };
    const std::string greeted = inboundSOCKSHello;
    const std::string tooMany = "Muvelo's proxy has too many requests waiting\n";
    const Row rows[] = {
        {"within the greeting", false, std::string("\x05\x02\x00", 3), std::string("\x05\xff", 2)},
        {"within the SOCKS5 request", false, greeted + std::string("\x05\x01\x00\x03", 4), inboundSOCKSAnswer(1)},
        {"within the HTTP head", false, "CONNECT app.example:443 HTTP/1.1\r\n", inboundHTTPFailure("502 Bad Gateway", inboundTooSlow)},
        {"turned away within the greeting", true, std::string("\x05\x02\x00", 3), std::string("\x05\xff", 2)},
        {"turned away within the SOCKS5 request", true, greeted + std::string("\x05\x01", 2), inboundSOCKSAnswer(1)},
        {"turned away within the HTTP head", true, "GET http://app.example/ HTTP/1.1\r\n", inboundHTTPFailure("502 Bad Gateway", tooMany)},
        {"nothing said", false, "", ""},
        {"turned away, nothing said", true, "", ""},
    };
    auto provider = std::make_shared<InboundTestProvider>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalInboundOptions options = inboundAdmissionOptions(provider);
        options.firstBytesDeadline = std::chrono::milliseconds(500);
        options.handshakeDeadline = std::chrono::seconds(1);
        options.turnAwayDeadline = std::chrono::milliseconds(500);
        if (row.turnedAway) options.maximumPendingPerProcess = 0;
        LocalInboundSource source(options);
        source.start();
        const int app = inboundConnect(source.listenEndpoints().at(0).port);
        ASSERT_GE(app, 0);
        EXPECT_TRUE(testsupport::sendAll(app, row.sent));
        EXPECT_EQ(inboundAppReadsAll(app), row.answer);
        ::close(app);
        source.stop();
    }
    EXPECT_TRUE(provider->flows().empty());
}

// With every place of those being turned away taken, a program's next refused connection takes the
// oldest of them, whose connection is answered there and then, in its protocol: neither is closed
// without its refusal.
TEST(LocalInboundAdmission, ATurnedAwayPlaceGivenUpIsAnswered) {
    const auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    options.maximumPendingPerProcess = 0;
    options.maximumTurnedAway = 1;
    // Only the place given up answers within the test.
    options.turnAwayDeadline = std::chrono::minutes(2);
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    const std::string partial = inboundSOCKSHello + std::string("\x05\x01", 2);
    const auto waiting = [](int fd) {
        char bytes[64];
        return ::recv(fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    };
    const int first = inboundConnect(port);
    ASSERT_TRUE(testsupport::sendAll(first, partial));
    // Its greeting read (and answered) before the next takes its place: one given up before it has
    // told its protocol is closed bare, with no refusal to read.
    ASSERT_TRUE(testsupport::eventually([&] { return waiting(first) >= 2; })) << "no greeting's answer";
    const int second = inboundConnect(port);
    ASSERT_TRUE(testsupport::sendAll(second, partial));
    // Whichever took the place last keeps it; the other has its refusal and is closed. Both had
    // their greeting answered at once.
    const std::string refused = inboundSOCKSAnswer(1);
    std::optional<int> answered;
    EXPECT_TRUE(testsupport::eventually([&] {
        for (const int fd : {first, second})
            if (waiting(fd) >= static_cast<ssize_t>(refused.size())) answered = fd;
        return answered.has_value();
    }));
    ASSERT_TRUE(answered);
    EXPECT_EQ(inboundAppReadsAll(*answered), refused);
    const int kept = *answered == first ? second : first;
    // Its greeting's answer goes out once its greeting is read, which may be after it took the place.
    EXPECT_TRUE(testsupport::eventually([&] { return waiting(kept) >= 2; })) << "no greeting's answer";
    EXPECT_EQ(waiting(kept), 2) << "only the greeting's answer";
    ::close(first);
    ::close(second);
    source.stop();
}

// A client refused by the proxy itself (the content filter drops its request, it is turned away, no
// tunnel runs) that sent more than its request (early data, a body) reads its refusal and then our end
// of the stream, never a reset over the reply: what it sent is read away before the close.
TEST(LocalInboundAdmission, ARefusedClientWithUnreadBytesReadsItsRefusalAndACleanEnd) {
    enum class Refuser { filter, turnedAway, noTunnel };
    struct Row {
        const char* name;
        Refuser refuser;
        std::string request;
        std::string answerStart;
    };
    const std::string more(32 * 1024, 'x');
    const std::string post = "POST http://app.example/ HTTP/1.1\r\nHost: app.example\r\nContent-Length: " +
                             std::to_string(more.size()) + "\r\n\r\n";
    const Row rows[] = {
        {"dropped by the content filter, SOCKS5 with early data", Refuser::filter,
         inboundSOCKSRequest("dropped.example", 80), inboundSOCKSAnswer(2)},
        {"dropped by the content filter, CONNECT with early data", Refuser::filter,
         "CONNECT dropped.example:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
        {"turned away, SOCKS5 with early data", Refuser::turnedAway, inboundSOCKSRequest("app.example", 80),
         inboundSOCKSAnswer(1)},
        {"turned away, a forwarded request with its body", Refuser::turnedAway, post, "HTTP/1.1 502 Bad Gateway\r\n"},
        {"no tunnel, a forwarded request with its body", Refuser::noTunnel, post, "HTTP/1.1 502 Bad Gateway\r\n"},
    };
    auto provider = std::make_shared<InboundTestProvider>();
    auto filter = std::make_shared<InboundTestFilter>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LocalInboundOptions options = inboundAdmissionOptions(row.refuser == Refuser::noTunnel ? nullptr : provider);
        if (row.refuser == Refuser::turnedAway) options.maximumPendingPerProcess = 0;
        if (row.refuser == Refuser::filter) options.filter = [filter] { return filter; };
        LocalInboundSource source(options);
        if (row.refuser == Refuser::filter) {
            testsupport::Calls<std::optional<provider::ProviderError>> applied;
            source.filterSettingsSink()->apply(provider::FilterSettings{}, applied.callback());
            ASSERT_TRUE(applied.waitFor(1));
        }
        source.start();
        const int app = inboundConnect(source.listenEndpoints().at(0).port);
        ASSERT_GE(app, 0);
        ASSERT_TRUE(testsupport::sendAll(app, row.request + more));
        timeval patience{30, 0}; // only so that an end that never comes cannot hang the test
        ::setsockopt(app, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string got;
        char buffer[2048];
        ssize_t n = 0;
        while ((n = ::recv(app, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        const int error = n < 0 ? errno : 0;
        EXPECT_EQ(got.substr(0, row.answerStart.size()), row.answerStart);
        EXPECT_EQ(n, 0) << (error == ECONNRESET ? "a reset" : "no end") << " after " << got.size() << " bytes";
        ::close(app);
        source.stop();
    }
    EXPECT_TRUE(provider->flows().empty());
}

// A client that sends its request a byte every 200 ms, each well within the deadline, is closed once the
// whole handshake's time is up: no byte renews it, and no flow is offered.
TEST(LocalInboundAdmission, AClientThatTricklesItsRequestIsClosedAtTheHandshakeDeadline) {
    auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    options.handshakeDeadline = std::chrono::seconds(1);
    options.firstBytesDeadline = std::chrono::seconds(1);
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    for (const std::string& request :
         {inboundSOCKSRequest("example.com", 443), std::string("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n")}) {
        SCOPED_TRACE(request.substr(0, 3));
        const int app = inboundConnect(port);
        ASSERT_GE(app, 0);
        auto trickle = std::async(std::launch::async, [app, request] {
            std::size_t sent = 0;
            for (; sent < request.size(); ++sent) {
                if (::send(app, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            return sent;
        });
        const std::string answered = inboundAppReadsAll(app);
        // The request never came whole: refused in its protocol where it had got to (within the
        // SOCKS5 greeting or past it).
        const std::set<std::string> refusals =
            request[0] == 0x05 ? std::set<std::string>{std::string("\x05\xff", 2), inboundSOCKSAnswer(1)}
                               : std::set<std::string>{inboundHTTPFailure("502 Bad Gateway", inboundTooSlow)};
        EXPECT_EQ(refusals.count(answered), 1u) << answered;
        EXPECT_LT(trickle.get(), request.size());
        ::close(app);
    }
    EXPECT_TRUE(provider->flows().empty());
    source.stop();
}

// Signing identifiers that, while held, wait to be let go: the search for a client's program ends
// with this question, so holding it holds the search.
class InboundHeldIdentity final : public system::IdentitySource {
public:
    std::optional<std::string> signingIdentifier(system::ProcessID) const override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        --waiting_;
        return std::nullopt;
    }
    std::optional<std::uint32_t> codeStatus(system::ProcessID) const override { return std::nullopt; }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // How many searches wait, once `count` do (or the test's patience is over).
    std::size_t waitingOnce(std::size_t count) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, testsupport::eventuallyLimit, [&] { return waiting_ >= count; });
        return waiting_;
    }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::size_t waiting_ = 0;
    bool held_ = false;
};

// The answer to a SOCKS5 greeting is the same whoever sent it, so it does not wait for the search for
// the client's program: it arrives while that search is held. The request that follows is still
// served or refused as its program's share allows; and clients that have sent nothing at all hold
// their program's places from their start.
TEST(LocalInboundAdmission, AGreetingIsAnsweredWhileItsProgramIsSought) {
    struct Row {
        const char* name;
        int silent;         // clients that connect first and send nothing
        bool requestFirst;  // the request is made while the search is still held
        bool served;
    };
    const Row rows[] = {{"a place free, the request made during the search: served", 0, true, true},
                        {"a place free, the request made after the search: served", 0, false, true},
                        {"the program's places held by silent clients: refused at its request", 6, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto provider = std::make_shared<InboundTestProvider>();
        auto identity = std::make_shared<InboundHeldIdentity>();
        LocalInboundOptions options = inboundAdmissionOptions(provider);
        options.identity = identity;
        options.maximumPendingPerProcess = 3;
        options.handshakeDeadline = std::chrono::minutes(2);
        options.firstBytesDeadline = std::chrono::minutes(2);
        LocalInboundSource source(options);
        source.start();
        const std::string port = source.listenEndpoints().at(0).port;

        const std::vector<int> silent = [&] {
            std::vector<int> fds;
            for (int i = 0; i < row.silent; ++i) fds.push_back(inboundConnect(port));
            return fds;
        }();
        // Whichever of them came first hold the places; the others are turned away and let go.
        EXPECT_TRUE(testsupport::eventually([&] { return inboundHeld(silent) == std::min<std::size_t>(silent.size(), 3); }))
            << inboundHeld(silent) << " held";

        identity->hold();
        // Its greeting is waiting when its session starts.
        int client = -1;
        inboundWithLoopsHeld([&] {
            client = inboundConnect(port);
            EXPECT_TRUE(testsupport::sendAll(client, inboundSOCKSHello));
        });
        timeval patience{60, 0}; // only so that an answer that never comes cannot hang the test
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        std::string methodReply;
        EXPECT_TRUE(testsupport::receiveExactly(client, 2, methodReply));
        EXPECT_EQ(methodReply, std::string("\x05\x00", 2));
        EXPECT_EQ(identity->waitingOnce(1), 1u) << "the search was not held";
        const std::string request = inboundSOCKSRequest("app.example", 80).substr(inboundSOCKSHello.size()) +
                                    "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n";
        if (!row.requestFirst) {
            identity->letGo();
            EXPECT_TRUE(testsupport::eventually([&] { return identity->waiting() == 0; }));
        }
        EXPECT_TRUE(testsupport::sendAll(client, request));
        identity->letGo();
        const std::string answer = inboundAppReadsAll(client);
        if (row.served) {
            EXPECT_NE(answer.find("served app.example GET /n"), std::string::npos) << answer;
            EXPECT_EQ(provider->flows().size(), 1u);
        } else {
            EXPECT_EQ(answer, inboundSOCKSAnswer(1).substr(2));
            EXPECT_TRUE(provider->flows().empty()) << "a refused request reached the provider";
        }
        ::close(client);
        for (int fd : silent) ::close(fd);
        source.stop();
    }
}

// Runs `client` in a child process (as `uid` when given) and returns what it wrote to its pipe. The
// child uses only calls that are safe after a fork.
std::string inboundInChild(std::optional<uid_t> uid, const std::function<void(int)>& client) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
        client(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buffer[2048];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " (the child failed)";
    return got;
}

// The proxy asks no credentials, so it serves only its own user's programs: a request from another
// user, or one whose program cannot be found, is refused as the rules refuse, and logged.
TEST(LocalInboundAdmission, OnlyTheServedUsersProgramsAreServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    auto provider = std::make_shared<InboundTestProvider>();
    struct Case {
        const char* name;
        std::optional<uid_t> uid;
        system::SocketOwnerCache::EntryBudget attributionBudget;
        const char* logged;
        const char* reason;
        // The user the program becomes once its socket is made (the socket stays this user's).
        std::optional<uid_t> becomesAfterSocket = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"another user's program", 65534, {}, "not a user this proxy serves",
         "Muvelo's proxy serves only the programs of its own user"},
        // A fresh process cannot be found without reading /proc.
        {"a program that cannot be found", std::nullopt, {0}, "could not be found",
         "Muvelo's proxy could not tell which program made this request"},
        // The socket's owner is served, the program now runs as another user: the program counts.
        {"a served user's socket in another user's program", std::nullopt, {}, "not a user this proxy serves",
         "Muvelo's proxy serves only the programs of its own user", 65534},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalInboundOptions options = inboundAdmissionOptions(provider);
        options.attributionBudget = c.attributionBudget;
        LocalInboundSource source(options);
        source.start();
        const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(source.listenEndpoints().at(0).port)));
        const std::vector<std::string> requests = {
            inboundSOCKSRequest("app.example", 80) + "GET / HTTP/1.1\r\n\r\n",
            "CONNECT app.example:443 HTTP/1.1\r\nHost: app.example:443\r\n\r\n",
            std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9),
        };
        const std::vector<std::string> answers = {
            inboundSOCKSAnswer(2),
            inboundHTTPFailure("403 Forbidden", std::string(c.reason) + "\n"),
            std::string("\x00\x5b\0\0\0\0\0\0", 8),
        };
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const std::string& request = requests[i];
            const std::string got = inboundInChild(c.uid, [&](int out) {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (c.becomesAfterSocket &&
                    (::setgid(*c.becomesAfterSocket) != 0 || ::setuid(*c.becomesAfterSocket) != 0))
                    ::_exit(3);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) ::_exit(4);
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                    ::_exit(5);
                // Only so that an answer that never comes cannot hang the test.
                timeval patience{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                ::shutdown(fd, SHUT_WR);
                char buffer[2048];
                for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                    if (::write(out, buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
            });
            EXPECT_EQ(got, answers[i]) << "request " << i;
        }
        EXPECT_TRUE(provider->flows().empty()) << "the provider was offered a refused request";
        EXPECT_GE(inboundLinesWith(*sink, c.logged), 1u);
        source.stop();
    }
}

// Takes back a socket that testsupport::putInFlight sent; -1 when none comes.
int inboundTakenBack(int pairEnd) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(pairEnd, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

// Requests whose socket no process holds while their program is sought (sent in flight between two
// ends of a Unix socket pair) make searches that can find nothing: together they read no more than
// the user's share, which then runs out and says so once, and the requests after it are refused as
// unattributed without a search. Every one of them gets the refusal in its protocol.
TEST(LocalInboundAdmission, SearchesThatFindNoProgramSpendOnlyTheUsersShare) {
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    // Small beside any machine's processes: spent within the test's searches however few there are.
    options.attributionBudget = {400};
    // So slow to refill that the test's searches meet an empty share.
    options.attributionEntriesPerUserPerSecond = 1;
    options.handshakeDeadline = std::chrono::minutes(2);
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    constexpr int clients = 60;
    const std::string request = inboundSOCKSRequest("app.example", 80);
    struct InFlight {
        std::pair<int, int> pair;
        sockaddr_storage own{}, proxy{};
    };
    std::vector<InFlight> inFlight;
    // The loops are held until every socket is in flight: each search starts after it.
    inboundWithLoopsHeld([&] {
        for (int i = 0; i < clients; ++i) {
            const int fd = inboundConnect(port);
            EXPECT_TRUE(testsupport::sendAll(fd, request));
            InFlight client;
            socklen_t length = sizeof client.own;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&client.own), &length);
            length = sizeof client.proxy;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&client.proxy), &length);
            client.pair = testsupport::putInFlight(fd);
            inFlight.push_back(client);
        }
    });
    // Taken back only once the proxy has ended its side: taken back sooner, this process would hold
    // it again for a search still to come.
    for (const InFlight& client : inFlight)
        EXPECT_TRUE(testsupport::eventually([&] {
            const auto socket = system::SocketTable::findTCP(client.own, client.proxy);
            return socket && socket->tcpState == system::SocketInfo::closeWait;
        }));
    for (const InFlight& client : inFlight) {
        const int fd = inboundTakenBack(client.pair.second);
        EXPECT_EQ(inboundAppReadsAll(fd), inboundSOCKSAnswer(2)) << "refused as unattributed";
        if (fd >= 0) ::close(fd);
        ::close(client.pair.first);
        ::close(client.pair.second);
    }
    EXPECT_TRUE(provider->flows().empty());
    std::vector<std::string> shareLines;
    for (const auto& line : sink->texts())
        if (line.find("their share") != std::string::npos) shareLines.push_back(line);
    ASSERT_EQ(shareLines.size(), 1u) << "said once for the burst";
    // What the searches read, as the line counts it: the share and a process's descriptors more.
    const auto at = shareLines[0].find(" read ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(std::stoul(shareLines[0].substr(at + 6)), 400u + 4096u) << shareLines[0];
    source.stop();
}

// A program of this user in a child process of its own. It keeps `senders` slow requests to the proxy
// going, each a byte every `interval` of `slow` (too long to end before any deadline); one the proxy
// cuts is opened again at once, and each cut is told. Asked, it also makes a whole request
// (`request`) and answers with what it read. The child uses only calls that are safe after a fork.
class InboundStormProgram {
public:
    static constexpr int maximumSenders = 64;

    InboundStormProgram(const sockaddr_in& proxy, int senders, const std::string& request, const std::string& slow = {},
                        std::chrono::milliseconds interval = std::chrono::milliseconds(250)) {
        int commands[2], answers[2], cuts[2];
        if (senders > maximumSenders || ::pipe(commands) != 0 || ::pipe(answers) != 0 || ::pipe(cuts) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of this process's is kept: a copy of a proxy's end of an earlier program's
            // connection would hold that connection open after the proxy closed it.
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            for (int fd = 3; fd < static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1u << 16)); ++fd)
                if (fd != commands[0] && fd != answers[1] && fd != cuts[1]) ::close(fd);
            ::fcntl(cuts[1], F_SETFL, O_NONBLOCK);
            const auto connected = [&] {
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) ::_exit(4);
                return fd;
            };
            const auto now = [] {
                timespec t{};
                ::clock_gettime(CLOCK_MONOTONIC, &t);
                return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
            };
            pollfd polled[maximumSenders + 1] = {};
            std::size_t sent[maximumSenders] = {};
            polled[0] = {commands[0], POLLIN, 0};
            for (int i = 1; i <= senders; ++i) polled[i] = {connected(), POLLIN, 0};
            const auto reopen = [&](int i) {
                ::close(polled[i].fd);
                polled[i].fd = connected();
                sent[i - 1] = 0;
                (void)!::write(cuts[1], "c", 1);
            };
            char command = 'o';
            if (::write(answers[1], &command, 1) != 1) ::_exit(6);
            long long next = now();
            for (;;) {
                if (now() >= next) {
                    next += interval.count();
                    for (int i = 1; i <= senders; ++i) {
                        std::size_t& at = sent[i - 1];
                        if (at < slow.size() && ::send(polled[i].fd, &slow[at], 1, MSG_NOSIGNAL) == 1) ++at;
                        else if (at < slow.size()) reopen(i);
                    }
                }
                const long long wait = std::max(0LL, next - now());
                if (::poll(polled, static_cast<nfds_t>(senders + 1), static_cast<int>(wait)) < 0) continue;
                for (int i = 1; i <= senders; ++i) {
                    if (!polled[i].revents) continue;
                    char answer[256];
                    // The greeting's answer is read and let be; a close or an error is a cut.
                    if (::recv(polled[i].fd, answer, sizeof answer, MSG_DONTWAIT) <= 0) reopen(i);
                }
                if (!polled[0].revents) continue;
                if (::read(commands[0], &command, 1) != 1 || command != 'r') ::_exit(0);
                const int fd = connected();
                // Only so that an answer that never comes cannot hang the test.
                timeval patience{60, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                    ::_exit(7);
                char answer[1024];
                std::size_t length = 0;
                for (ssize_t n; length < sizeof answer && (n = ::recv(fd, answer + length, sizeof answer - length, 0)) > 0;)
                    length += static_cast<std::size_t>(n);
                ::close(fd);
                const auto size = static_cast<std::uint16_t>(length);
                if (::write(answers[1], &size, sizeof size) != sizeof size ||
                    ::write(answers[1], answer, length) != static_cast<ssize_t>(length))
                    ::_exit(8);
            }
        }
        ::close(commands[0]);
        ::close(answers[1]);
        ::close(cuts[1]);
        commands_ = commands[1];
        answers_ = answers[0];
        cuts_ = cuts[0];
        ::fcntl(cuts_, F_SETFL, O_NONBLOCK);
        char ready = 0;
        ready_ = ::read(answers_, &ready, 1) == 1 && ready == 'o';
    }
    ~InboundStormProgram() {
        // Told, as the programs forked after it hold the pipe's other end too.
        if (commands_ >= 0) {
            (void)!::write(commands_, "q", 1);
            ::close(commands_);
        }
        if (answers_ >= 0) ::close(answers_);
        if (cuts_ >= 0) ::close(cuts_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

    // How many of its slow requests the proxy has cut so far.
    std::size_t cut() {
        char buffer[256];
        for (ssize_t n; (n = ::read(cuts_, buffer, sizeof buffer)) > 0;) cuts += static_cast<std::size_t>(n);
        return cuts;
    }

    // What its whole request is answered with ("" for a bare close).
    std::string ask() {
        std::uint16_t size = 0;
        if (::write(commands_, "r", 1) != 1 || ::read(answers_, &size, sizeof size) != sizeof size) return "(no child)";
        std::string answer(size, '\0');
        std::size_t got = 0;
        for (ssize_t n; got < size && (n = ::read(answers_, answer.data() + got, size - got)) > 0;)
            got += static_cast<std::size_t>(n);
        return answer;
    }

private:
    pid_t pid_ = -1;
    int commands_ = -1, answers_ = -1, cuts_ = -1;
    std::size_t cuts = 0;
    bool ready_ = false;
};

// Eight programs of one user each keeping 40 slow requests going, reopened as soon as they are cut:
// more than the user's places and the places of those being turned away. The user's places are
// shared among its programs, so another of its programs is served every time while the storm lasts,
// and a whole request of a storm program over its share is answered with the failure reply.
TEST(LocalInboundAdmission, AStormOfOneUsersProgramsLeavesItsOtherProgramsServed) {
    auto provider = std::make_shared<InboundTestProvider>();
    LocalInboundOptions options = inboundAdmissionOptions(provider);
    // Short, so that the storm's requests are cut and reopened many times within the test.
    options.firstBytesDeadline = std::chrono::seconds(1);
    options.handshakeDeadline = std::chrono::seconds(3);
    options.turnAwayDeadline = std::chrono::milliseconds(500);
    // The searches' share as small beside this machine's few processes as the default is beside a
    // busy desktop's: the storm's searches, one for every reopened request, would spend it in a
    // moment were finding a program paid for.
    options.attributionBudget = {1u << 16};
    options.attributionEntriesPerUserPerSecond = 1u << 12;
    LocalInboundSource source(options);
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;
    const sockaddr_in proxy = testsupport::loopbackAddress(static_cast<std::uint16_t>(std::stoul(port)));
    const std::string request = inboundSOCKSRequest("app.example", 80) + "GET /n HTTP/1.1\r\nHost: app.example\r\n\r\n";
    // A byte every 250 ms: the whole request would take far longer than the handshake's deadline.
    const std::string slow = inboundSOCKSRequest(std::string(200, 's') + ".example", 80);
    std::vector<std::unique_ptr<InboundStormProgram>> storm;
    for (int i = 0; i < 8; ++i) {
        storm.push_back(std::make_unique<InboundStormProgram>(proxy, 40, request, slow));
        ASSERT_TRUE(storm.back()->ready());
    }
    // The storm is on: every program has had requests cut and opened again.
    for (auto& program : storm) EXPECT_TRUE(testsupport::eventually([&] { return program->cut() >= 2; }));
    const std::string refused = inboundSOCKSAnswer(1);
    for (std::size_t i = 0; i < storm.size(); ++i) {
        SCOPED_TRACE(i);
        std::string answer;
        EXPECT_TRUE(testsupport::eventually([&] {
            answer = storm[i]->ask();
            return answer.find("served") == std::string::npos;
        }));
        EXPECT_EQ(answer, refused) << "the failure reply, not a bare close";
    }
    // Another program of the same user, while the storm lasts.
    InboundStormProgram other(proxy, 0, request);
    ASSERT_TRUE(other.ready());
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(other.ask().find("served app.example GET /n"), std::string::npos);
    }
    for (auto& program : storm) EXPECT_GE(program->cut(), 2u);
    storm.clear();
    source.stop();
}

// At the descriptor limit the listener waits instead of retrying at once, says so once, and serves
// the waiting client as soon as descriptors are free again.
TEST(LocalInboundAdmission, AtTheDescriptorLimitTheListenerWaitsAndRecovers) {
    auto sink = std::make_shared<log::testing::MemoryLogSink>();
    log::testing::ScopedLogSink scoped(sink);
    LocalInboundSource source(inboundAdmissionOptions(nullptr));
    source.start();
    const std::string port = source.listenEndpoints().at(0).port;

    testsupport::ExhaustedDescriptors exhausted(64);
    ASSERT_TRUE(exhausted.holds());
    // One free for the client; none for the listener's accept.
    exhausted.spareOne();
    const int client = inboundConnect(port);
    ASSERT_GE(client, 0);
    const std::string request = inboundSOCKSRequest("app.example", 80);
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_TRUE(testsupport::eventually([&] { return inboundLinesWith(*sink, "cannot accept") > 0; }));
    exhausted.release();
    EXPECT_EQ(inboundAppReadsAll(client), inboundSOCKSAnswer(1));
    EXPECT_EQ(inboundLinesWith(*sink, "cannot accept"), 1u) << "said once while it lasted";
    EXPECT_EQ(inboundLinesWith(*sink, "accepting again"), 1u);
    ::close(client);
    source.stop();
}

TEST(HostFlowSource, WithoutARunningTunnelLocalRequestsAreRefused) {
    EXPECT_EQ(host::flowSourceKindNamed("local"), host::FlowSourceKind::local);
    EXPECT_EQ(host::flowSourceKindNamed("transparent"), host::FlowSourceKind::transparent);
    EXPECT_EQ(host::flowSourceKindNamed("Local"), std::nullopt);
    if (::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";

    bool made = false;
    host::ProviderFactory factory;
    factory.makeTransparentProxyProvider = [&made] {
        made = true;
        return std::make_shared<InboundTestProvider>();
    };
    host::ExtensionHost host(host::HostOptions::forMode(provider::HostMode::user), factory);
    LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    host::HostFlowSource source(host, host::FlowSourceKind::local, options);
    source.start();
    const std::string description = source.description();
    const auto port = description.substr(description.rfind(':') + 1);
    EXPECT_EQ(description, "local proxy (SOCKS5 and HTTP) on 127.0.0.1:" + port);
    InboundDirectServer server;
    const auto run = inboundCurl({"-sS", "--max-time", "30", "--socks5", "127.0.0.1:" + port,
                                  "http://127.0.0.1:" + std::to_string(server.port()) + "/nobody"});
    EXPECT_EQ(run.exitCode, 97) << "curl's proxy handshake error";
    EXPECT_EQ(server.accepted(), 0u) << "the request went on directly";
    EXPECT_FALSE(made) << "no tunnel runs, so no provider exists";
    source.stop();
}

// While it listens, the local proxy's endpoints are known as the host's own, so that a session
// setting naming it is never taken for a system proxy.
TEST(HostFlowSource, TheLocalListenerIsKnownAsTheHostsOwnWhileItListens) {
    host::ExtensionHost host(host::HostOptions::forMode(provider::HostMode::user), platform::host::ProviderFactory{});
    LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    host::HostFlowSource source(host, host::FlowSourceKind::local, options);
    source.start();
    const auto listening = provider::localInboundEndpoints();
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0].hostname, "127.0.0.1");
    EXPECT_NE(listening[0].port, "0");
    source.stop();
    EXPECT_TRUE(provider::localInboundEndpoints().empty());
}

} // namespace
} // namespace muvelo::platform::capture
