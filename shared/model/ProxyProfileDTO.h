#pragma once

// The transfer record of one proxy server: everything needed to route a flow to it and to dial it.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxyFront.h"
#include "shared/model/ProxySettings.h"
#include "shared/model/ProxyType.h"
#include "shared/options/AnyTLSOptions.h"
#include "shared/options/HTTP2ProxyOptions.h"
#include "shared/options/HopPortSet.h"
#include "shared/options/Hysteria2Options.h"
#include "shared/options/MASQUEOptions.h"
#include "shared/options/OutboundInterface.h"
#include "shared/options/ProxyStreamOptions.h"
#include "shared/options/ProxyTLSOptions.h"
#include "shared/options/SSHOptions.h"
#include "shared/options/ShadowsocksOptions.h"
#include "shared/options/TUICOptions.h"
#include "shared/options/V2RayPacketEncoding.h"
#include "shared/options/VLESSOptions.h"
#include "shared/options/VMessOptions.h"
#include "shared/options/XHTTPPortHopping.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyProfileDTO {
    UUID id;
    std::string name;
    ProxyType type = ProxyType::socks5;
    std::string host;
    int64_t port = 0;  // not checked here; opening the connection refuses a bad one
    std::optional<std::string> username;
    std::optional<std::string> password;  // a secret
    bool isEnabled = false;
    SupportedProtocols supportedProtocols = SupportedProtocols::tcpOnly;
    ProxyFailureBehavior failureBehavior = ProxyFailureBehavior::block;
    bool canReachPrivateNetwork = false;
    std::optional<std::string> privateNetworkRoutes;
    std::optional<OutboundInterface> outboundInterface;
    ProxyTLSOptions tls;
    std::optional<ShadowsocksOptions> shadowsocks;
    std::optional<VMessOptions> vmess;
    std::optional<VLESSOptions> vless;
    std::optional<ProxyStreamOptions> stream;
    std::optional<V2RayPacketEncoding> packetEncoding;
    std::optional<Hysteria2Options> hysteria2;
    std::optional<TUICOptions> tuic;
    std::optional<AnyTLSOptions> anytls;
    std::optional<HTTP2ProxyOptions> http2;
    std::optional<MASQUEOptions> masque;
    std::optional<SSHOptions> ssh;
    // The proxy or policy group in front of this proxy's server.
    std::optional<UUID> frontProxyID;
    // That reference resolved; in memory only: written when present, never read.
    std::optional<ProxyFront> front;
    Date createdAt;
    Date updatedAt;
    // The app could not read the stored password: the proxy is never dialled without it.
    bool storedPasswordUnreadable = false;

    // VLESS with the vision flow forces xudp; otherwise packetEncoding, else plain.
    V2RayPacketEncoding effectivePacketEncoding() const;
    bool carriesUDP() const;
    // The ports the proxy's connections hop among.
    std::optional<HopPortSet> hopPorts() const;
    // The profile of the separate download connection of an XHTTP transport.
    std::optional<ProxyProfileDTO> xhttpDownloadProfile() const;

    // A copy whose front is the resolution's outcome; unchanged when the profile names no front.
    ProxyProfileDTO resolvingFront(const ProxyChainResolution::Result& resolution) const;

    // A disabled socks5 record without a server, standing in for an entry that could not be read.
    static ProxyProfileDTO placeholder(UUID id, std::string name);

    friend bool operator==(const ProxyProfileDTO&, const ProxyProfileDTO&) = default;
};

void to_json(nlohmann::json& json, const ProxyProfileDTO& value);
void from_json(const nlohmann::json& json, ProxyProfileDTO& value);

// The port hopping of a Trojan, VMess or VLESS proxy whose XHTTP stream HTTP/3 carries; none for every
// other proxy, and for XHTTP settings that do not parse.
std::optional<XHTTPPortHopping> xhttpPortHopping(ProxyType type, const std::optional<ProxyStreamOptions>& stream,
                                                 const ProxyTLSOptions& tls);

struct ProxyFront::Proxy {
    ProxyProfileDTO _0;
    std::vector<ProxyGroupDTO> groups;
    friend bool operator==(const Proxy&, const Proxy&) = default;
};

} // namespace muvelo
