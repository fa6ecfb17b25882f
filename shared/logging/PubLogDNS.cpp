/*
 * Turns DNS handling events into log lines, one per call, at info or debug level. Each method
 * first asks on() whether its level is enabled and only then hands over the text: write() takes a
 * finished literal, put() takes the pieces of a line in output order. Helper calls such as orText
 * and describe sit behind that check, so a disabled level skips their work too. The methods are
 * independent of one another, need no call order and change nothing about how a query is handled.
 * All are noexcept, so an exception escaping from formatting or output would end the process.
 */
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::describe;
using publog::orText;
using publog::originText;

// ---- DNS-over-TCP handler ----

void PubLog::infoDNSTCPFakeIPAnsweringLocally() const noexcept {
    if (on(L::info)) write(L::info, "[DNS-TCP] 🎭 Fake-IP DNS: answering locally, queries stay on-device");
}

// NODATA means the name exists but has no record of the requested type. Unlike NXDOMAIN it does
// not deny the name itself, so a client can still use an A answer for it.
void PubLog::infoDNSTCPAAAAFiltered() const noexcept {
    if (on(L::info)) write(L::info, "[DNS-TCP] 🚫 AAAA filtered (proxy IPv6-unhealthy): answering NODATA locally");
}

// The name is optional, and orText receives "?" as its fallback text. The ":53" is part of the
// literal, so resolverHost has to come without a port.
void PubLog::infoDNSTCPAlwaysRealIPDomain(std::optional<std::string_view> queriedName,
                                          std::string_view resolverHost) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] 📋 Always-real-IP domain stays on the original resolver: ", orText(queriedName, "?"),
            " → ", resolverHost, ":53");
}

void PubLog::infoDNSTCPOwnMeasurementLookup(std::optional<std::string_view> queriedName,
                                            std::string_view resolverHost) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] The app's own measurement lookup stays on the original resolver: ",
            orText(queriedName, "?"), " → ", resolverHost, ":53");
}

void PubLog::infoDNSTCPProxyServerName(std::optional<std::string_view> queriedName,
                                       std::string_view resolverHost) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] A proxy server's name stays on the original resolver: ", orText(queriedName, "?"), " → ",
            resolverHost, ":53");
}

// Takes no resolver, so unlike its neighbours this line ends with the queried name.
void PubLog::infoDNSTCPLocalScopeQuery(std::optional<std::string_view> queriedName) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] 🏠 Local-scope query stays on the original resolver: ", orText(queriedName, "?"));
}

void PubLog::infoDNSTCPPassingThroughForeignFakeIPDNS(std::string_view resolverHost) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] 🛡️ Passing through foreign fake-IP DNS: ", resolverHost, ":53 (not redirecting)");
}

// The left side of the arrow is the original destination with a literal port 53; the right side
// uses the port passed in. With remoteDNSPort 5353 the line ends in "resolverHost:53 →
// remoteDNSServer:5353".
void PubLog::infoDNSTCPRedirecting(std::string_view resolverHost, std::string_view remoteDNSServer,
                                   std::uint16_t remoteDNSPort) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] 🌐 Redirecting DNS via TCP: ", resolverHost, ":53 → ", remoteDNSServer, ":",
            remoteDNSPort);
}

// The arrow here is the ASCII "->", not the "→" of the redirect line, which matters to anyone
// searching the log by pattern.
void PubLog::infoDNSTCPForwarding(std::string_view proxyName, std::string_view proxyKindCaseName,
                                  std::string_view remoteDNSServer, std::uint16_t remoteDNSPort) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] 🌐 Forwarding DNS via ", proxyName, " (", proxyKindCaseName, ") -> ", remoteDNSServer,
            ":", remoteDNSPort);
}

void PubLog::infoDNSTCPNonDNSPrivateDirect(std::string_view host, std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "[DNS-TCP] Non-DNS UDP to a private destination sent direct: ", host, ":", port);
}

