/*
 * Tests a local SOCKS5 and HTTP proxy listener from three sides: its handshake parser fed with raw
 * bytes, the running listener used by real curl processes, and a host flow source while no tunnel
 * runs. In the curl tests a request goes from the child process through the listener to a scripted
 * provider, whose current answer decides what follows. It serves the flow on a thread of its own,
 * hands it back so that it reaches a small loopback server, or closes it with an error. Both
 * servers put the request they saw into the response body, so curl's output shows what arrived at
 * the far end.
 */
#include "ProviderTestSupport.h"

#include "platform/provider/HostFlowSource.h"
#include "platform/provider/LocalInboundHandshake.h"
#include "platform/provider/LocalInboundSource.h"
#include "platform/system/AuditToken.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace muvelo::platform::provider {
namespace {

// Meant for text: a literal passed here ends at its first zero byte, so the binary rows below are
// written as byte lists instead.
Bytes inboundBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Handshakes

struct InboundHandshakeCase {
    const char* name;
    std::vector<Bytes> chunks;         // what the client sends, in pieces
    // Needs one entry per chunk, empty where the handshake stays silent; a shorter list makes the
    // at() in the loop throw.
    std::vector<Bytes> replies;        // what each piece is answered with
    LocalInboundHandshake::Step::Kind last;
    HostEndpoint destination;
    // Tells which protocol's answer the client is still owed. In the completing rows the last
    // piece gets no reply bytes, since the outcome of the connection is not known during the
    // handshake.
    InboundReply reply = InboundReply::none;
    // What the destination must receive first: bytes the client sent past its handshake, or the
    // rewritten request in the HTTP absolute form.
    Bytes firstBytes;
};

TEST(LocalInboundHandshake, RequestsAndTheirAnswers) {
    // SOCKS5 reply with code 7, command not supported, followed by an all-zero IPv4 address and
    // port.
    const Bytes refusedCommand{0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    using K = LocalInboundHandshake::Step;
    // SOCKS5 ports are two bytes, high byte first: 0x01 0xbb is 443 and 0x00 0x35 is 53. A name is
    // preceded by its length, 0x0b for the 11 letters of example.com. In the credentials row
    // greeting, login and request arrive as one chunk, so the method choice (05 02) and the login
    // result (01 00) come back joined in one reply.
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
        {"SOCKS5 UDP ASSOCIATE", {{0x05, 0x01, 0x00}, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
         {{0x05, 0x00}, refusedCommand}, K::refuse, {}, InboundReply::none, {}},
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
    };
    // Each row gets a fresh handshake, because the parser carries state from one feed to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalInboundHandshake handshake;
        LocalInboundHandshake::Step step;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            step = handshake.feed(c.chunks[i].data(), c.chunks[i].size());
            EXPECT_EQ(step.reply, c.replies.at(i)) << "piece " << i;
            // Completion may come with the last piece and no sooner; an earlier one would mean the
            // parser accepted a truncated request.
            if (i + 1 < c.chunks.size()) {
                ASSERT_NE(step.kind, K::complete);
            }
        }
        ASSERT_EQ(step.kind, c.last) << step.problem;
        // Refused rows carry no destination or first bytes to compare.
        if (c.last != K::complete) continue;
        EXPECT_EQ(step.destination, c.destination);
        EXPECT_EQ(step.inboundReply, c.reply);
        EXPECT_EQ(step.firstBytes, c.firstBytes);
    }
}

TEST(LocalInboundHandshake, ARequestThatNeverEndsIsRefusedAtTheLimit) {
    LocalInboundHandshake handshake;
    const Bytes header = inboundBytes("GET http://a/ HTTP/1.1\r\nX: ");
    auto step = handshake.feed(header.data(), header.size());
    ASSERT_EQ(step.kind, LocalInboundHandshake::Step::needMore);
    // Holds no line break, so the X header stays open however often this is fed.
    const Bytes filler(1024, 'a');
    // The bound gives the parser 64 pieces of 1024 bytes, 65536 in total. If it still asks for
    // more by then, the loop ends and the check below fails instead of the test running forever.
    for (int i = 0; i < 64 && step.kind == LocalInboundHandshake::Step::needMore; ++i)
        step = handshake.feed(filler.data(), filler.size());
    EXPECT_EQ(step.kind, LocalInboundHandshake::Step::refuse);
}

// The listener with a real client

