#include "extension/udp/UDPHandBackChecks.h"

#include "extension/identity/SenderIdentity.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/provider/testing/TestFlowDriver.h"
#include "platform/system/testing/FakeProcessTable.h"
#include "tests/support/AuditTokens.h"
#include "platform/system/Bundle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using platform::provider::HostEndpoint;
using platform::provider::testing::TestFlowDriver;
using platform::provider::testing::TestFlowOptions;
using platform::system::SocketInfo;
using platform::system::SocketTable;
using platform::system::testing::FakeProcess;
using platform::system::testing::FakeProcessTable;

TEST(UDPDeclineCensus, ReportsEveryHundredthDeclineWithTheTopSources) {
    struct Case {
        std::string name;
        // Sources of the first 99 declines, in order; the 100th is "last".
        std::vector<std::pair<std::optional<std::string>, int>> before;
        std::optional<std::string> last;
        std::string report;
    };
    const std::vector<Case> cases = {
        {"one source", {{std::string("org.a"), 99}}, std::string("org.a"),
         "UDP flows declined to the kernel this session: 100 \u2014 org.a 100"},
        {"unsigned and empty are two sources",
         {{std::nullopt, 60}, {std::string(""), 39}},
         std::string(""),
         "UDP flows declined to the kernel this session: 100 \u2014 unsigned 60,  40"},
        {"ties in text order, larger first",
         {{std::string("org.b"), 30}, {std::string("org.a"), 30}, {std::string("org.c"), 39}},
         std::string("org.c"),
         "UDP flows declined to the kernel this session: 100 \u2014 org.c 40, org.a 30, org.b 30"},
        {"seven sources list five",
         {{std::string("s1"), 40},
          {std::string("s2"), 20},
          {std::string("s3"), 15},
          {std::string("s4"), 10},
          {std::string("s5"), 8},
          {std::string("s6"), 5},
          {std::string("s7"), 1}},
         std::string("s7"),
         "UDP flows declined to the kernel this session: 100 \u2014 s1 40, s2 20, s3 15, s4 10, s5 8 (+2 more sources)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UDPDeclineCensus census;
        int recorded = 0;
        for (const auto& [source, count] : c.before) {
            for (int i = 0; i < count; ++i) {
                const auto report =
                    census.record(source ? std::optional<std::string_view>(*source) : std::nullopt);
                EXPECT_FALSE(report) << "decline " << recorded + 1;
                ++recorded;
            }
        }
        ASSERT_EQ(recorded, 99);
        EXPECT_EQ(census.record(c.last ? std::optional<std::string_view>(*c.last) : std::nullopt), c.report);
        EXPECT_FALSE(census.record(std::string_view("org.a")));  // the 101st
    }
}

TEST(UDPSenderSocketChecks, PortTexts) {
    EXPECT_EQ(UDPSenderSocketChecks::port16("53"), 53);
    EXPECT_EQ(UDPSenderSocketChecks::port16("65535"), 65535);
    EXPECT_FALSE(UDPSenderSocketChecks::port16("65536"));
    EXPECT_FALSE(UDPSenderSocketChecks::port16(""));
    EXPECT_FALSE(UDPSenderSocketChecks::port16("-1"));
    EXPECT_FALSE(UDPSenderSocketChecks::port16("53x"));
}

// A UDP socket of the fake machine: local port, remote port (0: not connected), family and the
// address use the system reads for it.
SocketInfo handBackSocket(std::uint64_t inode, std::uint16_t local, std::uint16_t remote, int family,
                          std::uint8_t uses) {
    SocketInfo info;
    info.kind = SocketInfo::kindInternet;
    info.protocol = IPPROTO_UDP;
    info.family = family;
    info.localPort = htons(local);
    info.foreignPort = htons(remote);
    info.state = remote != 0 ? SocketInfo::stateConnected : 0;
    info.addressFlags = uses;
    info.inode = inode;
    return info;
}

// A token cut to `size` bytes: under 24 it ends before the pid.
Bytes handBackToken(std::int32_t pid, std::size_t size = 32) {
    Bytes token = testsupport::fakeAuditToken(pid);
    token.resize(size, 0);
    return token;
}

// One sending process (pid 4242, fd 3 = socket 9001) whose socket is `socket`, or one with
// `descriptorCount` descriptors and no socket at all.
struct HandBackMachine {
    FakeProcessTable processes;
    std::vector<SocketInfo> sockets;
    std::unique_ptr<SenderIdentity> identity;
    std::vector<std::string> keys;

    HandBackMachine(std::optional<SocketInfo> socket, int descriptorCount = 0) {
        FakeProcess sender;
        sender.pid = 4242;
        sender.executable = "/usr/bin/sender";
        if (socket) {
            sender.descriptors.emplace_back(3, "socket:[9001]");
            socket->inode = 9001;
            sockets.push_back(*socket);
        }
        for (int fd = 0; fd < descriptorCount; ++fd) sender.descriptors.emplace_back(10 + fd, "/dev/null");
        processes.add(sender);
        SenderIdentity::Sources sources;
        sources.table = &processes.table();
        sources.sockets = [this] { return SocketTable(sockets); };
        identity = std::make_unique<SenderIdentity>(std::move(sources));
    }

    UDPSenderSocketChecks checks() {
        UDPSenderSocketChecks::Sources sources;
        sources.identity = identity.get();
        sources.executablePath = [](UDPSenderSocketChecks::Token) { return std::optional<std::string>("/usr/bin/sender"); };
        std::uint64_t tick = 0;
        sources.uptimeNanoseconds = [tick]() mutable { return tick += 7'000; };
        sources.shouldLogNoisy = [this](std::string_view key) {
            keys.emplace_back(key);
            return true;
        };
        return UDPSenderSocketChecks(std::move(sources));
    }
};

TEST(UDPSenderSocketChecks, ConnectCheckNearAWake) {
    struct Case {
        std::string name;
        std::optional<SocketInfo> socket;
        int descriptors = 0;
        std::optional<std::string> initialPort;  // none: no initial endpoint
        std::int32_t pid = 4242;
        std::size_t tokenSize = 32;
        ConnectedSocketFinding expected;
        std::string key;   // "" = nothing logged
        std::string line;
    };
    const std::vector<Case> cases = {
        {"connected to the destination port", handBackSocket(0, 51000, 4500, AF_INET, SocketInfo::usesIPv4), 0,
         "4500", 4242, 32, ConnectedSocketFinding::owns, "connected-udp-check-org.app-owns",
         "[org.app] Connect check near a wake, local port 51000 (pid 4242): connected to port 4500, read in 7 \u00B5s"},
        {"connected elsewhere", handBackSocket(0, 51000, 4501, AF_INET, SocketInfo::usesIPv4), 0, "4500", 4242, 32,
         ConnectedSocketFinding::none, "connected-udp-check-org.app-none",
         "[org.app] Connect check near a wake, local port 51000 (pid 4242): none connected to port 4500, read in 7 "
         "\u00B5s"},
        {"any port without an endpoint", handBackSocket(0, 51000, 4501, AF_INET, SocketInfo::usesIPv4), 0,
         std::nullopt, 4242, 32, ConnectedSocketFinding::owns, "connected-udp-check-org.app-owns",
         "[org.app] Connect check near a wake, local port 51000 (pid 4242): connected to port any, read in 7 \u00B5s"},
        {"bound but not connected", handBackSocket(0, 51000, 0, AF_INET, SocketInfo::usesIPv4), 0, "4500", 4242, 32,
         ConnectedSocketFinding::none, "connected-udp-check-org.app-none",
         "[org.app] Connect check near a wake, local port 51000 (pid 4242): none connected to port 4500, read in 7 "
         "\u00B5s"},
        {"another local port", handBackSocket(0, 51001, 4500, AF_INET, SocketInfo::usesIPv4), 0, "4500", 4242, 32,
         ConnectedSocketFinding::none, "connected-udp-check-org.app-none",
         "[org.app] Connect check near a wake, local port 51000 (pid 4242): none connected to port 4500, read in 7 "
         "\u00B5s"},
        {"a table longer than the search", std::nullopt, 1100, "4500", 4242, 32, ConnectedSocketFinding::cutShort,
         "connected-udp-check-org.app-inconclusive",
         "[org.app] Connect check near a wake, local port 51000 (pid 4242): no match among the first 1024 of 1100 "
         "descriptors, read in 7 \u00B5s"},
        {"a process that is gone", std::nullopt, 0, "4500", 777, 32, ConnectedSocketFinding::unreadable,
         "connected-udp-check-org.app-inconclusive",
         "[org.app] Connect check near a wake, local port 51000 (pid 777): descriptor table unreadable, read in 7 "
         "\u00B5s"},
        {"a token without a pid", handBackSocket(0, 51000, 4500, AF_INET, SocketInfo::usesIPv4), 0, "4500", 4242, 20,
         ConnectedSocketFinding::unreadable, "", ""},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("flow=info");
        HandBackMachine machine(c.socket, c.descriptors);
        TestFlowOptions options;
        options.origin.localEndpoint = HostEndpoint{"10.0.0.2", "51000"};
        auto udp = driver.udp(options);
        std::optional<HostEndpoint> initial;
        if (c.initialPort) initial = HostEndpoint{"192.0.2.8", *c.initialPort};
        const auto finding =
            machine.checks().checkConnectedSocketNearWake(udp.flow, handBackToken(c.pid, c.tokenSize), "org.app", initial);
        EXPECT_EQ(finding, c.expected);
        EXPECT_EQ(machine.keys, c.key.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.key});
        EXPECT_EQ(logs.texts(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

TEST(UDPSenderSocketChecks, IPv6SocketTakenToIPv4) {
    struct Case {
        std::string name;
        std::optional<SocketInfo> socket;
        std::int32_t pid = 4242;
        std::size_t tokenSize = 32;
        std::string signing = "";
        bool expected;
        std::string key;  // "" = nothing logged
        std::string line;
    };
    const std::vector<Case> cases = {
        {"unconnected IPv6 socket used for IPv4", handBackSocket(0, 51000, 0, AF_INET6, SocketInfo::usesIPv4), 4242,
         32, "org.app", true, "ipv6-socket-check-org.app-true",
         "[org.app] UDP socket on local port 51000 (pid 4242): IPv6, not connected, taken to IPv4, read in 7 \u00B5s"},
        {"unsigned sender named by its executable", handBackSocket(0, 51000, 0, AF_INET6, SocketInfo::usesIPv4), 4242,
         32, "", true, "ipv6-socket-check--true",
         "[/usr/bin/sender] UDP socket on local port 51000 (pid 4242): IPv6, not connected, taken to IPv4, read in 7 "
         "\u00B5s"},
        {"native IPv6 socket", handBackSocket(0, 51000, 0, AF_INET6, SocketInfo::usesIPv6), 4242, 32, "org.app", false,
         "ipv6-socket-check-org.app-false",
         "[org.app] UDP socket on local port 51000 (pid 4242): not an unconnected IPv6 one taken to IPv4, read in 7 "
         "\u00B5s"},
        {"connected IPv6 socket", handBackSocket(0, 51000, 53, AF_INET6, SocketInfo::usesIPv4), 4242, 32, "org.app",
         false, "ipv6-socket-check-org.app-false",
         "[org.app] UDP socket on local port 51000 (pid 4242): not an unconnected IPv6 one taken to IPv4, read in 7 "
         "\u00B5s"},
        {"IPv4 socket", handBackSocket(0, 51000, 0, AF_INET, SocketInfo::usesIPv4), 4242, 32, "org.app", false,
         "ipv6-socket-check-org.app-false",
         "[org.app] UDP socket on local port 51000 (pid 4242): not an unconnected IPv6 one taken to IPv4, read in 7 "
         "\u00B5s"},
        {"unreadable table warns and declines", std::nullopt, 777, 32, "org.app", false,
         "ipv6-socket-inconclusive-777",
         "[org.app] UDP socket on local port 51000 (pid 777) not found: descriptor table unreadable, read in 7 "
         "\u00B5s; the flow is declined"},
        {"a token without a pid", handBackSocket(0, 51000, 0, AF_INET6, SocketInfo::usesIPv4), 4242, 23, "org.app",
         false, "", ""},
    };
    TestFlowDriver driver;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::log::testing::LogCapture logs("flow=info");
        HandBackMachine machine(c.socket);
        TestFlowOptions options;
        options.origin.localEndpoint = HostEndpoint{"::ffff:10.0.0.2", "51000"};
        auto udp = driver.udp(options);
        EXPECT_EQ(machine.checks().findUDPSocketOwner(udp.flow, handBackToken(c.pid, c.tokenSize), c.signing),
                  c.expected);
        EXPECT_EQ(machine.keys, c.key.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.key});
        EXPECT_EQ(logs.texts(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    }
}

// A UDP socket of this process on loopback, closed with the object.
struct HandBackLoopbackSocket {
    int fd = -1;
    std::uint16_t port = 0;

    HandBackLoopbackSocket(int family, const char* address, bool v6only = true) {
        fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof(sockaddr_in);
        } else {
            const int only = v6only ? 1 : 0;
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return;
        length = sizeof storage;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~HandBackLoopbackSocket() {
        if (fd >= 0) ::close(fd);
    }
    bool connectTo(std::uint16_t peerPort) const {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(peerPort);
        ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    }
};

// The look-ups on this machine's own /proc and sock_diag, for sockets this test holds.
TEST(UDPSenderSocketChecks, FindsThisProcessOwnLoopbackSockets) {
    const auto token = platform::system::ProcessTable::system().auditToken(platform::system::ownProcessID());
    ASSERT_TRUE(token);
    const platform::system::SystemProcessAttribution attribution;
    const SenderIdentity identity(SenderIdentity::liveSources(attribution.responsible));
    UDPSenderSocketChecks::Sources sources;
    sources.identity = &identity;
    const UDPSenderSocketChecks checks(std::move(sources));
    TestFlowDriver driver;
    const auto flowFrom = [&driver](const std::string& host, std::uint16_t port) {
        TestFlowOptions options;
        options.origin.localEndpoint = HostEndpoint{host, std::to_string(port)};
        return driver.udp(options).flow;
    };

    const HandBackLoopbackSocket mapped(AF_INET6, "::ffff:127.0.0.1", false);
    const HandBackLoopbackSocket native(AF_INET6, "::1");
    const HandBackLoopbackSocket plain(AF_INET, "127.0.0.1");
    ASSERT_NE(mapped.port, 0);
    ASSERT_NE(native.port, 0);
    ASSERT_NE(plain.port, 0);
    EXPECT_TRUE(checks.findUDPSocketOwner(flowFrom("127.0.0.1", mapped.port), *token, "org.app"));
    EXPECT_FALSE(checks.findUDPSocketOwner(flowFrom("::1", native.port), *token, "org.app"));
    EXPECT_FALSE(checks.findUDPSocketOwner(flowFrom("127.0.0.1", plain.port), *token, "org.app"));

    const HandBackLoopbackSocket peer(AF_INET, "127.0.0.1");
    const HandBackLoopbackSocket connected(AF_INET, "127.0.0.1");
    ASSERT_TRUE(connected.connectTo(peer.port));
    const auto connectedFlow = flowFrom("127.0.0.1", connected.port);
    const std::string peerPort = std::to_string(peer.port);
    const std::string otherPort = std::to_string(static_cast<std::uint16_t>(peer.port + 1));
    EXPECT_EQ(checks.checkConnectedSocketNearWake(connectedFlow, *token, "org.app", HostEndpoint{"127.0.0.1", peerPort}),
              ConnectedSocketFinding::owns);
    EXPECT_EQ(checks.checkConnectedSocketNearWake(connectedFlow, *token, "org.app", std::nullopt),
              ConnectedSocketFinding::owns);
    EXPECT_EQ(checks.checkConnectedSocketNearWake(connectedFlow, *token, "org.app", HostEndpoint{"127.0.0.1", otherPort}),
              ConnectedSocketFinding::none);
    EXPECT_EQ(checks.checkConnectedSocketNearWake(flowFrom("127.0.0.1", plain.port), *token, "org.app",
                                                  HostEndpoint{"127.0.0.1", peerPort}),
              ConnectedSocketFinding::none);
}

} // namespace
} // namespace muvelo
