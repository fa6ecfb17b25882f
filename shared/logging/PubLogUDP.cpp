/*
 * Writes the log lines for UDP: the datagram pump and its proxied relays, where DNS queries go,
 * direct and blocked flows, and relay sessions. A method checks on() for its level and gives put
 * the pieces of the line, which put formats, joins and passes to write. Nearly all pieces are
 * views, numbers or results of noexcept helpers, so a plain if is enough; the two methods that run
 * a caller's callable add a try block of their own. The methods only report: the dropping,
 * answering or redirecting they speak of is up to the caller.
 */
#include <arpa/inet.h>

#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::describe;
using publog::modeWord;
using publog::orText;
using publog::textOr;
using publog::wholeSeconds;

// ---- UDP datagram pump ----

void PubLog::infoStartingUDPDatagramPump(std::string_view bundleID, std::string_view proxyKind) const noexcept {
    // The pump starts without a relay, as the text says. infoFirstProxiedDatagram announces that
    // one is being set up, and infoUDPRelayReady that it is there and the queue is being flushed.
    if (on(L::info))
        put(L::info, "[", bundleID, "] Starting UDP datagram pump (", proxyKind,
            " relay built on first proxied datagram)");
}

void PubLog::infoUDPDatagramPumpStopped(std::string_view bundleID, std::string_view stopReason) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] UDP datagram pump stopped (", stopReason, ")");
}

void PubLog::infoFirstProxiedDatagram(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                      std::string_view proxyKind, std::string_view proxyName) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] First proxied datagram → ", host, ":", port, " — establishing ", proxyKind,
            " UDP relay via ", proxyName);
}

// queuedDatagrams is printed as given, zero included; the fixed "datagram(s)" avoids a separate
// singular form.
void PubLog::infoUDPRelayReady(std::string_view bundleID, std::string_view proxyKind, std::string_view proxyName,
                               std::size_t queuedDatagrams) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] ", proxyKind, " UDP relay ready via ", proxyName, ", flushing ", queuedDatagrams,
            " queued datagram(s)");
}

// reason is read as a verb after the proxy's name: kind "SOCKS5", name "home" and reason "failed"
// give "SOCKS5 UDP relay via home failed — replaced". The flow outlives the relay, so this line
// does not mean that the pump has stopped.
void PubLog::infoUDPRelayReplaced(std::string_view bundleID, std::string_view proxyKind, std::string_view proxyName,
                                  std::string_view reason) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] ", proxyKind, " UDP relay via ", proxyName, " ", reason,
            " — replaced: the flow stays open, and the next datagram builds a new relay");
}

// This line and the following three give different causes for the pump's stop: a cancelled relay
// connection, a close by the proxy, and a failed or a closed TCP control connection. The caller
// has to pick the right one, since no state here could tell.
void PubLog::infoUDPRelayConnectionCancelled(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] UDP relay connection cancelled, stopping pump");
}

void PubLog::infoUDPRelayClosedByProxy(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] UDP relay closed by the proxy, stopping pump");
}

// describe gives an empty view when what() is null, in which case the parentheses stay empty and
// the line is still written.
void PubLog::infoTCPControlConnectionFailed(std::string_view bundleID, const std::exception& error) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] TCP control connection failed (", describe(error), "), stopping UDP pump");
}

void PubLog::infoTCPControlConnectionClosed(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] TCP control connection closed, stopping UDP pump");
}

// The duration arrives as a double and is cut to whole seconds: 59.9 is logged as 59, and NaN as
// 0. Only relays are let go of, so the same flow may be reported quiet again later.
void PubLog::infoUDPFlowQuietRelaysLetGo(std::string_view bundleID, double quietSeconds,
                                         std::size_t relays) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] UDP flow quiet for ", wholeSeconds(quietSeconds), " s: ", relays,
            " relay(s) let go of; the flow stays open");
}

void PubLog::infoUDPProxyFailedClosingFlow(std::string_view bundleID) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] UDP proxy failed, closing flow (direct fallback not supported for UDP)");
}

void PubLog::infoDirectUDPRelayCreated(std::string_view bundleID, std::string_view purpose) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] DirectUDPRelay created (", purpose, ")");
}

void PubLog::infoFakeIPDNSAnsweringLocally(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] 🎭 Fake-IP DNS: answering locally, queries stay on-device");
}

void PubLog::infoAAAAFilteredProxyIPv6Unhealthy(std::string_view bundleID) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🚫 AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally");
}

