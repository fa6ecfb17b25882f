/*
 * Pins the wording, level and category expected of the PubLog messages about UDP flows, relays and
 * DNS handling. Four of the tests are tables: a row holds a label, a lambda that makes one logging
 * call, and the level, category and full line expected from it, and checkRows takes the whole
 * table. The remaining test drives one message directly and counts how often it looks up an
 * address. The lookup double writes to state shared by the tests, so a test that reads that state
 * has to reset it first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "CatalogueHarness.h"
#include "platform/log/testing/MemoryLogSink.h"

namespace muvelo::testing {
namespace {

using Mode = PubLog::Mode;
using Drop = PubLog::FilteredBlockDrop;
using Origin = PubLog::ResolverOrigin;

// The fake-address allocator's lookup: knows 198.18.0.7 only.
std::uint32_t askedFor = 0;
// Holds no state of its own. The tests pass it as a temporary, so there is no object left to
// inspect after the call; what it was asked is recorded in describeCalls and askedFor instead,
// which is also why a const operator can record it.
struct Filed {
    std::optional<std::string> operator()(std::uint32_t address) const {
        // Counted before the address is compared, so a lookup that finds nothing counts just as
        // one that succeeds.
        ++describeCalls;
        askedFor = address;
        // The address is a 32-bit number with the first octet in the highest byte: 0xC6 is 198,
        // 0x12 is 18, then 0x00 and 0x07, giving 198.18.0.7. A caller that passed the octets in
        // the opposite order would miss this entry.
        if (address == 0xC6120007u) return std::string("filed.example");
        return std::nullopt;
    }
};

// Only the length shows up in the expected lines, as "3 bytes"; the byte values play no part.
// Changing the size means changing the debugUDPDirect rows that use it.
constexpr std::array<std::uint8_t, 3> datagram = {1, 2, 3};

// Covers a flow's life from the pump's start to its end, and the DNS decisions made on the way.
// Arguments are chosen so that their place in the line can be seen: infoUDPRelayReplaced, for
// example, takes the phrase "was closed by the proxy" and sets it in the middle of its sentence,
// so a caller has to pass words that read on from the relay's name.
TEST(PubLogCatalogue, UDPDatagramPump) {
    const auto& p = PubLog::proxy();
    // The quiet-flow rows fix how seconds are shown: 59.9 gives "59 s", so the fraction is cut off
    // and not rounded, and NaN gives "0 s". NaN needs its own handling because converting it
    // straight to an integer is undefined in C++. A question without a name, passed as nullopt, is
    // written as "?". For a failed connection, refusedLine supplies the line as far as the end of
    // the error, and the row adds the words that follow it. Rows that share a method have a suffix
    // in their label to tell them apart.
    checkRows({
        {"infoStartingUDPDatagramPump", [&] { p.infoStartingUDPDatagramPump("org.app", "SOCKS5-TLS"); }, info, "proxy",
         "[org.app] Starting UDP datagram pump (SOCKS5-TLS relay built on first proxied datagram)"},
        {"infoUDPDatagramPumpStopped", [&] { p.infoUDPDatagramPumpStopped("org.app", "flow closed"); }, info, "proxy",
         "[org.app] UDP datagram pump stopped (flow closed)"},
        {"infoFirstProxiedDatagram", [&] { p.infoFirstProxiedDatagram("org.app", "1.2.3.4", 443, "Hysteria2", "JP"); },
         info, "proxy", "[org.app] First proxied datagram → 1.2.3.4:443 — establishing Hysteria2 UDP relay via JP"},
        {"infoUDPRelayReady", [&] { p.infoUDPRelayReady("org.app", "TUIC", "JP", 3); }, info, "proxy",
         "[org.app] TUIC UDP relay ready via JP, flushing 3 queued datagram(s)"},
        {"infoUDPRelayReplaced", [&] { p.infoUDPRelayReplaced("org.app", "SOCKS5", "JP", "was closed by the proxy"); },
         info, "proxy",
         "[org.app] SOCKS5 UDP relay via JP was closed by the proxy — replaced: the flow stays open, and the next datagram "
         "builds a new relay"},
        {"infoUDPRelayConnectionCancelled", [&] { p.infoUDPRelayConnectionCancelled("org.app"); }, info, "proxy",
         "[org.app] UDP relay connection cancelled, stopping pump"},
        {"infoUDPRelayClosedByProxy", [&] { p.infoUDPRelayClosedByProxy("org.app"); }, info, "proxy",
         "[org.app] UDP relay closed by the proxy, stopping pump"},
        {"infoTCPControlConnectionFailed", [&] { p.infoTCPControlConnectionFailed("org.app", refused); }, info, "proxy",
         refusedLine("[org.app] TCP control connection failed (") + "), stopping UDP pump"},
        {"infoTCPControlConnectionClosed", [&] { p.infoTCPControlConnectionClosed("org.app"); }, info, "proxy",
         "[org.app] TCP control connection closed, stopping UDP pump"},
        {"infoUDPFlowQuietRelaysLetGo", [&] { p.infoUDPFlowQuietRelaysLetGo("org.app", 59.9, 2); }, info, "proxy",
         "[org.app] UDP flow quiet for 59 s: 2 relay(s) let go of; the flow stays open"},
        {"infoUDPFlowQuietRelaysLetGo NaN", [&] { p.infoUDPFlowQuietRelaysLetGo("org.app", std::numeric_limits<double>::quiet_NaN(), 1); }, info, "proxy",
         "[org.app] UDP flow quiet for 0 s: 1 relay(s) let go of; the flow stays open"},
        {"infoUDPProxyFailedClosingFlow", [&] { p.infoUDPProxyFailedClosingFlow("org.app"); }, info, "proxy",
         "[org.app] UDP proxy failed, closing flow (direct fallback not supported for UDP)"},
        {"infoDirectUDPRelayCreated", [&] { p.infoDirectUDPRelayCreated("org.app", "local-scope DNS"); }, info, "proxy",
         "[org.app] DirectUDPRelay created (local-scope DNS)"},
        {"infoFakeIPDNSAnsweringLocally", [&] { p.infoFakeIPDNSAnsweringLocally("org.app"); }, info, "proxy",
         "[org.app] 🎭 Fake-IP DNS: answering locally, queries stay on-device"},
        {"infoAAAAFilteredProxyIPv6Unhealthy", [&] { p.infoAAAAFilteredProxyIPv6Unhealthy("org.app"); }, info, "proxy",
         "[org.app] 🚫 AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally"},
        {"infoPassingThroughForeignFakeIPDNS", [&] { p.infoPassingThroughForeignFakeIPDNS("org.app", "198.18.0.2"); },
         info, "proxy", "[org.app] 🛡️ Passing through foreign fake-IP DNS: 198.18.0.2:53 (not redirecting)"},
        {"infoOwnMeasurementLookupStaysOnOriginalResolver",
         [&] { p.infoOwnMeasurementLookupStaysOnOriginalResolver("org.app", "probe.example", "10.0.0.1", 53); }, info,
         "proxy",
         "[org.app] The app's own measurement lookup stays on the original resolver: probe.example → 10.0.0.1:53"},
        {"infoProxyServerNameStaysOnOriginalResolver no question",
         [&] { p.infoProxyServerNameStaysOnOriginalResolver("org.app", std::nullopt, "10.0.0.1", 53); }, info, "proxy",
         "[org.app] A proxy server's name stays on the original resolver: ? → 10.0.0.1:53"},
        {"infoAlwaysRealIPDomainStaysOnOriginalResolver",
         [&] { p.infoAlwaysRealIPDomainStaysOnOriginalResolver("org.app", "bank.example", "10.0.0.1", 5353); }, info,
         "proxy", "[org.app] 📋 Always-real-IP domain stays on the original resolver: bank.example → 10.0.0.1:5353"},
        {"infoLocalScopeQueryStaysOnOriginalResolver",
         [&] { p.infoLocalScopeQueryStaysOnOriginalResolver("org.app", std::nullopt); }, info, "proxy",
         "[org.app] 🏠 Local-scope query stays on the original resolver: ?"},
        {"infoFakeIPUDPDomainSentUpstream", [&] { p.infoFakeIPUDPDomainSentUpstream("org.app", "198.18.0.7", "a.com"); },
         info, "proxy", "[org.app] 🎭 Fake-IP UDP: 198.18.0.7 → a.com (domain sent upstream)"},
        {"infoFakeIPUDPHostnameMismatch filed",
         [&] { p.infoFakeIPUDPHostnameMismatch("org.app", "198.18.0.7", Filed{}, "b.com"); }, info, "proxy",
         "[org.app] 🎭 Fake-IP UDP: 198.18.0.7 is filed under filed.example, but the system's hostname for the flow is "
         "b.com — sending its datagrams as b.com"},
        {"infoFakeIPUDPHostnameMismatch nothing filed",
         [&] { p.infoFakeIPUDPHostnameMismatch("org.app", "198.18.0.8", Filed{}, "b.com"); }, info, "proxy",
         "[org.app] 🎭 Fake-IP UDP: 198.18.0.8 is filed under ?, but the system's hostname for the flow is b.com — "
         "sending its datagrams as b.com"},
    });
}

// The mismatch message takes a callable for the filed name, and this test fixes when that callable
// may run: once for a valid IPv4 address, and not at all for text that cannot be turned into the
// 32-bit number it expects. The table above checks the text of the same message; here only the
// calls matter.
TEST(PubLogCatalogue, FakeIPMismatchAsksTheAllocatorOnlyForIPv4) {
    // Declared outside the loop, so it stays in place for all the calls below.
    platform::log::testing::LogCapture capture("debug");
    struct Case {
        const char* address;
        // The exact number of lookups expected, so a second, needless lookup fails the test as
        // surely as a missing one.
        int asked;
    };
    // Besides the one good address there are three ways to be unusable: an IPv6 address, an IPv4
    // look-alike whose last part, 777, is above the octet limit of 255, and an empty string. The
    // look-alike matters because a careless parser could cut 777 down to a byte and ask about a
    // different address.
    for (auto [address, asked] : {Case{"198.18.0.7", 1}, Case{"fd00::7", 0}, Case{"198.18.0.777", 0}, Case{"", 0}}) {
        SCOPED_TRACE(address);
        // The counter carries over between cases and from the table test, which uses Filed too.
        // Without this reset the second case would still see the 1 left by the first and fail.
        describeCalls = 0;
        // Cleared so that the address check below can pass only on a value recorded during this
        // case, not on one left from earlier.
        askedFor = 0;
        PubLog::proxy().infoFakeIPUDPHostnameMismatch("org.app", address, Filed{}, "b.com");
        EXPECT_EQ(describeCalls.load(), asked);
        // With no lookup made there is no address to compare, since askedFor then still holds the
        // 0 set above.
        if (asked) {
            EXPECT_EQ(askedFor, 0xC6120007u);
        }
    }
}

// Covers flows that are refused, dropped or filtered, and the DNS answers given for them. Most
// methods take a bundle ID and put it in brackets themselves, but infoUDPRefusedFlowStaysOpen
// takes a finished message, "[org.app] UDP refused: blocked", and only adds the ending. Passing it
// a bare bundle ID would lose the rest of the line.
TEST(PubLogCatalogue, UDPHandlers) {
    const auto& p = PubLog::proxy();
    // The Drop rows cover the three named reasons and one value, 9, that is none of them; it is
    // expected to read like filterHit, so that text doubles as the fallback for unknown codes. A
    // reason added later without a text of its own would be reported as a block rule hit. Mode
    // values appear as words: Mode::direct ends a line with "default=direct". Counts are printed
    // as they are, so 0 still gives "0 datagrams dropped" instead of leaving the part out.
    checkRows({
        {"infoDroppedUDPFlowReleased", [&] { p.infoDroppedUDPFlowReleased("org.app", "flow closed", 4); }, info, "proxy",
         "[org.app] Dropped UDP flow released (flow closed); 4 datagrams dropped"},
        {"infoDirectEntryUDPStopped", [&] { p.infoDirectEntryUDPStopped("org.app", "r", 0); }, info, "proxy",
         "[org.app] Direct entry UDP stopped (r); 0 datagrams dropped"},
        {"infoFilteredBlockUDPStopped", [&] { p.infoFilteredBlockUDPStopped("org.app", "r", 2); }, info, "proxy",
         "[org.app] Filtered block UDP stopped (r); 2 datagrams dropped"},
        {"infoFilteredDirectUDPStopped", [&] { p.infoFilteredDirectUDPStopped("org.app", "r", 9); }, info, "proxy",
         "[org.app] Filtered direct UDP stopped (r); 9 filter-miss datagrams dropped"},
        {"infoUDPRefusedFlowStaysOpen", [&] { p.infoUDPRefusedFlowStaysOpen("[org.app] UDP refused: blocked"); }, info,
         "proxy", "[org.app] UDP refused: blocked — the flow stays open and its datagrams are dropped"},
        {"infoAppClosedItsSide", [&] { p.infoAppClosedItsSide("org.app", "UDP#3"); }, info, "proxy",
         "[org.app] UDP#3: the app has closed its side — letting what it sent leave before the flow ends"},
        {"infoDirectEntryUDPDNSAnsweredLocally", [&] { p.infoDirectEntryUDPDNSAnsweredLocally("org.app", "Office", "wg0"); },
         info, "proxy", "[org.app] Direct entry UDP: Office via wg0, DNS answered locally"},
        {"infoDirectEntryDNSFakeIP", [&] { p.infoDirectEntryDNSFakeIP("org.app"); }, info, "proxy",
         "[org.app] Direct entry DNS: answering locally with fake IP"},
        {"infoDirectEntryUDPFilterMissDropped", [&] { p.infoDirectEntryUDPFilterMissDropped("org.app", "h", 443); }, info,
         "proxy", "[org.app] Direct entry UDP: filter miss → h:443 dropped (the fallback carries no UDP here; TCP cascades)"},
        {"infoFilteredBlockUDPStarted", [&] { p.infoFilteredBlockUDPStarted("org.app", Mode::direct); }, info, "proxy",
         "[org.app] Filtered block UDP: DNS serviced, filter hits dropped, filter misses use default=direct"},
        {"infoFilteredBlockDNSFakeIP", [&] { p.infoFilteredBlockDNSFakeIP("org.app"); }, info, "proxy",
         "[org.app] Filtered block DNS: answering locally with fake IP"},
        {"infoAAAAFilteredDefaultProxyIPv6Unhealthy", [&] { p.infoAAAAFilteredDefaultProxyIPv6Unhealthy("org.app"); },
         info, "proxy", "[org.app] 🚫 AAAA filtered (default proxy IPv6-unhealthy): answering NODATA locally"},
        {"infoFilteredBlockPassingThroughForeignFakeIPDNS",
         [&] { p.infoFilteredBlockPassingThroughForeignFakeIPDNS("org.app", "198.18.0.2", 53); }, info, "proxy",
         "[org.app] 🛡️ Passing through foreign fake-IP DNS: 198.18.0.2:53"},
        {"infoFilteredBlockDNSOriginalResolver", [&] { p.infoFilteredBlockDNSOriginalResolver("org.app", "DNS redirect off"); },
         info, "proxy", "[org.app] Filtered block DNS uses original resolver (DNS redirect off)"},
        {"infoFilteredBlockDNSUpstreamDropped", [&] { p.infoFilteredBlockDNSUpstreamDropped("org.app"); }, info, "proxy",
         "[org.app] Filtered block DNS upstream dropped (Configuration default block)"},
        {"infoFilteredBlockUDPDropped miss proxy",
         [&] { p.infoFilteredBlockUDPDropped("org.app", "h", 443, Drop::filterMissDefaultProxy); }, info, "proxy",
         "[org.app] UDP dropped → h:443 (filter miss, default=proxy; TCP fallback)"},
        {"infoFilteredBlockUDPDropped miss block",
         [&] { p.infoFilteredBlockUDPDropped("org.app", "h", 443, Drop::filterMissDefaultBlock); }, info, "proxy",
         "[org.app] UDP dropped → h:443 (filter miss, default=block)"},
        {"infoFilteredBlockUDPDropped hit", [&] { p.infoFilteredBlockUDPDropped("org.app", "h", 443, Drop::filterHit); },
         info, "proxy", "[org.app] UDP dropped → h:443 (filter hit, block rule)"},
        {"infoFilteredBlockUDPDropped other code",
         [&] { p.infoFilteredBlockUDPDropped("org.app", "h", 443, static_cast<Drop>(9)); }, info, "proxy",
         "[org.app] UDP dropped → h:443 (filter hit, block rule)"},
        {"infoFilteredDirectUDPStarted", [&] { p.infoFilteredDirectUDPStarted("org.app", "dropped (default block)"); },
         info, "proxy", "[org.app] Filtered direct UDP: DNS and filter hits direct, filter misses dropped (default block)"},
        {"infoFilteredDirectPrivateDestination", [&] { p.infoFilteredDirectPrivateDestination("org.app", "10.0.0.5", 9); },
         info, "proxy",
         "[org.app] Filtered direct UDP: private destination 10.0.0.5:9 sent direct (the default cannot reach it)"},
        {"infoFilteredDirectUDPDropped", [&] { p.infoFilteredDirectUDPDropped("org.app", "h", 443, Mode::proxy); }, info,
         "proxy", "[org.app] UDP dropped → h:443 (filter miss, default=proxy; the app falls back to TCP)"},
    });
}

// These messages carry the fixed tag "[DNS-TCP]" where the other handlers put the bundle ID, and
// so their methods take no bundle ID. Several have a close twin in the UDP pump table; the wording
// is checked separately in each, so a change to a shared phrase has to be made in both tables.
TEST(PubLogCatalogue, DNSOverTCPHandler) {
    const auto& p = PubLog::proxy();
    // The rows for real-IP domains, measurement lookups, proxy server names and foreign fake-IP
    // DNS pass no port, yet expect ":53", which the message adds itself. The two non-DNS rows do
    // pass one, the first as the number 5000 and the second as the string "443", and both end up
    // in the same host:port form. The forwarding line is written with "->" while the others use
    // "→", so the two are not interchangeable here.
    checkRows({
        {"infoDNSTCPFakeIPAnsweringLocally", [&] { p.infoDNSTCPFakeIPAnsweringLocally(); }, info, "proxy",
         "[DNS-TCP] 🎭 Fake-IP DNS: answering locally, queries stay on-device"},
        {"infoDNSTCPAAAAFiltered", [&] { p.infoDNSTCPAAAAFiltered(); }, info, "proxy",
         "[DNS-TCP] 🚫 AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally"},
        {"infoDNSTCPAlwaysRealIPDomain", [&] { p.infoDNSTCPAlwaysRealIPDomain("bank.example", "10.0.0.1"); }, info,
         "proxy", "[DNS-TCP] 📋 Always-real-IP domain stays on the original resolver: bank.example → 10.0.0.1:53"},
        {"infoDNSTCPOwnMeasurementLookup", [&] { p.infoDNSTCPOwnMeasurementLookup(std::nullopt, "10.0.0.1"); }, info,
         "proxy", "[DNS-TCP] The app's own measurement lookup stays on the original resolver: ? → 10.0.0.1:53"},
        {"infoDNSTCPProxyServerName", [&] { p.infoDNSTCPProxyServerName("proxy.example", "10.0.0.1"); }, info, "proxy",
         "[DNS-TCP] A proxy server's name stays on the original resolver: proxy.example → 10.0.0.1:53"},
        {"infoDNSTCPLocalScopeQuery", [&] { p.infoDNSTCPLocalScopeQuery("printer.local"); }, info, "proxy",
         "[DNS-TCP] 🏠 Local-scope query stays on the original resolver: printer.local"},
        {"infoDNSTCPPassingThroughForeignFakeIPDNS", [&] { p.infoDNSTCPPassingThroughForeignFakeIPDNS("198.18.0.2"); },
         info, "proxy", "[DNS-TCP] 🛡️ Passing through foreign fake-IP DNS: 198.18.0.2:53 (not redirecting)"},
        {"infoDNSTCPRedirecting", [&] { p.infoDNSTCPRedirecting("10.0.0.1", "1.1.1.1", 53); }, info, "proxy",
         "[DNS-TCP] 🌐 Redirecting DNS via TCP: 10.0.0.1:53 → 1.1.1.1:53"},
        {"infoDNSTCPForwarding", [&] { p.infoDNSTCPForwarding("HK", "socks5TLS", "1.1.1.1", 53); }, info, "proxy",
         "[DNS-TCP] 🌐 Forwarding DNS via HK (socks5TLS) -> 1.1.1.1:53"},
        {"infoDNSTCPNonDNSPrivateDirect", [&] { p.infoDNSTCPNonDNSPrivateDirect("10.0.0.9", 5000); }, info, "proxy",
         "[DNS-TCP] Non-DNS UDP to a private destination sent direct: 10.0.0.9:5000"},
        {"infoDNSTCPNonDNSDropped", [&] { p.infoDNSTCPNonDNSDropped("1.2.3.4", "443"); }, info, "proxy",
         "[DNS-TCP] Non-DNS UDP dropped (QUIC fallback to TCP): 1.2.3.4:443"},
    });
}

// Mixes two catalogues and two levels, so the columns have to be read together: a call through p
// is expected under "proxy", one through f under "flow". Moving a message from one catalogue to
// the other means changing both the lambda and the category of its row.
TEST(PubLogCatalogue, DirectDNSAndUDPRelays) {
    const auto& p = PubLog::proxy();
    const auto& f = PubLog::flow();
    // What a missing value looks like depends on the message: no bundle ID gives "[unknown]",
    // while no interface name drops the words " via wg0" altogether. The gid 4294967295 is the
    // largest 32-bit unsigned value; treated as signed it would come out as -1. An empty datagram
    // is still reported, as "0 bytes". In the idle timeout line the argument 0 is the slot, and
    // the 120 seconds are part of the message. The pass-through methods take a prefix that already
    // has its brackets, so they add none.
    checkRows({
        {"infoResolvedFakeMapped", [&] { p.infoResolvedFakeMapped("org.app", "a.com", "1.2.3.4", "10.0.0.1", Origin::observed); },
         info, "proxy", "[org.app] 🔎 Resolved fake-mapped a.com → 1.2.3.4 via 10.0.0.1 (a recently observed resolver)"},
        {"infoResolvedFakeMappedUncached no bundle",
         [&] { f.infoResolvedFakeMappedUncached(std::nullopt, "a.com", "1.2.3.4", "10.0.0.1", Origin::interface); }, info,
         "flow",
         "[unknown] 🔎 Resolved fake-mapped a.com → 1.2.3.4 via 10.0.0.1 (a DNS server of that interface; bypassing the "
         "shared resolver cache)"},
        {"debugDirectDNSFailed", [&] { f.debugDirectDNSFailed("10.0.0.1", "a.com", refused); }, debug, "flow",
         refusedLine("[DirectDNS] 10.0.0.1 failed for a.com: ")},
        {"debugDirectDNSNoARecord", [&] { f.debugDirectDNSNoARecord("10.0.0.1", "a.com"); }, debug, "flow",
         "[DirectDNS] 10.0.0.1 answered a.com without an A record"},
        {"debugDirectDNSForeignTransactionID", [&] { f.debugDirectDNSForeignTransactionID("10.0.0.1", "a.com"); }, debug,
         "flow", "[DirectDNS] 10.0.0.1 answered a.com with a foreign transaction ID"},
        {"debugDirectDNSNoResolverYet", [&] { f.debugDirectDNSNoResolverYet("a.com"); }, debug, "flow",
         "[DirectDNS] No resolver observed yet — cannot resolve a.com directly"},
        {"debugDNSTCPHandlerStopped", [&] { p.debugDNSTCPHandlerStopped("org.app", "flow closed"); }, debug, "proxy",
         "[DNS-TCP] [org.app] stopped (flow closed)"},
        {"debugDNSTCPResentUnanswered", [&] { p.debugDNSTCPResentUnanswered(3); }, debug, "proxy",
         "[DNS-TCP] 3 unanswered queries of a closed connection sent again"},
        {"debugDNSTCPSentWaitingQueries", [&] { p.debugDNSTCPSentWaitingQueries(2, 1); }, debug, "proxy",
         "[DNS-TCP] 2 queries that waited for a connection sent on slot 1"},
        {"infoDNSTCPIdleTimeout", [&] { p.infoDNSTCPIdleTimeout(0); }, info, "proxy",
         "[DNS-TCP] Idle timeout (120s) for proxy slot 0, tearing down connection"},
        {"debugReceivedDatagramsFromFlow", [&] { p.debugReceivedDatagramsFromFlow("org.app", 5); }, debug, "proxy",
         "[org.app] Received 5 datagrams from flow"},
        {"debugUDPBlockedFilterMiss", [&] { p.debugUDPBlockedFilterMiss("org.app", "a.com", 443); }, debug, "proxy",
         "[org.app] UDP blocked → a.com:443 (filter-miss, default=block)"},
        {"debugUDPRelayStillCannotBeBuilt", [&] { p.debugUDPRelayStillCannotBeBuilt("org.app", "JP", refused); }, debug,
         "proxy", refusedLine("[org.app] UDP relay via JP still cannot be built: ")},
        {"debugUDPDirectFromEndpoint", [&] { p.debugUDPDirectFromEndpoint("org.app", "a.com", 443, datagram); }, debug,
         "proxy", "[org.app] UDP direct → a.com:443 (3 bytes)"},
        {"debugUDPDirect empty datagram", [&] { p.debugUDPDirect("org.app", "1.2.3.4", 443, {}); }, debug, "proxy",
         "[org.app] UDP direct → 1.2.3.4:443 (0 bytes)"},
        {"debugUDPDirectFilterMiss", [&] { p.debugUDPDirectFilterMiss("org.app", "1.2.3.4", 443, datagram); }, debug,
         "proxy", "[org.app] UDP direct → 1.2.3.4:443 (3 bytes; filter miss, default=direct)"},
        {"debugRelayingAsSender", [&] { p.debugRelayingAsSender("org.app", 4294967295u, 87); }, debug, "proxy",
         "[org.app] relaying as its sender (gid 4294967295), socket made in 87 µs"},
        {"debugRelayingDirect via", [&] { p.debugRelayingDirect("[org.app][pass-through]", "wg0"); }, debug, "proxy",
         "[org.app][pass-through]: relaying direct via wg0"},
        {"debugRelayingDirect unbound", [&] { p.debugRelayingDirect("[org.app][pass-through]", std::nullopt); }, debug,
         "proxy", "[org.app][pass-through]: relaying direct"},
        {"debugPassThroughStopped",
         [&] { p.debugPassThroughStopped("[org.app][pass-through]", "idle", Counted{"4 out, 3 back"}); }, debug, "proxy",
         "[org.app][pass-through] stopped (idle): 4 out, 3 back"},
        {"debugRemovedUDPFlowSession", [&] { p.debugRemovedUDPFlowSession(7); }, debug, "proxy",
         "Removed UDP flow session, active count: 7"},
    });
}

} // namespace
} // namespace muvelo::testing
