/*
 * Writes the log lines for TCP flows: choosing proxy or direct, handing on to a system proxy, the
 * relay pump, the end of the upstream, and flows that are blocked. Each method asks on() for its
 * level first and then gives the pieces of one line to put, which joins them in order and hands
 * the text to write. When on() says no, nothing is formatted and no Text callable runs. Arguments
 * are evaluated before put's own try block begins, so the methods that run a Text add a try block
 * of their own; without it a throwing callable would leave a noexcept method and end the process.
 */
#include "shared/logging/PubLog.h"
#include "shared/logging/PubLogText.h"

namespace muvelo {

using L = LogLevel;
using publog::describe;
using publog::orText;
using publog::originText;
using publog::textOr;

// ---- TCP flow handler ----

void PubLog::infoHandlingTCPFlow(std::string_view bundleID, std::string_view host, std::uint16_t port,
                                 std::string_view proxyName) const noexcept {
    // The port is an integer, so append writes it as decimal digits: host "a.example" and port 443
    // give "a.example:443". The host is written as passed, so an IPv6 literal gets no brackets
    // here.
    if (on(L::info)) put(L::info, "[", bundleID, "] Handling TCP flow to ", host, ":", port, " via ", proxyName);
}

void PubLog::infoFlowClosedBeforeOpened(std::string_view bundleID, std::string_view host,
                                        std::uint16_t port) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Flow to ", host, ":", port,
            " was closed by the app before it could be opened (normal for speculative connections)");
}

void PubLog::infoProxyHandshakeEndedByStop(std::string_view bundleID, std::string_view host,
                                           std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Proxy handshake to ", host, ":", port, " ended by the tunnel's stop");
}

void PubLog::infoFallingBackToDirect(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Falling back to direct connection");
}

void PubLog::infoDirectFallbackEstablished(std::string_view bundleID, std::string_view host,
                                           std::uint16_t port) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Direct fallback connection established to ", host, ":", port);
}

// The line asserts that the proxy allows a direct fallback, and nothing here checks that, so the
// caller must have established it. infoKillSwitchHoldsNoDirectFallback rests on the same condition
// and differs in the reason it gives.
void PubLog::infoPasswordUnreadableNoDirectFallback(std::string_view bundleID,
                                                    std::string_view proxyName) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Password unreadable: not falling back to direct although proxy ", proxyName,
            " allows it");
}

void PubLog::infoKillSwitchHoldsNoDirectFallback(std::string_view bundleID, std::string_view proxyName) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Kill Switch holds: not falling back to direct although proxy ", proxyName,
            " allows it");
}

void PubLog::infoResolvedFakeMappedForTCPFlow(std::string_view bundleID, std::string_view hostName,
                                              std::string_view address, std::string_view dnsServer,
                                              ResolverOrigin origin) const noexcept {
    // originText is noexcept and returns a view, so it can be called inside the argument list
    // without a further try block. The remark about the bypassed cache is fixed text and holds
    // only if the caller really looked the name up that way.
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🔎 Resolved fake-mapped ", hostName, " → ", address, " via ", dnsServer, " (",
            originText(origin), "; bypassing the shared resolver cache)");
}

// The target comes as a callable, so its text is built only when the line will be written.
// infoAppLeftBeforeReached writes the same sentence from a ready-made view and therefore needs no
// try block.
void PubLog::infoAppLeftBeforeReachedTold(std::string_view bundleID, Text target,
                                          const std::exception& error) const noexcept {
    // Returning here, ahead of textOr, is what spares a switched-off level the cost of running the
    // callable.
    if (!on(L::info)) return;
    // Catches what target() or its string allocation throws while the arguments are evaluated. The
    // line is then lost and the caller carries on.
    try {
        // The string from textOr is a temporary that lives until put returns, and put copies its
        // text before that. A missing callable shows as "?", but a callable that returns an empty
        // string leaves a gap.
        put(L::info, "[", bundleID, "] The app left before it was told ", textOr(target, "?"), " was reached: ",
            describe(error));
    } catch (...) {
    }
}

