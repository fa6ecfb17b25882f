#include "app/entities/ProxyDraft.h"

#include "app/entities/SSHHostKeyText.h"

#include "platform/foundation/Bytes.h"
#include "shared/options/OptionText.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/options/XHTTPSettings.h"
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"
#include "shared/protocols/vless/VLESSEncryptionConfig.h"

#include <variant>

namespace muvelo {

namespace {

using optiontext::Blanks;

std::string draftTrim(std::string_view text) { return std::string(optiontext::trimmed(text, Blanks::spacesAndTabs)); }
std::string draftTrimAll(std::string_view text) {
    return std::string(optiontext::trimmed(text, Blanks::whitespaceAndNewlines));
}
std::optional<std::string> draftNonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

bool draftCarriesStream(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

std::string draftHopIntervalText(const std::optional<HopInterval>& interval) {
    return interval ? interval->text() : std::string();
}
std::string draftPortsText(const std::optional<HopPortSet>& ports) { return ports ? ports->text() : std::string(); }

std::optional<HopPortSet> draftParsePorts(const std::string& text) {
    auto t = draftTrim(text);
    if (t.empty()) return std::nullopt;
    return HopPortSet::parse(t);
}
std::optional<HopInterval> draftParseInterval(const std::string& text) {
    auto t = draftTrim(text);
    if (t.empty()) return std::nullopt;
    return HopInterval::parse(t);
}

std::string draftHeadersText(const std::vector<WebSocketHeader>& headers) {
    std::string out;
    for (const auto& h : headers) {
        if (!out.empty()) out += '\n';
        out += h.name + ": " + h.value;
    }
    return out;
}

std::string draftURLSafe(std::string base64) {
    std::string out;
    for (char c : base64) {
        if (c == '+') out += '-';
        else if (c == '/') out += '_';
        else if (c != '=') out += c;
    }
    return out;
}

} // namespace

bool ProxyDraft::carriesUDPChoice(ProxyType type) {
    switch (type) {
    case ProxyType::socks5: case ProxyType::socks5TLS: case ProxyType::trojan: case ProxyType::shadowsocks:
    case ProxyType::vmess: case ProxyType::vless: case ProxyType::hysteria2: case ProxyType::tuic:
    case ProxyType::anytls: case ProxyType::h2Connect: case ProxyType::masque:
        return true;
    default:
        return false;
    }
}

// ---- Field groups ----

ProxyDraft::Hysteria2Fields::Hysteria2Fields(const std::optional<Hysteria2Options>& options) {
    if (!options) return;
    ports = draftPortsText(options->ports);
    hopInterval = draftHopIntervalText(options->hopInterval);
    if (options->obfuscation) {
        obfuscation = options->obfuscation->kind;
        obfuscationPassword = options->obfuscation->password;
        minimumPacketSize = options->obfuscation->minimumPacketSize;
        maximumPacketSize = options->obfuscation->maximumPacketSize;
    }
    downloadMbps = options->downloadMbps;
}

ProxyDraft::TUICFields::TUICFields(const std::optional<TUICOptions>& options) {
    if (!options) return;
    udpRelayMode = options->udpRelayMode.value_or(TUICOptions::UDPRelayMode::native);
    ports = draftPortsText(options->ports);
    hopInterval = draftHopIntervalText(options->hopInterval);
}

ProxyDraft::MASQUEFields::MASQUEFields(const std::optional<MASQUEOptions>& options) {
    if (!options) return;
    ports = draftPortsText(options->ports);
    hopInterval = draftHopIntervalText(options->hopInterval);
}

ProxyDraft::RealityFields::RealityFields(const RealityOptions& options)
    : serverName(options.serverName),
      publicKey(options.publicKey.empty() ? std::string() : draftURLSafe(base64Encoded(options.publicKey))),
      shortID(RealityOptions::shortIDText(options.shortID)),
      fingerprint(options.fingerprint),
      postQuantum(options.postQuantum) {}

RealityOptions ProxyDraft::RealityFields::options() const {
    RealityOptions out;
    out.serverName = draftTrim(serverName);
    out.publicKey = RealityOptions::parsePublicKey(publicKey).value_or(Bytes{});
    out.shortID = RealityOptions::parseShortID(draftTrim(shortID)).value_or(Bytes{});
    out.fingerprint = RealityFingerprint::chrome;
    out.postQuantum = postQuantum;
    return out;
}

ProxyDraft::SSHFields::SSHFields(const std::optional<SSHOptions>& options) {
    if (!options) return;
    for (const auto& line : options->hostKeys) {
        if (!hostKeys.empty()) hostKeys += '\n';
        hostKeys += line;
    }
    acceptsAnyHostKey = options->acceptsAnyHostKey;
    privateKey = options->privateKey;
}

SSHOptions ProxyDraft::SSHFields::options() const {
    SSHOptions out;
    for (const auto& pin : pins()) out.hostKeys.push_back(SSHHostKeyText::storedText(pin));
    out.acceptsAnyHostKey = acceptsAnyHostKey;
    out.privateKey = privateKey;
    return out;
}

// ---- The draft ----

const ProxyDraft& ProxyDraft::blank() {
    static const ProxyDraft value;
    return value;
}

ProxyStreamOptions ProxyDraft::defaultStream(ProxyType type) {
    ProxyStreamOptions out;
    if (type == ProxyType::trojan) out.security = StreamSecurity::tls();
    return out;
}

bool ProxyDraft::effectiveUDPRelay() const {
    if (kind == Kind::direct) return false;
    switch (type) {
    case ProxyType::http: case ProxyType::https: case ProxyType::trustTunnel: case ProxyType::ssh:
        return false;
    default:
        break;
    }
    if (type == ProxyType::vmess && vmess.security == VMessSecurity::zero) return false;
    if (supportsUDP) return *supportsUDP;
    switch (type) {
    case ProxyType::socks5: case ProxyType::hysteria2: case ProxyType::tuic: case ProxyType::anytls:
    case ProxyType::masque:
        return true;
    default:
        return false;
    }
}

bool ProxyDraft::needsPassword() const {
    if (kind == Kind::direct) return false;
    switch (type) {
    case ProxyType::trojan: case ProxyType::vmess: case ProxyType::vless: case ProxyType::hysteria2:
    case ProxyType::tuic: case ProxyType::anytls: case ProxyType::trustTunnel:
        return true;
    case ProxyType::shadowsocks:
        return shadowsocks.method != ShadowsocksMethod::none;
    default:
        return false;
    }
}

std::optional<V2RayPacketEncoding> ProxyDraft::packetEncodingToStore() const {
    if (kind == Kind::proxy && (type == ProxyType::vmess || type == ProxyType::vless) &&
        packetEncoding == V2RayPacketEncoding::xudp)
        return V2RayPacketEncoding::xudp;
    return std::nullopt;
}

bool ProxyDraft::acceptsShadowsocksKey(const std::optional<std::string>& password) const {
    if (kind != Kind::proxy || type != ProxyType::shadowsocks) return true;
    if (shadowsocks.method.family() != ShadowsocksMethod::Family::shadowsocks2022) return true;
    if (!password || password->empty()) return true;
    try {
        ShadowsocksKeyMaterial::make(shadowsocks.method, password);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- Option builders ----

std::optional<ShadowsocksOptions> ProxyDraft::shadowsocksOptions() const {
    if (kind != Kind::proxy || type != ProxyType::shadowsocks) return std::nullopt;
    ShadowsocksOptions out;
    out.method = shadowsocks.method;
    if (shadowsocks.shadowTLS) {
        auto shadowTLS = *shadowsocks.shadowTLS;
        shadowTLS.serverName = draftTrim(shadowTLS.serverName);
        out.shadowTLS = shadowTLS;
    }
    out.udpPort = shadowsocks.udpPort;
    if (shadowsocks.obfs) out.obfs = shadowsocks.obfs->normalized();
    return out;
}

std::optional<VMessOptions> ProxyDraft::vmessSecurityOption() const {
    if (kind != Kind::proxy || type != ProxyType::vmess) return std::nullopt;
    return vmess;
}

std::optional<VLESSOptions> ProxyDraft::vlessOptions() const {
    if (kind != Kind::proxy || type != ProxyType::vless) return std::nullopt;
    VLESSOptions out;
    out.flow = vless.flow;
    if (vless.encryption) {
        auto text = draftTrimAll(*vless.encryption);
        if (!text.empty() && !VLESSEncryptionConfig::isNone(text)) out.encryption = text;
    }
    if (out.flow == VLESSFlow::none && !out.encryption) return std::nullopt;
    return out;
}

std::optional<ProxyStreamOptions> ProxyDraft::streamOptions() const {
    if (kind != Kind::proxy || !draftCarriesStream(type)) return std::nullopt;
    ProxyStreamOptions out = stream;
    if (stream.security.isReality()) out.security = StreamSecurity::reality(reality.options());
    else if (type == ProxyType::trojan && stream.security.isNone()) out.security = StreamSecurity::tls();
    auto path = draftTrim(stream.path);
    if (path.empty()) path = "/";
    if (stream.transport != ProxyStreamOptions::Transport::grpc && path.front() != '/') path.insert(0, "/");
    out.path = path;
    out.host = stream.host ? draftNonEmpty(draftTrim(*stream.host)) : std::nullopt;
    auto early = draftTrim(stream.earlyDataHeaderName);
    out.earlyDataHeaderName = early.empty() ? std::string("Sec-WebSocket-Protocol") : early;
    for (auto& header : out.headers) {
        header.name = draftTrim(header.name);
        header.value = draftTrim(header.value);
    }
    out.xhttpExtra.reset();
    if (stream.transport == ProxyStreamOptions::Transport::xhttp && stream.xhttpExtra) {
        auto parsed = XHTTPSettings::parse(stream.xhttpExtra);
        if (auto* settings = std::get_if<XHTTPSettings>(&parsed)) out.xhttpExtra = settings->jsonText();
    }
    return out;
}

std::optional<ProxyStreamOptions> ProxyDraft::storedStreamOptions() const {
    auto out = streamOptions();
    if (out && *out == defaultStream(type)) return std::nullopt;
    return out;
}

std::optional<Hysteria2Options> ProxyDraft::hysteria2Options() const {
    if (kind != Kind::proxy || type != ProxyType::hysteria2) return std::nullopt;
    Hysteria2Options out;
    out.ports = draftParsePorts(hysteria2.ports);
    out.hopInterval = draftParseInterval(hysteria2.hopInterval);
    if (hysteria2.obfuscation) {
        Hysteria2Obfuscation obfuscation;
        obfuscation.kind = *hysteria2.obfuscation;
        obfuscation.password = hysteria2.obfuscationPassword;
        if (obfuscation.kind == Hysteria2Obfuscation::Kind::gecko) {
            obfuscation.minimumPacketSize = hysteria2.minimumPacketSize;
            obfuscation.maximumPacketSize = hysteria2.maximumPacketSize;
        }
        out.obfuscation = obfuscation;
    }
    out.downloadMbps = hysteria2.downloadMbps;
    return out;
}

std::optional<TUICOptions> ProxyDraft::tuicOptions() const {
    if (kind != Kind::proxy || type != ProxyType::tuic) return std::nullopt;
    TUICOptions out;
    out.udpRelayMode = tuic.udpRelayMode;
    out.ports = draftParsePorts(tuic.ports);
    out.hopInterval = draftParseInterval(tuic.hopInterval);
    return out;
}

std::optional<MASQUEOptions> ProxyDraft::masqueOptions() const {
    if (kind != Kind::proxy || type != ProxyType::masque) return std::nullopt;
    MASQUEOptions out;
    out.ports = draftParsePorts(masque.ports);
    out.hopInterval = draftParseInterval(masque.hopInterval);
    return out;
}

std::optional<AnyTLSOptions> ProxyDraft::anytlsOptions() const {
    if (kind != Kind::proxy || type != ProxyType::anytls) return std::nullopt;
    auto client = draftTrim(anytlsClient);
    if (client.empty()) return std::nullopt;
    return AnyTLSOptions{client};
}

std::optional<HTTP2ProxyOptions> ProxyDraft::http2Options() const {
    if (kind != Kind::proxy || (type != ProxyType::h2Connect && type != ProxyType::trustTunnel)) return std::nullopt;
    std::optional<std::vector<WebSocketHeader>> headers;
    auto text = draftTrimAll(http2Headers);
    if (!text.empty()) {
        headers = WebSocketHeader::parseLines(text);
        if (headers && headers->empty()) headers.reset();
    }
    auto maxStreams = optiontext::parseDecimal(draftTrim(http2MaxStreams));
    std::optional<bool> http3;
    if (type == ProxyType::trustTunnel && http2UsesHTTP3) http3 = true;
    return HTTP2ProxyOptions::make(maxStreams, headers, http3);
}

std::optional<SSHOptions> ProxyDraft::sshOptions() const {
    if (kind != Kind::proxy || type != ProxyType::ssh) return std::nullopt;
    return ssh.options();
}

bool ProxyDraft::usesOrdinaryTLS() const {
    if (kind != Kind::proxy) return false;
    ProxyTransportEndpoint endpoint;
    endpoint.type = type;
    if (draftCarriesStream(type)) {
        endpoint.stream = stream;
        if (stream.security.isReality()) endpoint.stream->security = StreamSecurity::reality(RealityOptions{});
    }
    endpoint.vless = vless;
    return endpoint.usesOrdinaryTLS();
}

ProxyTLSOptions ProxyDraft::normalizedTLS() const {
    ProxyTLSOptions out;
    if (usesOrdinaryTLS()) {
        out = tls;
        out.serverName = tls.serverName ? draftNonEmpty(draftTrim(*tls.serverName)) : std::nullopt;
        out.verifyName = tls.verifyName ? draftNonEmpty(draftTrim(*tls.verifyName)) : std::nullopt;
        out.alpn.clear();
        for (const auto& entry : tls.alpn) {
            auto e = draftTrim(entry);
            if (!e.empty()) out.alpn.push_back(e);
        }
        out.certificateSHA256 =
            tls.certificateSHA256 ? ProxyTLSOptions::normalizedFingerprint(*tls.certificateSHA256) : std::nullopt;
        out.publicKeySHA256 =
            tls.publicKeySHA256 ? ProxyTLSOptions::normalizedFingerprint(*tls.publicKeySHA256) : std::nullopt;
    }
    if (type == ProxyType::h2Connect || type == ProxyType::trustTunnel) out.alpn.clear();
    return out;
}

ProxyDraft ProxyDraft::normalized() const {
    ProxyDraft out;
    out.kind = kind;
    out.name = draftTrim(name);
    out.canReachPrivateNetwork = canReachPrivateNetwork;
    out.outboundInterface = outboundInterface;
    out.dnsFollowsInterface = dnsFollowsInterface;
    if (kind == Kind::direct) {
        out.port = 0;
        return out;
    }
    out.type = type;
    out.port = port;
    out.failureBehavior = failureBehavior;
    out.frontProxyID = frontProxyID;
    out.clientCertificateImportProblem = clientCertificateImportProblem;
    out.tls = normalizedTLS();
    out.shadowsocks = shadowsocksOptions().value_or(ShadowsocksOptions{ShadowsocksMethod::aes256GCM, {}, {}, {}});
    out.vmess = type == ProxyType::vmess ? vmess : VMessOptions{};
    out.packetEncoding =
        (type == ProxyType::vmess || type == ProxyType::vless) ? packetEncoding : V2RayPacketEncoding::plain;
    out.hysteria2 = type == ProxyType::hysteria2 ? Hysteria2Fields(hysteria2Options()) : Hysteria2Fields{};
    out.tuic = type == ProxyType::tuic ? TUICFields(tuicOptions()) : TUICFields{};
    out.masque = type == ProxyType::masque ? MASQUEFields(masqueOptions()) : MASQUEFields{};
    out.stream = streamOptions().value_or(ProxyStreamOptions{});
    if (const auto* r = out.stream.security.realityOptions()) out.reality = RealityFields(*r);
    auto v = vlessOptions();
    out.vless = v.value_or(VLESSOptions{});
    out.anytlsClient = draftTrim(anytlsClient);
    if (type != ProxyType::anytls) out.anytlsClient.clear();
    if (auto h2 = http2Options()) {
        out.http2MaxStreams = h2->maxStreams ? std::to_string(*h2->maxStreams) : std::string();
        out.http2Headers = h2->headers ? draftHeadersText(*h2->headers) : std::string();
        out.http2UsesHTTP3 = h2->usesHTTP3.value_or(false);
    }
    out.ssh = type == ProxyType::ssh ? SSHFields(sshOptions()) : SSHFields{};
    out.supportsUDP = carriesUDPChoice(type) ? supportsUDP : std::nullopt;
    out.host = draftTrim(host);
    out.username = username;
    if (out.username && type == ProxyType::tuic) out.username = draftTrim(*out.username);
    if (out.username && draftTrim(*out.username).empty()) out.username.reset();
    out.privateNetworkRoutes = privateNetworkRoutes ? draftNonEmpty(draftTrimAll(*privateNetworkRoutes)) : std::nullopt;
    return out;
}

ProxyTransportEndpoint ProxyDraft::transportEndpoint() const {
    ProxyTransportEndpoint endpoint;
    endpoint.type = type;
    endpoint.host = draftTrim(host);
    endpoint.port = port;
    endpoint.outboundInterface = outboundInterface;
    endpoint.tls = normalizedTLS();
    endpoint.shadowsocks = shadowsocksOptions();
    endpoint.vmess = vmessSecurityOption();
    endpoint.vless = vlessOptions();
    endpoint.stream = storedStreamOptions();
    endpoint.hysteria2 = hysteria2Options();
    endpoint.tuic = tuicOptions();
    endpoint.anytls = anytlsOptions();
    endpoint.http2 = http2Options();
    endpoint.masque = masqueOptions();
    endpoint.ssh = sshOptions();
    endpoint.frontProxyID = frontProxyID;
    return endpoint;
}

} // namespace muvelo