// Port 53 is part of the fixed text, so the line is right only for a flow to that port.
// infoFilteredBlockPassingThroughForeignFakeIPDNS takes the port as an argument instead.
void PubLog::infoPassingThroughForeignFakeIPDNS(std::string_view bundleID, std::string_view dnsServerHost) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🛡️ Passing through foreign fake-IP DNS: ", dnsServerHost, ":53 (not redirecting)");
}

// A missing queriedName is shown as "?", so a query without a known name still leaves a line with
// its resolver.
void PubLog::infoOwnMeasurementLookupStaysOnOriginalResolver(std::string_view bundleID,
                                                             std::optional<std::string_view> queriedName,
                                                             std::string_view dnsHost,
                                                             std::uint16_t dnsPort) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] The app's own measurement lookup stays on the original resolver: ",
            orText(queriedName, "?"), " → ", dnsHost, ":", dnsPort);
}

// Same layout as infoOwnMeasurementLookupStaysOnOriginalResolver with another reason. Keeping the
// name, arrow, host and port in the same order lets these lines be compared.
void PubLog::infoProxyServerNameStaysOnOriginalResolver(std::string_view bundleID,
                                                        std::optional<std::string_view> queriedName,
                                                        std::string_view dnsHost, std::uint16_t dnsPort) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] A proxy server's name stays on the original resolver: ", orText(queriedName, "?"),
            " → ", dnsHost, ":", dnsPort);
}

void PubLog::infoAlwaysRealIPDomainStaysOnOriginalResolver(std::string_view bundleID,
                                                           std::optional<std::string_view> queriedName,
                                                           std::string_view dnsHost,
                                                           std::uint16_t dnsPort) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 📋 Always-real-IP domain stays on the original resolver: ",
            orText(queriedName, "?"), " → ", dnsHost, ":", dnsPort);
}

// Gets no resolver address, so the line ends after the name, unlike the other lines about the
// original resolver.
void PubLog::infoLocalScopeQueryStaysOnOriginalResolver(std::string_view bundleID,
                                                        std::optional<std::string_view> queriedName) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🏠 Local-scope query stays on the original resolver: ", orText(queriedName, "?"));
}

// For the case where the fake address leads to a domain; infoFakeIPUDPHostnameMismatch covers the
// one where that domain and the system's hostname disagree.
void PubLog::infoFakeIPUDPDomainSentUpstream(std::string_view bundleID, std::string_view fakeAddress,
                                             std::string_view domain) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🎭 Fake-IP UDP: ", fakeAddress, " → ", domain, " (domain sent upstream)");
}

// Looks up the domain filed under the fake address so that the log shows both names. The lookup
// serves the message alone and changes nothing about what is sent. If the address cannot be
// parsed, no callable is given or nothing is filed, the line is still written with "?" as the
// filed name.
void PubLog::infoFakeIPUDPHostnameMismatch(std::string_view bundleID, std::string_view fakeAddress,
                                           Lazy<std::optional<std::string>(std::uint32_t)> domainForIP,
                                           std::string_view hostName) const noexcept {
    // Leaves before parsing and lookup, so a switched-off level costs neither.
    if (!on(L::info)) return;
    try {
        // Owns the name that put later sees through a view, so it has to stay alive until put has
        // returned.
        std::optional<std::string> filed;
        // Room for the longest dotted IPv4 text, 15 characters, and the terminating zero.
        char text[INET_ADDRSTRLEN];
        in_addr address{};
        // The strict comparison keeps one byte free for the terminator: 15 characters fit, 16 are
        // refused. An empty callable must be ruled out here because it is called below.
        if (domainForIP && fakeAddress.size() < sizeof text) {
            // inet_pton needs a zero-terminated string, which a string_view does not promise,
            // hence the copy.
            fakeAddress.copy(text, fakeAddress.size());
            text[fakeAddress.size()] = '\0';
            // inet_pton returns 1 only for a valid dotted address, so IPv6 text that is short
            // enough to be copied still leaves filed empty. The callable takes the address in host
            // byte order, while s_addr is in network order; without ntohl the lookup would use
            // reversed bytes on a little-endian machine.
            if (inet_pton(AF_INET, text, &address) == 1) filed = domainForIP(ntohl(address.s_addr));
        }
        // hostName appears twice because it is also the name the datagrams are sent under; the
        // filed name is shown for comparison.
        put(L::info, "[", bundleID, "] 🎭 Fake-IP UDP: ", fakeAddress, " is filed under ",
            filed ? std::string_view(*filed) : std::string_view("?"), ", but the system's hostname for the flow is ",
            hostName, " — sending its datagrams as ", hostName);
    } catch (...) {
    }
}

// ---- UDP flow handlers ----

