/*
 * Pins the log lines that follow a TCP flow: how it is opened or falls back to direct, how a
 * system proxy on this computer is dealt with, how the relay pump runs and ends, and how direct
 * and blocked flows are reported. Each test passes checkRows a table of label, writing closure,
 * level, category and expected text. Lines about an upstream connection mostly go through the
 * proxy logger, and lines about the flow's own fate through the flow logger. Where an error ends
 * the line, refusedLine builds the expected text from the words that come before it.
 */
#include <gtest/gtest.h>

#include <string>

#include "CatalogueHarness.h"

namespace muvelo::testing {
namespace {

using Origin = PubLog::ResolverOrigin;

// An absent value and an empty one are told apart. An empty label prints as "[]", but a label of
// std::nullopt prints as "[unknown]". An empty description, passed as {}, leaves "?" where the
// destination would stand. The duplicate-completion writer takes its error by pointer: nullptr
// prints "success", and &refused prints the error. Each of the three resolver origins used here
// has its own phrase, so the line tells whether the app asked that resolver, it was recently
// observed, or it belongs to the interface.
TEST(PubLogCatalogue, TCPFlowHandler) {
    const auto& p = PubLog::proxy();
    // Needed for the last two rows only: a duplicate open completion is logged under "flow", while
    // the other rows here belong to "proxy".
    const auto& f = PubLog::flow();
    // The two lines that refuse a direct fallback, for an unreadable password and for the Kill
    // Switch, both name the proxy that would have allowed it. They share their ending and differ
    // in the reason, so a change to the common words touches both rows.
    checkRows({
        {"infoHandlingTCPFlow", [&] { p.infoHandlingTCPFlow("com.app", "example.com", 443, "HK 1"); }, info, "proxy",
         "[com.app] Handling TCP flow to example.com:443 via HK 1"},
        {"infoFlowClosedBeforeOpened", [&] { p.infoFlowClosedBeforeOpened("com.app", "h", 80); }, info, "proxy",
         "[com.app] Flow to h:80 was closed by the app before it could be opened (normal for speculative connections)"},
        {"infoProxyHandshakeEndedByStop", [&] { p.infoProxyHandshakeEndedByStop("com.app", "h", 80); }, info, "proxy",
         "[com.app] Proxy handshake to h:80 ended by the tunnel's stop"},
        {"infoFallingBackToDirect", [&] { p.infoFallingBackToDirect("com.app"); }, info, "proxy",
         "[com.app] Falling back to direct connection"},
        {"infoFallingBackToDirect empty label", [&] { p.infoFallingBackToDirect(""); }, info, "proxy",
         "[] Falling back to direct connection"},
        {"infoDirectFallbackEstablished", [&] { p.infoDirectFallbackEstablished("com.app", "h", 443); }, info, "proxy",
         "[com.app] Direct fallback connection established to h:443"},
        {"infoPasswordUnreadableNoDirectFallback", [&] { p.infoPasswordUnreadableNoDirectFallback("com.app", "HK"); },
         info, "proxy", "[com.app] Password unreadable: not falling back to direct although proxy HK allows it"},
        {"infoKillSwitchHoldsNoDirectFallback", [&] { p.infoKillSwitchHoldsNoDirectFallback("com.app", "HK"); }, info,
         "proxy", "[com.app] Kill Switch holds: not falling back to direct although proxy HK allows it"},
        {"infoResolvedFakeMappedForTCPFlow asked",
         [&] { p.infoResolvedFakeMappedForTCPFlow("com.app", "a.com", "1.2.3.4", "192.168.1.1", Origin::askedByApp); },
         info, "proxy",
         "[com.app] 🔎 Resolved fake-mapped a.com → 1.2.3.4 via 192.168.1.1 (the resolver the app asked; bypassing the "
         "shared resolver cache)"},
        {"infoResolvedFakeMappedForTCPFlow observed",
         [&] { p.infoResolvedFakeMappedForTCPFlow("com.app", "a.com", "1.2.3.4", "9.9.9.9", Origin::observed); }, info,
         "proxy",
         "[com.app] 🔎 Resolved fake-mapped a.com → 1.2.3.4 via 9.9.9.9 (a recently observed resolver; bypassing the "
         "shared resolver cache)"},
        {"infoResolvedFakeMappedForTCPFlow interface",
         [&] { p.infoResolvedFakeMappedForTCPFlow("com.app", "a.com", "1.2.3.4", "10.0.0.1", Origin::interface); }, info,
         "proxy",
         "[com.app] 🔎 Resolved fake-mapped a.com → 1.2.3.4 via 10.0.0.1 (a DNS server of that interface; bypassing the "
         "shared resolver cache)"},
        {"infoAppLeftBeforeReachedTold", [&] { p.infoAppLeftBeforeReachedTold("com.app", Counted{"h:443"}, refused); },
         info, "proxy", refusedLine("[com.app] The app left before it was told h:443 was reached: ")},
        {"infoAppLeftBeforeReachedTold no request", [&] { p.infoAppLeftBeforeReachedTold("com.app", {}, refused); },
         info, "proxy", refusedLine("[com.app] The app left before it was told ? was reached: ")},
        {"infoDuplicateOpenCompletionDropped success", [&] { f.infoDuplicateOpenCompletionDropped("7", nullptr); }, info,
         "flow", "[7] Dropped a duplicate open completion from NetworkExtension: success"},
        {"infoDuplicateOpenCompletionDropped error",
         [&] { f.infoDuplicateOpenCompletionDropped(std::nullopt, &refused); }, info, "flow",
         refusedLine("[unknown] Dropped a duplicate open completion from NetworkExtension: ")},
    });
}

TEST(PubLogCatalogue, SystemProxyOnThisHost) {
    const auto& f = PubLog::flow();
    // The 30 seconds in the last row are part of the writer's fixed text, since the call passes
    // only the label and the address. If the time allowed for a request changes, this wording has
    // to change with it. The resolver line reuses the phrase for an origin but explains
    // differently why the shared cache is passed by: that cache holds a fake address.
    checkRows({
        {"infoSystemProxyRefused",
         [&] { f.infoSystemProxyRefused("com.app", Counted{"127.0.0.1:7890"}, "not a CONNECT request"); }, info, "flow",
         "[com.app] System proxy 127.0.0.1:7890: not a CONNECT request — refused"},
        {"infoSystemProxyFlowNotOpened",
         [&] { f.infoSystemProxyFlowNotOpened("com.app", Counted{"[::1]:7890"}, refused); }, info, "flow",
         refusedLine("[com.app] System proxy [::1]:7890: the flow could not be opened: ")},
        {"infoSystemProxyHandOnFailed",
         [&] { f.infoSystemProxyHandOnFailed("com.app", Counted{"127.0.0.1:7890"}, Counted{"[2001:db8::1]:443"}, refused); },
         info, "flow", refusedLine("[com.app] System proxy 127.0.0.1:7890: handing [2001:db8::1]:443 on to it failed: ")},
        {"infoSystemProxyUnreachable",
         [&] { f.infoSystemProxyUnreachable("com.app", Counted{"127.0.0.1:7890"}, refused); }, info, "flow",
         refusedLine("[com.app] System proxy 127.0.0.1:7890: could not reach it to hand a connection on: ")},
        {"infoResolvedForSystemProxy",
         [&] { f.infoResolvedForSystemProxy("com.app", "a.com", "1.2.3.4", "8.8.8.8", Origin::askedByApp); }, info,
         "flow",
         "[com.app] 🔎 Resolved a.com → 1.2.3.4 via 8.8.8.8 (the resolver the app asked; it holds a fake address, so not "
         "through the shared resolver cache)"},
        {"debugSystemProxyAskedNothing", [&] { f.debugSystemProxyAskedNothing("com.app", Counted{"127.0.0.1:7890"}); },
         debug, "flow", "[com.app] System proxy 127.0.0.1:7890: asked nothing within 30 s — closed"},
    });
}

// Some writers take ready-made endings that bring their own ", " with them. So 250 ms with ", 10
// bytes unacknowledged" ends in that detail, and 0 ms with empty text ends cleanly after "had
// left". The cancelled line takes two such endings and appends them in the order given, first the
// layer still holding bytes and then the unsent count. A write still pending at closing shows the
// same care with an optional description: "with idle timeout" when there is one, "without an
// error" when it is {}.
TEST(PubLogCatalogue, RelayPump) {
    const auto& p = PubLog::proxy();
    // The arrow in the error lines gives the direction, Flow→Upstream for what the app sends and
    // Upstream→Flow for what it receives, and each direction has separate lines for a plain error
    // and a write error. Mixing them up would point a reader at the wrong side of the relay. The
    // quiet time of a half-closed relay is an argument, unlike fixed times in other lines, so 60
    // prints as "60 s".
    checkRows({
        {"infoStartingBidirectionalPump", [&] { p.infoStartingBidirectionalPump("com.app"); }, info, "proxy",
         "[com.app] Starting bidirectional pump"},
        {"infoPumpStopped", [&] { p.infoPumpStopped("com.app", Counted{"app ended first"}, 1234); }, info, "proxy",
         "[com.app] Pump stopped: app ended first; 1234 bytes written upstream"},
        {"infoUpstreamClosedDuringTeardown", [&] { p.infoUpstreamClosedDuringTeardown("com.app", "upstream"); }, info,
         "proxy", "[com.app] Upstream closed during tunnel teardown (ended-by=upstream) — not counted as a delivery failure"},
        {"infoFlowWriteStillPendingClosing with",
         [&] { p.infoFlowWriteStillPendingClosing("com.app", Counted{"idle timeout"}); }, info, "proxy",
         "[com.app] A write to the app is still with NetworkExtension: closing the flow with idle timeout"},
        {"infoFlowWriteStillPendingClosing without", [&] { p.infoFlowWriteStillPendingClosing("com.app", {}); }, info,
         "proxy", "[com.app] A write to the app is still with NetworkExtension: closing the flow without an error"},
        {"infoHalfClosedRelayQuiet", [&] { p.infoHalfClosedRelayQuiet("com.app", 60); }, info, "proxy",
         "[com.app] Half-closed relay quiet for 60 s — given up"},
        {"infoConnectionInterruptedByConfigurationChange",
         [&] { p.infoConnectionInterruptedByConfigurationChange("com.app", Counted{"proxy \"HK\" was removed or turned off"}); },
         info, "proxy",
         "[com.app] The configuration changed and proxy \"HK\" was removed or turned off — connection interrupted"},
        {"infoUpstreamClosedAfterAppEnd", [&] { p.infoUpstreamClosedAfterAppEnd("com.app", 250, ", 10 bytes unacknowledged"); },
         info, "proxy",
         "[com.app] Upstream closed 250 ms after the app's end, once its last bytes had left, 10 bytes unacknowledged"},
        {"infoUpstreamClosedAfterAppEnd no detail", [&] { p.infoUpstreamClosedAfterAppEnd("com.app", 0, ""); }, info,
         "proxy", "[com.app] Upstream closed 0 ms after the app's end, once its last bytes had left"},
        {"infoUpstreamClosedTunnelStopping", [&] { p.infoUpstreamClosedTunnelStopping("com.app", 18); }, info, "proxy",
         "[com.app] Upstream closed 18 ms after the app's end: the tunnel is stopping"},
        {"debugUpstreamEndedPassingOn", [&] { p.debugUpstreamEndedPassingOn("com.app"); }, debug, "proxy",
         "[com.app] The upstream ended its stream — passing the end on to the app; what the app sends still goes out"},
        {"debugFlowEOF", [&] { p.debugFlowEOF("com.app"); }, debug, "proxy", "[com.app] Flow EOF"},
        {"debugFlowToUpstreamError", [&] { p.debugFlowToUpstreamError("com.app", refused); }, debug, "proxy",
         refusedLine("[com.app] Flow→Upstream error: ")},
        {"debugFlowToUpstreamWriteError", [&] { p.debugFlowToUpstreamWriteError("com.app", refused); }, debug, "proxy",
         refusedLine("[com.app] Flow→Upstream write error: ")},
        {"debugUpstreamEOF", [&] { p.debugUpstreamEOF("com.app"); }, debug, "proxy", "[com.app] Upstream EOF"},
        {"debugUpstreamEOFAfterLayerFailure", [&] { p.debugUpstreamEOFAfterLayerFailure("com.app"); }, debug, "proxy",
         "[com.app] Upstream EOF after a layer failed"},
        {"debugUpstreamToFlowError", [&] { p.debugUpstreamToFlowError("com.app", refused); }, debug, "proxy",
         refusedLine("[com.app] Upstream→Flow error: ")},
        {"debugUpstreamToFlowWriteError", [&] { p.debugUpstreamToFlowWriteError("com.app", refused); }, debug, "proxy",
         refusedLine("[com.app] Upstream→Flow write error: ")},
        {"debugUpstreamCancelled", [&] { p.debugUpstreamCancelled("com.app"); }, debug, "proxy",
         "[com.app] Upstream connection cancelled"},
        {"debugUpstreamNotViable", [&] { p.debugUpstreamNotViable("com.app"); }, debug, "proxy",
         "[com.app] Upstream connection no longer viable, tearing down"},
        {"debugUpstreamCancelledAfterAppEnd",
         [&] { p.debugUpstreamCancelledAfterAppEnd("com.app", 42, ", a layer still holding bytes", ", 5 bytes unsent"); },
         debug, "proxy",
         "[com.app] Upstream cancelled elsewhere 42 ms after the app's end, its last bytes leaving, a layer still holding "
         "bytes, 5 bytes unsent"},
        {"debugUpstreamClosedWithLastBytesNotGone",
         [&] { p.debugUpstreamClosedWithLastBytesNotGone("com.app", 15020, ", 12 bytes unacknowledged (751 looks, no TCP)"); },
         debug, "proxy",
         "[com.app] Upstream closed 15020 ms after the app's end with its last bytes not gone, 12 bytes unacknowledged "
         "(751 looks, no TCP)"},
        {"debugUpstreamEndedAfterAppEnd",
         [&] { p.debugUpstreamEndedAfterAppEnd("com.app", "failed: reset", 7, ", a layer still holding bytes"); }, debug,
         "proxy", "[com.app] Upstream failed: reset 7 ms after the app's end, its last bytes leaving, a layer still holding bytes"},
    });
}

// The line about an app that left early has the same words as the one in the TCP flow test, but
// comes from a different writer: this one takes the destination as plain text and logs under
// "flow", the other takes a description and logs under "proxy". Only the category tells the two
// apart in the log. As there, a missing bundle prints as "[unknown]".
TEST(PubLogCatalogue, DirectPathsAndBlockedFlows) {
    const auto& f = PubLog::flow();
    checkRows({
        {"infoDirectPassThroughFailed", [&] { f.infoDirectPassThroughFailed("com.app", "h:443", refused); }, info, "flow",
         refusedLine("[com.app] Direct pass-through failed to h:443: ")},
        {"infoDirectPassThroughFailed no bundle", [&] { f.infoDirectPassThroughFailed(std::nullopt, "h", refused); },
         info, "flow", refusedLine("[unknown] Direct pass-through failed to h: ")},
        {"infoAppLeftBeforeReached", [&] { f.infoAppLeftBeforeReached("com.app", "h:443", refused); }, info, "flow",
         refusedLine("[com.app] The app left before it was told h:443 was reached: ")},
        {"infoTCPFlowBlocked", [&] { f.infoTCPFlowBlocked("com.app", "ads.example", "1.2.3.4:443"); }, info, "flow",
         "[com.app] TCP flow blocked: ads.example → 1.2.3.4:443"},
        {"infoTCPFlowBlockedShort", [&] { f.infoTCPFlowBlockedShort("com.app", "1.2.3.4:443"); }, info, "flow",
         "[com.app] TCP flow blocked: 1.2.3.4:443"},
        {"debugNoSNIForBlockedFlow", [&] { f.debugNoSNIForBlockedFlow("com.app", "not a ClientHello"); }, debug, "flow",
         "[com.app] Could not extract SNI for blocked flow: not a ClientHello"},
        {"debugNoSNIForBlockedFlowError", [&] { f.debugNoSNIForBlockedFlowError("com.app", refused); }, debug, "flow",
         refusedLine("[com.app] Could not extract SNI for blocked flow: ")},
        {"debugBlockedFlowSentNothing", [&] { f.debugBlockedFlowSentNothing("com.app"); }, debug, "flow",
         "[com.app] Blocked flow sent nothing within the SNI read budget — logging it without an SNI"},
        {"debugDirectFlowDiscovered", [&] { f.debugDirectFlowDiscovered("/usr/bin/curl", " [CLI]", "TCP"); }, debug,
         "flow", "[/usr/bin/curl] [CLI] TCP direct flow discovered"},
        {"debugDirectFlowDiscovered bundle", [&] { f.debugDirectFlowDiscovered("com.app", "", "UDP"); }, debug, "flow",
         "[com.app] UDP direct flow discovered"},
    });
}

} // namespace
} // namespace muvelo::testing
