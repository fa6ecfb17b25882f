#pragma once

// One layer of a proxy connection with the settings it is to run with, as the layer composition lists
// them (lowest first) for the layer stack. The settings are shared by this entry and the layer made of it.

#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

namespace muvelo {

class ProxyLayer;
class ProxyLayerRecord;
class TrojanUDPStreamRecord;
struct WebSocketLayerSettings;
struct HTTPHeaderLayerSettings;
struct VMessLayerSettings;
struct VLESSLayerSettings;
struct VLESSEncryptionLayerSettings;
struct RealityLayerSettings;
struct OrdinaryTLSLayerSettings;
struct VisionLayerSettings;
struct ShadowTLSLayerSettings;
struct SimpleObfsLayerSettings;
struct ShadowsocksLayerSettings;

class ProxyLayerSpec {
public:
    // WebSocket or HTTP upgrade.
    struct Transport { std::shared_ptr<WebSocketLayerSettings> _0; };
    struct HTTPHeader { std::shared_ptr<HTTPHeaderLayerSettings> _0; };
    struct VMess { std::shared_ptr<VMessLayerSettings> _0; };
    struct VLESS { std::shared_ptr<VLESSLayerSettings> _0; };
    struct VLESSEncryption { std::shared_ptr<VLESSEncryptionLayerSettings> _0; };
    // XUDP framing of datagrams; it reports to the connection's record.
    struct XUDP { std::shared_ptr<ProxyLayerRecord> _0; };
    struct TrojanUDP { std::shared_ptr<TrojanUDPStreamRecord> _0; };
    struct Reality { std::shared_ptr<RealityLayerSettings> _0; };
    // Ordinary TLS 1.3 on the program's own client.
    struct OrdinaryTLS { std::shared_ptr<OrdinaryTLSLayerSettings> _0; };
    struct Vision { std::shared_ptr<VisionLayerSettings> _0; };
    struct ShadowTLS { std::shared_ptr<ShadowTLSLayerSettings> _0; };
    struct SimpleObfs { std::shared_ptr<SimpleObfsLayerSettings> _0; };
    struct Shadowsocks { std::shared_ptr<ShadowsocksLayerSettings> _0; };
    // A layer the caller makes itself (test layers).
    struct Made {
        explicit Made(std::function<std::shared_ptr<ProxyLayer>()> make) : _0(std::move(make)) {}
        std::function<std::shared_ptr<ProxyLayer>()> _0;
    };

    using Value = std::variant<Transport, HTTPHeader, VMess, VLESS, VLESSEncryption, XUDP, TrojanUDP, Reality,
                               OrdinaryTLS, Vision, ShadowTLS, SimpleObfs, Shadowsocks, Made>;

    Value value;

    // From one of the cases above.
    template <class Case>
        requires(!std::is_same_v<std::remove_cvref_t<Case>, ProxyLayerSpec> && std::is_constructible_v<Value, Case>)
    ProxyLayerSpec(Case&& c) : value(std::forward<Case>(c)) {}
    explicit ProxyLayerSpec(std::function<std::shared_ptr<ProxyLayer>()> make) : value(Made{std::move(make)}) {}

    // A fresh layer of this kind with this entry's settings; null while the kind's layer is not part of the
    // program, so that a stack never runs with a layer left out.
    std::shared_ptr<ProxyLayer> makeLayer() const;

    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }
};

} // namespace muvelo
