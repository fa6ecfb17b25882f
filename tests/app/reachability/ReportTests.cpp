/*
 * Checks the report's wording on records built by hand, with no network and no prober. Records go
 * through reportSection for the text of a whole section, through verdict for the closing advice,
 * or through reportText for a single step. Whole sections are compared exactly, single rows are
 * searched for inside a section, and verdicts are compared by how they begin. The wording is
 * therefore part of what is tested, and a changed label or sentence needs its expectation changed
 * with it.
 */
#include "tests/app/reachability/ProbePrinting.h"
#include "app/reachability/ReachabilityReport.h"
#include "tests/app/reachability/RecordedRun.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using S = ProbeStep;
using reachability::reportSection;
using reachability::verdict;

// Steps a test leaves out count as skipped, so a case names just the steps its rule depends on.
// The name and the host tag are fixed, as no test using this helper looks at them.
ProxyProbeResult result(std::string type, S tcp, S handshake, S tcpConnect = S::skipped(),
                        S udpAssociate = S::skipped(), S dns = S::skipped(), S reality = S::skipped()) {
    return {"P", std::move(type), "remote", tcp, handshake, tcpConnect, udpAssociate, dns, reality};
}

TEST(ReachabilityReport, RecordedRunGivesTheSectionByteForByte) {
    // The expected value is a char pointer, but the other side is a std::string, so the characters
    // are compared and not the addresses.
    EXPECT_EQ(reportSection(reachabilitytest::recordedResults(), reachabilitytest::recordedDirectEntries()),
              reachabilitytest::recordedSection);
}

TEST(ReachabilityReport, NothingToProbe) {
    EXPECT_EQ(reportSection({}, {}),
              "## Proxy Reachability (active configuration)\n\nNo proxied rules in the active configuration \u2014 "
              "nothing to probe.\n");
}

TEST(ReachabilityReport, DirectEntriesAloneHaveNoProbedLine) {
    // With no proxies the section must not say that it probed 0 of them. A single entry also takes
    // the singular, "1 direct entry", where the recorded run has "2 direct entries".
    EXPECT_EQ(reportSection({}, {{"Lab", "wg0", false, false}}),
              "## Proxy Reachability (active configuration)\n\n"
              "1 direct entry referenced by enabled rules, not probed: an entry has no server.\n\n"
              "  \u2022 \"Lab\"  direct via wg0\n"
              "      interface:        \u2717 not connected (its apps' connections fail)\n\n");
}

TEST(ReachabilityReport, OneResultIsSingularAndASkippedTransportKeepsItsLabel) {
    // A skipped handshake or UDP step loses its whole row, but the transport row stays, with
    // nothing after its padded label. An unreadable password gives this combination, since the
    // handshake then has a message although no connection was tried.
    const std::string text = reportSection({result("ssh", S::skipped(), S::passwordUnreadable())}, {});
    EXPECT_NE(text.find("Probed 1 proxy referenced by enabled rules.\n"), std::string::npos);
    EXPECT_NE(text.find("\n      TCP connect:      \n"), std::string::npos);
}

TEST(ReachabilityReport, HandshakeLabelsAndOkTexts) {
    const std::string ssh = reportSection({result("ssh", S::ok(), S::ok())}, {});
    EXPECT_NE(ssh.find("      handshake:        ok (key exchange and login)\n"), std::string::npos);
    const std::string socks = reportSection({result("socks5", S::ok(), S::ok())}, {});
    EXPECT_NE(socks.find("      SOCKS5 handshake: ok\n"), std::string::npos);
    // For hysteria2 the same two steps appear under other labels than for socks5: QUIC handshake
    // for SOCKS5 handshake, and UDP relay for UDP ASSOCIATE.
    const std::string hy = reportSection({result("hysteria2", S::ok(), S::ok(), S::ok(), S::failed("x"))}, {});
    EXPECT_NE(hy.find("      QUIC handshake:   ok\n"), std::string::npos);
    EXPECT_NE(hy.find("      UDP relay:        \u2717 x\n"), std::string::npos);
}

TEST(ReachabilityReport, StepTexts) {
    EXPECT_EQ(S::okMillis(7).reportText(), "ok (7 ms)");
    // A TLS failure and a refused client certificate print like a plain failure. Their separate
    // kinds matter to the verdict, which gives different advice for them.
    EXPECT_EQ(S::tlsFailed("bad").reportText(), "\u2717 bad");
    EXPECT_EQ(S::clientCertificateRefused("no").reportText(), "\u2717 no");
    EXPECT_EQ(S::na("UDP off").reportText(), "n/a (UDP off)");
    EXPECT_EQ(S::skipped().reportText(), "");
    EXPECT_EQ(S::localNetworkDenied().reportText(), "\u2717 local network access denied to the app");
}

