/*
 * Runs the prober's SOCKS5 steps one at a time, greeting, CONNECT, UDP ASSOCIATE and the DNS
 * question through the relay, against peers that answer from a script. Each test hands the step a
 * connection that is already ready, lets the virtual clock run, and then compares the outcome and,
 * in most tests, the exact bytes written. The first three steps report failure as an error, while
 * the DNS step returns a failed ProbeStep as its value. Time moves just when a test moves it, so
 * timeouts are exact and cost no real waiting.
 */
#include "tests/app/reachability/ProbePrinting.h"
#include "app/reachability/ProbeWire.h"
#include "tests/app/reachability/ScriptedPeer.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using namespace reachabilitytest;
using rt::testing::VirtualTimeExecutor;

struct GreetingCase {
    const char* name;
    // Unset and empty differ: two empty strings still offer the password method and send two zero
    // lengths, while a username without a password offers no authentication alone.
    std::optional<std::string> username, password;
    std::vector<Answer> script;
    // What the whole exchange wrote, greeting and login joined. For "a" and "b" that is 5 2 0 2,
    // then 1 1 'a' 1 'b' once the server has chosen method 2.
    Bytes sent;
    std::string error;  // empty: accepted
};

TEST(SOCKS5ProbeGreeting, Table) {
    // One more than a length byte can hold; 256 would be sent as 0. The length matters just once
    // the server asks for a login, so the greeting has already gone out by then.
    const std::string long256(256, 'u');
    const GreetingCase cases[] = {
        {"no credentials", {}, {}, {Answer::of({5, 0})}, {5, 1, 0}, ""},
        {"user without password offers no auth", "u", {}, {Answer::of({5, 2})}, {5, 1, 0}, "auth required"},
        {"empty credentials are present", "", "", {Answer::of({5, 2}), Answer::of({1, 0})}, {5, 2, 0, 2, 1, 0, 0}, ""},
        {"extra bytes after the selection", {}, {}, {Answer::of({5, 0, 9, 9})}, {5, 1, 0}, ""},
        {"wrong version", {}, {}, {Answer::of({4, 0})}, {5, 1, 0}, "bad SOCKS5 reply"},
        {"one byte then close", {}, {}, {Answer::last({5})}, {5, 1, 0}, "bad SOCKS5 reply"},
        {"GSSAPI never offered", {}, {}, {Answer::of({5, 1})}, {5, 1, 0}, ""},
        {"no acceptable method", {}, {}, {Answer::of({5, 0xFF})}, {5, 1, 0}, "no acceptable auth method"},
        {"status version ignored", "a", "b", {Answer::of({5, 2}), Answer::of({5, 0})},
         {5, 2, 0, 2, 1, 1, 'a', 1, 'b'}, ""},
        {"wrong password", "a", "b", {Answer::of({5, 2}), Answer::of({1, 1})}, {5, 2, 0, 2, 1, 1, 'a', 1, 'b'},
         "auth failed"},
        {"user over 255 bytes sends nothing more", long256, "p", {Answer::of({5, 2})}, {5, 2, 0, 2},
         "credentials longer than SOCKS5 allows"},
        {"closed before the selection", {}, {}, {Answer::close()}, {5, 1, 0}, "no data"},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        auto dialer = std::make_shared<ScriptedDialer>(vt);
        ProxyProber prober = virtualProber(vt, dialer);
        auto peer = readyPeer(vt, c.script);
        auto run = startVoid(vt, socks5probe::greet(prober, peer, c.username, c.password));
        settle(vt, run, 1);
        // The error and the bytes mean something just after the step has ended, so a step still
        // waiting stops the test here.
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(errorText(run->error), c.error) << c.name;
        EXPECT_EQ(peer->fake().sentBytes(), c.sent) << c.name;
    }
    // A username of exactly 255 bytes goes out with its length.
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    auto peer = readyPeer(vt, {Answer::of({5, 2}), Answer::of({1, 0})});
    auto run = startVoid(vt, socks5probe::greet(prober, peer, std::string(255, 'u'), "p"));
    settle(vt, run, 1);
    EXPECT_EQ(errorText(run->error), "");
    // Greeting 4, version and username length 2, username 255, password length 1, password 1: 263
    // bytes. Index 5 is the username length, after the greeting at 0 to 3 and the login version at
    // 4.
    EXPECT_EQ(peer->fake().sentBytes().size(), 4u + 2 + 255 + 1 + 1);
    EXPECT_EQ(peer->fake().sentBytes()[5], 0xFF);
}

