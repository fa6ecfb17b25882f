#pragma once

// The "chacha20-poly1305@openssh.com" packet protection: the length under one key, the body under the
// other, a Poly1305 tag over both, the sequence number as the nonce. The two ChaCha20 blocks per
// packet (length keystream, Poly1305 key) and Poly1305 are computed here; the body keystream comes
// from the platform's AEAD, of which only the ciphertext is kept.

#include "platform/crypto/AEAD.h"
#include "platform/crypto/SecureBytes.h"
#include "shared/protocols/ssh/SSHWire.h"

#include <array>
#include <cstdint>
#include <span>

namespace muvelo {

// ChaCha20 block 0 for a 32-byte key under the nonce 0^8 || the sequence number (big-endian).
std::array<uint8_t, 64> sshChaCha20Block(SSHByteView key, uint32_t sequenceNumber);
// The Poly1305 tag of a message under a 32-byte one-time key.
std::array<uint8_t, 16> sshPoly1305(SSHByteView message, SSHByteView key);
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

    // length: the 4 clear length bytes; returns encrypted length, encrypted body, tag.
    Bytes seal(SSHByteView length, SSHByteView body, uint32_t sequenceNumber);
    // packet: 4 + length + 16 bytes as received; returns the body once the tag checks. Throws SSHError.
    Bytes open(SSHByteView packet, uint32_t length, uint32_t sequenceNumber);
    // The clear length bytes of an encrypted length field.
    std::array<uint8_t, 4> decryptLength(SSHByteView encryptedLength, uint32_t sequenceNumber) const;

private:
    // out: in.size() + 16 bytes.
    void applyBodyKeystream(SSHByteView in, std::span<uint8_t> out, uint32_t sequenceNumber);

    platform::crypto::SecureBytes packetKeyBytes_;
    platform::crypto::SecureBytes lengthKeyBytes_;
    platform::crypto::ChaChaPoly packetKey_;
};

} // namespace muvelo
