// The direct resolver against UDP DNS responders that the test runs on 127.0.0.1.

#include "extension/connector/ProxyConnector.h"
#include "extension/dns/DirectDNSResolver.h"
#include "extension/dns/DNSQueryResponder.h"
#include "extension/dns/InterfaceDNSServers.h"
#include "tests/support/RuntimeTestSupport.h"
#include "tests/support/Sockets.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

namespace muvelo {
namespace {

using platform::runtime::testsupport::blockOn;

// A reply to `query` with the given answer records (each already encoded after the question).
Bytes resolverTestReply(const Bytes& query, std::vector<Bytes> answers, std::optional<std::uint16_t> id = std::nullopt) {
    // The reply starts as a copy of the query's header and question, so identifier and question
    // count carry over. When no question can be read only the 12 header bytes are copied, so the
    // query has to be at least 12 bytes long.
    auto question = DNSQueryResponder::question(query);
    Bytes reply(query.begin(), query.begin() + (question ? question->end : 12));
    // 0x81 sets the response and recursion-desired bits; 0x80 sets recursion-available with
    // response code 0, so the reply reads as a success.
    reply[2] = 0x81;
    reply[3] = 0x80;
    // Only the low byte of the answer count is written. Byte 6 keeps the query's value, so this
    // works for up to 255 answers to a query that itself counts none.
    reply[7] = static_cast<std::uint8_t>(answers.size());
    if (id) {
        // The identifier goes out high byte first: 0x1234 becomes 0x12, 0x34.
        reply[0] = std::uint8_t(*id >> 8);
        reply[1] = std::uint8_t(*id);
    }
    for (const auto& a : answers) reply.insert(reply.end(), a.begin(), a.end());
    return reply;
}
// One A record. 0xC00C is a compression pointer to offset 12, where the question's name begins
// right after the header; then come type 1, class 1, a lifetime of 0x3C = 60 seconds and a data
// length of 4.
Bytes resolverTestA(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, a, b, c, d};
}
// Type 5 with two bytes of data, again a pointer to offset 12, so the alias names the question's
// own name. It serves as a record that must be stepped over to reach an address.
Bytes resolverTestCNAME() { return {0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0xC0, 0x0C}; }
// Type 0x1C is AAAA. The 12 fixed bytes announce 0x10 bytes of data, and the resize appends them,
// each with value 1, for 28 bytes in all.
Bytes resolverTestAAAA() {
    Bytes r = {0xC0, 0x0C, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x10};
    r.resize(r.size() + 16, 1);
    return r;
}

// A UDP DNS responder on 127.0.0.1 that answers each query through `answer` (none: stays silent).
class UDPTestResponder {
public:
    // The socket is bound before the thread starts, so port() is valid as soon as the constructor
    // returns. Starting the thread in the body also means that mutex_ and queries_, declared after
    // thread_, exist before run() uses them.
    explicit UDPTestResponder(std::function<std::optional<Bytes>(const Bytes&)> answer) : answer_(std::move(answer)) {
        std::tie(fd_, port_) = testsupport::boundLoopbackSocket(SOCK_DGRAM);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: run() uses fd_ until it has seen stop_, so the socket may be closed only
    // after the join.
    ~UDPTestResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, because the responder thread may append while a test
    // looks at the list.
    std::vector<Bytes> queries() const {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop look at stop_ again when nothing arrives; without it
            // the destructor's join could wait forever.
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) continue;
            Bytes query(buffer, buffer + n);
            {
                // The query is stored before its reply is sent, so a test that has received an
                // answer also finds the query in queries().
                std::lock_guard lock(mutex_);
                queries_.push_back(query);
            }
            if (auto reply = answer_(query))
                ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    // Called on the responder thread, not on the test's.
    std::function<std::optional<Bytes>(const Bytes&)> answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Bytes> queries_;
};

struct DirectDNSResolverFixture : ::testing::Test {
    FakeIPAllocator allocator;
    ObservedResolvers observed;
    // The initializer takes the addresses of allocator and observed, so both have to stay declared
    // above env. What is not replaced here keeps the value from live().
    DirectDNSResolver::Environment env = [this] {
        DirectDNSResolver::Environment e = DirectDNSResolver::Environment::live();
        e.allocator = &allocator;
        e.observed = &observed;
        return e;
    }();
    ObservedResolvers::Endpoint at(const UDPTestResponder& r) { return {"127.0.0.1", r.port()}; }
};

// Both responders are observed, but only the one stored with the name's fake address may be asked.
// Their answers differ in the last byte, 7 against 8, so the result tells which one replied.
TEST_F(DirectDNSResolverFixture, AskedResolverFirstThenObservedOnes) {
    UDPTestResponder good([](const Bytes& q) { return resolverTestReply(q, {resolverTestA(192, 0, 2, 7)}); });
    UDPTestResponder other([](const Bytes& q) { return resolverTestReply(q, {resolverTestA(192, 0, 2, 8)}); });
    observed.record("127.0.0.1", other.port());
    observed.record("127.0.0.1", good.port());
    // This stores good's endpoint as the resolver for app.example. The lookup below spells the
    // name with a final dot and must still find it.
    allocator.allocate("app.example", {"k"}, at(good), Date::now());

    auto resolution = blockOn(DirectDNSResolver::resolve("app.example.", env));
    ASSERT_TRUE(resolution);
    EXPECT_EQ(*resolution, (DirectDNSResolver::Resolution{"192.0.2.7", "127.0.0.1:" + std::to_string(good.port()),
                                                          DirectDNSResolver::Resolution::Origin::askedByApp}));
    ASSERT_EQ(good.queries().size(), 1u);
    EXPECT_TRUE(other.queries().empty());
    // The question went out as an A query with RD, for the name without its final dot.
    auto question = DNSQueryResponder::question(good.queries()[0]);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->qname, "app.example");
    // Byte 2 equal to 0x01 means that recursion desired is the only flag set there. Bytes 0 and 1
    // form the identifier, which must not be zero.
    EXPECT_EQ(good.queries()[0][2], 0x01);
    EXPECT_NE(good.queries()[0][0] * 256 + good.queries()[0][1], 0);
}

TEST_F(DirectDNSResolverFixture, ForeignIDsMissingRecordsAndSilenceMoveOnToTheNextResolver) {
    UDPTestResponder foreign([](const Bytes& q) {
        // XOR with a nonzero constant changes every identifier, so this reply can never match its
        // query: 0x1234 comes back as 0x486E.
        std::uint16_t id = static_cast<std::uint16_t>(((q[0] << 8) | q[1]) ^ 0x5A5A);
        return resolverTestReply(q, {resolverTestA(192, 0, 2, 66)}, id);
    });
    UDPTestResponder chained([](const Bytes& q) {
        return resolverTestReply(q, {resolverTestCNAME(), resolverTestA(192, 0, 2, 9), resolverTestA(192, 0, 2, 10)});
    });
    UDPTestResponder aaaaOnly([](const Bytes& q) { return resolverTestReply(q, {resolverTestAAAA()}); });
    UDPTestResponder silent([](const Bytes&) { return std::optional<Bytes>(); });

    // Newest first: the foreign one is asked first, then the chained one, with a new identifier.
    observed.record("127.0.0.1", chained.port());
    observed.record("127.0.0.1", foreign.port());
    auto resolution = blockOn(DirectDNSResolver::resolve("cdn.example", env));
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->ipv4, "192.0.2.9");
    EXPECT_EQ(resolution->origin, DirectDNSResolver::Resolution::Origin::observed);
    // One query each: the reply with the foreign identifier is neither accepted nor a reason to
    // ask the same resolver again.
    ASSERT_EQ(foreign.queries().size(), 1u);
    ASSERT_EQ(chained.queries().size(), 1u);
    EXPECT_NE(foreign.queries()[0][0] * 256 + foreign.queries()[0][1], chained.queries()[0][0] * 256 + chained.queries()[0][1]);

