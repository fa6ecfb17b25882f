// DNS of proxied programs through the running product: MuveloCore's provider, made and started in this
// process by its composition with a configuration that routes every program through dante, serves this
// test program's flows from its local SOCKS5 proxy on 127.0.0.1 and from the entries the transparent
// source uses. dante resolves names by a hosts file of its own; the origin is python's HTTP server;
// dnsmasq answers the names that resolve for real.

#include "extension/dns/DNSOverTCPForwarder.h"
#include "extension/dns/FakeIPAllocator.h"
#include "extension/provider/ExtensionComposition.h"
#include "extension/provider/ExtensionGraph.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/provider/detail/CompositionFlowPath.h"
#include "extension/provider/detail/CompositionUDP.h"
#include "platform/host/ExtensionHost.h"
#include "platform/capture/LocalInboundSource.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"
#include "platform/system/AuditToken.h"
#include "platform/system/ProcessInfo.h"
#include "shared/ipc/StartupConfiguration.h"
#include "shared/json/Coding.h"
#include "tests/support/ProxyServerPeers.h"
#include "tests/support/Bytes.h"
#include "tests/support/DNSQueries.h"
#include "tests/support/Eventually.h"
#include "tests/support/Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>

namespace muvelo {
namespace {

namespace pp = platform::provider;
using testsupport::eventually;
using testsupport::hex;
using transporttest::DanteServer;
using transporttest::DnsmasqServer;
using transporttest::ServerProcess;
using transporttest::TempDir;

constexpr const char* originName = "origin.muvelo.test";
constexpr const char* realResolver = "127.77.1.53";
constexpr std::string_view originBody = "the origin behind the proxy\n";

Bytes proxiedDNSQuery(std::uint16_t id, const std::string& name) { return testsupport::dnsQuery(id, name, 1); }

// The IPv4 address of an answer's one A record (its last four bytes).
std::string proxiedDNSAnswerAddress(const Bytes& answer) {
    if (answer.size() < 4) return "(none)";
    return IPv4Address{{answer[answer.size() - 4], answer[answer.size() - 3], answer[answer.size() - 2],
                        answer[answer.size() - 1]}}
        .text();
}

int proxiedDNSConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval deadline{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
    const sockaddr_in a = testsupport::loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool proxiedDNSSend(int fd, const Bytes& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<Bytes> proxiedDNSReceive(int fd, std::size_t count) {
    Bytes bytes(count);
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::recv(fd, bytes.data() + have, count - have, 0);
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return bytes;
}

// A SOCKS5 client of the local proxy: a UDP association for DNS, and CONNECT to an IPv4 address.
class LocalSOCKS5Client {
public:
    explicit LocalSOCKS5Client(std::uint16_t proxyPort) : proxyPort_(proxyPort) {}
    ~LocalSOCKS5Client() {
        if (control_ >= 0) ::close(control_);
        if (udp_ >= 0) ::close(udp_);
    }

    bool associate() {
        control_ = proxiedDNSConnect(proxyPort_);
        if (control_ < 0 || !proxiedDNSSend(control_, {0x05, 0x01, 0x00})) return false;
        if (proxiedDNSReceive(control_, 2) != Bytes{0x05, 0x00}) return false;
        if (!proxiedDNSSend(control_, {0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0})) return false;
        const auto reply = proxiedDNSReceive(control_, 10);
        if (!reply || (*reply)[1] != 0x00 || (*reply)[3] != 0x01) return false;
        relay_.sin_family = AF_INET;
        std::memcpy(&relay_.sin_addr, reply->data() + 4, 4);
        std::memcpy(&relay_.sin_port, reply->data() + 8, 2);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval deadline{60, 0};
        ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
        return true;
    }

    struct Answer {
        std::string from;  // the reply's source as the SOCKS5 header gives it
        Bytes payload;
    };
    // One datagram to address:port through the association.
    void send(const std::string& address, std::uint16_t port, const Bytes& payload) {
        Bytes datagram = {0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, std::uint8_t(port >> 8), std::uint8_t(port)};
        ::inet_pton(AF_INET, address.c_str(), datagram.data() + 4);
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay_), sizeof relay_);
    }
    // The same and the one reply, if any comes.
    std::optional<Answer> exchange(const std::string& address, std::uint16_t port, const Bytes& payload) {
        send(address, port, payload);
        Bytes buffer(2048);
        const ssize_t got = ::recv(udp_, buffer.data(), buffer.size(), 0);
        if (got < 10 || buffer[3] != 0x01) return std::nullopt;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, buffer.data() + 4, text, sizeof text);
        Answer answer;
        answer.from = std::string(text) + ":" + std::to_string(buffer[8] << 8 | buffer[9]);
        answer.payload.assign(buffer.begin() + 10, buffer.begin() + got);
        return answer;
    }