// Each rule of the verdict, first match wins: one row where two rules meet.
TEST(ReachabilityReport, VerdictRulesInOrder) {
    struct Case {
        const char* name;
        ProxyProbeResult result;
        const char* begins;
    };
    // Several rows would satisfy two rules, and the expected text shows which must win. For
    // hysteria2 with UDP failed "u" and DNS failed "d", the advice is about UDP; for socks5 with
    // silent egress and failed UDP, it is about the egress. A WebSocket refusal is an ordinary
    // failed handshake, told apart by its text, so rewording that error can change the verdict.
    const Case cases[] = {
        {"client certificate beats a failed tcp", result("https", S::clientCertificateRefused("a"), S::skipped()),
         "\u2192 The server did not accept this proxy's client certificate"},
        {"hysteria2 with no QUIC", result("hysteria2", S::failed("t"), S::skipped()),
         "\u2192 No QUIC handshake with the server: it is down, UDP to it is blocked on this network, or the obfuscation"},
        {"tuic with no QUIC", result("tuic", S::failed("t"), S::skipped()),
         "\u2192 No QUIC handshake with the server: it is down, or UDP"},
        {"https TLS", result("https", S::tlsFailed("t"), S::skipped()), "\u2192 HTTPS proxy TLS failed."},
        {"other TLS", result("trojan", S::tlsFailed("t"), S::skipped()),
         "\u2192 TLS to the trojan server failed: its certificate, or this proxy's TLS options (server name, "
         "verification, pins)."},
        {"silent vmess", result("vmess", S::ok(), S::silent()),
         "\u2192 The server took the request and returned nothing: a wrong user ID (a vmess server"},
        {"silent shadowsocks", result("shadowsocks", S::ok(), S::silent()),
         "\u2192 The server took the request and returned nothing: a wrong password (a shadowsocks server"},
        {"silent http", result("http", S::ok(), S::silent()), "\u2192 The proxy accepted the CONNECT and then returned"},
        {"WebSocket refusal whatever the type", result("ssh", S::ok(), S::failed("the server refused the WebSocket upgrade (403)")),
         "\u2192 The server refused the WebSocket connection"},
        {"handshake failed", result("http", S::ok(), S::failed("HTTP 407")),
         "\u2192 Reached the port but the handshake failed \u2014 is this really a http proxy?"},
        {"hysteria2 UDP failed beats DNS", result("hysteria2", S::ok(), S::ok(), S::ok(), S::failed("u"), S::failed("d")),
         "\u2192 TCP path healthy. The server says it relays no UDP"},
        {"socks5 silent egress beats failed UDP", result("SOCKS5", S::ok(), S::ok(), S::silent(), S::failed("u")),
         "\u2192 The proxy accepted the tunnel and then returned nothing."},
        {"socks5 CONNECT failed", result("socks5", S::ok(), S::ok(), S::failed("c"), S::ok(), S::okMillis(1)),
         "\u2192 Handshake ok but the proxy could not open an upstream TCP connection"},
        {"socks5 UDP failed", result("socks5", S::ok(), S::ok(), S::ok(), S::failed("u")), "\u2192 UDP ASSOCIATE failed"},
        {"socks5 DNS failed", result("socks5", S::ok(), S::ok(), S::ok(), S::ok(), S::failed("no response in 3.0s")),
         "\u2192 UDP association succeeded but the relay returned no datagrams."},
        {"other DNS ok", result("trojan", S::ok(), S::ok(), S::ok(), S::ok(), S::okMillis(4)),
         "\u2192 TCP path healthy; UDP/DNS relay working."},
        {"other DNS failed", result("trojan", S::ok(), S::ok(), S::ok(), S::ok(), S::failed("x")),
         "\u2192 TCP path healthy, but a DNS question"},
    };
    for (const auto& c : cases) {
        const std::string text = verdict(c.result);
        // rfind from position 0 can match just at the start, so 0 means the verdict begins with
        // the given text. What follows it may be reworded freely. The row's name is printed
        // because the failing line is the same for the whole table.
        EXPECT_EQ(text.rfind(c.begins, 0), 0u) << c.name << ": " << text;
    }
}

} // namespace
} // namespace muvelo