struct ConnectCase {
    const char* name;
    std::string host;
    uint16_t port;
    std::vector<Answer> script;
    std::string error;
};

TEST(SOCKS5ProbeConnect, Table) {
    // Version and code are enough to decide, so a two-byte reply passes as well as a full one. A
    // wrong version is refused even with code 0, and a refusal carries both the number and its
    // meaning.
    const ConnectCase cases[] = {
        {"accepted, two bytes", "a.test", 80, {Answer::of({5, 0})}, ""},
        {"accepted, full reply", "a.test", 80, {Answer::of({5, 0, 0, 1, 1, 2, 3, 4, 0, 80})}, ""},
        {"refused 5", "a.test", 80, {Answer::of({5, 5})}, "CONNECT refused (code 5: Connection refused)"},
        {"refused 255", "a.test", 80, {Answer::of({5, 0xFF})}, "CONNECT refused (code 255: Unassigned reply)"},
        {"wrong version with code 0", "a.test", 80, {Answer::of({4, 0})}, "bad CONNECT reply"},
        {"one byte then close", "a.test", 80, {Answer::last({5})}, "bad CONNECT reply"},
        {"empty host", "", 443, {Answer::of({5, 0})}, ""},
        {"host of 255 bytes", std::string(255, 'h'), 80, {Answer::of({5, 0})}, ""},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
        auto peer = readyPeer(vt, c.script);
        auto run = startVoid(vt, socks5probe::connect(prober, peer, c.host, c.port));
        settle(vt, run, 1);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(errorText(run->error), c.error) << c.name;
        // The host goes out as a name, type 3, after its length, and the port follows with its
        // high byte first. An empty host with port 443 gives 5 1 0 3 0 1 187.
        Bytes expected{5, 1, 0, 3, uint8_t(c.host.size())};
        expected.insert(expected.end(), c.host.begin(), c.host.end());
        expected.push_back(uint8_t(c.port >> 8));
        expected.push_back(uint8_t(c.port & 0xff));
        EXPECT_EQ(peer->fake().sentBytes(), expected) << c.name;
    }
}

// The length byte would wrap: the request is refused before a byte is written.
TEST(SOCKS5ProbeConnect, HostOver255BytesWritesNothing) {
    VirtualTimeExecutor vt;
    ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
    // The scripted answer would accept the request, so the error can come just from the length
    // check made before writing.
    auto peer = readyPeer(vt, {Answer::of({5, 0})});
    auto run = startVoid(vt, socks5probe::connect(prober, peer, std::string(256, 'h'), 80));
    settle(vt, run, 1);
    EXPECT_EQ(errorText(run->error), "domain too long");
    EXPECT_TRUE(peer->fake().sentBytes().empty());
    EXPECT_EQ(peer->receives(), 0);
}

struct AssociateCase {
    const char* name;
    std::vector<Answer> script;
    std::string host;  // empty with an error
    uint16_t port;
    std::string error;
};

