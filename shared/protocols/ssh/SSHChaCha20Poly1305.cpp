#include "shared/protocols/ssh/SSHChaCha20Poly1305.h"

#include "shared/protocols/crypto/ChaCha20.h"
#include "shared/protocols/crypto/Poly1305Tag.h"
#include "shared/protocols/ssh/SSHError.h"

#include <algorithm>
#include <exception>

namespace muvelo {

namespace {

uint32_t littleEndian32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::array<uint8_t, 12> nonceFor(uint32_t sequenceNumber) {
    std::array<uint8_t, 12> nonce{};
    for (int i = 0; i < 4; ++i) nonce[8 + i] = static_cast<uint8_t>(sequenceNumber >> (24 - 8 * i));
    return nonce;
}

} // namespace

std::array<uint8_t, 64> sshChaCha20Block(SSHByteView key, uint32_t sequenceNumber) {
    const auto nonce = nonceFor(sequenceNumber);
    return chaCha20Block(key, 0, nonce);
}

std::array<uint8_t, 16> sshPoly1305(SSHByteView message, SSHByteView key) {
    // 26-bit limbs, so that every product fits in 64 bits.
    constexpr uint32_t mask = 0x3ffffff;
    const uint8_t* k = key.data();
    const uint32_t r0 = littleEndian32(k) & 0x3ffffff;
    const uint32_t r1 = (littleEndian32(k + 3) >> 2) & 0x3ffff03;
    const uint32_t r2 = (littleEndian32(k + 6) >> 4) & 0x3ffc0ff;
    const uint32_t r3 = (littleEndian32(k + 9) >> 6) & 0x3f03fff;
    const uint32_t r4 = (littleEndian32(k + 12) >> 8) & 0x00fffff;
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0;

    for (std::size_t at = 0; at < message.size(); at += 16) {
        uint8_t block[17] = {};
        const std::size_t n = std::min<std::size_t>(16, message.size() - at);
        std::copy_n(message.data() + at, n, block);
        block[n] = 1;  // the high bit of a full block lands in block[16]
        h0 += littleEndian32(block) & mask;
        h1 += (littleEndian32(block + 3) >> 2) & mask;
        h2 += (littleEndian32(block + 6) >> 4) & mask;
        h3 += (littleEndian32(block + 9) >> 6) & mask;
        h4 += (littleEndian32(block + 12) >> 8) | (uint32_t(block[16]) << 24);

        const uint64_t d0 = uint64_t(h0) * r0 + uint64_t(h1) * s4 + uint64_t(h2) * s3 + uint64_t(h3) * s2 + uint64_t(h4) * s1;
        uint64_t d1 = uint64_t(h0) * r1 + uint64_t(h1) * r0 + uint64_t(h2) * s4 + uint64_t(h3) * s3 + uint64_t(h4) * s2;
        uint64_t d2 = uint64_t(h0) * r2 + uint64_t(h1) * r1 + uint64_t(h2) * r0 + uint64_t(h3) * s4 + uint64_t(h4) * s3;
        uint64_t d3 = uint64_t(h0) * r3 + uint64_t(h1) * r2 + uint64_t(h2) * r1 + uint64_t(h3) * r0 + uint64_t(h4) * s4;
        uint64_t d4 = uint64_t(h0) * r4 + uint64_t(h1) * r3 + uint64_t(h2) * r2 + uint64_t(h3) * r1 + uint64_t(h4) * r0;
        h0 = uint32_t(d0) & mask;
        d1 += d0 >> 26;
        h1 = uint32_t(d1) & mask;
        d2 += d1 >> 26;
        h2 = uint32_t(d2) & mask;
        d3 += d2 >> 26;
        h3 = uint32_t(d3) & mask;
        d4 += d3 >> 26;
        h4 = uint32_t(d4) & mask;
        h0 += uint32_t(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= mask;
    }

    uint32_t c = h1 >> 26;
    h1 &= mask;
    h2 += c; c = h2 >> 26; h2 &= mask;
    h3 += c; c = h3 >> 26; h3 &= mask;
    h4 += c; c = h4 >> 26; h4 &= mask;
    h0 += c * 5; c = h0 >> 26; h0 &= mask;
    h1 += c;

    // h - p, kept only when it does not go below zero; chosen without a branch.
    uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= mask;
    uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= mask;
    uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= mask;
    uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= mask;
    const uint32_t g4 = h4 + c - (1u << 26);
    const uint32_t keepG = (g4 >> 31) - 1;
    h0 = (h0 & ~keepG) | (g0 & keepG);
    h1 = (h1 & ~keepG) | (g1 & keepG);
    h2 = (h2 & ~keepG) | (g2 & keepG);
    h3 = (h3 & ~keepG) | (g3 & keepG);
    h4 = (h4 & ~keepG) | (g4 & keepG);

    const uint64_t limbs[4] = {(h0 | (h1 << 26)) & 0xffffffffu, ((h1 >> 6) | (h2 << 20)) & 0xffffffffu,
                               ((h2 >> 12) | (h3 << 14)) & 0xffffffffu, ((h3 >> 18) | (h4 << 8)) & 0xffffffffu};
    const std::array<uint32_t, 4> s = {littleEndian32(k + 16), littleEndian32(k + 20), littleEndian32(k + 24),
                                       littleEndian32(k + 28)};
    return poly1305CompleteTag(limbs, s);
}

Bytes sshXorBytes(SSHByteView a, SSHByteView b) {
    Bytes out(std::min(a.size(), b.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

bool sshConstantTimeEquals(SSHByteView a, SSHByteView b) {
    if (a.size() != b.size()) return false;
    uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
    return difference == 0;
}

namespace {

SSHByteView checkedKey(SSHByteView key) {
    if (key.size() != SSHChaCha20Poly1305::keyByteCount) {
        throw SSHError::cryptoFailed("ChaCha20: a key of " + std::to_string(key.size()) + " bytes");
    }
    return key;
}

} // namespace

SSHChaCha20Poly1305::SSHChaCha20Poly1305(SSHByteView key)
    : packetKeyBytes_(checkedKey(key).first(32)), lengthKeyBytes_(key.subspan(32, 32)), packetKey_(key.first(32)) {}

void SSHChaCha20Poly1305::applyBodyKeystream(SSHByteView in, std::span<uint8_t> out, uint32_t sequenceNumber) {
    // The AEAD's ciphertext is the input XOR the keystream from block 1 on; out has room for its tag,
    // which is not used.
    const auto nonce = nonceFor(sequenceNumber);
    try {
        packetKey_.sealInto(nonce, in, {}, out);
    } catch (const std::exception& e) {
        throw SSHError::cryptoFailed(std::string("ChaCha20: ") + e.what());
    }
}

std::array<uint8_t, 4> SSHChaCha20Poly1305::decryptLength(SSHByteView encryptedLength, uint32_t sequenceNumber) const {
    const auto block = sshChaCha20Block(lengthKeyBytes_.view(), sequenceNumber);
    std::array<uint8_t, 4> clear;
    for (int i = 0; i < 4; ++i) clear[i] = encryptedLength[i] ^ block[i];
    return clear;
}

Bytes SSHChaCha20Poly1305::seal(SSHByteView length, SSHByteView body, uint32_t sequenceNumber) {
    Bytes packet(4 + body.size() + tagByteCount);
    const auto lengthKeystream = sshChaCha20Block(lengthKeyBytes_.view(), sequenceNumber);
    for (int i = 0; i < 4; ++i) packet[i] = length[i] ^ lengthKeystream[i];
    applyBodyKeystream(body, std::span<uint8_t>(packet).subspan(4), sequenceNumber);
    const auto polyKey = sshChaCha20Block(packetKeyBytes_.view(), sequenceNumber);
    const auto tag = sshPoly1305(SSHByteView(packet).first(4 + body.size()), SSHByteView(polyKey).first(32));
    std::copy(tag.begin(), tag.end(), packet.begin() + 4 + static_cast<std::ptrdiff_t>(body.size()));
    return packet;
}

Bytes SSHChaCha20Poly1305::open(SSHByteView packet, uint32_t length, uint32_t sequenceNumber) {
    const auto polyKey = sshChaCha20Block(packetKeyBytes_.view(), sequenceNumber);
    const auto tag = sshPoly1305(packet.first(4 + std::size_t(length)), SSHByteView(polyKey).first(32));
    if (!sshConstantTimeEquals(tag, packet.subspan(4 + std::size_t(length), tagByteCount)))
        throw SSHError::integrityCheckFailed();
    Bytes body(std::size_t(length) + tagByteCount);
    applyBodyKeystream(packet.subspan(4, length), body, sequenceNumber);
    body.resize(length);
    return body;
}

} // namespace muvelo