// Dropping the UDP packets makes a QUIC client give up on UDP and retry over TCP. The port arrives
// as text here, whereas the sent-direct line takes a number, so the caller does the conversion.
void PubLog::infoDNSTCPNonDNSDropped(std::string_view host, std::string_view port) const noexcept {
    if (on(L::info)) put(L::info, "[DNS-TCP] Non-DNS UDP dropped (QUIC fallback to TCP): ", host, ":", port);
}

// ---- Direct DNS and the DNS-over-TCP forwarder ----

void PubLog::infoResolvedFakeMapped(std::optional<std::string_view> app, std::string_view hostName,
                                    std::string_view ipv4, std::string_view resolver,
                                    ResolverOrigin origin) const noexcept {
    if (on(L::info))
        put(L::info, "[", orText(app, "unknown"), "] 🔎 Resolved fake-mapped ", hostName, " → ", ipv4, " via ", resolver,
            " (", originText(origin), ")");
}

// Differs from the plain variant only in the note after the origin: the parentheses hold the
// origin text, then "; bypassing the shared resolver cache". A change to the common wording has to
// be made in both.
void PubLog::infoResolvedFakeMappedUncached(std::optional<std::string_view> app, std::string_view hostName,
                                            std::string_view ipv4, std::string_view resolver,
                                            ResolverOrigin origin) const noexcept {
    if (on(L::info))
        put(L::info, "[", orText(app, "unknown"), "] 🔎 Resolved fake-mapped ", hostName, " → ", ipv4, " via ", resolver,
            " (", originText(origin), "; bypassing the shared resolver cache)");
}

// The exception is borrowed for the call and described only once debug is known to be on, so a
// catch block can pass its caught error straight in.
void PubLog::debugDirectDNSFailed(std::string_view resolver, std::string_view name,
                                  const std::exception& error) const noexcept {
    if (on(L::debug)) put(L::debug, "[DirectDNS] ", resolver, " failed for ", name, ": ", describe(error));
}

// Covers a resolver that did reply, but with no IPv4 address to use, which keeps it apart from the
// failure line that carries an error.
void PubLog::debugDirectDNSNoARecord(std::string_view resolver, std::string_view name) const noexcept {
    if (on(L::debug)) put(L::debug, "[DirectDNS] ", resolver, " answered ", name, " without an A record");
}

// A DNS reply repeats the ID of its query, so a differing ID means the reply does not belong to
// the query that was sent.
void PubLog::debugDirectDNSForeignTransactionID(std::string_view resolver, std::string_view name) const noexcept {
    if (on(L::debug)) put(L::debug, "[DirectDNS] ", resolver, " answered ", name, " with a foreign transaction ID");
}

void PubLog::debugDirectDNSNoResolverYet(std::string_view name) const noexcept {
    if (on(L::debug)) put(L::debug, "[DirectDNS] No resolver observed yet — cannot resolve ", name, " directly");
}

void PubLog::debugDNSTCPHandlerStopped(std::string_view bundleID, std::string_view stopReason) const noexcept {
    if (on(L::debug)) put(L::debug, "[DNS-TCP] [", bundleID, "] stopped (", stopReason, ")");
}

// The count is printed as given, with no test for zero: a call with 0 still logs "0 unanswered
// queries", so skipping empty cases is up to the caller.
void PubLog::debugDNSTCPResentUnanswered(std::size_t queries) const noexcept {
    if (on(L::debug)) put(L::debug, "[DNS-TCP] ", queries, " unanswered queries of a closed connection sent again");
}

void PubLog::debugDNSTCPSentWaitingQueries(std::size_t queries, std::int64_t slot) const noexcept {
    if (on(L::debug))
        put(L::debug, "[DNS-TCP] ", queries, " queries that waited for a connection sent on slot ", slot);
}

// The 120 is a literal passed as its own piece, not read from a timer. The line therefore says
// "120s" whatever timeout actually ran, and has to be edited along with that timeout.
void PubLog::infoDNSTCPIdleTimeout(std::int64_t slot) const noexcept {
    if (on(L::info))
        put(L::info, "[DNS-TCP] Idle timeout (", 120, "s) for proxy slot ", slot, ", tearing down connection");
}

} // namespace muvelo
