#include "shared/model/ProxyProfileDTO.h"

#include "shared/json/Coding.h"
#include "shared/model/ProxyChainResolution.h"
#include "shared/options/XHTTPSettings.h"

namespace muvelo {
namespace {

bool isXHTTPKind(ProxyType type) {
    return type == ProxyType::trojan || type == ProxyType::vmess || type == ProxyType::vless;
}

std::optional<HopPortSet> hoppingPorts(const std::optional<HopPortSet>& ports) {
    if (ports && ports->count() >= 2) return ports;
    return std::nullopt;
}

// The XHTTP extra settings of an XHTTP stream, when they parse.
std::optional<XHTTPSettings> xhttpSettings(const ProxyStreamOptions& stream) {
    auto parsed = XHTTPSettings::parse(stream.xhttpExtra);
    if (auto* settings = std::get_if<XHTTPSettings>(&parsed)) return std::move(*settings);
    return std::nullopt;
}

bool isXHTTPStream(const ProxyProfileDTO& profile) {
    return isXHTTPKind(profile.type) && profile.stream &&
           profile.stream->transport == ProxyStreamOptions::Transport::xhttp;
}

} // namespace

V2RayPacketEncoding ProxyProfileDTO::effectivePacketEncoding() const {
    if (type == ProxyType::vless && vless && vless->flow == VLESSFlow::vision) return V2RayPacketEncoding::xudp;
    return packetEncoding.value_or(V2RayPacketEncoding::plain);
}

bool ProxyProfileDTO::carriesUDP() const {
    if (supportedProtocols != SupportedProtocols::both) return false;
    if (type == ProxyType::vmess && vmess && vmess->security == VMessSecurity::zero) return false;
    if (!frontProxyID) return true;
    switch (type) {
    case ProxyType::http:
    case ProxyType::https:
    case ProxyType::trojan:
    case ProxyType::vmess:
    case ProxyType::vless:
    case ProxyType::anytls:
    case ProxyType::h2Connect:
    case ProxyType::trustTunnel:
    case ProxyType::ssh: return true;
    case ProxyType::socks5:
    case ProxyType::socks5TLS:
    case ProxyType::shadowsocks:
    case ProxyType::hysteria2:
    case ProxyType::tuic:
    case ProxyType::masque: return false;
    }
    return false;
}

std::optional<HopPortSet> ProxyProfileDTO::hopPorts() const {
    switch (type) {
    case ProxyType::hysteria2: return hysteria2 ? hoppingPorts(hysteria2->ports) : std::nullopt;
    case ProxyType::tuic: return tuic ? hoppingPorts(tuic->ports) : std::nullopt;
    case ProxyType::masque: return masque ? hoppingPorts(masque->ports) : std::nullopt;
    case ProxyType::trojan:
    case ProxyType::vmess:
    case ProxyType::vless: {
        auto hopping = xhttpPortHopping(type, stream, tls);
        if (!hopping) return std::nullopt;
        return hopping->ports;
    }
    default: return std::nullopt;
    }
}

std::optional<XHTTPPortHopping> xhttpPortHopping(ProxyType type, const std::optional<ProxyStreamOptions>& stream,
                                                 const ProxyTLSOptions& tls) {
    if (!isXHTTPKind(type) || !stream || stream->transport != ProxyStreamOptions::Transport::xhttp) return std::nullopt;
    if (chooseXHTTPDownloadHTTPVersion(stream->security, tls) != XHTTPHTTPVersion::http3) return std::nullopt;
    auto settings = xhttpSettings(*stream);
    if (!settings) return std::nullopt;
    return settings->portHopping;
}

std::optional<ProxyProfileDTO> ProxyProfileDTO::xhttpDownloadProfile() const {
    if (!isXHTTPStream(*this)) return std::nullopt;
    auto settings = xhttpSettings(*stream);
    if (!settings || !settings->download) return std::nullopt;
    const XHTTPDownload& download = *settings->download;
    ProxyProfileDTO leg = *this;
    leg.id = xhttpDownloadProfileID(id);
    leg.host = download.host;
    leg.port = download.port;
    leg.tls = download.tls;
    leg.stream = download.streamOptions();
    return leg;
}

ProxyProfileDTO ProxyProfileDTO::resolvingFront(const ProxyChainResolution::Result& resolution) const {
    if (!frontProxyID) return *this;
    ProxyProfileDTO resolved = *this;
    if (auto* failure = std::get_if<ProxyChainResolution::Failure>(&resolution))
        resolved.front = ProxyFront::unresolvable(*failure);
    else
        resolved.front = ProxyFront::fromResolved(std::get<ProxyChainResolution::Resolved>(resolution));
    return resolved;
}

ProxyProfileDTO ProxyProfileDTO::placeholder(UUID id, std::string name) {
    ProxyProfileDTO profile;
    profile.id = id;
    profile.name = std::move(name);
    profile.type = ProxyType::socks5;
    profile.isEnabled = false;
    profile.supportedProtocols = SupportedProtocols::tcpOnly;
    profile.failureBehavior = ProxyFailureBehavior::block;
    profile.tls = ProxyTLSOptions::defaultOptions();
    profile.createdAt = Date::now();
    profile.updatedAt = Date::now();
    return profile;
}

void to_json(nlohmann::json& j, const ProxyProfileDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    w.set("type", v.type);
    w.set("host", v.host);
    w.set("port", v.port);
    w.set("username", v.username);
    w.set("password", v.password);
    w.set("isEnabled", v.isEnabled);
    w.set("supportedProtocols", v.supportedProtocols);
    w.set("failureBehavior", v.failureBehavior);
    w.set("canReachPrivateNetwork", v.canReachPrivateNetwork);
    w.set("privateNetworkRoutes", v.privateNetworkRoutes);
    w.set("outboundInterface", v.outboundInterface);
    w.set("tls", v.tls);
    w.set("shadowsocks", v.shadowsocks);
    w.set("vmess", v.vmess);
    w.set("vless", v.vless);
    w.set("stream", v.stream);
    w.set("packetEncoding", v.packetEncoding);
    w.set("hysteria2", v.hysteria2);
    w.set("tuic", v.tuic);
    w.set("anytls", v.anytls);
    w.set("http2", v.http2);
    w.set("masque", v.masque);
    w.set("ssh", v.ssh);
    w.set("frontProxyID", v.frontProxyID);
    w.set("front", v.front);
    w.set("createdAt", v.createdAt);
    w.set("updatedAt", v.updatedAt);
    w.set("storedPasswordUnreadable", v.storedPasswordUnreadable);
}

void from_json(const nlohmann::json& j, ProxyProfileDTO& v) {
    using Kind = json::DecodingError::Kind;
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    v.type = r.required<ProxyType>("type");
    v.host = r.required<std::string>("host");
    v.port = r.required<int64_t>("port");
    v.username = r.optional<std::string>("username");
    v.password = r.optional<std::string>("password");
    v.isEnabled = r.required<bool>("isEnabled");
    v.supportedProtocols = r.required<SupportedProtocols>("supportedProtocols");
    v.failureBehavior = r.required<ProxyFailureBehavior>("failureBehavior");
    v.canReachPrivateNetwork = r.value("canReachPrivateNetwork", false);
    v.privateNetworkRoutes = r.optional<std::string>("privateNetworkRoutes");
    v.outboundInterface = r.optional<OutboundInterface>("outboundInterface");
    v.tls = r.value("tls", ProxyTLSOptions::defaultOptions());
    v.shadowsocks = r.optional<ShadowsocksOptions>("shadowsocks");
    if (v.type == ProxyType::shadowsocks && !v.shadowsocks)
        r.fail("shadowsocks", Kind::keyNotFound, "A Shadowsocks proxy without its cipher");
    v.vmess = r.optional<VMessOptions>("vmess");
    if (v.type == ProxyType::vmess && !v.vmess) r.fail("vmess", Kind::keyNotFound, "A VMess proxy without its cipher");
    v.vless = r.optional<VLESSOptions>("vless");
    v.stream = r.optional<ProxyStreamOptions>("stream");
    // A value this build cannot read is dropped rather than failing the proxy.
    v.packetEncoding = std::nullopt;
    if (const nlohmann::json* encoding = r.find("packetEncoding")) {
        try {
            v.packetEncoding = json::decode<V2RayPacketEncoding>(*encoding);
        } catch (const json::DecodingError&) {
        }
    }
    v.hysteria2 = r.optional<Hysteria2Options>("hysteria2");
    v.tuic = r.optional<TUICOptions>("tuic");
    v.anytls = r.optional<AnyTLSOptions>("anytls");
    v.http2 = r.optional<HTTP2ProxyOptions>("http2");
    v.masque = r.optional<MASQUEOptions>("masque");
    v.ssh = r.optional<SSHOptions>("ssh");
    if (v.type == ProxyType::ssh && !v.ssh) r.fail("ssh", Kind::keyNotFound, "An SSH proxy without its options");
    v.frontProxyID = r.optional<UUID>("frontProxyID");
    v.front = std::nullopt;
    v.createdAt = r.required<Date>("createdAt");
    v.updatedAt = r.required<Date>("updatedAt");
    v.storedPasswordUnreadable = r.value("storedPasswordUnreadable", false);
}

} // namespace muvelo
