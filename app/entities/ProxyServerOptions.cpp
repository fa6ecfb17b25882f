// The option records of a stored proxy, read from its plain stored values. A value that does not parse
// never fails a read: each record's rule says whether it gives a default, drops a part or gives no
// record at all.

#include "app/entities/ProxyServerProfile.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using optiontext::Blanks;

namespace {

std::optional<ProxyKeyMaterial> decodedKeyMaterial(const std::optional<Bytes>& data) {
    if (!data) return std::nullopt;
    try {
        return json::decodeJSON<ProxyKeyMaterial>(*data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<WebSocketHeader>> headerLines(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return WebSocketHeader::parseLines(*text);
}

bool isTrueOnly(const std::optional<bool>& flag) { return flag.value_or(false); }

std::optional<HopPortSet> portSet(const std::optional<std::string>& text) {
    return text ? HopPortSet::parse(*text) : std::nullopt;
}

std::optional<HopInterval> hopInterval(const std::optional<std::string>& text) {
    return text ? HopInterval::parse(*text) : std::nullopt;
}

bool isStreamKind(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

} // namespace

std::optional<OutboundInterface> ProxyServerProfile::outboundInterface() const {
    const auto name = optionalText("outboundInterfaceName");
    if (!name || name->empty()) return std::nullopt;
    return OutboundInterface{*name, optionalText("outboundInterfaceDisplayName").value_or(*name),
                             isTrueOnly(optionalFlag("outboundInterfaceFallsBack"))};
}

ProxyTLSOptions ProxyServerProfile::tlsOptions() const {
    ProxyTLSOptions options;
    options.serverName = optionalText("tlsServerName");
    options.omitsServerName = isTrueOnly(optionalFlag("tlsOmitsServerName"));
    options.verifyName = optionalText("tlsVerifyName");
    if (auto alpn = optionalText("tlsALPN")) {
        // One entry that is not printable ASCII drops the whole list, not just that entry.
        options.alpn = ProxyTLSOptions::validALPNList(*alpn).value_or(std::vector<std::string>{});
    }
    options.skipsCertificateVerification = isTrueOnly(optionalFlag("tlsSkipsVerification"));
    options.certificateSHA256 = optionalText("tlsCertificateSHA256");
    options.publicKeySHA256 = optionalText("tlsPublicKeySHA256");
    options.clientIdentity = decodedKeyMaterial(optionalBytes("tlsClientIdentity"));
    return options;
}

std::optional<ShadowTLSOptions> ProxyServerProfile::shadowTLSOptions() const {
    const auto version = optionalInteger("shadowTLSVersion");
    if (version != 2 && version != 3) return std::nullopt;
    return ShadowTLSOptions{*version == 2 ? ShadowTLSVersion::v2 : ShadowTLSVersion::v3,
                            optionalText("shadowTLSServerName").value_or(""), optionalText("shadowTLSPassword").value_or("")};
}

std::optional<ShadowsocksOptions> ProxyServerProfile::shadowsocksOptions() const {
    if (type() != ProxyType::shadowsocks) return std::nullopt;
    const auto methodText = optionalText("shadowsocksMethod");
    const auto method = methodText ? ShadowsocksMethod::fromRawValue(*methodText) : std::nullopt;
    if (!method) return std::nullopt;
    ShadowsocksOptions options;
    options.method = *method;
    if (const auto obfs = optionalText("shadowsocksObfs")) {
        SimpleObfsOptions::Mode mode;
        if (*obfs == "http") {
            mode = SimpleObfsOptions::Mode::http;
        } else if (*obfs == "tls") {
            mode = SimpleObfsOptions::Mode::tls;
        } else {
            return std::nullopt;
        }
        options.obfs = SimpleObfsOptions{mode, optionalText("shadowsocksObfsHost"), optionalText("shadowsocksObfsURI")};
    }
    options.shadowTLS = shadowTLSOptions();
    if (const auto udpPort = optionalInteger("shadowsocksUDPPort"); udpPort && *udpPort >= 0 && *udpPort <= 65535) {
        options.udpPort = static_cast<std::uint16_t>(*udpPort);
    }
    return options;
}

std::optional<VMessOptions> ProxyServerProfile::vmessOptions() const {
    if (type() != ProxyType::vmess) return std::nullopt;
    const auto security = optionalText("vmessSecurity");
    return VMessOptions{(security ? vmessSecurityFromRawValue(*security) : std::nullopt).value_or(VMessSecurity::auto_)};
}

std::optional<VLESSOptions> ProxyServerProfile::vlessOptions() const {
    if (type() != ProxyType::vless) return std::nullopt;
    VLESSOptions options;
    options.flow = optionalText("vlessFlow") == "xtls-rprx-vision" ? VLESSFlow::vision : VLESSFlow::none;
    if (const auto encryption = optionalText("vlessEncryption")) {
        const std::string_view trimmed = optiontext::trimmed(*encryption, Blanks::whitespaceAndNewlines);
        if (!trimmed.empty() && trimmed != "none") options.encryption = *encryption;
    }
    if (options.flow == VLESSFlow::none && !options.encryption) return std::nullopt;
    return options;
}

StreamSecurity ProxyServerProfile::effectiveStreamSecurity() const {
    if (const auto security = optionalText("streamSecurity")) {
        if (*security == "none") return StreamSecurity::none();
        if (*security == "tls") return StreamSecurity::tls();
        RealityOptions reality;
        reality.serverName = optionalText("realityServerName").value_or("");
        if (const auto key = optionalText("realityPublicKey")) {
            reality.publicKey = RealityOptions::parsePublicKey(*key).value_or(Bytes{});
        }
        if (const auto shortID = optionalText("realityShortID")) {
            reality.shortID = RealityOptions::parseShortID(*shortID).value_or(Bytes{});
        }
        reality.fingerprint = RealityFingerprint::chrome;
        reality.postQuantum = optionalFlag("realityPostQuantum").value_or(true);
        return StreamSecurity::reality(std::move(reality));
    }
    if (const auto usesTLS = optionalFlag("streamUsesTLS")) return *usesTLS ? StreamSecurity::tls() : StreamSecurity::none();
    return type() == ProxyType::trojan ? StreamSecurity::tls() : StreamSecurity::none();
}

std::optional<ProxyStreamOptions> ProxyServerProfile::streamOptions() const {
    if (!isStreamKind(type())) return std::nullopt;
    const auto transportText = optionalText("streamTransport");
    const auto transport = transportText ? streamTransportFromRawValue(*transportText) : std::nullopt;
    if (!transport) return std::nullopt;
    ProxyStreamOptions options;
    options.transport = *transport;
    options.security = effectiveStreamSecurity();
    options.path = optionalText("streamPath").value_or("/");
    options.host = optionalText("streamHost");
    options.headers = headerLines(optionalText("streamHeaders")).value_or(std::vector<WebSocketHeader>{});
    options.maxEarlyData = optionalInteger("streamMaxEarlyData").value_or(0);
    options.earlyDataHeaderName = optionalText("streamEarlyDataHeader").value_or("Sec-WebSocket-Protocol");
    options.fastOpen = isTrueOnly(optionalFlag("streamFastOpen"));
    options.grpcMultiMode = isTrueOnly(optionalFlag("grpcMultiMode"));
    const auto mode = optionalText("xhttpMode");
    options.xhttpMode = (mode ? xhttpModeFromRawValue(*mode) : std::nullopt).value_or(XHTTPMode::auto_);
    options.xhttpExtra = optionalText("xhttpExtra");
    return options;
}

std::optional<V2RayPacketEncoding> ProxyServerProfile::packetEncodingOption() const {
    if (type() != ProxyType::vmess && type() != ProxyType::vless) return std::nullopt;
    if (optionalText("packetEncoding") == "xudp") return V2RayPacketEncoding::xudp;
    return std::nullopt;
}

std::optional<Hysteria2Options> ProxyServerProfile::hysteria2Options() const {
    if (type() != ProxyType::hysteria2) return std::nullopt;
    Hysteria2Options options;
    const auto kind = optionalText("hysteria2Obfuscation");
    if (kind == "salamander" || kind == "gecko") {
        options.obfuscation = Hysteria2Obfuscation{
            *kind == "salamander" ? Hysteria2Obfuscation::Kind::salamander : Hysteria2Obfuscation::Kind::gecko,
            optionalText("hysteria2ObfuscationPassword").value_or(""), optionalInteger("hysteria2ObfuscationMinimumPacket"),
            optionalInteger("hysteria2ObfuscationMaximumPacket")};
    }
    options.ports = portSet(optionalText("hysteria2Ports"));
    options.hopInterval = hopInterval(optionalText("hysteria2HopInterval"));
    options.downloadMbps = optionalInteger("hysteria2DownloadMbps");
    if (!options.obfuscation && !options.ports && !options.hopInterval && !options.downloadMbps) return std::nullopt;
    return options;
}

std::optional<TUICOptions> ProxyServerProfile::tuicOptions() const {
    if (type() != ProxyType::tuic) return std::nullopt;
    TUICOptions options;
    const auto mode = optionalText("tuicUDPRelayMode");
    if (mode == "native") options.udpRelayMode = TUICOptions::UDPRelayMode::native;
    if (mode == "quic") options.udpRelayMode = TUICOptions::UDPRelayMode::quic;
    options.ports = portSet(optionalText("tuicPorts"));
    options.hopInterval = hopInterval(optionalText("tuicHopInterval"));
    return options.normalized();
}

std::optional<AnyTLSOptions> ProxyServerProfile::anytlsOptions() const {
    if (type() != ProxyType::anytls) return std::nullopt;
    const auto client = anytlsClient();
    if (!client) return std::nullopt;
    const std::string_view trimmed = optiontext::trimmed(*client, Blanks::spacesAndTabs);
    if (trimmed.empty()) return std::nullopt;
    return AnyTLSOptions{std::string(trimmed)};
}

std::optional<HTTP2ProxyOptions> ProxyServerProfile::http2Options() const {
    const ProxyType kind = type();
    if (kind != ProxyType::h2Connect && kind != ProxyType::trustTunnel) return std::nullopt;
    const std::optional<bool> usesHTTP3 = kind == ProxyType::trustTunnel ? optionalFlag("http2UsesHTTP3") : std::nullopt;
    return HTTP2ProxyOptions::make(optionalInteger("http2MaxStreams"), headerLines(optionalText("http2Headers")), usesHTTP3);
}

std::optional<MASQUEOptions> ProxyServerProfile::masqueOptions() const {
    if (type() != ProxyType::masque) return std::nullopt;
    return MASQUEOptions::make(portSet(optionalText("masquePorts")), hopInterval(optionalText("masqueHopInterval")));
}

std::optional<SSHOptions> ProxyServerProfile::sshOptions() const {
    if (type() != ProxyType::ssh) return std::nullopt;
    SSHOptions options;
    const std::string keys = optionalText("sshHostKeys").value_or("");
    // Every Unicode line break ends a key.
    static constexpr std::string_view asciiBreaks = "\n\v\f\r";
    std::string normalized;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto byte = static_cast<unsigned char>(keys[i]);
        if (byte == 0xC2 && i + 1 < keys.size() && static_cast<unsigned char>(keys[i + 1]) == 0x85) {
            normalized.push_back('\n');
            ++i;
        } else if (byte == 0xE2 && i + 2 < keys.size() && static_cast<unsigned char>(keys[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(keys[i + 2]) == 0xA8 || static_cast<unsigned char>(keys[i + 2]) == 0xA9)) {
            normalized.push_back('\n');
            i += 2;
        } else {
            normalized.push_back(keys[i]);
        }
    }
    for (std::string_view piece : optiontext::split(normalized, asciiBreaks, true)) {
        piece = optiontext::trimmed(piece, Blanks::whitespace);
        if (!piece.empty()) options.hostKeys.emplace_back(piece);
    }
    options.acceptsAnyHostKey = isTrueOnly(optionalFlag("sshAcceptsAnyHostKey"));
    options.privateKey = decodedKeyMaterial(optionalBytes("sshPrivateKey"));
    return options;
}

} // namespace muvelo
