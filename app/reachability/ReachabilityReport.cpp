#include "app/reachability/ReachabilityReport.h"

#include <algorithm>
#include <cctype>

namespace muvelo::reachability {

namespace {
using Kind = ProbeStep::Kind;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool namesSOCKS5(const std::string& label) {
    return equalsIgnoringCase(label, displayName(ProxyType::socks5)) ||
           equalsIgnoringCase(label, displayName(ProxyType::socks5TLS));
}

bool beginsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string transportLabel(const std::string& type) {
    if (type == "https" || type == "socks5-tls" || type == "anytls") return "TLS transport:    ";
    if (type == "hysteria2" || type == "tuic" || type == "masque" || type == "trusttunnel-h3")
        return "QUIC handshake:   ";
    return "TCP connect:      ";
}

const std::string indent = "      ";

void appendBlock(std::vector<std::string>& lines, const ProxyProbeResult& r) {
    lines.push_back("  \u2022 \"" + r.name + "\"  " + r.type + "  [" + r.hostTag + "]");
    lines.push_back(indent + transportLabel(r.type) + r.tcp.reportText());
    if (!r.reality.is(Kind::skipped))
        lines.push_back(indent + "REALITY:          " +
                        (r.reality.is(Kind::ok) ? std::string("ok (the server authenticated this client)")
                                                : r.reality.reportText()));
    if (!r.handshake.is(Kind::skipped))
        lines.push_back(indent + (namesSOCKS5(r.type) ? "SOCKS5 handshake: " : "handshake:        ") + handshakeText(r));
    if (!r.tcpConnect.is(Kind::na) && !r.tcpConnect.is(Kind::skipped))
        lines.push_back(indent + "TCP egress:       " + r.tcpConnect.reportText());
    if (!r.udpAssociate.is(Kind::na) && !r.udpAssociate.is(Kind::skipped))
        lines.push_back(indent + (r.type == "hysteria2" ? "UDP relay:        " : "UDP ASSOCIATE:    ") +
                        r.udpAssociate.reportText());
    if (!r.dnsRoundTrip.is(Kind::skipped)) {
        if (r.dnsRoundTrip.is(Kind::na))
            lines.push_back(indent + "UDP:              n/a (" + r.dnsRoundTrip.text + ")");
        else
            lines.push_back(indent + "DNS round-trip:   " + r.dnsRoundTrip.reportText());
    }
    lines.push_back(indent + verdict(r));
    lines.push_back("");
}
} // namespace

std::string handshakeText(const ProxyProbeResult& r) {
    if (!r.handshake.is(Kind::ok)) return r.handshake.reportText();
    const std::string& t = r.type;
    if (t == "socks5" || t == "socks5-tls") return "ok";
    if (t == "http" || t == "https") return "ok (HTTP CONNECT)";
    if (t == "hysteria2") return "ok (password accepted, 233)";
    if (t == "tuic") return "ok (relayed after Authenticate; TUIC answers nothing)";
    if (t == "anytls") return "ok (session opened; the egress below proves the password)";
    if (t == "ssh") return "ok (key exchange and login)";
    return "ok (test exchange answered)";
}

std::string verdict(const ProxyProbeResult& r) {
    const std::string& t = r.type;
    if (r.tcp.is(Kind::throughFrontProxy))
        return "\u2192 Reached through its front proxy, so not probed: a probe from this computer would show the server "
               "this computer's own address. The proxy list's latency test runs through the front proxy while the proxy runs.";
    if (r.tcp.is(Kind::clientCertificateRefused) || r.handshake.is(Kind::clientCertificateRefused))
        return "\u2192 The server did not accept this proxy's client certificate, or this computer could not use it with its "
               "key: check that it is the certificate the server expects and that it has not expired.";
    if (r.tcp.is(Kind::failed)) {
        if (t == "hysteria2")
            return "\u2192 No QUIC handshake with the server: it is down, UDP to it is blocked on this network, or the "
                   "obfuscation password is wrong \u2014 the three look the same.";
        if (t == "tuic") return "\u2192 No QUIC handshake with the server: it is down, or UDP to it is blocked on this network.";
        return "\u2192 Proxy not reachable on its configured port \u2014 is the proxy app running?";
    }
    if (r.tcp.is(Kind::localNetworkDenied))
        return "\u2192 Muvelo has no Local Network access yet (refused, or the system's dialog not answered), so the probe "
               "could not reach this proxy. The extension does not need that permission: this says nothing about "
               "traffic through the proxy. To probe it, click Allow in the system's dialog or turn on Muvelo in the "
               "desktop's settings \u2192 Privacy & Security \u2192 Local Network.";
    if (r.tcp.is(Kind::tlsFailed)) {
        if (t == "https") return "\u2192 HTTPS proxy TLS failed. If that port is a plaintext proxy, change the type to HTTP.";
        return "\u2192 TLS to the " + t +
               " server failed: its certificate, or this proxy's TLS options (server name, verification, pins).";
    }
    if (r.handshake.is(Kind::passwordUnreadable))
        return "\u2192 Muvelo could not read this proxy's password from the secret store, so its traffic is blocked. Enter "
               "the password again in the proxy's settings.";
    if (r.reality.is(Kind::failed))
        return "\u2192 The REALITY server did not authenticate this client: check the public key, the short ID and the "
               "server name, and that this computer's clock is right.";
    if (r.handshake.is(Kind::silent)) {
        if (t == "trojan" || t == "shadowsocks" || t == "vmess" || t == "vless")
            return "\u2192 The server took the request and returned nothing: a wrong " +
                   std::string(t == "vmess" || t == "vless" ? "user ID" : "password") + " (a " + t +
                   " server answers one with silence or a close), or an exit node that is not carrying traffic.";
        return "\u2192 The proxy accepted the CONNECT and then returned nothing. Its exit node is taking connections but "
               "not carrying them.";
    }
    if (r.handshake.is(Kind::failed)) {
        const std::string& m = r.handshake.text;
        if (beginsWith(m, "the server refused the WebSocket upgrade"))
            return "\u2192 The server refused the WebSocket connection: check the proxy's path and Host.";
        if (beginsWith(m, "the server refused the HTTP header's request"))
            return "\u2192 The server refused the HTTP header obfuscation's request: check the proxy's path.";
        if (t == "hysteria2")
            return "\u2192 The server turned the password down (it answered with its masquerade site): check the password.";
        if (t == "tuic") return "\u2192 The server closed the connection right after Authenticate: check the UUID and the password.";
        if (t == "anytls") return "\u2192 The server closed the session before answering: check the password.";
        if (t == "ssh")
            return "\u2192 The SSH handshake or login failed: check the user name, the password or private key, and the "
                   "pinned host key.";
        return "\u2192 Reached the port but the handshake failed \u2014 is this really a " + t + " proxy?";
    }
    if (t == "hysteria2" && r.udpAssociate.is(Kind::failed))
        return "\u2192 TCP path healthy. The server says it relays no UDP: UDP through this proxy fails, and DNS goes over TCP.";
    if (namesSOCKS5(t)) {
        if (r.tcpConnect.is(Kind::silent))
            return "\u2192 The proxy accepted the tunnel and then returned nothing. Its exit node is taking connections "
                   "but not carrying them \u2014 apps will show \"connection closed\" on sites that route through this "
                   "proxy, while anything it sends direct still works.";
        if (r.tcpConnect.is(Kind::failed))
            return "\u2192 Handshake ok but the proxy could not open an upstream TCP connection (CONNECT failed) \u2014 "
                   "its exit/egress node is likely down; apps will fail to load even when DNS resolves.";
        if (r.udpAssociate.is(Kind::failed))
            return "\u2192 UDP ASSOCIATE failed \u2014 the proxy refused a UDP association; UDP/DNS through this proxy will "
                   "not work.";
        if (r.dnsRoundTrip.is(Kind::failed))
            return "\u2192 UDP association succeeded but the relay returned no datagrams. The proxy likely has UDP relay "
                   "disabled or its selected node does not relay UDP; apps that resolve DNS through this proxy will "
                   "fail to connect.";
        return "\u2192 Proxy reachable; TCP egress and UDP/DNS relay working.";
    }
    if (r.dnsRoundTrip.is(Kind::okMillis)) return "\u2192 TCP path healthy; UDP/DNS relay working.";
    if (r.dnsRoundTrip.is(Kind::failed))
        return "\u2192 TCP path healthy, but a DNS question through the proxy's UDP relay got no answer: the server likely "
               "does not relay UDP. Turn this proxy's UDP off, or UDP and DNS through it will fail.";
    return "\u2192 TCP path healthy.";
}

std::vector<std::string> directEntryLines(const std::vector<DirectEntryReachability>& entries) {
    std::vector<std::string> lines;
    if (entries.empty()) return lines;
    lines.push_back(std::to_string(entries.size()) + " direct " + (entries.size() == 1 ? "entry" : "entries") +
                    " referenced by enabled rules, not probed: an entry has no server.");
    lines.push_back("");
    for (const auto& e : entries) {
        lines.push_back("  \u2022 \"" + e.name + "\"  direct via " + e.interfaceName);
        lines.push_back("      interface:        " +
                        std::string(e.isConnected ? "connected"
                                    : e.fallsBack ? "\u2717 not connected (its apps fall back to the default interface)"
                                                  : "\u2717 not connected (its apps' connections fail)"));
        lines.push_back("");
    }
    return lines;
}

std::string reportSection(const std::vector<ProxyProbeResult>& results,
                          const std::vector<DirectEntryReachability>& directEntries) {
    std::vector<std::string> lines{"## Proxy Reachability (active configuration)", ""};
    if (!results.empty()) {
        lines.push_back("Probed " + std::to_string(results.size()) + " " + (results.size() == 1 ? "proxy" : "proxies") +
                        " referenced by enabled rules.");
        lines.push_back("");
        for (const auto& r : results) appendBlock(lines, r);
    }
    if (results.empty() && directEntries.empty()) {
        lines.push_back("No proxied rules in the active configuration \u2014 nothing to probe.");
    } else {
        for (auto& line : directEntryLines(directEntries)) lines.push_back(std::move(line));
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text + '\n';
}

} // namespace muvelo::reachability
