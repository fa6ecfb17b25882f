#pragma once

// The "chacha20-poly1305@openssh.com" packet protection: the length under one key, the body under the
// other, a Poly1305 tag over both, the sequence number as the nonce. The length keystream (one
// ChaCha20 block) is computed here; the body keystream, the Poly1305 key (block 0 of the body key)
// and the tag come from the platform's ChaCha20 and Poly1305.

#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/HMAC.h"
#include "platform/crypto/SecureBytes.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <array>
#include <cstdint>
#include <span>

namespace muvelo {

// ChaCha20 block 0 for a 32-byte key under the nonce 0^8 || the sequence number (big-endian).
std::array<uint8_t, 64> sshChaCha20Block(SSHByteView key, uint32_t sequenceNumber);
// As many bytes as the shorter input, each the XOR of the pair.
Bytes sshXorBytes(SSHByteView a, SSHByteView b);
// Unequal lengths are unequal at once; otherwise every byte is looked at.
bool sshConstantTimeEquals(SSHByteView a, SSHByteView b);

class SSHChaCha20Poly1305 {
public:
    static constexpr std::size_t keyByteCount = 64;
    static constexpr std::size_t tagByteCount = 16;

    // The 64-byte key: the first half for the body and the Poly1305 key, the second for the length.
    // Another length throws SSHError CryptoFailed.
    explicit SSHChaCha20Poly1305(SSHByteView key);
    // A copy starts from the same keys with contexts of its own.
    SSHChaCha20Poly1305(const SSHChaCha20Poly1305& other);
    SSHChaCha20Poly1305& operator=(const SSHChaCha20Poly1305& other);
    SSHChaCha20Poly1305(SSHChaCha20Poly1305&&) noexcept = default;
    SSHChaCha20Poly1305& operator=(SSHChaCha20Poly1305&&) noexcept = default;

    // length: the 4 clear length bytes; returns encrypted length, encrypted body, tag.
    Bytes seal(SSHByteView length, SSHByteView body, uint32_t sequenceNumber);
    // packet: the 4 clear length bytes, the body and room for the tag; sealed where it lies.
    void sealInPlace(std::span<uint8_t> packet, uint32_t sequenceNumber);
    // The same with the packet's bytes from `at` on (tail's size of them) encrypted from tail instead:
    // a payload is sealed from where it lies, without a copy into the packet first.
    void sealInPlace(std::span<uint8_t> packet, std::size_t at, SSHByteView tail, uint32_t sequenceNumber);
    // packet: 4 + length + 16 bytes as received; returns the body once the tag checks. Throws SSHError.
    Bytes open(SSHByteView packet, uint32_t length, uint32_t sequenceNumber);
    // The same, the body decrypted where it lies (packet's bytes 4 to 4 + length).
    void openInPlace(std::span<uint8_t> packet, uint32_t length, uint32_t sequenceNumber);
    // The clear length bytes of an encrypted length field.
    std::array<uint8_t, 4> decryptLength(SSHByteView encryptedLength, uint32_t sequenceNumber) const;

private:
    // Restarts the body keystream at block 0 for the packet and returns the Poly1305 key; the
    // stream then stands at block 1, where the body's keystream begins.
    std::array<uint8_t, 32> startPacket(uint32_t sequenceNumber);

    platform::crypto::SecureBytes packetKeyBytes_;
    platform::crypto::SecureBytes lengthKeyBytes_;
    platform::crypto::ChaCha20Stream body_;
    platform::crypto::Poly1305 poly_;
};

} // namespace muvelo
