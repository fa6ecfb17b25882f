#pragma once

// The packet protections: the cipher and MAC names the client negotiates, the keys of one direction,
// and the cipher that seals and opens one packet at a time for the packet layer, keeping the state
// that lives across packets (the AES-GCM invocation counter, the AES-CTR keystream position).

#include "platform/crypto/AEAD.h"
#include "platform/crypto/HMAC.h"
#include "platform/crypto/SecureBytes.h"
#include "shared/protocols/crypto/AESCTR.h"
#include "shared/protocols/ssh/SSHChaCha20Poly1305.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

enum class SSHCipher { aes128GCM, aes256GCM, chacha20Poly1305, aes128CTR, aes256CTR };
inline constexpr SSHCipher allSSHCiphers[] = {SSHCipher::aes128GCM, SSHCipher::aes256GCM, SSHCipher::chacha20Poly1305,
                                              SSHCipher::aes128CTR, SSHCipher::aes256CTR};
std::string_view wireName(SSHCipher cipher);
// The exact wire name only.
std::optional<SSHCipher> sshCipherNamed(std::string_view name);
std::size_t keyByteCount(SSHCipher cipher);
std::size_t ivByteCount(SSHCipher cipher);
bool isAEAD(SSHCipher cipher);

enum class SSHMAC { hmacSHA256ETM, hmacSHA512ETM, hmacSHA256, hmacSHA512 };
inline constexpr SSHMAC allSSHMACs[] = {SSHMAC::hmacSHA256ETM, SSHMAC::hmacSHA512ETM, SSHMAC::hmacSHA256,
                                        SSHMAC::hmacSHA512};
std::string_view wireName(SSHMAC mac);
std::optional<SSHMAC> sshMACNamed(std::string_view name);
// MAC and key bytes alike.
std::size_t macByteCount(SSHMAC mac);
bool isEncryptThenMAC(SSHMAC mac);

struct SSHDirectionKeys {
    SSHCipher cipher = SSHCipher::aes128GCM;
    std::optional<SSHMAC> mac;  // none for the AEAD ciphers
    Bytes encryptionKey;
    Bytes iv;
    Bytes macKey;

    // "SSHDirectionKeys(<cipher>, <MAC or AEAD>)": never a key byte.
    std::string description() const;
    friend bool operator==(const SSHDirectionKeys&, const SSHDirectionKeys&) = default;
};

class SSHPacketCipher {
public:
    struct Plain {};
    struct GCM {
        platform::crypto::AESGCM key;
        std::array<uint8_t, 4> fixed;
    };
    struct ChaCha {
        SSHChaCha20Poly1305 cipher;
    };
    struct CTR {
        SSHMAC mac;
        platform::crypto::HMAC keyed;  // keyed once; each packet works on a copy
    };
    using Mode = std::variant<Plain, GCM, ChaCha, CTR>;

    // The plain protection every sealer and opener starts with.
    static SSHPacketCipher none();
    // Keys of the lengths key derivation makes for the cipher, with a MAC exactly for the CTR ciphers;
    // other shapes throw SSHError CryptoFailed.
    explicit SSHPacketCipher(const SSHDirectionKeys& keys);

    const Mode& mode() const { return mode_; }
    uint64_t invocationCounter() const { return invocationCounter_; }
    // "SSHPacketCipher(AES-GCM)", "(ChaCha20-Poly1305)", "(AES-CTR, <MAC>)" or "(none)".
    std::string description() const;

    // Bytes read before a packet's length is known.
    std::size_t headLength() const;
    std::size_t macLength() const;
    std::size_t blockSize() const;
    // Whether the length field counts towards the block alignment.
    bool lengthIsAligned() const;

    // The first headLength() bytes of a packet in clear. Moves the AES-CTR keystream (MAC-then-encrypt
    // only), so it is called once per packet.
    Bytes revealHead(SSHByteView head, uint32_t sequenceNumber);
    // length: the 4-byte length field; body: padding length, payload, padding. Throws SSHError.
    Bytes seal(SSHByteView length, SSHByteView body, uint32_t sequenceNumber);
    // packet: the length field, the body and macLength() bytes of room, protected where it lies.
    void sealInPlace(std::span<uint8_t> packet, uint32_t sequenceNumber);
    // The same with the packet's bytes from `at` on (tail's size of them) taken from tail: the AEADs
    // encrypt the tail from where it lies into the packet, the others copy it in first.
    void sealInPlace(std::span<uint8_t> packet, std::size_t at, SSHByteView tail, uint32_t sequenceNumber);
    // packet: 4 + length + macLength() bytes; head: what revealHead gave. Returns the body. Throws SSHError.
    Bytes open(SSHByteView packet, uint32_t length, SSHByteView head, uint32_t sequenceNumber);
    // The same with the body made clear where it lies: packet's bytes 4 to 4 + length.
    void openInPlace(std::span<uint8_t> packet, uint32_t length, SSHByteView head, uint32_t sequenceNumber);

private:
    SSHPacketCipher() = default;
    std::array<uint8_t, 12> gcmNonce(const GCM& gcm) const;
    Bytes keystream(std::size_t count);
    void applyKeystream(std::span<uint8_t> bytes);
    Bytes mac(const CTR& ctr, uint32_t sequenceNumber, SSHByteView first, SSHByteView second) const;

    Mode mode_;
    uint64_t invocationCounter_ = 0;
    std::optional<AESCTR> keystream_;
};

} // namespace muvelo
