/*
 * Builds the one-line description of a proxy for a report. renderProxyLine writes the fields that
 * each proxy has, then adds a labelled phrase for each option group in use, taking the wording
 * from the summary functions. A summary that returns no value has nothing worth saying, and its
 * label is then left out too. Passwords, keys and custom server names are reduced to words about
 * their presence, whereas the proxy's name, the private routes and the interface name are printed
 * as they stand. The functions share no state, so the order of phrases is set only by the order of
 * the calls.
 */
#include "app/diagnostics/ProxyEntryLines.h"

#include "app/proxies/keys/ClientIdentity.h"
#include "app/reachability/ProbeRecords.h"
#include "shared/protocols/stream/WebSocketLayerSettings.h"

#include <algorithm>
#include <vector>

namespace muvelo {

namespace {

// The separator goes between parts only, so an empty list gives an empty string. Callers that want
// to leave out a label must check for emptiness first.
std::string joinedParts(const std::vector<std::string>& parts, std::string_view separator = ", ") {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out += parts[i];
    }
    return out;
}

std::string_view onOff(bool value) { return value ? "on" : "off"; }

// The return after the switch covers a value that none of the cases lists, so the function always
// yields a name.
std::string_view shadowsocksCipherName(ShadowsocksMethod method) {
    switch (method.value) {
    case ShadowsocksMethod::none: return "none";
    case ShadowsocksMethod::aes128GCM: return "aes-128-gcm";
    case ShadowsocksMethod::aes192GCM: return "aes-192-gcm";
    case ShadowsocksMethod::aes256GCM: return "aes-256-gcm";
    case ShadowsocksMethod::chacha20IETFPoly1305: return "chacha20-ietf-poly1305";
    case ShadowsocksMethod::xchacha20IETFPoly1305: return "xchacha20-ietf-poly1305";
    case ShadowsocksMethod::blake3AES128GCM: return "2022-blake3-aes-128-gcm";
    case ShadowsocksMethod::blake3AES256GCM: return "2022-blake3-aes-256-gcm";
    case ShadowsocksMethod::blake3ChaCha20Poly1305: return "2022-blake3-chacha20-poly1305";
    }
    return "none";
}

std::string_view vmessCipherName(VMessSecurity security) {
    switch (security) {
    case VMessSecurity::auto_: return "auto";
    case VMessSecurity::aes128GCM: return "aes-128-gcm";
    case VMessSecurity::chacha20Poly1305: return "chacha20-poly1305";
    case VMessSecurity::none: return "none";
    case VMessSecurity::zero: return "zero";
    }
    return "auto";
}

std::string_view keyKindWord(ProxyKeyMaterial::Kind kind) {
    switch (kind) {
    case ProxyKeyMaterial::Kind::ed25519: return "ed25519";
    case ProxyKeyMaterial::Kind::p256: return "p256";
    case ProxyKeyMaterial::Kind::p384: return "p384";
    case ProxyKeyMaterial::Kind::p521: return "p521";
    case ProxyKeyMaterial::Kind::rsa: return "rsa";
    }
    return "ed25519";
}

// An unset interval reads as "30". Equal bounds collapse to one number: 15 and 15 give "15", while
// 10 and 30 give "10-30". The caller adds the unit.
std::string intervalText(const std::optional<HopInterval>& interval) {
    if (!interval) return "30";
    if (interval->bounds.lower == interval->bounds.upper) return std::to_string(interval->bounds.lower);
    return std::to_string(interval->bounds.lower) + "-" + std::to_string(interval->bounds.upper);
}

// A set with one port or none leaves nothing to hop between, so it counts as no hopping. With 101
// ports and no interval the phrase is "hopping over 101 ports every 30s".
std::optional<std::string> portHoppingPhrase(const std::optional<HopPortSet>& ports,
                                             const std::optional<HopInterval>& interval) {
    if (!ports || ports->count() <= 1) return std::nullopt;
    return "hopping over " + std::to_string(ports->count()) + " ports every " + intervalText(interval) + "s";
}

// Shared by the Shadow TLS and simple-obfs summaries, which both state where UDP goes.
std::string shadowsocksUDPPart(const ShadowsocksOptions& shadowsocks) {
    if (!shadowsocks.udpPort) return "UDP on the proxy's port";
    return "UDP port " + std::to_string(*shadowsocks.udpPort);
}

std::string trimmedWhitespace(std::string_view text) {
    auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// An explicit positive setting wins; otherwise the length is taken from the WebSocket path, where
// it can be written as well. Zero means no early data.
std::int64_t earlyDataLength(const ProxyStreamOptions& stream) {
    if (stream.maxEarlyData > 0) return stream.maxEarlyData;
    return WebSocketLayerSettings::parsePath(stream.normalizedPath()).earlyData.value_or(0);
}

} // namespace

// The host reaches the proxy line only as this tag, so the address itself is not printed.
std::string hostLocality(const std::string& host) { return reachability::hostTag(host); }

std::string privateNetworkText(const SnapshotProxy& proxy) {
    if (!proxy.canReachPrivateNetwork) return "bypassed";
    // Routes made up only of whitespace count as not set. The trimmed copy serves just this test;
    // the text is printed with its original spacing.
    if (proxy.privateNetworkRoutes && !trimmedWhitespace(*proxy.privateNetworkRoutes).empty())
        return "reachable (only " + *proxy.privateNetworkRoutes + ")";
    return "reachable (all but local links)";
}

// Reads the expiry from the first certificate of the chain only. With an empty chain, or when no
// expiry can be read from that certificate, the text still says that a certificate is set but
// gives no date.
std::string clientCertificateText(const ProxyKeyMaterial& identity) {
    if (!identity.certificateChain.empty()) {
        const Bytes& first = identity.certificateChain.front();
        if (const auto expiry = certificateExpiry(KeyBytesView(first.data(), first.size())))
            return "client certificate set (expires " + isoDay(*expiry) + ")";
    }
    return "client certificate set";
}

std::optional<std::string> tlsSummary(const ProxyTLSOptions& tls) {
    // Settings equal to the defaults get no phrase at all, so the presence of a tls label means
    // that something was changed.
    if (tls == ProxyTLSOptions::defaultOptions()) return std::nullopt;
    std::vector<std::string> parts;
    // Omitting the server name takes precedence: a custom name that is also set is not mentioned,
    // as it would not be sent.
    if (tls.omitsServerName) parts.emplace_back("no SNI");
    else if (tls.serverName) parts.emplace_back("custom SNI");
    if (tls.verifyName) parts.emplace_back("custom verify name");
    // Joined by a bare comma so that the list reads as one part among the others, such as "ALPN
    // h2,http/1.1".
    if (!tls.alpn.empty()) parts.push_back("ALPN " + joinedParts(tls.alpn, ","));
    if (tls.publicKeySHA256) parts.emplace_back("public-key pin");
    if (tls.certificateSHA256) parts.emplace_back("certificate pin");
    // With either pin set, the note makes clear that skipping verification does not mean that any
    // certificate is accepted.
    if (tls.skipsCertificateVerification)
        parts.emplace_back(tls.publicKeySHA256 || tls.certificateSHA256 ? "skip verification (pin decides)"
                                                                         : "skip verification");
    if (tls.clientIdentity) parts.push_back(clientCertificateText(*tls.clientIdentity));
    return joinedParts(parts);
}

// States each setting even when it is empty, so a missing public key shows up in the line. The
// fingerprint is a fixed phrase and does not depend on the options.
std::string realitySummary(const RealityOptions& reality) {
    std::vector<std::string> parts;
    parts.emplace_back(reality.serverName.empty() ? "server name from the address" : "custom server name");
    parts.emplace_back(reality.publicKey.empty() ? "no public key" : "public key set");
    parts.emplace_back(reality.shortID.empty() ? "no short id" : "short id set");
    parts.emplace_back("fingerprint chrome");
    parts.push_back("post-quantum " + std::string(onOff(reality.postQuantum)));
    return joinedParts(parts);
}

// Puts the security first, then the transport, then the details that apply to that transport. The
// result is absent only for a trojan proxy on plain TCP without REALITY, since every other
// combination adds at least one part.
std::optional<std::string> streamSummary(const ProxyStreamOptions& stream, const std::string& proxyType) {
    using Transport = ProxyStreamOptions::Transport;
    std::vector<std::string> parts;
    if (const RealityOptions* reality = stream.security.realityOptions()) {
        parts.push_back("REALITY (" + realitySummary(*reality) + ")");
    } else if (proxyType != "trojan") {
        parts.emplace_back(stream.security.isNone() ? "no TLS" : "TLS");
    }
    switch (stream.transport) {
    case Transport::tcp: break;
    case Transport::webSocket: parts.emplace_back("WebSocket"); break;
    case Transport::httpUpgrade: parts.emplace_back("HTTP upgrade"); break;
    case Transport::httpHeader: parts.emplace_back("HTTP header obfuscation"); break;
    case Transport::grpc: parts.emplace_back("gRPC"); break;
    case Transport::xhttp: parts.emplace_back("XHTTP"); break;
    }
    // gRPC has its own branch because it uses the same fields differently: path holds the service
    // name and host the authority. A blank path or "/" counts as the default service name.
    if (stream.transport == Transport::grpc) {
        const std::string service = trimmedWhitespace(stream.path);
        if (!service.empty() && service != "/") parts.emplace_back("custom service name");
        if (stream.host) parts.emplace_back("custom authority");
        parts.emplace_back(stream.grpcMultiMode ? "multi" : "gun");
    } else if (stream.transport != Transport::tcp) {
        if (stream.path != "/") parts.emplace_back("custom path");
        if (stream.host) parts.emplace_back("custom Host");
        if (!stream.headers.empty()) parts.push_back(std::to_string(stream.headers.size()) + " header(s)");
        if (stream.transport == Transport::xhttp) {
            switch (stream.xhttpMode) {
            case XHTTPMode::auto_: parts.emplace_back("auto"); break;
            case XHTTPMode::packetUp: parts.emplace_back("packet-up"); break;
            case XHTTPMode::streamUp: parts.emplace_back("stream-up"); break;
            case XHTTPMode::streamOne: parts.emplace_back("stream-one"); break;
            }
            if (stream.xhttpExtra) parts.emplace_back("extra settings");
        }
        if (stream.transport == Transport::httpUpgrade && stream.fastOpen) parts.emplace_back("fast open");
        if (stream.transport == Transport::webSocket) {
            // The reported length is capped at 8192, so a setting of 10000 reads "early data
            // 8192".
            const std::int64_t early = std::min<std::int64_t>(earlyDataLength(stream), 8192);
            if (early > 0) parts.push_back("early data " + std::to_string(early));
        }
    }
    if (parts.empty()) return std::nullopt;
    return joinedParts(parts);
}

// Absent both when there are no options and when none of them is worth a phrase, so the caller
// needs a single check.
std::optional<std::string> hysteria2Summary(const std::optional<Hysteria2Options>& options) {
    if (!options) return std::nullopt;
    std::vector<std::string> parts;
    if (auto hopping = portHoppingPhrase(options->ports, options->hopInterval)) parts.push_back(*hopping);
    if (const auto& obfs = options->obfuscation) {
        const bool gecko = obfs->kind == Hysteria2Obfuscation::Kind::gecko;
        std::string part = gecko ? "gecko" : "salamander";
        part += obfs->password.empty() ? " (no password)" : " (password set)";
        // Packet sizes are reported for gecko only, and only if at least one bound was set.
        if (gecko && (obfs->minimumPacketSize || obfs->maximumPacketSize)) {
            // A missing bound takes its default before the range is checked. A minimum of 600
            // alone gives "600-1200", while a maximum of 400 alone is compared with 512 and reads
            // "invalid".
            const std::int64_t minimum = obfs->minimumPacketSize.value_or(512);
            const std::int64_t maximum = obfs->maximumPacketSize.value_or(1200);
            part += ", packets ";
            if (minimum >= 1 && maximum <= 2048 && maximum >= minimum)
                part += std::to_string(minimum) + "-" + std::to_string(maximum);
            else
                part += "invalid";
        }
        parts.push_back(part);
    }
    if (options->downloadMbps) parts.push_back("download " + std::to_string(*options->downloadMbps) + " Mbps");
    if (parts.empty()) return std::nullopt;
    return joinedParts(parts);
}

// The UDP mode is always stated, so this summary is never empty and needs no optional result,
// unlike the hysteria2 one.
std::string tuicSummary(const TUICOptions& options) {
    std::vector<std::string> parts;
    parts.emplace_back(options.udpRelayMode == TUICOptions::UDPRelayMode::quic ? "UDP quic" : "UDP native");
    if (auto hopping = portHoppingPhrase(options.ports, options.hopInterval)) parts.push_back(*hopping);
    return joinedParts(parts);
}

// Begins with the stream limit, falling back to the default when unset, so the text is never
// empty. Headers are given as a count, without names or values.
std::string http2Summary(const HTTP2ProxyOptions& options) {
    std::string out = "max streams " + std::to_string(options.maxStreams.value_or(HTTP2ProxyOptions::defaultMaxStreams));
    if (options.headers && !options.headers->empty())
        out += ", " + std::to_string(options.headers->size()) + " request header(s)";
    if (options.usesHTTP3.value_or(false)) out += ", over HTTP/3";
    return out;
}

// Port hopping is the only thing reported, so a MASQUE proxy with a single port gets no masque
// label.
std::optional<std::string> masqueSummary(const std::optional<MASQUEOptions>& options) {
    if (!options) return std::nullopt;
    return portHoppingPhrase(options->ports, options->hopInterval);
}

std::string shadowTLSSummary(const ShadowTLSOptions& shadowTLS, const ShadowsocksOptions& shadowsocks) {
    std::vector<std::string> parts;
    // Anything other than v2 is worded as v3, so a further version would need its own case here.
    parts.emplace_back(shadowTLS.version == ShadowTLSVersion::v2 ? "v2" : "v3");
    parts.emplace_back(shadowTLS.serverName.empty() ? "no server name" : "server name set");
    parts.emplace_back(shadowTLS.password.empty() ? "no password" : "password set");
    parts.push_back(shadowsocksUDPPart(shadowsocks));
    return joinedParts(parts);
}

std::string simpleObfsSummary(const SimpleObfsOptions& obfs, const ShadowsocksOptions& shadowsocks) {
    // Works on the normalized copy, so "Host set" and "path set" describe the values left after
    // normalization, not the raw input.
    const SimpleObfsOptions normal = obfs.normalized();
    const bool http = normal.mode == SimpleObfsOptions::Mode::http;
    std::vector<std::string> parts;
    parts.emplace_back(http ? "http" : "tls");
    parts.emplace_back(normal.host ? "Host set" : "default Host");
    // The path is mentioned in http mode only; the tls wording has no counterpart.
    if (http) parts.emplace_back(normal.uri ? "path set" : "default path");
    parts.push_back(shadowsocksUDPPart(shadowsocks));
    return joinedParts(parts);
}

// Gives the kind of the private key but nothing of its content. Pinned host keys take precedence
// over the any-host-key switch: two pins with the switch on read "2 host key(s) pinned
// (any-host-key switch on, the pins decide)", and the switch alone reads "host key not verified".
std::string sshSummary(const SnapshotSSH& ssh) {
    std::string out = ssh.privateKeyKind ? "private key set (" + std::string(keyKindWord(*ssh.privateKeyKind)) + ")"
                                         : std::string("no private key");
    out += ", ";
    if (ssh.pinnedHostKeys == 0) {
        out += ssh.acceptsAnyHostKey ? "host key not verified" : "no host key pinned";
    } else {
        out += std::to_string(ssh.pinnedHostKeys) + " host key(s) pinned";
        if (ssh.acceptsAnyHostKey) out += " (any-host-key switch on, the pins decide)";
    }
    return out;
}

// Fields up to the interface end with two spaces, and each later label starts with two. The
// interface text has no trailing spaces, so the gaps stay even however many phrases follow.
std::string renderProxyLine(const SnapshotProxy& proxy) {
    std::string out = "  \u2022 \"" + proxy.name + "\"  " + proxy.type + "  [" + hostLocality(proxy.host) + "]  ";
    out += "UDP: " + std::string(onOff(proxy.supportsUDP)) + "  ";
    out += proxy.isEnabled ? "enabled  " : "disabled  ";
    out += "on-fail: " + proxy.failureBehavior + "  ";
    out += "private nets: " + privateNetworkText(proxy) + "  ";
    out += "interface: ";
    if (proxy.outboundInterface) {
        out += proxy.outboundInterface->name;
        if (proxy.outboundInterface->fallsBackToDefault) out += ", falls back";
    } else {
        out += "auto";
    }
    auto part = [&out](std::string_view label, const std::string& text) {
        out.append(label);
        out += text;
    };
    if (auto tls = tlsSummary(proxy.tls)) part("  tls: ", *tls);
    // At most one cipher is shown: Shadowsocks is checked first, and VMess only when there are no
    // Shadowsocks options.
    if (proxy.shadowsocks) part("  cipher: ", std::string(shadowsocksCipherName(proxy.shadowsocks->method)));
    else if (proxy.vmess) part("  cipher: ", std::string(vmessCipherName(proxy.vmess->security)));
    if (proxy.stream)
        if (auto stream = streamSummary(*proxy.stream, proxy.type)) part("  stream: ", *stream);
    // The packet encoding matters only when UDP is on, so a stored choice is left out for a proxy
    // without UDP.
    if (proxy.supportsUDP && proxy.packetEncoding)
        part("  UDP encoding: ", *proxy.packetEncoding == V2RayPacketEncoding::xudp ? "xudp" : "plain");
    if (auto hysteria2 = hysteria2Summary(proxy.hysteria2)) part("  hysteria2: ", *hysteria2);
    if (proxy.tuic) part("  tuic: ", tuicSummary(*proxy.tuic));
    // Unlike the optional summaries, the flow is written for every VLESS proxy, with "none" when
    // it is not vision.
    if (proxy.vless) part("  flow: ", proxy.vless->flow == VLESSFlow::vision ? "xtls-rprx-vision" : "none");
    if (proxy.anytls) part("  client name: ", "own");
    if (proxy.http2) part("  http2: ", http2Summary(*proxy.http2));
    if (auto masque = masqueSummary(proxy.masque)) part("  masque: ", *masque);
    // Shadow TLS and obfs hang off the Shadowsocks options and are checked separately, so both
    // phrases appear if both are set. Each check tests shadowsocks first, because the second test
    // dereferences it.
    if (proxy.shadowsocks && proxy.shadowsocks->shadowTLS)
        part("  shadow-tls: ", shadowTLSSummary(*proxy.shadowsocks->shadowTLS, *proxy.shadowsocks));
    if (proxy.shadowsocks && proxy.shadowsocks->obfs)
        part("  obfs: ", simpleObfsSummary(*proxy.shadowsocks->obfs, *proxy.shadowsocks));
    if (proxy.ssh) part("  ssh: ", sshSummary(*proxy.ssh));
    if (proxy.frontProxyName) part("  front proxy: ", "\"" + *proxy.frontProxyName + "\"");
    return out;
}

} // namespace muvelo