// A null error stands for a completion that reported success and is printed as "success"; the
// pointer is read during the call and not kept. Without a flowLabel the tag is "[unknown]", while
// a label that is present but empty gives "[]".
void PubLog::infoDuplicateOpenCompletionDropped(std::optional<std::string_view> flowLabel,
                                                const std::exception* error) const noexcept {
    if (on(L::info))
        put(L::info, "[", orText(flowLabel, "unknown"), "] Dropped a duplicate open completion from NetworkExtension: ",
            error ? describe(*error) : std::string_view("success"));
}

// ---- System proxy on this host ----

void PubLog::infoSystemProxyRefused(std::string_view bundleID, Text endpoint, std::string_view refusal) const noexcept {
    if (!on(L::info)) return;
    try {
        // With no endpoint callable the fallback is empty, so the line reads "System proxy : " and
        // then the refusal; it is still written.
        put(L::info, "[", bundleID, "] System proxy ", textOr(endpoint, ""), ": ", refusal, " — refused");
    } catch (...) {
    }
}

void PubLog::infoSystemProxyFlowNotOpened(std::string_view bundleID, Text endpoint,
                                          const std::exception& error) const noexcept {
    // The level is tested before endpoint runs, as in the other methods that take a Text.
    if (!on(L::info)) return;
    try {
        put(L::info, "[", bundleID, "] System proxy ", textOr(endpoint, ""), ": the flow could not be opened: ",
            describe(error));
    } catch (...) {
    }
}

// Two callables run within one argument list, and C++ leaves their order open, so neither may rely
// on the other having run. If either throws, the whole line is dropped, including the text already
// obtained.
void PubLog::infoSystemProxyHandOnFailed(std::string_view bundleID, Text endpoint, Text target,
                                         const std::exception& error) const noexcept {
    if (!on(L::info)) return;
    try {
        put(L::info, "[", bundleID, "] System proxy ", textOr(endpoint, ""), ": handing ", textOr(target, ""),
            " on to it failed: ", describe(error));
    } catch (...) {
    }
}

// Takes no target because the proxy itself was not reached; infoSystemProxyHandOnFailed is the
// line that names the destination being handed on.
void PubLog::infoSystemProxyUnreachable(std::string_view bundleID, Text endpoint,
                                        const std::exception& error) const noexcept {
    if (!on(L::info)) return;
    try {
        put(L::info, "[", bundleID, "] System proxy ", textOr(endpoint, ""),
            ": could not reach it to hand a connection on: ", describe(error));
    } catch (...) {
    }
}

void PubLog::infoResolvedForSystemProxy(std::string_view bundleID, std::string_view hostName, std::string_view address,
                                        std::string_view dnsServer, ResolverOrigin origin) const noexcept {
    // All pieces are views or come from a noexcept helper, so nothing can throw before put is
    // entered and a plain if is enough.
    if (on(L::info))
        put(L::info, "[", bundleID, "] 🔎 Resolved ", hostName, " → ", address, " via ", dnsServer, " (",
            originText(origin), "; it holds a fake address, so not through the shared resolver cache)");
}

void PubLog::debugSystemProxyAskedNothing(std::string_view bundleID, Text endpoint) const noexcept {
    if (!on(L::debug)) return;
    try {
        // The 30 is part of the message and not a timer. It has to be changed together with the
        // wait that leads to this call, or the log will state a wrong limit.
        put(L::debug, "[", bundleID, "] System proxy ", textOr(endpoint, ""), ": asked nothing within ", 30,
            " s — closed");
    } catch (...) {
    }
}

// ---- Relay pump and upstream departure ----

void PubLog::infoStartingBidirectionalPump(std::string_view bundleID) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Starting bidirectional pump");
}

// The summary is built on demand, the byte count is passed ready. A 64-bit count has at most 20
// digits, which is what sizeOf reserves for it.
void PubLog::infoPumpStopped(std::string_view bundleID, Text summary, std::uint64_t bytesWrittenUpstream) const noexcept {
    if (!on(L::info)) return;
    try {
        put(L::info, "[", bundleID, "] Pump stopped: ", textOr(summary, ""), "; ", bytesWrittenUpstream,
            " bytes written upstream");
    } catch (...) {
    }
}

// This method counts nothing itself. The closing remark holds only if the caller leaves the
// closure out of its delivery failures.
void PubLog::infoUpstreamClosedDuringTeardown(std::string_view bundleID, std::string_view endedBy) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Upstream closed during tunnel teardown (ended-by=", endedBy,
            ") — not counted as a delivery failure");
}

