#pragma once

// ShadowTLS versions 2 and 3 on the client side: a genuine TLS 1.3 session with a real web server
// (the handshake server), relayed by the ShadowTLS server, whose records carry HMAC tags keyed with
// the shared password. What is here turns bytes into bytes; the layer in the transport module runs it.

#include "platform/crypto/Certificate.h"
#include "platform/crypto/HMAC.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/ShadowTLSOptions.h"
#include "shared/protocols/tls/TLS13Authentication.h"
#include "shared/protocols/tls/TLS13Client.h"
#include "shared/protocols/tls/TLS13ClientHello.h"
#include "shared/protocols/tls/TLS13LayerSettings.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class ProxyLayerRecord;

namespace ShadowTLSWire {
constexpr uint8_t applicationData = 23;
constexpr uint8_t alert = 21;
constexpr std::size_t headerByteCount = 5;
constexpr std::size_t tagByteCount = 4;
// The record header the layer writes: ApplicationData, version 0x0303, the payload's length.
TLSBytes record(TLSByteView payload);
} // namespace ShadowTLSWire

// One running HMAC-SHA1; a tag reads a copy, so the chain goes on absorbing.
class ShadowTLSHMAC {
public:
    explicit ShadowTLSHMAC(TLSByteView key) : mac_(platform::crypto::DigestAlgorithm::sha1, key) {}
    void update(TLSByteView data) { mac_.update(data); }
    // The first four bytes of the HMAC so far.
    std::array<uint8_t, 4> tag() const;
    // The whole 20-byte HMAC so far.
    TLSBytes value() const { return mac_.finalize(); }

private:
    platform::crypto::HMAC mac_;
};

// Whole records cut from the byte stream; any 16-bit length is taken.
struct ShadowTLSRecordReader {
    TLSBytes buffer;
    std::size_t offset = 0;

    void append(TLSByteView chunk);
    // The next whole record, header included; none while it is incomplete.
    std::optional<TLSBytes> next();
};

// Version 3, during the handshake: finds the server's proof in the handshake server's encrypted records.
struct ShadowTLSV3HandshakeReader {
    TLSBytes password;
    std::optional<ShadowTLSHMAC> chain;  // once the server random is known
    TLSBytes key;                        // 32 bytes once the server random is known
    bool serverProved = true;

    // An ApplicationData record: unmasked and without its tag when tagged by the chain, else unchanged
    // (and the server then counts as unproved).
    TLSBytes filter(const TLSBytes& record);
    TLSBytes unmask(TLSByteView payload) const;
};

// Version 3, after the handshake: the server's tagged data records.
struct ShadowTLSV3DataReader {
    std::optional<ShadowTLSHMAC> leftoverChain;
    ShadowTLSHMAC serverChain;
    bool serverEnded = false;

    // The data of one record; empty for a swallowed one. Throws ShadowTLSError.
    TLSBytes read(const TLSBytes& record);
};

struct ShadowTLSLayerSettings {
    ShadowTLSOptions options;
    ProxyCodecEnvironment environment;
    KEMKeyMaker makeKEMKey = defaultKEMKeyMaker;
    std::shared_ptr<ProxyLayerRecord> record;
    std::optional<std::vector<platform::crypto::Certificate>> systemAnchors;
    std::mutex lock;
    std::optional<TLS13ClientHello> preparedHello;  // under lock

    // The options' server name without surrounding blanks and tabs.
    std::string trimmedServerName() const;
    // None for an IP literal (bracketed or not).
    std::optional<std::string> helloServerName() const;
    TLSClientSettings verificationSettings() const;
    // The cover ClientHello with a random legacy session id. Throws what the key maker or the hello throws.
    TLS13ClientHello makeClientHello() const;
    // Takes the prepared hello (or makes one), writes the version 3 session id and builds the cover
    // client. Throws ShadowTLSError passwordMissing or invalidServerName, or what the hello throws.
    std::pair<std::unique_ptr<TLS13Client>, std::shared_ptr<TLS13WebPKIAuthenticator>> makeClient(
        const TLS13PeerTrustEvaluation& evaluatePeerTrust);
    // The version 3 session id: the 28 random bytes and the first four bytes of the HMAC over the
    // hello with those bytes and four zeros as its session id.
    static void writeV3SessionID(TLSBytes& helloMessage, TLSByteView random28, TLSByteView password);
};

} // namespace muvelo