class InboundTestProvider final : public TransparentProxyProviderBase {
public:
    ~InboundTestProvider() override {
        // A std::thread destroyed while joinable terminates the process. The join takes no lock,
        // so no new flow may arrive once destruction has begun.
        for (auto& t : servers_) t.join();
    }
    void startProxy(std::optional<PlistDictionary>, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(int, std::function<void()> completion) override { completion(); }

    // Decline returns false and leaves the flow to the caller. Refuse takes the flow and then
    // closes both directions with ECONNREFUSED.
    enum class Answer { serve, decline, refuse };
    // Atomic because tests change it while the listener may be delivering flows on another thread.
    std::atomic<Answer> answer{Answer::serve};

    bool handleNewFlow(const std::shared_ptr<AppProxyTCPFlow>& flow) override {
        {
            // Recorded before the answer is looked at, so flows() also lists declined and refused
            // flows. The lock ends with this block, which lets the second lock below take the same
            // non-recursive mutex.
            std::lock_guard lock(mutex_);
            flows_.push_back(flow);
        }
        // Read once, so the decision here and the one inside the thread agree even if a test
        // changes the answer meanwhile.
        const Answer now = answer.load();
        if (now == Answer::decline) return false;
        std::lock_guard lock(mutex_);
        // The flow is captured by value, so the thread shares ownership of it. Working on a
        // separate thread lets this method return while the waits below block.
        servers_.emplace_back([flow, now] {
            if (now == Answer::refuse) {
                flow->closeRead(ProviderError::posix(ECONNREFUSED));
                flow->closeWrite(ProviderError::posix(ECONNREFUSED));
                return;
            }
            test::Calls<std::optional<ProviderError>> opened;
            flow->open(std::nullopt, opened.callback());
            if (!opened.waitFor(1)) return;
            std::string request;
            // The request head may be spread over several reads, so they are joined until the
            // blank line shows up; an error, missing data or an empty read gives up.
            while (request.find("\r\n\r\n") == std::string::npos) {
                test::Calls<std::optional<Bytes>, std::optional<ProviderError>> read;
                flow->readData(read.callback());
                if (!read.waitFor(1)) return;
                auto [data, error] = read.at(0);
                if (!data || data->empty()) return;
                request.append(data->begin(), data->end());
            }
            // For a request to app.example this yields "served app.example GET /x HTTP/1.1", which
            // shows both the destination the provider was given and the request line it read.
            const std::string body = "served " + flow->remoteEndpoint().hostname + " " + request.substr(0, request.find("\r\n"));
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                         "\r\nConnection: close\r\n\r\n" + body;
            test::Calls<std::optional<ProviderError>> written;
            flow->write(Bytes(response.begin(), response.end()), written.callback());
            // Waits for the write to report back before closing, so that the close does not
            // overtake the response.
            written.waitFor(1);
            flow->closeWrite(std::nullopt);
            flow->closeRead(std::nullopt);
        });
        return true;
    }

    // Returns a copy, so callers can walk the list without the lock while further flows are added.
    std::vector<std::shared_ptr<AppProxyTCPFlow>> flows() {
        std::lock_guard lock(mutex_);
        return flows_;
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<AppProxyTCPFlow>> flows_;
    std::vector<std::thread> servers_;
};

struct InboundCurlRun {
    pid_t pid = 0;
    // Stays -1 when the pipe cannot be made, and is -1 as well when curl dies from a signal.
    int exitCode = -1;
    std::string output;
};

// Forks, runs curl with its standard output on a pipe, and blocks until it has exited. Errors go
// to the test's own standard error. The arguments are taken by value because execvp wants writable
// strings, which the argv pointers refer to directly.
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
        // execvp finds the end of the list by this null pointer. If curl cannot be started, the
        // child leaves with 127, which the caller sees as the exit code.
        argv.push_back(nullptr);
        ::execvp("curl", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    // Reading comes before waitpid, as a child blocked on a full pipe would never exit. End of
    // file arrives because the parent has closed its own copy of the write end.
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
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so clients can connect as soon as the constructor
    // returns.
    InboundDirectServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // Serves one client at a time until accept fails, which is how the destructor ends the
            // loop.
            for (int client; (client = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                std::string request;
                char buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.append(buffer, static_cast<std::size_t>(n));
                }
                // The received request becomes the body, and that is the part curl prints.
                const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                                             "\r\nConnection: close\r\n\r\n" + request;
                (void)::write(client, response.data(), response.size());
                ::close(client);
            }
        });
    }
    ~InboundDirectServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // On Linux the shutdown above wakes the blocked accept. The descriptor is closed after the
        // join, so the thread cannot touch a number that has been reused.
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