// The callable does two jobs: its presence selects the wording and its result completes it. A
// callable returning "reset" ends the line in "closing the flow with reset"; no callable ends it
// in "without an error".
void PubLog::infoFlowWriteStillPendingClosing(std::string_view bundleID, Text closeReason) const noexcept {
    if (!on(L::info)) return;
    // Starts with the bracket that closes the tag, so both branches must put "[" and bundleID
    // directly before it.
    constexpr std::string_view head = "] A write to the app is still with NetworkExtension: closing the flow ";
    try {
        // Tested here and not left to textOr, because the word "with" must disappear together with
        // the reason.
        if (closeReason)
            put(L::info, "[", bundleID, head, "with ", closeReason());
        else
            put(L::info, "[", bundleID, head, "without an error");
    } catch (...) {
    }
}

void PubLog::infoHalfClosedRelayQuiet(std::string_view bundleID, std::int64_t seconds) const noexcept {
    if (on(L::info)) put(L::info, "[", bundleID, "] Half-closed relay quiet for ", seconds, " s — given up");
}

// routeChange has to read as a clause after "and": "its proxy was removed" gives "The
// configuration changed and its proxy was removed — connection interrupted".
void PubLog::infoConnectionInterruptedByConfigurationChange(std::string_view bundleID, Text routeChange) const noexcept {
    if (!on(L::info)) return;
    try {
        put(L::info, "[", bundleID, "] The configuration changed and ", textOr(routeChange, ""),
            " — connection interrupted");
    } catch (...) {
    }
}

// departureDetail follows "had left" with no separator, so it must bring its own leading space or
// comma. An empty detail ends the sentence cleanly.
void PubLog::infoUpstreamClosedAfterAppEnd(std::string_view bundleID, std::uint64_t milliseconds,
                                           std::string_view departureDetail) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Upstream closed ", milliseconds,
            " ms after the app's end, once its last bytes had left", departureDetail);
}

void PubLog::infoUpstreamClosedTunnelStopping(std::string_view bundleID, std::uint64_t milliseconds) const noexcept {
    if (on(L::info))
        put(L::info, "[", bundleID, "] Upstream closed ", milliseconds, " ms after the app's end: the tunnel is stopping");
}

// Reports the end of one direction only. Data from the app may still go out afterwards, so this
// line does not mark the end of the flow.
void PubLog::debugUpstreamEndedPassingOn(std::string_view bundleID) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID,
            "] The upstream ended its stream — passing the end on to the app; what the app sends still goes out");
}

void PubLog::debugFlowEOF(std::string_view bundleID) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Flow EOF");
}

// Flow→Upstream and Upstream→Flow have a plain error line and a write error line apiece. Nothing
// here can tell the cases apart, so the caller must choose the method that matches the side that
// failed.
void PubLog::debugFlowToUpstreamError(std::string_view bundleID, const std::exception& error) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Flow→Upstream error: ", describe(error));
}

void PubLog::debugFlowToUpstreamWriteError(std::string_view bundleID, const std::exception& error) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Flow→Upstream write error: ", describe(error));
}

void PubLog::debugUpstreamEOF(std::string_view bundleID) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Upstream EOF");
}

// Kept apart from debugUpstreamEOF so that an end that follows a layer's failure can be told from
// a plain one in the log.
void PubLog::debugUpstreamEOFAfterLayerFailure(std::string_view bundleID) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Upstream EOF after a layer failed");
}

void PubLog::debugUpstreamToFlowError(std::string_view bundleID, const std::exception& error) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Upstream→Flow error: ", describe(error));
}

void PubLog::debugUpstreamToFlowWriteError(std::string_view bundleID, const std::exception& error) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Upstream→Flow write error: ", describe(error));
}

void PubLog::debugUpstreamCancelled(std::string_view bundleID) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Upstream connection cancelled");
}

void PubLog::debugUpstreamNotViable(std::string_view bundleID) const noexcept {
    if (on(L::debug)) put(L::debug, "[", bundleID, "] Upstream connection no longer viable, tearing down");
}