    // With the list cleared, the AAAA-only responder has no successor, so its well-formed reply
    // without an A record leaves the result empty.
    observed.clear();
    observed.record("127.0.0.1", aaaaOnly.port());
    EXPECT_FALSE(blockOn(DirectDNSResolver::resolve("v6.example", env)));

    // A resolver that never answers costs one deadline; the next one still answers.
    observed.clear();
    observed.record("127.0.0.1", chained.port());
    observed.record("127.0.0.1", silent.port());
    resolution = blockOn(DirectDNSResolver::resolve("slow.example", env));
    ASSERT_TRUE(resolution);
    EXPECT_EQ(resolution->ipv4, "192.0.2.9");
    EXPECT_EQ(silent.queries().size(), 1u);
}

TEST_F(DirectDNSResolverFixture, NothingToAskOrNothingToEncodeSendsNothing) {
    UDPTestResponder good([](const Bytes& q) { return resolverTestReply(q, {resolverTestA(192, 0, 2, 7)}); });
    EXPECT_FALSE(blockOn(DirectDNSResolver::resolve("nobody.example", env)));
    observed.record("127.0.0.1", good.port());
    // None of these fits a DNS question: an empty label, a label of 64 bytes where 63 is the
    // limit, a name of 254 characters, and a name with bytes outside ASCII.
    for (const std::string& name : {std::string("a..b"), std::string(64, 'x') + ".com", std::string(254, 'a'),
                                    std::string("caf\xC3\xA9.com")})
        EXPECT_FALSE(blockOn(DirectDNSResolver::resolve(name, env))) << name;
    EXPECT_TRUE(good.queries().empty());

    ObservedResolvers none;
    // The copy still points to the fixture's allocator; only its observed resolvers are swapped
    // for an empty list. The last call uses env itself, where good is still recorded, and gets the
    // bare address.
    DirectDNSResolver::Environment withoutResolvers = env;
    withoutResolvers.observed = &none;
    EXPECT_FALSE(blockOn(DirectDNSResolver::resolveFakeMappedForDirectUDP("nobody.example", "t1", withoutResolvers)));
    EXPECT_EQ(blockOn(DirectDNSResolver::resolveFakeMappedForDirectUDP("x.example", "t1", env)), "192.0.2.7");
}

