// The option records written back into a stored proxy's plain values, each in the one form its reader
// reads. Every setter writes all of its properties (absent clears them), reads nothing of the kind and
// touches neither updatedAt nor the context's save.

#include "app/entities/ProxyServerProfile.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

using optiontext::Blanks;

namespace {

// Key material is stored as its JSON bytes. A failure to encode is not reported: it gives none,
// the same as having no material, so the caller's setOptional() then clears the property.
std::optional<Bytes> encodedKeyMaterial(const std::optional<ProxyKeyMaterial>& material) {
    if (!material) return std::nullopt;
    try {
        return json::encodeJSONData(*material);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One "name: value" line per header, in list order. An empty list gives none, so that the property
// is cleared rather than set to an empty text.
std::optional<std::string> headerLinesText(const std::vector<WebSocketHeader>& headers) {
    if (headers.empty()) return std::nullopt;
    std::string text;
    for (const WebSocketHeader& header : headers) {
        // The text can tell the first header from later ones because even a header with an empty
        // name and value adds ": ".
        if (!text.empty()) text += "\n";
        text += header.name + ": " + header.value;
    }
    return text;
}

// The key-text form: URL-safe Base64 without padding.
std::string keyText(const Bytes& key) {
    // An empty key gives an empty text, not an absent one, so the property is still written.
    if (key.empty()) return {};
    std::string text = base64Encoded(key);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '=') continue;
        // The two characters that differ between the alphabets are swapped and the padding is
        // dropped: the bytes FB FF encode as "+/8=" and come out as "-_8".
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

// Applies `f` only to a present value and passes absence through. Most setters rely on this to
// clear a property when its option is none, without a branch for each one.
template <class T, class F>
auto mapped(const std::optional<T>& value, F f) -> std::optional<decltype(f(*value))> {
    if (!value) return std::nullopt;
    return f(*value);
}

} // namespace

// The three properties are set or cleared together, so a none leaves no display name or fallback
// flag from an earlier interface.
void ProxyServerProfile::setOutboundInterface(const std::optional<OutboundInterface>& value) const {
    setOptional("outboundInterfaceName", mapped(value, [](const auto& v) { return v.name; }));
    setOptional("outboundInterfaceDisplayName", mapped(value, [](const auto& v) { return v.displayName; }));
    setOptional("outboundInterfaceFallsBack", mapped(value, [](const auto& v) { return v.fallsBackToDefault; }));
}

// Takes a plain record, not an optional one: there is no "no TLS options" case, and clearing
// happens field by field through the absent values inside it.
void ProxyServerProfile::setTLSOptions(const ProxyTLSOptions& value) const {
    setOptional("tlsServerName", value.serverName);
    setTrueOrAbsent("tlsOmitsServerName", value.omitsServerName);
    setOptional("tlsVerifyName", value.verifyName);
    std::optional<std::string> alpn;
    // Joined in order, so "h2" and "http/1.1" become "h2, http/1.1". The optional, not an empty
    // text, marks the first entry, and an empty list leaves the property absent.
    for (const std::string& entry : value.alpn) alpn = alpn ? *alpn + ", " + entry : entry;
    setOptional("tlsALPN", alpn);
    setTrueOrAbsent("tlsSkipsVerification", value.skipsCertificateVerification);
    setOptional("tlsCertificateSHA256", value.certificateSHA256);
    setOptional("tlsPublicKeySHA256", value.publicKeySHA256);
    setOptional("tlsClientIdentity", encodedKeyMaterial(value.clientIdentity));
}

void ProxyServerProfile::setShadowsocksOptions(const std::optional<ShadowsocksOptions>& value) const {
    setOptional("shadowsocksMethod", mapped(value, [](const auto& v) { return std::string(v.method.rawValue()); }));
    // Lifted out first so that a missing record and a record without ShadowTLS take the same path
    // and clear all three shadowTLS properties.
    const std::optional<ShadowTLSOptions> shadowTLS = value ? value->shadowTLS : std::nullopt;
    setOptional("shadowTLSVersion", mapped(shadowTLS, [](const auto& v) {
                    // The version is stored as the number 2 or 3; whatever is not v2 is written as
                    // 3.
                    return std::int64_t{v.version == ShadowTLSVersion::v2 ? 2 : 3};
                }));
    setOptional("shadowTLSServerName", mapped(shadowTLS, [](const auto& v) { return v.serverName; }));
    setOptional("shadowTLSPassword", mapped(shadowTLS, [](const auto& v) { return v.password; }));
    setOptional("shadowsocksUDPPort", mapped(value ? value->udpPort : std::nullopt,
                                             [](std::uint16_t port) { return std::int64_t{port}; }));
    // Normalized once, and mode, host and URI are all taken from that one copy, so the three
    // stored values belong together.
    const std::optional<SimpleObfsOptions> obfs =
        value && value->obfs ? std::optional<SimpleObfsOptions>(value->obfs->normalized()) : std::nullopt;
    setOptional("shadowsocksObfs", mapped(obfs, [](const auto& v) {
                    return std::string(v.mode == SimpleObfsOptions::Mode::http ? "http" : "tls");
                }));
    setOptional("shadowsocksObfsHost", obfs ? obfs->host : std::nullopt);
    setOptional("shadowsocksObfsURI", obfs ? obfs->uri : std::nullopt);
}

void ProxyServerProfile::setVMessOptions(const std::optional<VMessOptions>& value) const {
    setOptional("vmessSecurity", mapped(value, [](const auto& v) { return std::string(rawValue(v.security)); }));
}

void ProxyServerProfile::setVLESSOptions(const std::optional<VLESSOptions>& value) const {
    // Vision is the one flow with a stored text; any other flow, like a missing record, clears the
    // property.
    setOptional("vlessFlow", value && value->flow == VLESSFlow::vision ? std::optional<std::string>("xtls-rprx-vision")
                                                                        : std::nullopt);
    std::optional<std::string> encryption;
    if (value && value->encryption) {
        // Trimming serves the test only. " none " and a blank text are stored as absent, while any
        // other text is kept exactly as given, outer blanks included. The comparison is
        // case-sensitive.
        const std::string_view trimmed = optiontext::trimmed(*value->encryption, Blanks::whitespaceAndNewlines);
        if (!trimmed.empty() && trimmed != "none") encryption = value->encryption;
    }
    setOptional("vlessEncryption", encryption);
}

void ProxyServerProfile::setStreamOptions(const std::optional<ProxyStreamOptions>& value) const {
    // Points into `value` and is null when there is no Reality configuration; every reality
    // property below hangs on it, so switching to another security clears them all.
    const RealityOptions* reality = value ? value->security.realityOptions() : nullptr;
    setOptional("streamSecurity", mapped(value, [](const ProxyStreamOptions& v) {
                    // Reality is asked first, so it wins should both tests hold. streamUsesTLS
                    // below records the answer of isTLS() by itself.
                    return std::string(v.security.isReality() ? "reality" : v.security.isTLS() ? "tls" : "none");
                }));
    setOptional("streamUsesTLS", mapped(value, [](const ProxyStreamOptions& v) { return v.security.isTLS(); }));
    setOptional("realityServerName", reality ? std::optional<std::string>(reality->serverName) : std::nullopt);
    setOptional("realityPublicKey", reality ? std::optional<std::string>(keyText(reality->publicKey)) : std::nullopt);
    setOptional("realityShortID",
                reality ? std::optional<std::string>(RealityOptions::shortIDText(reality->shortID)) : std::nullopt);
    // Written as a constant for any Reality configuration; it is not taken from the record.
    setOptional("realityFingerprint", reality ? std::optional<std::string>("chrome") : std::nullopt);
    // Stored as an explicit true or false while Reality is in use and absent otherwise, unlike the
    // flags written with setTrueOrAbsent().
    setOptional("realityPostQuantum", reality ? std::optional<bool>(reality->postQuantum) : std::nullopt);
    setOptional("streamTransport", mapped(value, [](const auto& v) { return std::string(rawValue(v.transport)); }));
    setOptional("streamPath", mapped(value, [](const auto& v) { return v.path; }));
    setOptional("streamHost", value ? value->host : std::nullopt);
    setOptional("streamHeaders", value ? headerLinesText(value->headers) : std::nullopt);
    // Zero is stored as absent, so a limit of 2048 is written as 2048 and a limit of 0 clears the
    // property.
    setOptional("streamMaxEarlyData",
                value && value->maxEarlyData != 0 ? std::optional<std::int64_t>(value->maxEarlyData) : std::nullopt);
    setOptional("streamEarlyDataHeader", mapped(value, [](const auto& v) { return v.earlyDataHeaderName; }));
    setTrueOrAbsent("streamFastOpen", value && value->fastOpen);
    setTrueOrAbsent("grpcMultiMode", value && value->grpcMultiMode);
    // The mode and the extra text are kept for this transport only: saving a record with another
    // transport clears both, even if it still carries them. The flag also implies that `value` is
    // present, which the dereferences below depend on.
    const bool xhttp = value && value->transport == ProxyStreamOptions::Transport::xhttp;
    // The automatic mode is stored as absent, not by name.
    setOptional("xhttpMode", xhttp && value->xhttpMode != XHTTPMode::auto_
                                 ? std::optional<std::string>(rawValue(value->xhttpMode))
                                 : std::nullopt);
    setOptional("xhttpExtra", xhttp ? value->xhttpExtra : std::nullopt);
}

void ProxyServerProfile::setPacketEncodingOption(const std::optional<V2RayPacketEncoding>& value) const {
    // Only xudp has a stored form. A none compares unequal to it, so none and any other encoding
    // both clear the property.
    setOptional("packetEncoding", value == V2RayPacketEncoding::xudp ? std::optional<std::string>("xudp") : std::nullopt);
}

void ProxyServerProfile::setHysteria2Options(const std::optional<Hysteria2Options>& value) const {
    const auto& obfuscation = value ? value->obfuscation : std::nullopt;
    // Port sets and hop intervals are stored in the form their own text() gives, here and in the
    // TUIC and MASQUE setters.
    setOptional("hysteria2Ports", mapped(value ? value->ports : std::nullopt, [](const HopPortSet& v) { return v.text(); }));
    setOptional("hysteria2HopInterval",
                mapped(value ? value->hopInterval : std::nullopt, [](const HopInterval& v) { return v.text(); }));
    setOptional("hysteria2Obfuscation", mapped(obfuscation, [](const auto& v) { return std::string(rawValue(v.kind)); }));
    setOptional("hysteria2ObfuscationPassword", mapped(obfuscation, [](const auto& v) { return v.password; }));
    setOptional("hysteria2ObfuscationMinimumPacket", obfuscation ? obfuscation->minimumPacketSize : std::nullopt);
    setOptional("hysteria2ObfuscationMaximumPacket", obfuscation ? obfuscation->maximumPacketSize : std::nullopt);
    setOptional("hysteria2DownloadMbps", value ? value->downloadMbps : std::nullopt);
}

void ProxyServerProfile::setTUICOptions(const std::optional<TUICOptions>& value) const {
    // No record and a record without a relay mode end up alike: the property is cleared, and no
    // default mode is written in its place.
    const auto mode = value ? value->udpRelayMode : std::nullopt;
    setOptional("tuicUDPRelayMode", mapped(mode, [](TUICOptions::UDPRelayMode m) { return std::string(rawValue(m)); }));
    setOptional("tuicPorts", mapped(value ? value->ports : std::nullopt, [](const HopPortSet& v) { return v.text(); }));
    setOptional("tuicHopInterval",
                mapped(value ? value->hopInterval : std::nullopt, [](const HopInterval& v) { return v.text(); }));
}

void ProxyServerProfile::setHTTP2Options(const std::optional<HTTP2ProxyOptions>& value) const {
    // The record is rebuilt through make(), and only what that returns is stored. If make()
    // returns none, all three properties are cleared, as they are for a missing record.
    const auto kept = value ? HTTP2ProxyOptions::make(value->maxStreams, value->headers, value->usesHTTP3) : std::nullopt;
    setOptional("http2MaxStreams", kept ? kept->maxStreams : std::nullopt);
    // Absent headers and an empty list are stored alike, because headerLinesText() returns none
    // for the empty list.
    setOptional("http2Headers", kept && kept->headers ? headerLinesText(*kept->headers) : std::nullopt);
    setTrueOrAbsent("http2UsesHTTP3", kept && kept->usesHTTP3.value_or(false));
}

void ProxyServerProfile::setMASQUEOptions(const std::optional<MASQUEOptions>& value) const {
    // Goes through make() as the HTTP/2 options do, so ports and hop interval are stored as a pair
    // it has accepted, or both are cleared.
    const auto kept = value ? MASQUEOptions::make(value->ports, value->hopInterval) : std::nullopt;
    setOptional("masquePorts", mapped(kept ? kept->ports : std::nullopt, [](const HopPortSet& v) { return v.text(); }));
    setOptional("masqueHopInterval",
                mapped(kept ? kept->hopInterval : std::nullopt, [](const HopInterval& v) { return v.text(); }));
}

void ProxyServerProfile::setSSHOptions(const std::optional<SSHOptions>& value) const {
    std::optional<std::string> keys;
    if (value) {
        // One key per line in list order; a missing record or an empty list leaves `keys` without
        // a value and clears the property.
        for (const std::string& key : value->hostKeys) keys = keys ? *keys + "\n" + key : key;
    }
    setOptional("sshHostKeys", keys);
    setTrueOrAbsent("sshAcceptsAnyHostKey", value && value->acceptsAnyHostKey);
    // Uses the same encoding as the TLS client identity, so a key that cannot be encoded is
    // likewise stored as absent.
    setOptional("sshPrivateKey", encodedKeyMaterial(value ? value->privateKey : std::nullopt));
}

} // namespace muvelo