// layerNote and departureDetail are joined to "leaving" and to each other without separators. With
// " through TLS" and ", 3 ms" the line ends "its last bytes leaving through TLS, 3 ms"; with both
// empty it ends at "leaving".
void PubLog::debugUpstreamCancelledAfterAppEnd(std::string_view bundleID, std::uint64_t milliseconds,
                                               std::string_view layerNote,
                                               std::string_view departureDetail) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] Upstream cancelled elsewhere ", milliseconds,
            " ms after the app's end, its last bytes leaving", layerNote, departureDetail);
}

void PubLog::debugUpstreamClosedWithLastBytesNotGone(std::string_view bundleID, std::uint64_t milliseconds,
                                                     std::string_view departureDetail) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] Upstream closed ", milliseconds,
            " ms after the app's end with its last bytes not gone", departureDetail);
}

// how is the verb of the sentence: "closed" with 12 gives "Upstream closed 12 ms after the app's
// end". Its surrounding spaces are supplied here, unlike those of departureDetail.
void PubLog::debugUpstreamEndedAfterAppEnd(std::string_view bundleID, std::string_view how, std::uint64_t milliseconds,
                                           std::string_view departureDetail) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", bundleID, "] Upstream ", how, " ", milliseconds,
            " ms after the app's end, its last bytes leaving", departureDetail);
}

// ---- Direct paths and blocked flows ----

void PubLog::infoDirectPassThroughFailed(std::optional<std::string_view> app, std::string_view destination,
                                         const std::exception& error) const noexcept {
    // The app may be unidentified in this group of methods, hence the optional: no value is logged
    // as "[unknown]", so the tag is never left out.
    if (on(L::info))
        put(L::info, "[", orText(app, "unknown"), "] Direct pass-through failed to ", destination, ": ", describe(error));
}

void PubLog::infoAppLeftBeforeReached(std::optional<std::string_view> app, std::string_view destination,
                                      const std::exception& error) const noexcept {
    if (on(L::info))
        put(L::info, "[", orText(app, "unknown"), "] The app left before it was told ", destination, " was reached: ",
            describe(error));
}

// Expects a server name, since an empty one would leave nothing in front of the arrow.
// infoTCPFlowBlockedShort is the form for a flow without a name.
void PubLog::infoTCPFlowBlocked(std::optional<std::string_view> app, std::string_view serverName,
                                std::string_view destination) const noexcept {
    if (on(L::info)) put(L::info, "[", orText(app, "unknown"), "] TCP flow blocked: ", serverName, " → ", destination);
}

void PubLog::infoTCPFlowBlockedShort(std::optional<std::string_view> app, std::string_view destination) const noexcept {
    if (on(L::info)) put(L::info, "[", orText(app, "unknown"), "] TCP flow blocked: ", destination);
}

// Takes the reason as ready text; debugNoSNIForBlockedFlowError writes the same sentence from an
// exception. Change the wording in both, or a search of the log will find only half the cases.
void PubLog::debugNoSNIForBlockedFlow(std::optional<std::string_view> app, std::string_view reason) const noexcept {
    if (on(L::debug)) put(L::debug, "[", orText(app, "unknown"), "] Could not extract SNI for blocked flow: ", reason);
}

void PubLog::debugNoSNIForBlockedFlowError(std::optional<std::string_view> app,
                                           const std::exception& error) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", orText(app, "unknown"), "] Could not extract SNI for blocked flow: ", describe(error));
}

// Separate from the two lines above because nothing arrived to be parsed: the read budget ran out,
// which is not an extraction error.
void PubLog::debugBlockedFlowSentNothing(std::optional<std::string_view> app) const noexcept {
    if (on(L::debug))
        put(L::debug, "[", orText(app, "unknown"),
            "] Blocked flow sent nothing within the SNI read budget — logging it without an SNI");
}

// cliMarker is attached directly to the closing bracket, so a marker that is not empty needs its
// own leading space. An empty one gives "[label] flow direct flow discovered" with a single space.
void PubLog::debugDirectFlowDiscovered(std::string_view identityLabel, std::string_view cliMarker,
                                       std::string_view flowText) const noexcept {
    if (on(L::debug)) put(L::debug, "[", identityLabel, "]", cliMarker, " ", flowText, " direct flow discovered");
}

} // namespace muvelo