// A resolver that never answers ends the exchange with the connector's timeout.
TEST_F(DirectDNSResolverFixture, SilentResolverEndsWithTheConnectorTimeout) {
    UDPTestResponder silent([](const Bytes&) { return std::optional<Bytes>(); });
    // Twelve zero bytes are just a header; the content does not matter because the responder never
    // replies.
    const Bytes query(12, 0);
    try {
        blockOn(DirectDNSResolver::query(query, "127.0.0.1", silent.port(), std::nullopt, 0.2));
        // Reached only if the 0.2 second limit passes without an exception, which would otherwise
        // let the test succeed silently.
        ADD_FAILURE() << "no error";
    } catch (const ProxyConnectorError& e) {
        EXPECT_EQ(e.errorCase(), ProxyConnectorError::Case::timeout);
        EXPECT_STREQ(e.what(), "Proxy connection timeout");
    }
}

// Servers come from a fixed list and exchange replaces the network, so the test sees exactly which
// servers are asked, in what order and on which port.
TEST_F(DirectDNSResolverFixture, InterfaceServersFirstTwoOnlyWithZones) {
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    env.interfaceServers = [](const std::string& name) {
        std::vector<InterfaceDNSServers::Service> services = {
            {{"eth0", "eth0"}, {"192.0.2.1", "fe80::1", "192.0.2.3"}},
            {{"eth1"}, {"192.0.2.99"}},
        };
        return InterfaceDNSServers::servers(name, services);
    };
    env.exchange = [&asked](Bytes q, std::string server, std::uint16_t port,
                            std::optional<platform::net::Interface> interface) -> asio::awaitable<Bytes> {
        asked.emplace_back(server, port);
        // EXPECT and not ASSERT, since ASSERT leaves with a plain return, which a coroutine does
        // not allow.
        EXPECT_TRUE(interface);
        // The first server times out; the error must move the resolver on to the second instead of
        // ending the lookup.
        if (asked.size() == 1) throw ProxyConnectorError(ProxyConnectorError::Case::timeout);
        co_return resolverTestReply(q, {resolverTestA(198, 51, 100, 1)});
    };
    platform::net::Interface eth0;
    eth0.name = "eth0";
    auto resolution = blockOn(DirectDNSResolver::resolveThroughInterface("host.example", eth0, env));
    ASSERT_TRUE(resolution);
    EXPECT_EQ(*resolution, (DirectDNSResolver::Resolution{"198.51.100.1", "fe80::1%eth0:53 via eth0",
                                                          DirectDNSResolver::Resolution::Origin::interface}));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"192.0.2.1", 53}, {"fe80::1%eth0", 53}}));

    // Now each exchange yields an empty reply, so both allowed servers fail and the result is
    // empty. The log is cleared first so that the count covers this lookup alone.
    asked.clear();
    env.exchange = [&asked](Bytes, std::string server, std::uint16_t port,
                            std::optional<platform::net::Interface>) -> asio::awaitable<Bytes> {
        asked.emplace_back(server, port);
        co_return Bytes{};
    };
    EXPECT_FALSE(blockOn(DirectDNSResolver::resolveThroughInterface("host.example", eth0, env)));
    EXPECT_EQ(asked.size(), 2u);  // the third server is never asked
    // No service lists wlan0, so there is no server and exchange is never called.
    platform::net::Interface wlan;
    wlan.name = "wlan0";
    asked.clear();
    EXPECT_FALSE(blockOn(DirectDNSResolver::resolveThroughInterface("host.example", wlan, env)));
    EXPECT_TRUE(asked.empty());
}

TEST(InterfaceDNSServersList, ZonesRepeatsAndAllServers) {
    std::vector<InterfaceDNSServers::Service> services = {
        {{"en0"}, {"fe80::1", "fe80::1%en1", "192.0.2.1", "2001:db8::1"}},
        {{"en0"}, {"192.0.2.1", "192.0.2.2"}},
        {{"en1"}, {"192.0.2.9"}},
    };
    EXPECT_EQ(InterfaceDNSServers::servers("en0", services),
              (std::vector<std::string>{"fe80::1%en0", "fe80::1%en1", "192.0.2.1", "2001:db8::1", "192.0.2.2"}));
    EXPECT_TRUE(InterfaceDNSServers::servers("", services).empty());
    // Across all services no zone is added, as fe80::1 shows; repeats are still dropped in order
    // of first appearance.
    EXPECT_EQ(InterfaceDNSServers::allServers([services] { return services; }),
              (std::vector<std::string>{"fe80::1", "fe80::1%en1", "192.0.2.1", "2001:db8::1", "192.0.2.2", "192.0.2.9"}));
    EXPECT_TRUE(InterfaceDNSServers::allServers({}).empty());
}

} // namespace
} // namespace muvelo
