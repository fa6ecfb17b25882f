#pragma once

// Secrets and traffic keys of TLS 1.3: the own client's full (EC)DHE handshake (without pre-shared keys,
// early data, resumption or exporters), and the traffic keys of client sessions once OpenSSL's
// handshake is done.

#include "platform/crypto/AEAD.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo {

using TLSBytes = platform::crypto::Bytes;
using TLSByteView = platform::crypto::ByteView;

enum class TLS13CipherSuite : uint16_t {
    aes128GCM = 0x1301,
    aes256GCM = 0x1302,
    chacha20Poly1305 = 0x1303,
};

namespace TLS13Suites {
inline constexpr TLS13CipherSuite all[] = {TLS13CipherSuite::aes128GCM, TLS13CipherSuite::aes256GCM,
                                           TLS13CipherSuite::chacha20Poly1305};
inline constexpr std::size_t ivByteCount = 12;
inline constexpr std::size_t tagByteCount = 16;
std::optional<TLS13CipherSuite> fromCode(uint16_t code) noexcept;
bool usesSHA384(TLS13CipherSuite suite) noexcept;
std::size_t hashByteCount(TLS13CipherSuite suite) noexcept;
std::size_t keyByteCount(TLS13CipherSuite suite) noexcept;
} // namespace TLS13Suites

// The running hash of the handshake messages; reading the digest leaves the running state untouched.
class TLS13TranscriptHash {
public:
    explicit TLS13TranscriptHash(bool usesSHA384);
    void update(TLSByteView bytes) { digest_.update(bytes); }
    TLSBytes current() const { return digest_.finalize(); }

private:
    platform::crypto::Digest digest_;
};

class TLS13KeySchedule {
public:
    using Secret = platform::crypto::SecureBytes;

    explicit TLS13KeySchedule(TLS13CipherSuite suite) : suite_(suite) {}

    static Secret extract(TLSByteView salt, TLSByteView inputKeyMaterial, bool usesSHA384);
    static Secret expand(TLSByteView pseudoRandomKey, TLSByteView info, std::size_t length, bool usesSHA384);
    static Secret expandLabel(TLSByteView secret, std::string_view label, TLSByteView context, std::size_t length,
                              bool usesSHA384);
    // Computed once per process for each hash.
    static const Secret& derivedEarlySecret(bool usesSHA384);
    static const TLSBytes& emptyHash(bool usesSHA384);
    static Secret nextTrafficSecret(TLSByteView secret, bool usesSHA384);
    static TLSBytes finishedMAC(TLSByteView baseSecret, TLSByteView transcriptHash, bool usesSHA384);

    void deriveHandshakeSecrets(TLSByteView sharedSecret, TLSByteView transcriptHash);
    void deriveApplicationSecrets(TLSByteView transcriptHash);

    TLS13CipherSuite suite() const noexcept { return suite_; }
    const Secret& clientHandshakeSecret() const noexcept { return clientHandshakeSecret_; }
    const Secret& serverHandshakeSecret() const noexcept { return serverHandshakeSecret_; }
    const Secret& clientApplicationSecret() const noexcept { return clientApplicationSecret_; }
    const Secret& serverApplicationSecret() const noexcept { return serverApplicationSecret_; }
    const Secret& handshakeSecret() const noexcept { return handshakeSecret_; }

private:
    TLS13CipherSuite suite_;
    Secret clientHandshakeSecret_, serverHandshakeSecret_;
    Secret clientApplicationSecret_, serverApplicationSecret_;
    Secret handshakeSecret_;
};

// The keys of one direction and key generation. Seal and open advance `sequence` only on success.
class TLS13TrafficKeys {
public:
    TLS13TrafficKeys(TLS13CipherSuite suite, TLSByteView trafficSecret);

    TLS13CipherSuite suite() const noexcept { return suite_; }
    const platform::crypto::SecureBytes& key() const noexcept { return key_; }
    const TLSBytes& iv() const noexcept { return iv_; }
    const platform::crypto::SecureBytes& secret() const noexcept { return secret_; }
    uint64_t sequence() const noexcept { return sequence_; }
    void setSequence(uint64_t sequence) noexcept { sequence_ = sequence; }

    std::array<uint8_t, 12> nonce() const noexcept;
    // The keys of the next generation ("traffic upd"), sequence 0.
    TLS13TrafficKeys next() const;

    // ciphertext ‖ tag. Fails with notWritable once the sequence number is spent.
    TLSBytes seal(TLSByteView innerPlaintext, TLSByteView additionalData);
    // Appends ciphertext ‖ tag to `out`, which may already hold the record header.
    void sealAppending(TLSByteView innerPlaintext, TLSByteView additionalData, TLSBytes& out);
    // Seals the bytes of `out` from `start` on where they stand, appending the tag.
    void sealInPlace(TLSBytes& out, std::size_t start, TLSByteView additionalData);
    // Every failure is badRecordMAC, the sequence then unchanged.
    TLSBytes open(TLSByteView body, TLSByteView additionalData);
    // The same, decrypting where the body stands; returns the plaintext's length (the body's less the tag).
    std::size_t openInPlace(std::span<uint8_t> body, TLSByteView additionalData);
    // For an idle connection: the cipher's key schedules go, the keys and the sequence stay.
    void releaseKeySchedules() noexcept { aead_.releaseKeySchedules(); }

private:
    void openInto(TLSByteView body, TLSByteView additionalData, std::span<uint8_t> out);

    TLS13CipherSuite suite_;
    platform::crypto::SecureBytes key_;
    TLSBytes iv_;
    platform::crypto::SecureBytes secret_;
    uint64_t sequence_ = 0;
    platform::crypto::AEAD aead_;
};

} // namespace muvelo
