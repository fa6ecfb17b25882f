/*
 * Pins the exact wording, level and category of the log lines for flows that are bypassed, handed
 * back or relayed direct. The test builds a table of rows, each pairing a call on the flow log
 * with the text it must produce, and checkRows runs them in order. Since every row is info or
 * debug, each call runs twice: once with its level on to compare the line, and once with it off to
 * prove that it stays silent. Rows share no state beyond the harness counters, which are reset
 * before each silent run, so new rows can go anywhere.
 */
#include <gtest/gtest.h>

#include "CatalogueHarness.h"

namespace muvelo::testing {
namespace {


// Several members have more than one row, one for each fallback in their text. A missing endpoint
// callable prints "?", a missing dialled name prints "none", yet a missing name in
// debugUDPFlowNamed prints "-". For infoSystemProxyHandedBackNoRule the first argument wins:
// "org.app" with path "/x" prints [org.app], an empty first argument with "/usr/bin/x" prints
// [/usr/bin/x], and two empty ones print [unknown]. The words after a member's name in a row's
// label only tell such rows apart in a failure trace.
TEST(PubLogCatalogue, FlowEntryBypassAndHandBack) {
    // The row lambdas capture this reference by reference. That holds because checkRows calls them
    // before it returns, while f is still in scope; rows kept for a later call would dangle.
    const auto& f = PubLog::flow();
    checkRows({
        {"infoSystemResolverUDPRelayed", [&] { f.infoSystemResolverUDPRelayed(); }, info, "flow",
         "System resolver UDP accepted and relayed direct rather than declined (SystemDNSPassThroughPolicy)"},
        {"infoSystemResolverUDPDeclined", [&] { f.infoSystemResolverUDPDeclined(); }, info, "flow",
         "System resolver UDP declined: this kernel holds the socket's use count on a decline (SystemDNSPassThroughPolicy)"},
        {"infoOwnMeasurementHandedBack", [&] { f.infoOwnMeasurementHandedBack("1.1.1.1:443"); }, info, "flow",
         "Passing the app's own measurement to 1.1.1.1:443 back to the kernel"},
        {"infoBypassingLocalDestination", [&] { f.infoBypassingLocalDestination("127.0.0.1:631"); }, info, "flow",
         "Bypassing local destination 127.0.0.1:631"},
        {"infoBypassingNonRoutableDestination", [&] { f.infoBypassingNonRoutableDestination("0.0.0.0"); }, info, "flow",
         "Bypassing non-routable destination 0.0.0.0"},
        {"infoBypassingPrivateNoProxyReach", [&] { f.infoBypassingPrivateNoProxyReach("10.0.0.2:22", "ssh"); }, info,
         "flow", "Bypassing private network destination 10.0.0.2:22 from ssh — no proxy declares it can reach private networks"},
        {"infoBypassingLocalLinkDestination", [&] { f.infoBypassingLocalLinkDestination("192.168.1.5", "app"); }, info,
         "flow", "Bypassing local-link destination 192.168.1.5 from app — this computer is directly attached to that network"},
        {"infoBypassingPrivateOutsideProxyReach", [&] { f.infoBypassingPrivateOutsideProxyReach("10.9.0.1", "app"); },
         info, "flow",
         "Bypassing private destination 10.9.0.1 from app — outside the networks this proxy declares it can reach"},
        {"infoPassingThroughUnownedFakeAddress", [&] { f.infoPassingThroughUnownedFakeAddress("198.18.0.9:443", "app"); },
         info, "flow",
         "Passing through fake-IP-range destination 198.18.0.9:443 from app — Muvelo does not answer this app's DNS, so "
         "the address is not ours to claim"},
        {"infoTakingFakeAddressFromLocalProxy",
         [&] { f.infoTakingFakeAddressFromLocalProxy("198.18.0.9:443", "proxyd", "a.com"); }, info, "flow",
         "Taking fake-IP-range destination 198.18.0.9:443 from proxyd — a proxy server on this computer dialling the address "
         "Muvelo routed into it moments ago as a.com; carrying it to a.com"},
        {"infoDeclinedDNSRelayedDirect", [&] { f.infoDeclinedDNSRelayedDirect("app", "uid 1000, gid 1000"); }, info,
         "flow",
         "UDP to port 53 from app accepted and relayed direct rather than declined (SystemDNSPassThroughPolicy, #54); "
         "sender uid 1000, gid 1000"},
        {"infoDeclinedNTPRelayedDirect", [&] { f.infoDeclinedNTPRelayedDirect("app", "uid and gid unreadable"); }, info,
         "flow",
         "UDP to port 123 from app accepted and relayed direct rather than declined (DeclinedUDPRelay, #54); sender uid "
         "and gid unreadable"},
        {"infoWakeWindowUDPRelayedDirect", [&] { f.infoWakeWindowUDPRelayedDirect("1.2.3.4:443", "app", "uid 0, gid 0"); },
         info, "flow",
         "UDP to 1.2.3.4:443 from a connected socket of app accepted and relayed direct rather than declined (WakeWindow, "
         "#54: a decline near a wake reconnects it); sender uid 0, gid 0"},
        {"infoIPv6SocketUDPRelayedDirect", [&] { f.infoIPv6SocketUDPRelayedDirect("1.2.3.4", "app", "uid 0, gid 0"); },
         info, "flow",
         "UDP to 1.2.3.4 from an unconnected IPv6 socket of app accepted and relayed direct rather than declined "
         "(DeclinedUDPRelay: a decline loses it); sender uid 0, gid 0"},
        {"infoExitedSenderUDPRelayedDirect",
         [&] { f.infoExitedSenderUDPRelayedDirect("1.2.3.4:3478", 991, "app", "uid 0, gid 0"); }, info, "flow",
         "UDP to 1.2.3.4:3478 from pid 991 (app), which has exited, accepted and relayed direct rather than declined "
         "(DeclinedUDPRelay: a decline loses it); sender uid 0, gid 0"},
        {"infoOwnNamedUDPSenderGone", [&] { f.infoOwnNamedUDPSenderGone(Counted{"1.2.3.4:53"}, 44); }, info, "flow",
         "UDP to 1.2.3.4:53 named for this extension: its sender, pid 44, had gone before the content filter's verdict, "
         "and is judged instead"},
        {"infoOwnNamedUDPSenderGone no endpoint", [&] { f.infoOwnNamedUDPSenderGone({}, 44); }, info, "flow",
         "UDP to ? named for this extension: its sender, pid 44, had gone before the content filter's verdict, and is "
         "judged instead"},
        {"debugOwnNamedUDPNoOtherSender", [&] { f.debugOwnNamedUDPNoOtherSender(Counted{"h:53"}, "none"); }, debug,
         "flow", "UDP to h:53 named for this extension, filter flow none: no other sender recorded"},
        {"infoRelayingOwnUDPDirectly", [&] { f.infoRelayingOwnUDPDirectly("1.2.3.4:443", "probe.example"); }, info,
         "flow", "Relaying the app's own UDP to 1.2.3.4:443 directly (dialled name: probe.example)"},
        {"infoRelayingOwnUDPDirectly no name", [&] { f.infoRelayingOwnUDPDirectly("1.2.3.4:443", std::nullopt); }, info,
         "flow", "Relaying the app's own UDP to 1.2.3.4:443 directly (dialled name: none)"},
        {"debugFlowHasNoAuditToken", [&] { f.debugFlowHasNoAuditToken(); }, debug, "flow", "Flow has no audit token"},
        {"debugTCPFlowFrom",
         [&] { f.debugTCPFlowFrom("curl", " [CLI]", "1.2.3.4", "443", " path=/usr/bin/curl host=a.com name=-"); },
         debug, "flow", "TCP flow from curl [CLI] to 1.2.3.4:443 path=/usr/bin/curl host=a.com name=-"},
        {"debugUDPFlowFrom", [&] { f.debugUDPFlowFrom("org.app", "", " name=a.com"); }, debug, "flow",
         "UDP flow from org.app name=a.com"},
        {"debugUDPFlowNamed", [&] { f.debugUDPFlowNamed("org.app", "a.com"); }, debug, "flow",
         "UDP flow from org.app name=a.com"},
        {"debugUDPFlowNamed none", [&] { f.debugUDPFlowNamed("org.app", std::nullopt); }, debug, "flow",
         "UDP flow from org.app name=-"},
        {"infoSystemProxyHandedBackNoRule signing", [&] { f.infoSystemProxyHandedBackNoRule("org.app", Counted{"/x"}); },
         info, "flow",
         "[org.app] Connection to the system proxy handed back: no rule is written for this app and its default is direct"},
        {"infoSystemProxyHandedBackNoRule path", [&] { f.infoSystemProxyHandedBackNoRule("", Counted{"/usr/bin/x"}); },
         info, "flow",
         "[/usr/bin/x] Connection to the system proxy handed back: no rule is written for this app and its default is "
         "direct"},
        {"infoSystemProxyHandedBackNoRule unknown", [&] { f.infoSystemProxyHandedBackNoRule("", Counted{""}); }, info,
         "flow",
         "[unknown] Connection to the system proxy handed back: no rule is written for this app and its default is "
         "direct"},
    });
}

} // namespace
} // namespace muvelo::testing
