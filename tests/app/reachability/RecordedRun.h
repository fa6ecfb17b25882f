/*
 * Pairs hand-built probe results and direct entries with the report text expected for them. The
 * two lists are the input and the string is the output, so a change to a name, a step or the order
 * of entries on one side needs the same change on the other. Between them the entries cover a
 * healthy proxy, n/a rows, a silent exit, an unreadable password, a front proxy, a REALITY refusal
 * and a closed port. The definitions are inline, so several test files may include them.
 */
#pragma once

// A recorded probe run and the section it must give, byte for byte.

#include "app/reachability/ProbeRecords.h"

#include <string>
#include <vector>

namespace muvelo::reachabilitytest {

inline std::vector<ProxyProbeResult> recordedResults() {
    using S = ProbeStep;
    // The fields are name, type, host tag, then the steps tcp, handshake, egress, UDP, DNS and
    // REALITY. The six steps share one type, so two swapped values would still compile. REALITY
    // comes last here but is printed above the handshake. Later steps that were skipped give no
    // row: "Gone" has five of them and prints just its TCP row.
    return {
        {"Office SOCKS", "socks5", "LAN", S::ok(), S::ok(), S::ok(), S::ok(), S::okMillis(23), S::skipped()},
        {"Squid", "http", "remote", S::ok(), S::ok(), S::na("HTTP proxy"), S::na("HTTP proxy"), S::na("HTTP proxy"),
         S::skipped()},
        {"Dead exit", "socks5-tls", "remote", S::ok(), S::ok(), S::silent(), S::failed("ASSOCIATE rejected (code 7)"),
         S::skipped(), S::skipped()},
        {"Locked", "trojan", "remote", S::ok(), S::passwordUnreadable(), S::skipped(), S::skipped(), S::skipped(),
         S::skipped()},
        {"Chained", "vmess", "remote", S::throughFrontProxy(), S::skipped(), S::skipped(), S::skipped(), S::skipped(),
         S::skipped()},
        {"Reality", "vless", "remote", S::ok(), S::silent(), S::skipped(), S::skipped(), S::skipped(),
         S::failed("the server did not authenticate this client")},
        {"Gone", "socks5", "local", S::failed("connection refused"), S::skipped(), S::skipped(), S::skipped(),
         S::skipped(), S::skipped()},
    };
}

inline std::vector<DirectEntryReachability> recordedDirectEntries() {
    // The first flag says whether the interface is connected. The second chooses the text for one
    // that is not: true says its apps fall back to the default interface, false that their
    // connections fail.
    return {{"Wired", "enp3s0", true, false}, {"Phone", "usb0", false, true}};
}

// Adjacent literals are joined as they stand, so a verdict split over several source lines is one
// line of the report; a line ends just where \n is written. Labels are padded to 18 characters,
// which lines the values up.
inline const char* const recordedSection =
    "## Proxy Reachability (active configuration)\n"
    "\n"
    "Probed 7 proxies referenced by enabled rules.\n"
    "\n"
    "  \u2022 \"Office SOCKS\"  socks5  [LAN]\n"
    "      TCP connect:      ok\n"
    "      SOCKS5 handshake: ok\n"
    "      TCP egress:       ok\n"
    "      UDP ASSOCIATE:    ok\n"
    "      DNS round-trip:   ok (23 ms)\n"
    "      \u2192 Proxy reachable; TCP egress and UDP/DNS relay working.\n"
    "\n"
    "  \u2022 \"Squid\"  http  [remote]\n"
    "      TCP connect:      ok\n"
    "      handshake:        ok (HTTP CONNECT)\n"
    "      UDP:              n/a (HTTP proxy)\n"
    "      \u2192 TCP path healthy.\n"
    "\n"
    "  \u2022 \"Dead exit\"  socks5-tls  [remote]\n"
    "      TLS transport:    ok\n"
    "      SOCKS5 handshake: ok\n"
    "      TCP egress:       \u2717 tunnel opened, no data returned\n"
    "      UDP ASSOCIATE:    \u2717 ASSOCIATE rejected (code 7)\n"
    "      \u2192 The proxy accepted the tunnel and then returned nothing. Its exit node is taking connections but "
    "not carrying them \u2014 apps will show \"connection closed\" on sites that route through this proxy, while "
    "anything it sends direct still works.\n"
    "\n"
    "  \u2022 \"Locked\"  trojan  [remote]\n"
    "      TCP connect:      ok\n"
    "      handshake:        \u2717 not attempted: the password could not be read from the secret store\n"
    "      \u2192 Muvelo could not read this proxy's password from the secret store, so its traffic is blocked. "
    "Enter the password again in the proxy's settings.\n"
    "\n"
    "  \u2022 \"Chained\"  vmess  [remote]\n"
    "      TCP connect:      not probed (reached through its front proxy)\n"
    "      \u2192 Reached through its front proxy, so not probed: a probe from this computer would show the server "
    "this computer's own address. The proxy list's latency test runs through the front proxy while the proxy runs.\n"
    "\n"
    "  \u2022 \"Reality\"  vless  [remote]\n"
    "      TCP connect:      ok\n"
    "      REALITY:          \u2717 the server did not authenticate this client\n"
    "      handshake:        \u2717 tunnel opened, no data returned\n"
    "      \u2192 The REALITY server did not authenticate this client: check the public key, the short ID and the "
    "server name, and that this computer's clock is right.\n"
    "\n"
    "  \u2022 \"Gone\"  socks5  [local]\n"
    "      TCP connect:      \u2717 connection refused\n"
    "      \u2192 Proxy not reachable on its configured port \u2014 is the proxy app running?\n"
    "\n"
    "2 direct entries referenced by enabled rules, not probed: an entry has no server.\n"
    "\n"
    "  \u2022 \"Wired\"  direct via enp3s0\n"
    "      interface:        connected\n"
    "\n"
    "  \u2022 \"Phone\"  direct via usb0\n"
    "      interface:        \u2717 not connected (its apps fall back to the default interface)\n"
    "\n";

} // namespace muvelo::reachabilitytest