TEST(SOCKS5ProbeAssociate, Table) {
    // Header 4 bytes plus 16 zero address bytes make 20, then port 0x1F90, which is 8080.
    const Bytes v6zero = [] {
        Bytes b{5, 0, 0, 4};
        b.resize(20, 0);
        b.push_back(0x1F);
        b.push_back(0x90);
        return b;
    }();
    // Filled to 19 bytes so that the 1 becomes the last of the 16 address bytes; the port is 53.
    const Bytes v6doc = [] {
        Bytes b{5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8};
        b.resize(19, 0);
        b.push_back(1);
        b.push_back(0);
        b.push_back(53);
        return b;
    }();
    const Bytes named{5, 0, 0, 3, 11, 'r', 'e', 'l', 'a', 'y', '.', 'l', 'o', 'c', 'a', 'l', 0x04, 0x00};
    const AssociateCase cases[] = {
        {"one read", {Answer::of({5, 0, 0, 1, 0xC0, 0, 2, 7, 0x1F, 0x90})}, "192.0.2.7", 8080, ""},
        {"split 4/3/3", {Answer::of({5, 0, 0, 1}), Answer::of({0xC0, 0, 2}), Answer::of({7, 0x1F, 0x90})}, "192.0.2.7",
         8080, ""},
        {"unspecified v4", {Answer::of({5, 0, 0, 1, 0, 0, 0, 0, 0x1F, 0x90})}, "proxy.test", 8080, ""},
        {"unspecified v6", {Answer::of(v6zero)}, "proxy.test", 8080, ""},
        {"v6 groups unshortened", {Answer::of(v6doc)}, "2001:db8:0:0:0:0:0:1", 53, ""},
        {"name", {Answer::of(named)}, "relay.local", 1024, ""},
        {"name split at its length byte", {Answer::of({5, 0, 0, 3}), Answer::of(Bytes(named.begin() + 4, named.end()))},
         "relay.local", 1024, ""},
        {"name not UTF-8", {Answer::of({5, 0, 0, 3, 2, 0xC3, 0x28, 0, 9})}, "proxy.test", 9, ""},
        {"name 0.0.0.0", {Answer::of({5, 0, 0, 3, 7, '0', '.', '0', '.', '0', '.', '0', 0, 9})}, "proxy.test", 9, ""},
        {"extra bytes dropped", {Answer::of({5, 0, 0, 1, 1, 2, 3, 4, 0, 9, 0xAA, 0xBB})}, "1.2.3.4", 9, ""},
        {"rejected 7", {Answer::of({5, 7, 0, 1})}, "", 0, "ASSOCIATE rejected (code 7: Command not supported)"},
        {"bad address type", {Answer::of({5, 0, 0, 5})}, "", 0, "bad ASSOCIATE address type"},
        {"bad version", {Answer::of({4, 0, 0, 1})}, "", 0, "bad ASSOCIATE reply"},
        // Short replies end the step; nothing is read past what arrived.
        {"one byte then close", {Answer::last({5})}, "", 0, "bad ASSOCIATE reply"},
        {"two bytes then close", {Answer::last({5, 0})}, "", 0, "bad ASSOCIATE reply"},
        {"three bytes then close", {Answer::last({5, 0, 0})}, "", 0, "bad ASSOCIATE reply"},
        {"short rejection still says its code", {Answer::last({5, 1})}, "", 0, "ASSOCIATE rejected (code 1: General SOCKS server failure)"},
        {"address cut short", {Answer::last({5, 0, 0, 1, 1, 2})}, "", 0, "no data"},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        ProxyProber prober = virtualProber(vt, std::make_shared<ScriptedDialer>(vt));
        auto peer = readyPeer(vt, c.script);
        auto run = start(vt, socks5probe::udpAssociate(prober, peer, "proxy.test"));
        settle(vt, run, 1);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(errorText(run->error), c.error) << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(run->value) << c.name;
            EXPECT_EQ(run->value->first, c.host) << c.name;
            EXPECT_EQ(run->value->second, c.port) << c.name;
        }
        EXPECT_EQ(peer->fake().sentBytes(), (Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) << c.name;
    }
}

// The DNS answer of the relay: its identifier, its header, its deadline, and the time it took.
TEST(SOCKS5ProbeRelayDNS, RoundTripTimedOnTheHandedClock) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    auto relay = std::make_shared<ScriptedConnection>(std::vector<Answer>{Answer::silence()});
    dialer->datagrams.push_back(relay);
    ProxyProber prober = virtualProber(vt, dialer);
    auto control = readyPeer(vt, {});
    auto run = start(vt, socks5probe::relayDNSRoundTrip(prober, control, "127.0.0.1", 4000, "192.0.2.53", 53));
    ASSERT_FALSE(run->done);
    vt.advance(rt::Seconds(0.25));
    relay->fake().deliver({0, 0, 0, 1, 192, 0, 2, 53, 0, 53, 0xBE, 0xEF, 0x81, 0x80});
    settle(vt, run);
    ASSERT_TRUE(run->done);
    EXPECT_EQ(*run->value, ProbeStep::okMillis(250));
    Bytes question = reachability::socksUDPDatagram(reachability::dnsQuery("resolver.test", 0xBEEF), "192.0.2.53", 53);
    EXPECT_EQ(relay->fake().sentBytes(), question);
    EXPECT_GE(relay->fake().cancelCount(), 1);
}

