/*
 * Logs what happens to a flow as it enters the proxy: bypassed, handed back to the kernel, relayed
 * direct, or taken for DNS redirect. The caller has already decided and picks the method whose
 * wording carries the reason; nothing here checks that the reason fits. Outcomes are mostly logged
 * at info and per-flow details at debug. Callers pass finished strings where they have them, and a
 * Text callback where the string is still to be made; methods taking a callback test the level
 * first and swallow exceptions, since they are noexcept.
 */
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::orText;
using publog::textOr;

// Counterpart of infoSystemResolverUDPDeclined: the two lines tell from a log whether the system
// resolver's UDP was relayed or declined.
void PubLog::infoSystemResolverUDPRelayed() const noexcept {
    if (on(L::info))
        write(L::info, "System resolver UDP accepted and relayed direct rather than declined (SystemDNSPassThroughPolicy)");
}

void PubLog::infoSystemResolverUDPDeclined() const noexcept {
    if (on(L::info))
        write(L::info,
              "System resolver UDP declined: this kernel holds the socket's use count on a decline "
              "(SystemDNSPassThroughPolicy)");
}

// Covers the case where the app's own measurement goes back to the kernel;
// infoRelayingOwnUDPDirectly covers own UDP that is carried instead.
void PubLog::infoOwnMeasurementHandedBack(std::string_view destination) const noexcept {
    if (on(L::info)) put(L::info, "Passing the app's own measurement to ", destination, " back to the kernel");
}

void PubLog::infoBypassingLocalDestination(std::string_view destination) const noexcept {
    if (on(L::info)) put(L::info, "Bypassing local destination ", destination);
}

void PubLog::infoBypassingNonRoutableDestination(std::string_view destination) const noexcept {
    if (on(L::info)) put(L::info, "Bypassing non-routable destination ", destination);
}

// This method and the two after it all report a bypass, and differ in the cause: no proxy claims
// private networks, the computer is attached to that network itself, or the address lies outside
// what this proxy claims. Keep the endings distinct, as they are what separates the cases in a
// log.
void PubLog::infoBypassingPrivateNoProxyReach(std::string_view destination, std::string_view app) const noexcept {
    if (on(L::info))
        put(L::info, "Bypassing private network destination ", destination, " from ", app,
            " — no proxy declares it can reach private networks");
}

void PubLog::infoBypassingLocalLinkDestination(std::string_view destination, std::string_view app) const noexcept {
    if (on(L::info))
        put(L::info, "Bypassing local-link destination ", destination, " from ", app,
            " — this computer is directly attached to that network");
}

void PubLog::infoBypassingPrivateOutsideProxyReach(std::string_view destination, std::string_view app) const noexcept {
    if (on(L::info))
        put(L::info, "Bypassing private destination ", destination, " from ", app,
            " — outside the networks this proxy declares it can reach");
}

// Opposite outcome to infoTakingFakeAddressFromLocalProxy: an address in the fake range is let
// through here, and there it is mapped back to a host name and carried.
void PubLog::infoPassingThroughUnownedFakeAddress(std::string_view destination, std::string_view app) const noexcept {
    if (on(L::info))
        put(L::info, "Passing through fake-IP-range destination ", destination, " from ", app,
            " — Muvelo does not answer this app's DNS, so the address is not ours to claim");
}

void PubLog::infoTakingFakeAddressFromLocalProxy(std::string_view destination, std::string_view app,
                                                 std::string_view hostName) const noexcept {
    // hostName goes in twice on purpose of the sentence: first as the name the address stood for,
    // then as the place the flow is carried to.
    if (on(L::info))
        put(L::info, "Taking fake-IP-range destination ", destination, " from ", app,
            " — a proxy server on this computer dialling the address Muvelo routed into it moments ago as ", hostName,
            "; carrying it to ", hostName);
}

// The port is a constant in the text, not an argument, so this method fits DNS traffic alone;
// infoDeclinedNTPRelayedDirect is its twin for port 123.
void PubLog::infoDeclinedDNSRelayedDirect(std::string_view app, std::string_view sender) const noexcept {
    if (on(L::info))
        put(L::info, "UDP to port ", 53, " from ", app,
            " accepted and relayed direct rather than declined (SystemDNSPassThroughPolicy, #54); sender ", sender);
}

void PubLog::infoDeclinedNTPRelayedDirect(std::string_view app, std::string_view sender) const noexcept {
    if (on(L::info))
        put(L::info, "UDP to port ", 123, " from ", app,
            " accepted and relayed direct rather than declined (DeclinedUDPRelay, #54); sender ", sender);
}

// For connected sockets near a wake; infoIPv6SocketUDPRelayedDirect is for unconnected IPv6
// sockets, and infoExitedSenderUDPRelayedDirect for senders that are gone.
void PubLog::infoWakeWindowUDPRelayedDirect(std::string_view destination, std::string_view app,
                                            std::string_view sender) const noexcept {
    if (on(L::info))
        put(L::info, "UDP to ", destination, " from a connected socket of ", app,
            " accepted and relayed direct rather than declined (WakeWindow, #54: a decline near a wake reconnects it); "
            "sender ",
            sender);
}