void PubLog::infoDroppedUDPFlowReleased(std::string_view bundleID, std::string_view stopReason,
                                        std::uint64_t datagrams) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Dropped UDP flow released (", stopReason, "); ", datagrams, " datagrams dropped");
}

// Shares its form with infoFilteredBlockUDPStopped: the stop reason in parentheses, then the
// number of dropped datagrams, which the caller has kept.
void PubLog::infoDirectEntryUDPStopped(std::string_view bundleID, std::string_view stopReason,
                                       std::uint64_t datagrams) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Direct entry UDP stopped (", stopReason, "); ", datagrams, " datagrams dropped");
}

void PubLog::infoFilteredBlockUDPStopped(std::string_view bundleID, std::string_view stopReason,
                                         std::uint64_t datagrams) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Filtered block UDP stopped (", stopReason, "); ", datagrams, " datagrams dropped");
}

// The count covers filter misses only, as the text says. Datagrams that were sent direct must not
// be added to it.
void PubLog::infoFilteredDirectUDPStopped(std::string_view bundleID, std::string_view stopReason,
                                          std::uint64_t datagrams) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Filtered direct UDP stopped (", stopReason, "); ", datagrams,
            " filter-miss datagrams dropped");
}

// No tag is put in front, so refusalText must itself say which app or flow is meant.
void PubLog::infoUDPRefusedFlowStaysOpen(std::string_view refusalText) const noexcept {
    if (on(L::info)) put(L::info, refusalText, " — the flow stays open and its datagrams are dropped");
}

// sessionLabel stands between the tag and a colon and names the kind of session. The line marks
// the start of a drain, not the end of the flow.
void PubLog::infoAppClosedItsSide(std::string_view bundleID, std::string_view sessionLabel) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] ", sessionLabel,
            ": the app has closed its side — letting what it sent leave before the flow ends");
}

void PubLog::infoDirectEntryUDPDNSAnsweredLocally(std::string_view bundleID, std::string_view directEntryName,
                                                  std::string_view interfaceName) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Direct entry UDP: ", directEntryName, " via ", interfaceName,
            ", DNS answered locally");
}

void PubLog::infoDirectEntryDNSFakeIP(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Direct entry DNS: answering locally with fake IP");
}

// Concerns a single datagram's destination and not the whole flow, so one flow can produce several
// of these lines.
void PubLog::infoDirectEntryUDPFilterMissDropped(std::string_view bundleID, std::string_view host,
                                                 std::uint16_t port) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Direct entry UDP: filter miss → ", host, ":", port,
            " dropped (the fallback carries no UDP here; TCP cascades)");
}

// modeWord puts the enum into words. It is noexcept and gives a view, so it may run in the
// argument list without a try block.
void PubLog::infoFilteredBlockUDPStarted(std::string_view bundleID, Mode defaultMode) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Filtered block UDP: DNS serviced, filter hits dropped, filter misses use default=",
            modeWord(defaultMode));
}

void PubLog::infoFilteredBlockDNSFakeIP(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Filtered block DNS: answering locally with fake IP");
}

void PubLog::infoAAAAFilteredDefaultProxyIPv6Unhealthy(std::string_view bundleID) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🚫 AAAA filtered (default proxy IPv6-unhealthy): answering NODATA locally");
}

// Words the case as infoPassingThroughForeignFakeIPDNS does, but writes the port it is given, for
// example ":5353".
void PubLog::infoFilteredBlockPassingThroughForeignFakeIPDNS(std::string_view bundleID, std::string_view dnsHost,
                                                             std::uint16_t dnsPort) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🛡️ Passing through foreign fake-IP DNS: ", dnsHost, ":", dnsPort);
}

void PubLog::infoFilteredBlockDNSOriginalResolver(std::string_view bundleID, std::string_view why) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Filtered block DNS uses original resolver (", why, ")");
}

void PubLog::infoFilteredBlockDNSUpstreamDropped(std::string_view bundleID) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Filtered block DNS upstream dropped (Configuration default block)");
}

// Puts the cause into words before the line is built. All three texts are literals, so the view
// stays valid and nothing here can throw ahead of put.
void PubLog::infoFilteredBlockUDPDropped(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                         FilteredBlockDrop cause) const noexcept {
    if (!on(L::info)) return;
    // Starting value for every cause that the two tests below do not match. A new enumerator would
    // be logged as a block rule until it gets a test of its own.
    std::string_view text = "filter hit, block rule";
    if (cause == FilteredBlockDrop::filterMissDefaultProxy) text = "filter miss, default=proxy; TCP fallback";
    if (cause == FilteredBlockDrop::filterMissDefaultBlock) text = "filter miss, default=block";
    put(L::info, "[", bundleID, "] UDP dropped → ", host, ":", port, " (", text, ")");
}

