#pragma once

// What a layer composer hands to a proxy connection: no protocol, or the one framer that runs its layers,
// and the record those layers report to. The composers build layer lists from an endpoint, from the wire
// upwards: stream security or transport, VLESS encryption, the protocol, Vision, datagram framing.

#include "platform/net/Framer.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/protocols/vless/V2RayUserID.h"
#include "shared/transport/ProxyLayerRecord.h"
#include "shared/transport/ProxyLayerSpec.h"
#include "shared/transport/ProxyLayerStack.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct ProxyTransportEndpoint;
struct ShadowsocksOptions;
class VLESSEncryptionSessions;
class TLSClientIdentityCache;

struct ProxyConnectionLayers {
    static constexpr int64_t departureWindow = 5000;

    std::vector<std::shared_ptr<const platform::net::FramerOptions>> protocols;
    std::shared_ptr<ProxyLayerRecord> record;

    // The shared value with no protocols and no record.
    static const ProxyConnectionLayers& none();
    // The framer options of the layer stack carrying `layers` (lowest first), the record and the window.
    static std::shared_ptr<const platform::net::FramerOptions> writeFramerOptions(
        std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record, int64_t departureWindow);
    // One framer made of `layers` with the record, or no protocol when the list is empty.
    static ProxyConnectionLayers of(std::vector<ProxyLayerSpec> layers, std::shared_ptr<ProxyLayerRecord> record);

    // The stream security (REALITY, or own TLS for Vision) or stream transport layer of a trojan, vmess or
    // vless endpoint: none or one layer entry. Throws RealityError for REALITY over anything but TCP. The
    // own TLS builds its client identity through `identities`.
    static std::vector<ProxyLayerSpec> streamLayers(const ProxyTransportEndpoint& endpoint,
                                                    const std::shared_ptr<ProxyLayerRecord>& record,
                                                    const ProxyCodecEnvironment& environment,
                                                    const std::shared_ptr<TLSClientIdentityCache>& identities);
    static ProxyLayerSpec ordinaryTLSLayer(const ProxyTransportEndpoint& endpoint,
                                           const std::shared_ptr<ProxyLayerRecord>& record,
                                           const ProxyCodecEnvironment& environment,
                                           const std::shared_ptr<TLSClientIdentityCache>& identities);
    // The WebSocket, HTTP-upgrade or HTTP header layer of the endpoint's stream options, if any.
    static std::optional<ProxyLayerSpec> transportLayer(const ProxyTransportEndpoint& endpoint,
                                                        const std::shared_ptr<ProxyLayerRecord>& record,
                                                        const ProxyCodecEnvironment& environment);
    // None without an encryption setting or for one that says none; throws VLESSEncryptionError for a
    // setting that does not parse. The layer keeps and finds its 0-RTT tickets in `sessions`.
    static std::optional<ProxyLayerSpec> vlessEncryptionLayer(const ProxyTransportEndpoint& endpoint,
                                                              const std::shared_ptr<ProxyLayerRecord>& record,
                                                              const ProxyCodecEnvironment& environment,
                                                              const std::shared_ptr<VLESSEncryptionSessions>& sessions);
    // Whether a Vision layer can see the inner TLS records: over VLESS encryption, REALITY on TCP, or the
    // own TLS on TCP.
    static bool visionAllowed(const ProxyTransportEndpoint& endpoint);

    // The user ID of a VLESS or VMess proxy; throws ProtocolError's userIDMissing for an absent or empty
    // text and its invalidUserID for one that is neither a UUID nor a usable name.
    template <class ProtocolError>
    static V2RayUserID userID(const std::optional<std::string>& text) {
        if (!text || text->empty()) throw ProtocolError::userIDMissing();
        auto id = V2RayUserID::fromText(*text);
        if (!id) throw ProtocolError::invalidUserID();
        return *id;
    }

    // The command of a VMess or VLESS request; both protocols number them alike.
    enum class ProtocolCommand : uint8_t { tcp = 1, udp = 2, mux = 3 };
    // Appends the VMess layer, or the VLESS encryption, VLESS and Vision layers, of a vmess or vless endpoint
    // for the command to the target; nothing for other kinds. Throws the protocol's user-ID errors,
    // VLESSEncryptionError, VisionError ownTLSRequired, and VMessError udpNeedsChunks for a datagram
    // command over VMess security zero. VLESS encryption keeps its tickets in `vlessSessions`.
    static void appendProtocolLayers(std::vector<ProxyLayerSpec>& list, const ProxyTransportEndpoint& endpoint,
                                     const std::optional<std::string>& userID, ProtocolCommand command,
                                     const std::string& targetHost, uint16_t targetPort,
                                     const std::shared_ptr<ProxyLayerRecord>& record,
                                     const ProxyCodecEnvironment& environment,
                                     const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions);
    // The layers of a VLESS or VMess UDP relay connection to the target (or to the XUDP mux target).
    static ProxyConnectionLayers udpRelayLayers(const ProxyTransportEndpoint& endpoint,
                                                const std::optional<std::string>& userID, bool xudp,
                                                const std::string& targetHost, uint16_t targetPort,
                                                const std::shared_ptr<ProxyLayerRecord>& record,
                                                const ProxyCodecEnvironment& environment,
                                                const std::shared_ptr<VLESSEncryptionSessions>& vlessSessions,
                                                const std::shared_ptr<TLSClientIdentityCache>& identities);
    // The layers of a Trojan UDP connection: the stream layers and the Trojan UDP framing on top.
    static ProxyConnectionLayers trojanUDPLayers(const ProxyTransportEndpoint& endpoint,
                                                 const std::shared_ptr<TrojanUDPStreamRecord>& udpRecord,
                                                 const std::shared_ptr<ProxyLayerRecord>& record,
                                                 const std::shared_ptr<TLSClientIdentityCache>& identities);
    // Whether a ShadowTLS layer's hello is made as its layers are, ahead of the dial, or by the layer.
    enum class ShadowTLSHello { prepared, madeByLayer };
    // The layers of a Shadowsocks connection: ShadowTLS or simple-obfs when `options` set one, under
    // Shadowsocks with `settings`, whose environment and record the layer under it shares. The simple-obfs
    // disguise names the proxy's own port. Throws SimpleObfsError withShadowTLS when both are set.
    static std::vector<ProxyLayerSpec> shadowsocksLayers(const ShadowsocksOptions& options,
                                                         std::shared_ptr<ShadowsocksLayerSettings> settings,
                                                         int64_t proxyPort, ShadowTLSHello hello);
    // The own TLS layer alone, for checking the handshake of an endpoint that runs Vision over it; else none.
    static ProxyConnectionLayers ownTLSLayers(const ProxyTransportEndpoint& endpoint,
                                              const std::shared_ptr<ProxyLayerRecord>& record,
                                              const ProxyCodecEnvironment& environment,
                                              const std::shared_ptr<TLSClientIdentityCache>& identities);
    // The REALITY layer alone, whatever the kind and transport, for a carrier running under it; else none.
    static ProxyConnectionLayers realityLayers(const ProxyTransportEndpoint& endpoint,
                                               const std::shared_ptr<ProxyLayerRecord>& record,
                                               const ProxyCodecEnvironment& environment);
};

} // namespace muvelo