    // Whether the proxy ended the association (its control connection) within a generous deadline.
    bool associationEnded() {
        pollfd waiting{control_, POLLIN, 0};
        if (::poll(&waiting, 1, 60000) != 1) return false;
        char byte = 0;
        return ::recv(control_, &byte, 1, 0) <= 0;
    }

    struct Exchange {
        std::optional<int> reply;
        std::string response;
    };
    // CONNECT to address:port, then one HTTP request.
    Exchange get(const std::string& address, std::uint16_t port) {
        Exchange exchange;
        const int fd = proxiedDNSConnect(proxyPort_);
        [&] {
            if (fd < 0 || !proxiedDNSSend(fd, {0x05, 0x01, 0x00}) || proxiedDNSReceive(fd, 2) != Bytes{0x05, 0x00}) return;
            Bytes request = {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, std::uint8_t(port >> 8), std::uint8_t(port)};
            ::inet_pton(AF_INET, address.c_str(), request.data() + 4);
            if (!proxiedDNSSend(fd, request)) return;
            const auto reply = proxiedDNSReceive(fd, 10);
            if (!reply) return;
            exchange.reply = (*reply)[1];
            if (*exchange.reply != 0) return;
            const std::string get = std::string("GET /index.html HTTP/1.0\r\nHost: ") + originName + "\r\n\r\n";
            if (!proxiedDNSSend(fd, Bytes(get.begin(), get.end()))) return;
            char chunk[1024];
            for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
                exchange.response.append(chunk, static_cast<std::size_t>(got));
        }();
        if (fd >= 0) ::close(fd);
        return exchange;
    }

private:
    std::uint16_t proxyPort_;
    int control_ = -1;
    int udp_ = -1;
    sockaddr_in relay_{};
};

class ProxiedDNS : public ::testing::Test {
protected:
    void SetUp() override {
        static platform::runtime::SerialQueue* const main = new platform::runtime::SerialQueue("test.proxied-dns.main");
        platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
        if (::geteuid() != 0) GTEST_SKIP() << "dante's own hosts file needs a mount namespace (root)";
        for (const char* tool : {"danted", "python3", "unshare"})
            if (transporttest::executablePath({tool}).empty()) GTEST_SKIP() << tool << " is not installed";
        originPort_ = transporttest::freeTCPPort();
        dir_.write("index.html", std::string(originBody));
        origin_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{transporttest::executablePath({"python3"}), "-m", "http.server",
                                     std::to_string(originPort_), "--bind", "127.0.0.1", "--directory", dir_.file("")},
            dir_.file("origin.out"));
        ASSERT_TRUE(origin_->waitUntilListening(originPort_));
        dante_ = std::make_unique<DanteServer>(dir_, false, std::string("127.0.0.1 ") + originName + "\n");
        ASSERT_TRUE(dante_->running) << transporttest::readFile(dir_.file("danted.out"));
    }

    void TearDown() override {
        if (inbound_) inbound_->stop();
        if (provider_) {
            std::promise<void> stopped;
            provider_->stopProxy(0, [&] { stopped.set_value(); });
            stopped.get_future().wait();
        }
        inbound_.reset();
        provider_.reset();
    }

