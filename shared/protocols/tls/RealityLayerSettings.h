#pragma once

// What a REALITY connection's TLS layer runs with. The client hides a token in the ClientHello's
// legacy session id: 16 bytes (version, time, short id) sealed with AES-256-GCM under a key that
// only the holder of the server's X25519 private key can derive from the hello's own key share and
// random. The server answers with a certificate that proves the same key (RealityCertificate).

#include "platform/crypto/Curve25519.h"
#include "platform/crypto/SecureBytes.h"
#include "platform/foundation/Date.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/RealityOptions.h"
#include "shared/protocols/tls/TLS13ClientHello.h"
#include "shared/protocols/tls/TLS13LayerSettings.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class ProxyLayerRecord;
class TLS13Client;

struct RealityPreparedHello {
    TLS13ClientHello hello;
    platform::crypto::SecureBytes authKey;  // 32 bytes
};

struct RealityLayerSettings {
    static constexpr std::size_t sessionIDPlaintextByteCount = 16;
    static constexpr std::size_t maxShortIDByteCount = 8;

    RealityOptions options;
    std::string host;  // the endpoint's host, the server name when the options name none
    ProxyCodecEnvironment environment;
    KEMKeyMaker makeKEMKey = defaultKEMKeyMaker;
    std::shared_ptr<ProxyLayerRecord> record;
    std::mutex lock;
    std::optional<RealityPreparedHello> preparedHello;  // under lock; the first client takes it

    // A hello (its legacy session id still zero) and the authentication key that goes with it.
    // Throws RealityError keyUnavailable or invalidPublicKey, or what the hello's builder throws.
    RealityPreparedHello prepareHello() const;
    // A client whose hello carries the sealed session id, made from the prepared hello when there is one.
    // Throws RealityError invalidPublicKey or invalidShortID before anything is sent.
    std::shared_ptr<TLS13Client> makeClient();

    // HKDF-SHA-256 of the X25519 secret shared with the server, salted with the first 20 bytes of
    // the hello's random, info "REALITY". Throws invalidPublicKey for a key that is not 32 bytes, not
    // accepted, or of small order.
    static platform::crypto::SecureBytes deriveAuthKey(const platform::crypto::X25519::PrivateKey& helloKey,
                                                       TLSByteView serverPublicKey, TLSByteView helloRandom);
    // The 32 session id bytes: the plaintext (version 26.10.10, the Unix time's low 32 bits, the short id
    // padded with zeros) sealed under `authKey`, nonced by the random's last 12 bytes, bound to
    // `zeroedHello` (the ClientHello message with its session id zero). Throws invalidShortID.
    static TLSBytes sealSessionID(TLSByteView authKey, TLSByteView shortID, Date now, TLSByteView helloRandom,
                                  TLSByteView zeroedHello);
    // The hello's server name: the trimmed configured name, else the host; none for an address literal.
    std::optional<std::string> serverNameToSend() const;
    // IPv4 or IPv6 text, the latter also within square brackets.
    static bool isAddressLiteral(const std::string& name);
};

} // namespace muvelo
