#include "shared/protocols/ssh/SSHChaCha20Poly1305.h"

#include "shared/protocols/crypto/ChaCha20.h"
#include "shared/protocols/ssh/SSHError.h"

#include <algorithm>
#include <exception>

namespace muvelo {

namespace {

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
    : packetKeyBytes_(checkedKey(key).first(32)), lengthKeyBytes_(key.subspan(32, 32)),
      body_(packetKeyBytes_.view(), 0, nonceFor(0)) {}

SSHChaCha20Poly1305::SSHChaCha20Poly1305(const SSHChaCha20Poly1305& other)
    : packetKeyBytes_(other.packetKeyBytes_), lengthKeyBytes_(other.lengthKeyBytes_),
      body_(packetKeyBytes_.view(), 0, nonceFor(0)) {}

SSHChaCha20Poly1305& SSHChaCha20Poly1305::operator=(const SSHChaCha20Poly1305& other) {
    if (this != &other) *this = SSHChaCha20Poly1305(other);
    return *this;
}

std::array<uint8_t, 32> SSHChaCha20Poly1305::startPacket(uint32_t sequenceNumber) {
    std::array<uint8_t, platform::crypto::ChaCha20Stream::blockByteCount> block{};
    try {
        body_.restart(0, nonceFor(sequenceNumber));
        body_.apply(block);
    } catch (const std::exception& e) {
        throw SSHError::cryptoFailed(std::string("ChaCha20: ") + e.what());
    }
    std::array<uint8_t, 32> polyKey;
    std::copy_n(block.begin(), polyKey.size(), polyKey.begin());
    return polyKey;
}

std::array<uint8_t, 4> SSHChaCha20Poly1305::decryptLength(SSHByteView encryptedLength, uint32_t sequenceNumber) const {
    const auto block = sshChaCha20Block(lengthKeyBytes_.view(), sequenceNumber);
    std::array<uint8_t, 4> clear;
    for (int i = 0; i < 4; ++i) clear[i] = encryptedLength[i] ^ block[i];
    return clear;
}

void SSHChaCha20Poly1305::sealInPlace(std::span<uint8_t> packet, uint32_t sequenceNumber) {
    sealInPlace(packet, 4, {}, sequenceNumber);
}

void SSHChaCha20Poly1305::sealInPlace(std::span<uint8_t> packet, std::size_t at, SSHByteView tail,
                                      uint32_t sequenceNumber) {
    const std::size_t bodyLength = packet.size() - 4 - tagByteCount;
    const auto lengthKeystream = sshChaCha20Block(lengthKeyBytes_.view(), sequenceNumber);
    for (int i = 0; i < 4; ++i) packet[i] ^= lengthKeystream[i];
    const auto polyKey = startPacket(sequenceNumber);
    try {
        body_.apply(packet.subspan(4, at - 4));
        body_.apply(tail, packet.subspan(at, tail.size()));
        body_.apply(packet.subspan(at + tail.size(), 4 + bodyLength - at - tail.size()));
        const auto tag = poly_.tag(packet.first(4 + bodyLength), polyKey);
        std::copy(tag.begin(), tag.end(), packet.begin() + 4 + static_cast<std::ptrdiff_t>(bodyLength));
    } catch (const std::exception& e) {
        throw SSHError::cryptoFailed(std::string("ChaCha20-Poly1305: ") + e.what());
    }
}

Bytes SSHChaCha20Poly1305::seal(SSHByteView length, SSHByteView body, uint32_t sequenceNumber) {
    Bytes packet(4 + body.size() + tagByteCount);
    std::copy(length.begin(), length.end(), packet.begin());
    std::copy(body.begin(), body.end(), packet.begin() + 4);
    sealInPlace(packet, sequenceNumber);
    return packet;
}

void SSHChaCha20Poly1305::openInPlace(std::span<uint8_t> packet, uint32_t length, uint32_t sequenceNumber) {
    const auto polyKey = startPacket(sequenceNumber);
    std::array<uint8_t, tagByteCount> tag;
    try {
        tag = poly_.tag(packet.first(4 + std::size_t(length)), polyKey);
    } catch (const std::exception& e) {
        throw SSHError::cryptoFailed(std::string("Poly1305: ") + e.what());
    }
    if (!sshConstantTimeEquals(tag, packet.subspan(4 + std::size_t(length), tagByteCount)))
        throw SSHError::integrityCheckFailed();
    try {
        body_.apply(packet.subspan(4, length));
    } catch (const std::exception& e) {
        throw SSHError::cryptoFailed(std::string("ChaCha20: ") + e.what());
    }
}

Bytes SSHChaCha20Poly1305::open(SSHByteView packet, uint32_t length, uint32_t sequenceNumber) {
    Bytes copy(packet.begin(), packet.begin() + 4 + std::ptrdiff_t(length) + std::ptrdiff_t(tagByteCount));
    openInPlace(copy, length, sequenceNumber);
    return Bytes(copy.begin() + 4, copy.begin() + 4 + std::ptrdiff_t(length));
}

} // namespace muvelo