struct RelayCase {
    const char* name;
    double udpResponseTimeout;
    std::vector<Answer> script;
    net::testing::FakeConnectionBehavior behavior;
    std::string dnsHost;
    std::string text;
};

TEST(SOCKS5ProbeRelayDNS, FailureTable) {
    // A datagram that unwraps but has the wrong identifier, or under two bytes of payload, ends
    // the step at once. One whose header is cut short does not count as an answer, so the wait
    // runs to its end, and a refused port reads the same as silence. A 256-byte name cannot be
    // wrapped, so that case fails without an answer being scripted.
    const RelayCase cases[] = {
        {"another identifier", 3, {Answer::of({0, 0, 0, 1, 1, 1, 1, 1, 0, 53, 0x12, 0x34})}, {}, "192.0.2.53",
         "unexpected response"},
        {"payload of one byte", 3, {Answer::of({0, 0, 0, 1, 1, 1, 1, 1, 0, 53, 0xBE})}, {}, "192.0.2.53",
         "unexpected response"},
        {"silence, 2 s", 2, {Answer::silence()}, {}, "192.0.2.53", "no response in 2.0s"},
        {"silence, 2.5 s", 2.5, {Answer::silence()}, {}, "192.0.2.53", "no response in 2.5s"},
        {"header cut short", 3, {Answer::of({0, 0, 0, 1, 1})}, {}, "192.0.2.53", "no response in 3.0s"},
        {"refused port", 3, {Answer::failure(net::NWError::posix(ECONNREFUSED))}, {}, "192.0.2.53",
         "no response in 3.0s"},
        {"relay never ready", 3, {}, {.neverReady = true}, "192.0.2.53", "relay unreachable"},
        {"name too long to wrap", 3, {}, {}, std::string(256, 'n'), "encapsulation error"},
    };
    for (const auto& c : cases) {
        VirtualTimeExecutor vt;
        auto dialer = std::make_shared<ScriptedDialer>(vt);
        dialer->datagrams.push_back(std::make_shared<ScriptedConnection>(c.script, c.behavior));
        ProxyProber prober = virtualProber(vt, dialer, 5, c.udpResponseTimeout);
        auto control = readyPeer(vt, {});
        auto run = start(vt, socks5probe::relayDNSRoundTrip(prober, control, "127.0.0.1", 4000, c.dnsHost, 53));
        settle(vt, run, 10);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(*run->value, ProbeStep::failed(c.text)) << c.name;
    }
}

// The answer is awaited exactly udpResponseTimeout after the send, not ioTimeout.
TEST(SOCKS5ProbeRelayDNS, WaitsUDPResponseTimeoutInVirtualTime) {
    VirtualTimeExecutor vt;
    auto dialer = std::make_shared<ScriptedDialer>(vt);
    dialer->datagrams.push_back(std::make_shared<ScriptedConnection>(std::vector<Answer>{Answer::silence()}));
    // The two timeouts are far apart, 30 and 2, so using the wrong one would show.
    ProxyProber prober = virtualProber(vt, dialer, 30, 2);
    auto control = readyPeer(vt, {});
    auto run = start(vt, socks5probe::relayDNSRoundTrip(prober, control, "127.0.0.1", 4000, "192.0.2.53", 53));
    // Checked at 1.99 s and 2.01 s, on either side of the deadline and not on it, where rounding
    // could decide.
    vt.advance(rt::Seconds(1.99));
    EXPECT_FALSE(run->done);
    vt.advance(rt::Seconds(0.02));
    EXPECT_TRUE(run->done);
}

} // namespace
} // namespace muvelo