// filterMisses completes the sentence, so it must be a predicate: "dropped" gives "DNS and filter
// hits direct, filter misses dropped".
void PubLog::infoFilteredDirectUDPStarted(std::string_view bundleID, std::string_view filterMisses) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Filtered direct UDP: DNS and filter hits direct, filter misses ", filterMisses);
}

// Explains an exception to the default: the destination is private and goes direct because the
// default route could not reach it.
void PubLog::infoFilteredDirectPrivateDestination(std::string_view bundleID, std::string_view host,
                                                  std::uint16_t port) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Filtered direct UDP: private destination ", host, ":", port,
            " sent direct (the default cannot reach it)");
}

// The remark about TCP describes what the app is expected to do next; nothing here starts or
// checks that fallback.
void PubLog::infoFilteredDirectUDPDropped(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                          Mode defaultMode) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] UDP dropped → ", host, ":", port, " (filter miss, default=", modeWord(defaultMode),
            "; the app falls back to TCP)");
}

// ---- UDP relays and sessions ----

void PubLog::debugReceivedDatagramsFromFlow(std::string_view bundleID, std::size_t datagrams) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Received ", datagrams, " datagrams from flow");
}

void PubLog::debugUDPBlockedFilterMiss(std::string_view bundleID, std::string_view hostName,
                                       std::uint16_t port) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] UDP blocked → ", hostName, ":", port, " (filter-miss, default=block)");
}

void PubLog::debugUDPRelayStillCannotBeBuilt(std::string_view bundleID, std::string_view proxyName,
                                             const std::exception& error) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] UDP relay via ", proxyName, " still cannot be built: ", describe(error));
}

// Produces the same text as debugUDPDirect, so the two sources cannot be told apart in the log. Of
// the datagram only the size is used; its contents are not written.
void PubLog::debugUDPDirectFromEndpoint(std::string_view bundleID, std::string_view endpointHost, std::uint16_t port,
                                        std::span<const std::uint8_t> datagram) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] UDP direct → ", endpointHost, ":", port, " (", datagram.size(), " bytes)");
}

void PubLog::debugUDPDirect(std::string_view bundleID, std::string_view host, std::uint16_t port,
                            std::span<const std::uint8_t> datagram) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] UDP direct → ", host, ":", port, " (", datagram.size(), " bytes)");
}

// Adds the reason to the form of debugUDPDirect: 120 bytes are logged as "(120 bytes; filter miss,
// default=direct)".
void PubLog::debugUDPDirectFilterMiss(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                      std::span<const std::uint8_t> datagram) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] UDP direct → ", host, ":", port, " (", datagram.size(),
            " bytes; filter miss, default=direct)");
}

// The gid and the time are printed as plain integers, and the time must already be in microseconds
// because no conversion happens here.
void PubLog::debugRelayingAsSender(std::string_view bundleID, std::uint32_t gid,
                                   std::uint64_t microseconds) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] relaying as its sender (gid ", gid, "), socket made in ", microseconds, " µs");
}

// logPrefix opens the line as it stands, without added brackets, so the caller must include them
// if they are wanted.
void PubLog::debugRelayingDirect(std::string_view logPrefix,
                                 std::optional<std::string_view> interfaceName) const noexcept {
    if (!on(L::debug)) return;
    // Two separate calls, because without an interface the word "via" has to go as well; orText
    // could replace the name but not the word.
    if (interfaceName)
        put(L::debug, logPrefix, ": relaying direct via ", *interfaceName);
    else
        put(L::debug, logPrefix, ": relaying direct");
}

// tallySummary is a callable, so the tally is put into words only when debug lines are on.
void PubLog::debugPassThroughStopped(std::string_view logPrefix, std::string_view stopReason,
                                     Text tallySummary) const noexcept {
    if (!on(L::debug)) return;
    // Needed because textOr runs before put is entered; a throwing summary costs this line and
    // nothing else.
    try {
        put(L::debug, logPrefix, " stopped (", stopReason, "): ", textOr(tallySummary, ""));
    } catch (...) {
    }
}

// Carries no tag, since the count concerns all sessions and not one app. The number is logged as
// passed, so the caller should take it after the removal.
void PubLog::debugRemovedUDPFlowSession(std::size_t liveSessions) const noexcept {
    if (on(L::debug)) put(L::debug, "Removed UDP flow session, active count: ", liveSessions);
}

} // namespace muvelo