    // Starts the provider with every program routed through dante and these settings, and the local proxy.
    void start(ProxySettings settings) {
        ProxyProfileDTO proxy;
        proxy.id = UUID::random();
        proxy.name = "Dante";
        proxy.type = ProxyType::socks5;
        proxy.host = "127.0.0.1";
        proxy.port = dante_->port;
        proxy.isEnabled = true;
        StartupConfiguration startup;
        startup.proxies.wrappedValue.push_back(proxy);
        startup.defaultMode = ProxyMode::proxy;
        startup.defaultProxyID = proxy.id;
        startup.proxySettings = settings;
        const std::string text = json::encodeJSON(startup);

        auto made = ExtensionComposition::providerFactory(graph()).makeTransparentProxyProvider();
        provider_ = std::dynamic_pointer_cast<TransparentProxyProvider>(made);
        ASSERT_TRUE(provider_);
        pp::TransparentProxyProviderBase::Context context;
        context.protocolConfiguration.providerConfiguration["startupConfig"] = pp::PlistValue(Bytes(text.begin(), text.end()));
        provider_->attach(context);
        std::promise<std::optional<pp::ProviderError>> started;
        provider_->startProxy(std::nullopt, [&](std::optional<pp::ProviderError> error) { started.set_value(error); });
        auto answer = started.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_FALSE(answer.get());

        platform::capture::LocalInboundOptions options;
        options.addresses = {"127.0.0.1"};
        options.port = 0;
        options.provider = [provider = provider_] { return provider; };
        inbound_ = std::make_unique<platform::capture::LocalInboundSource>(std::move(options));
        inbound_->start();
        localPort_ = static_cast<std::uint16_t>(std::stoi(inbound_->listenEndpoints().at(0).port));
    }

    std::string danteLog() { return transporttest::readFile(dir_.file("danted.log")); }
    // The fake addresses the carriers' DNS answers hand out and the provider's flows read.
    FakeIPAllocator& fakeIPs() { return graph().fakeIPs(); }
    // Questions over TCP go through the graph's forwarder, which dials through the proxy connector and
    // is the one the provider's closings reach. One graph for the suite, never freed: a test's relay
    // outlives its test until its idle limit ends it (the test's app never closes its side), and the
    // graph would wait that long before its parts went.
    static ExtensionGraph& graph() {
        static auto* const made = new ExtensionGraph();
        return *made;
    }

    TempDir dir_;
    std::uint16_t originPort_ = 0;
    std::unique_ptr<ServerProcess> origin_;
    std::unique_ptr<DanteServer> dante_;
    std::shared_ptr<TransparentProxyProvider> provider_;
    std::unique_ptr<platform::capture::LocalInboundSource> inbound_;
    std::uint16_t localPort_ = 0;
};

// The answer to an A question for the origin's name, up to its address: the query's header and
// question turned into a response with one A record of one second.
std::string originAnswerBeforeAddress(std::uint16_t id) {
    const Bytes query = proxiedDNSQuery(id, originName);
    return testsupport::toHex(Bytes(query.begin(), query.begin() + 2)) + "8180000100010000 0000" +
           testsupport::toHex(Bytes(query.begin() + 12, query.end())) + "c00c 0001 0001 00000001 0004";
}

// A program that asks for a name through the local proxy's UDP association gets a fake address, and
// its connection to that address reaches the origin by name through dante.
TEST_F(ProxiedDNS, ThroughTheLocalProxyANameResolvesToAFakeAddressThatConnectsByName) {
    start(ProxySettings{});
    LocalSOCKS5Client client(localPort_);
    ASSERT_TRUE(client.associate());
    const auto answer = client.exchange("192.0.2.53", 53, proxiedDNSQuery(0x4d55, originName));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, "192.0.2.53:53");
    const std::string address = proxiedDNSAnswerAddress(answer->payload);
    EXPECT_EQ(testsupport::toHex(Bytes(answer->payload.begin(), answer->payload.end() - 4)),
              testsupport::toHex(hex(originAnswerBeforeAddress(0x4d55))));
    EXPECT_TRUE(isFakeRangeAddress(address)) << address;
    EXPECT_EQ(fakeIPs().domainForIP(address, Date::now()), originName);

    const auto exchange = client.get(address, originPort_);
    EXPECT_EQ(exchange.reply, 0);
    EXPECT_NE(exchange.response.find("200 OK"), std::string::npos) << exchange.response;
    EXPECT_TRUE(exchange.response.ends_with(originBody)) << exchange.response;
    // Only dante's hosts file knows the name: the origin was reached through dante, by name.
    EXPECT_NE(danteLog().find("127.0.0.1." + std::to_string(originPort_)), std::string::npos) << danteLog();
}

