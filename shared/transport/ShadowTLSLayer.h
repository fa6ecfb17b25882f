#pragma once

// ShadowTLS below a Shadowsocks stream: the cover TLS 1.3 handshake with the handshake server through
// the ShadowTLS server, then the stream in HMAC-tagged ApplicationData records. A version 3 server
// that does not prove itself is answered like a browser would, then given up on.

#include "shared/protocols/tls/ShadowTLS.h"
#include "shared/transport/ProxyLayerStack.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ShadowTLSLayer final : public ProxyLayer {
public:
    enum class Phase { handshake, muddling, data };

    // How long an unproved version 3 session keeps up appearances before it fails.
    static constexpr int64_t muddlingWindowMilliseconds = 3000;
    static constexpr std::size_t v3ChunkLimit = 16380;
    static constexpr std::size_t v2PayloadLimit = 16384;

    explicit ShadowTLSLayer(std::shared_ptr<ShadowTLSLayerSettings> settings);

    void start(ProxyLayerStack& stack, int index) override;
    void firstWriteWindowElapsed(ProxyLayerStack& stack, int index) override;
    void handleOutbound(Bytes data, ProxyLayerStack& stack, int index) override;
    void handleInbound(Bytes data, ProxyLayerStack& stack, int index) override;
    bool isHoldingOutput() const override { return !failed_ && !held_.empty(); }
    bool isTLSLayer() const override { return true; }

    Phase phase() const noexcept { return phase_; }

    // Records of at most 16380 data bytes, each tagged by the chain over its data, the tag then
    // absorbed too.
    static TLSBytes frameV3(ShadowTLSHMAC& clientChain, TLSByteView data);
    // Records of at most 16384 payload bytes; the first carries the tag, which is then used up.
    static TLSBytes frameV2(std::optional<TLSBytes>& firstRecordTag, TLSByteView data);
    // The browser-like request of an unproved session; `random` holds 64 bytes for the cookie.
    static std::string coverRequest(const std::string& serverName, TLSByteView random);
    // SHA-256 of the password followed by the server random.
    static TLSBytes maskKey(TLSByteView password, TLSByteView serverRandom);
    // The error a handshake failure is reported with.
    static std::exception_ptr mapHandshakeError(std::exception_ptr error, const TLS13WebPKIAuthenticator* authenticator);

private:
    void handleHandshakeRecord(const TLSBytes& record, ProxyLayerStack& stack, int index);
    void finishHandshake(ProxyLayerStack& stack, int index);
    void beginMuddling(ProxyLayerStack& stack, int index);
    void muddle(const TLSBytes& record);
    void sendData(TLSByteView data, ProxyLayerStack& stack, int index);
    TLSBytes readV2Record(const TLSBytes& record);
    void fail(std::exception_ptr error, ProxyLayerStack& stack);
    bool isV3() const noexcept { return settings_->options.version == ShadowTLSVersion::v3; }

    std::shared_ptr<ShadowTLSLayerSettings> settings_;
    TLSBytes password_;
    Phase phase_ = Phase::handshake;
    std::unique_ptr<TLS13Client> client_;
    std::shared_ptr<TLS13WebPKIAuthenticator> authenticator_;
    ShadowTLSRecordReader reader_;
    TLSBytes held_;
    bool failed_ = false;
    ShadowTLSV3HandshakeReader handshakeReader_;
    std::optional<ShadowTLSV3DataReader> dataReader_;
    std::optional<ShadowTLSHMAC> clientChain_;
    std::optional<ShadowTLSHMAC> handshakeHash_;
    std::optional<TLSBytes> firstRecordTag_;
    std::unique_ptr<TLS13Client> leftoverFilter_;
    TLSBytes finishedFlight_;
};

} // namespace muvelo