void PubLog::infoIPv6SocketUDPRelayedDirect(std::string_view destination, std::string_view app,
                                            std::string_view sender) const noexcept {
    if (on(L::info))
        put(L::info, "UDP to ", destination, " from an unconnected IPv6 socket of ", app,
            " accepted and relayed direct rather than declined (DeclinedUDPRelay: a decline loses it); sender ", sender);
}

// The pid is logged next to the app name because the process has exited and can no longer be
// looked up by it.
void PubLog::infoExitedSenderUDPRelayedDirect(std::string_view destination, std::int32_t pid, std::string_view app,
                                              std::string_view sender) const noexcept {
    if (on(L::info))
        put(L::info, "UDP to ", destination, " from pid ", pid, " (", app,
            "), which has exited, accepted and relayed direct rather than declined (DeclinedUDPRelay: a decline loses "
            "it); sender ",
            sender);
}

void PubLog::infoOwnNamedUDPSenderGone(Text remoteEndpoint, std::int32_t senderPid) const noexcept {
    // Without this early return the endpoint text would be handed on for building even when info
    // is off.
    if (!on(L::info)) return;
    try {
        put(L::info, "UDP to ", textOr(remoteEndpoint, "?"), " named for this extension: its sender, pid ", senderPid,
            ", had gone before the content filter's verdict, and is judged instead");
    } catch (...) {
    }
}

// Same situation as infoOwnNamedUDPSenderGone but with no other sender on record, so it has no pid
// to give and logs the filter's flow identifier at debug instead.
void PubLog::debugOwnNamedUDPNoOtherSender(Text remoteEndpoint, std::string_view filterFlowID) const noexcept {
    if (!on(L::debug)) return;
    try {
        put(L::debug, "UDP to ", textOr(remoteEndpoint, "?"), " named for this extension, filter flow ", filterFlowID,
            ": no other sender recorded");
    } catch (...) {
    }
}

void PubLog::infoRelayingOwnUDPDirectly(std::string_view destination,
                                        std::optional<std::string_view> dialledHost) const noexcept {
    // A missing dialled name is spelled out as "none", so the parentheses are not left blank.
    if (on(L::info))
        put(L::info, "Relaying the app's own UDP to ", destination, " directly (dialled name: ",
            orText(dialledHost, "none"), ")");
}

void PubLog::debugFlowHasNoAuditToken() const noexcept {
    if (on(L::debug)) write(L::debug, "Flow has no audit token");
}

void PubLog::debugTCPFlowFrom(std::string_view app, std::string_view cliMarker, std::string_view host,
                              std::string_view port, std::string_view detail) const noexcept {
    // cliMarker and detail are joined without a separator, so a non-empty one must bring its own
    // leading space. With both empty, app "a", host "h" and port "443" give "TCP flow from a to
    // h:443".
    if (on(L::debug)) put(L::debug, "TCP flow from ", app, cliMarker, " to ", host, ":", port, detail);
}

void PubLog::debugUDPFlowFrom(std::string_view app, std::string_view cliMarker, std::string_view detail) const noexcept {
    if (on(L::debug)) put(L::debug, "UDP flow from ", app, cliMarker, detail);
}

// Logs the remote host name in a line of its own; "-" stands for a flow that came without one.
void PubLog::debugUDPFlowNamed(std::string_view app, std::optional<std::string_view> remoteHostName) const noexcept {
    if (on(L::debug)) put(L::debug, "UDP flow from ", app, " name=", orText(remoteHostName, "-"));
}

// Used when the redirected DNS stays UDP through the proxy, with kind naming the sort of relay;
// infoUDPFlowDNSRedirectViaTCP is for queries carried over TCP.
void PubLog::infoUDPFlowDNSRedirectViaRelay(std::string_view app, std::string_view kind,
                                            std::string_view proxyName) const noexcept {
    if (on(L::info)) put(L::info, "[", app, "] UDP flow with DNS redirect (proxy mode, ", kind, " UDP via ", proxyName, ")");
}

void PubLog::infoUDPFlowDNSRedirectViaTCP(std::string_view app, std::string_view proxyName) const noexcept {
    if (on(L::info)) put(L::info, "[", app, "] UDP flow with DNS redirect (proxy mode, DNS-over-TCP via ", proxyName, ")");
}

void PubLog::infoSystemProxyHandedBackNoRule(std::string_view signingIdentifier, Text executablePath) const noexcept {
    if (!on(L::info)) return;
    // Starts with the bracket that closes the app's label, so both calls below open with "[" and
    // share one ending.
    constexpr std::string_view tail =
        "] Connection to the system proxy handed back: no rule is written for this app and its default is direct";
    try {
        // A signing identifier wins, and returning here means executablePath is not called at all
        // when there is one.
        if (!signingIdentifier.empty()) return put(L::info, "[", signingIdentifier, tail);
        // The string is kept in a local because the view passed to put points into it. An empty
        // callback and an empty result both end up as "unknown"; a path such as /usr/bin/curl
        // gives "[/usr/bin/curl] Connection to the system proxy…".
        std::string path = executablePath ? executablePath() : std::string();
        put(L::info, "[", path.empty() ? std::string_view("unknown") : std::string_view(path), tail);
    } catch (...) {
    }
}

} // namespace muvelo