// Under transparent capture the source hands the same flows to the provider's entries: the DNS flow
// is answered with a fake address and a TCP flow to it reaches the origin by name.
TEST_F(ProxiedDNS, ThroughTheProviderEntriesANameResolvesToAFakeAddressThatConnectsByName) {
    start(ProxySettings{});
    pp::testing::TestFlowDriver driver(provider_);
    pp::testing::TestFlowOptions options;
    options.metaData.sourceAppAuditToken =
        platform::system::ProcessTable::system().auditToken(platform::system::ownProcessID());
    auto udp = driver.udp(options);
    ASSERT_TRUE(driver.offer(udp.flow, {"192.0.2.53", "53"}));
    udp.app->send(proxiedDNSQuery(0x7a01, originName), {"192.0.2.53", "53"});
    ASSERT_TRUE(udp.app->waitForReceived(1, std::chrono::seconds(60)));
    const auto answer = udp.app->received()[0];
    EXPECT_EQ(answer.endpoint, (pp::HostEndpoint{"192.0.2.53", "53"}));
    EXPECT_EQ(testsupport::toHex(Bytes(answer.data.begin(), answer.data.end() - 4)),
              testsupport::toHex(hex(originAnswerBeforeAddress(0x7a01))));
    const std::string address = proxiedDNSAnswerAddress(answer.data);
    EXPECT_TRUE(isFakeRangeAddress(address)) << address;

    options.remoteEndpoint = {address, std::to_string(originPort_)};
    auto tcp = driver.tcp(options);
    ASSERT_TRUE(driver.offer(tcp.flow));
    tcp.app->send(std::string("GET /index.html HTTP/1.0\r\nHost: ") + originName + "\r\n\r\n");
    EXPECT_TRUE(tcp.app->waitForWriteClosed(std::chrono::seconds(60)));
    EXPECT_NE(tcp.app->receivedText().find("200 OK"), std::string::npos) << tcp.app->receivedText();
    EXPECT_TRUE(tcp.app->receivedText().ends_with(originBody)) << tcp.app->receivedText();
    EXPECT_NE(danteLog().find("127.0.0.1." + std::to_string(originPort_)), std::string::npos) << danteLog();
}

// With DNS redirection off nothing is answered on the device: the query gets no fake address, and
// the proxied program's UDP goes as it did before (its association ends: no carrier takes it yet).
TEST_F(ProxiedDNS, WithRedirectionOffTheQueryGetsNoFakeAddress) {
    ProxySettings settings;
    settings.dnsRedirectMode = DNSRedirectMode::off;
    start(settings);
    LocalSOCKS5Client client(localPort_);
    ASSERT_TRUE(client.associate());
    client.send("192.0.2.53", 53, proxiedDNSQuery(0x0ff0, "redirect-off.muvelo.test"));
    EXPECT_TRUE(client.associationEnded());
    EXPECT_FALSE(fakeIPs().isMapped("redirect-off.muvelo.test"));
}

// A name on the always-real list is resolved for real by the resolver the program asked; a name the
// device does not answer goes over TCP through dante to the remote DNS server of the settings.
TEST_F(ProxiedDNS, NamesThatResolveForRealReachTheAskedResolverOrTheRemoteServerThroughTheProxy) {
    DnsmasqServer dns(dir_, realResolver, 53, {{"real.muvelo.test", "192.0.2.77"}, {"stun.muvelo.test", "192.0.2.78"}});
    if (!dns.running) GTEST_SKIP() << "dnsmasq is not installed or cannot take port 53 of " << realResolver;
    ProxySettings settings;
    settings.alwaysRealIPDomains = "real.muvelo.test";
    settings.remoteDNSServer = realResolver;
    settings.remoteDNSPort = 53;
    start(settings);
    LocalSOCKS5Client client(localPort_);
    ASSERT_TRUE(client.associate());

    const auto real = client.exchange(realResolver, 53, proxiedDNSQuery(0x0a01, "real.muvelo.test"));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->from, std::string(realResolver) + ":53");
    EXPECT_EQ(proxiedDNSAnswerAddress(real->payload), "192.0.2.77");
    EXPECT_FALSE(fakeIPs().isMapped("real.muvelo.test"));

    // The asked resolver does not exist: the answer can only come over TCP through the proxy.
    const auto stun = client.exchange("192.0.2.53", 53, proxiedDNSQuery(0x0a02, "stun.muvelo.test"));
    ASSERT_TRUE(stun);
    EXPECT_EQ(stun->from, "192.0.2.53:53");
    ASSERT_GE(stun->payload.size(), 12u);
    EXPECT_EQ(stun->payload[0] << 8 | stun->payload[1], 0x0a02);
    EXPECT_EQ(proxiedDNSAnswerAddress(stun->payload), "192.0.2.78");
    EXPECT_NE(danteLog().find(std::string(realResolver) + ".53"), std::string::npos) << danteLog();
}

} // namespace
} // namespace muvelo