class LocalInboundWithCurl : public ::testing::Test {
protected:
    void SetUp() override {
        if (::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        provider = std::make_shared<InboundTestProvider>();
        LocalInboundOptions options;
        options.addresses = {"127.0.0.1"};
        // Zero asks for any free port; the real one is read from listenEndpoints() after start.
        options.port = 0;
        options.provider = [p = provider] { return p; };
        source = std::make_unique<LocalInboundSource>(options);
        source->start();
        ASSERT_EQ(source->listenEndpoints().size(), 1u);
        port = source->listenEndpoints()[0].port;
    }
    // Also runs after a skipped SetUp, where source is empty and the reset does nothing. The
    // listener goes while the fixture still holds the provider.
    void TearDown() override { source.reset(); }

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
    // None of these destinations needs to exist, since the provider answers by itself.
    // --socks5-hostname leaves the name unresolved for the proxy, and --proxytunnel makes curl use
    // CONNECT even for a plain http URL.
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
        // The time limit turns a stuck proxy into a failed exit code instead of a hanging test.
        arguments.insert(arguments.begin(), {"-sS", "--max-time", "30"});
        const InboundCurlRun run = inboundCurl(arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, c.expected);
        const auto flows = provider->flows();
        // One flow per curl run, so back() below belongs to the run just made.
        ASSERT_EQ(flows.size(), i + 1);
        const auto& token = flows.back()->metaData().sourceAppAuditToken;
        ASSERT_TRUE(token.has_value()) << "the client process was not found";
        // exec keeps the process ID, so the one returned by fork is curl's. The process has
        // already exited here, so this compares against the identity stored with the flow.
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
    // Curl sends an absolute URL to an HTTP proxy; a bare path at the server shows that the
    // request line was rewritten.
    EXPECT_NE(http.output.find("GET /direct HTTP/1.1\r\n"), std::string::npos) << http.output;
    // Curl prints just the body, which is the echoed request, so a match here is a header the
    // server received and not the one in its own response.
    EXPECT_NE(http.output.find("Connection: close\r\n"), std::string::npos) << "rewritten to origin form";
    EXPECT_EQ(http.output.find("Proxy-Connection"), std::string::npos);

    provider->answer = InboundTestProvider::Answer::refuse;
    const auto refusedSocks = inboundCurl({"-sS", "--max-time", "30", "--socks5", "127.0.0.1:" + port, url});
    EXPECT_EQ(refusedSocks.exitCode, 97) << "curl's proxy handshake error";
    // Discards the body and prints the status code alone, so the output is exactly the number the
    // proxy answered with.
    const auto refusedHttp = inboundCurl({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "--proxy",
                                          "http://127.0.0.1:" + port, url});
    EXPECT_EQ(refusedHttp.output, "502");
    for (const auto& flow : provider->flows()) {
        if (flow->remoteEndpoint().port == std::to_string(server.port())) {
            EXPECT_EQ(flow->remoteEndpoint().hostname, "127.0.0.1");
        }
    }
}

TEST(HostFlowSource, WithoutARunningTunnelLocalRequestsGoDirectly) {
    // Names are matched by exact case, and an unknown one gives no value. These checks stand
    // before the skip so that they run without curl too.
    EXPECT_EQ(flowSourceKindNamed("local"), FlowSourceKind::local);
    EXPECT_EQ(flowSourceKindNamed("transparent"), FlowSourceKind::transparent);
    EXPECT_EQ(flowSourceKindNamed("Local"), std::nullopt);
    if (::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";

    // Captured by reference in the factory, so it is declared before the host that receives that
    // factory.
    bool made = false;
    ProviderFactory factory;
    factory.makeTransparentProxyProvider = [&made] {
        made = true;
        return std::make_shared<InboundTestProvider>();
    };
    ExtensionHost host(HostOptions::forMode(HostMode::user), factory);
    LocalInboundOptions options;
    options.addresses = {"127.0.0.1"};
    options.port = 0;
    HostFlowSource source(host, FlowSourceKind::local, options);
    source.start();
    const std::string description = source.description();
    // The port is chosen at start and appears after the last colon. Building the expected text
    // from it pins down everything in the description except the number.
    const auto port = description.substr(description.rfind(':') + 1);
    EXPECT_EQ(description, "local proxy (SOCKS5 and HTTP) on 127.0.0.1:" + port);
    InboundDirectServer server;
    const auto run = inboundCurl({"-sS", "--max-time", "30", "--socks5", "127.0.0.1:" + port,
                                  "http://127.0.0.1:" + std::to_string(server.port()) + "/nobody"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("GET /nobody HTTP/1.1"), std::string::npos) << run.output;
    EXPECT_FALSE(made) << "no tunnel runs, so no provider exists";
    source.stop();
}

} // namespace
} // namespace muvelo::platform::provider
