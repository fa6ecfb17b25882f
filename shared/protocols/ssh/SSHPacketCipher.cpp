#include "shared/protocols/ssh/SSHPacketCipher.h"

#include "shared/protocols/ssh/SSHError.h"

#include <algorithm>
#include <exception>

namespace muvelo {

namespace {

using platform::crypto::DigestAlgorithm;

struct CipherRow {
    SSHCipher cipher;
    std::string_view name;
    std::size_t key;
    std::size_t iv;
};
constexpr CipherRow cipherRows[] = {
    {SSHCipher::aes128GCM, "aes128-gcm@openssh.com", 16, 12},
    {SSHCipher::aes256GCM, "aes256-gcm@openssh.com", 32, 12},
    {SSHCipher::chacha20Poly1305, "chacha20-poly1305@openssh.com", 64, 0},
    {SSHCipher::aes128CTR, "aes128-ctr", 16, 16},
    {SSHCipher::aes256CTR, "aes256-ctr", 32, 16},
};

struct MACRow {
    SSHMAC mac;
    std::string_view name;
    std::size_t bytes;
    bool encryptThenMAC;
};
constexpr MACRow macRows[] = {
    {SSHMAC::hmacSHA256ETM, "hmac-sha2-256-etm@openssh.com", 32, true},
    {SSHMAC::hmacSHA512ETM, "hmac-sha2-512-etm@openssh.com", 64, true},
    {SSHMAC::hmacSHA256, "hmac-sha2-256", 32, false},
    {SSHMAC::hmacSHA512, "hmac-sha2-512", 64, false},
};

const CipherRow& rowOf(SSHCipher cipher) { return cipherRows[static_cast<int>(cipher)]; }
const MACRow& rowOf(SSHMAC mac) { return macRows[static_cast<int>(mac)]; }

void appendBigEndian32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

} // namespace

std::string_view wireName(SSHCipher cipher) { return rowOf(cipher).name; }
std::size_t keyByteCount(SSHCipher cipher) { return rowOf(cipher).key; }
std::size_t ivByteCount(SSHCipher cipher) { return rowOf(cipher).iv; }
bool isAEAD(SSHCipher cipher) {
    return cipher == SSHCipher::aes128GCM || cipher == SSHCipher::aes256GCM || cipher == SSHCipher::chacha20Poly1305;
}

std::optional<SSHCipher> sshCipherNamed(std::string_view name) {
    for (const auto& row : cipherRows) {
        if (row.name == name) return row.cipher;
    }
    return std::nullopt;
}

std::string_view wireName(SSHMAC mac) { return rowOf(mac).name; }
std::size_t macByteCount(SSHMAC mac) { return rowOf(mac).bytes; }
bool isEncryptThenMAC(SSHMAC mac) { return rowOf(mac).encryptThenMAC; }

std::optional<SSHMAC> sshMACNamed(std::string_view name) {
    for (const auto& row : macRows) {
        if (row.name == name) return row.mac;
    }
    return std::nullopt;
}

std::string SSHDirectionKeys::description() const {
    return "SSHDirectionKeys(" + std::string(wireName(cipher)) + ", " +
           (mac ? std::string(wireName(*mac)) : std::string("AEAD")) + ")";
}

SSHPacketCipher SSHPacketCipher::none() { return SSHPacketCipher(); }

SSHPacketCipher::SSHPacketCipher(const SSHDirectionKeys& keys) {
    // Key derivation makes exactly these shapes; anything else is refused rather than read past its end.
    const bool ctr = !isAEAD(keys.cipher);
    if (keys.encryptionKey.size() != keyByteCount(keys.cipher) || keys.iv.size() != ivByteCount(keys.cipher) ||
        ctr != keys.mac.has_value() || (keys.mac && keys.macKey.size() != macByteCount(*keys.mac))) {
        throw SSHError::cryptoFailed("keys of the wrong shape for " + std::string(wireName(keys.cipher)));
    }
    switch (keys.cipher) {
    case SSHCipher::aes128GCM:
    case SSHCipher::aes256GCM: {
        GCM gcm{platform::crypto::AESGCM(keys.encryptionKey), {}};
        std::copy_n(keys.iv.begin(), 4, gcm.fixed.begin());
        for (int i = 4; i < 12; ++i) invocationCounter_ = (invocationCounter_ << 8) | keys.iv[i];
        mode_ = std::move(gcm);
        break;
    }
    case SSHCipher::chacha20Poly1305: mode_ = ChaCha{SSHChaCha20Poly1305(keys.encryptionKey)}; break;
    case SSHCipher::aes128CTR:
    case SSHCipher::aes256CTR: {
        const SSHMAC mac = *keys.mac;
        const auto digest = mac == SSHMAC::hmacSHA512 || mac == SSHMAC::hmacSHA512ETM ? DigestAlgorithm::sha512
                                                                                         : DigestAlgorithm::sha256;
        mode_ = CTR{mac, platform::crypto::HMAC(digest, keys.macKey)};
        keystream_ = AESCTR::init(keys.encryptionKey, keys.iv);
        break;
    }
    }
}

std::string SSHPacketCipher::description() const {
    if (std::holds_alternative<GCM>(mode_)) return "SSHPacketCipher(AES-GCM)";
    if (std::holds_alternative<ChaCha>(mode_)) return "SSHPacketCipher(ChaCha20-Poly1305)";
    if (const auto* ctr = std::get_if<CTR>(&mode_)) return "SSHPacketCipher(AES-CTR, " + std::string(wireName(ctr->mac)) + ")";
    return "SSHPacketCipher(none)";
}

std::size_t SSHPacketCipher::headLength() const {
    const auto* ctr = std::get_if<CTR>(&mode_);
    return ctr && !isEncryptThenMAC(ctr->mac) ? 16 : 4;
}

std::size_t SSHPacketCipher::macLength() const {
    if (std::holds_alternative<Plain>(mode_)) return 0;
    if (const auto* ctr = std::get_if<CTR>(&mode_)) return macByteCount(ctr->mac);
    return 16;
}

std::size_t SSHPacketCipher::blockSize() const {
    return std::holds_alternative<Plain>(mode_) || std::holds_alternative<ChaCha>(mode_) ? 8 : 16;
}

bool SSHPacketCipher::lengthIsAligned() const {
    if (std::holds_alternative<Plain>(mode_)) return true;
    const auto* ctr = std::get_if<CTR>(&mode_);
    return ctr && !isEncryptThenMAC(ctr->mac);
}

std::array<uint8_t, 12> SSHPacketCipher::gcmNonce(const GCM& gcm) const {
    std::array<uint8_t, 12> nonce;
    std::copy(gcm.fixed.begin(), gcm.fixed.end(), nonce.begin());
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(invocationCounter_ >> (56 - 8 * i));
    return nonce;
}

Bytes SSHPacketCipher::keystream(std::size_t count) {
    try {
        return keystream_->keystream(count);
    } catch (const std::exception& e) {
        throw SSHError::cryptoFailed(std::string("AES-CTR: ") + e.what());
    }
}

Bytes SSHPacketCipher::mac(const CTR& ctr, uint32_t sequenceNumber, SSHByteView first, SSHByteView second) const {
    auto running = ctr.keyed;
    Bytes sequence;
    appendBigEndian32(sequence, sequenceNumber);
    running.update(sequence);
    running.update(first);
    running.update(second);
    return running.finalize();
}

Bytes SSHPacketCipher::revealHead(SSHByteView head, uint32_t sequenceNumber) {
    if (auto* chacha = std::get_if<ChaCha>(&mode_)) {
        const auto clear = chacha->cipher.decryptLength(head, sequenceNumber);
        return Bytes(clear.begin(), clear.end());
    }
    if (const auto* ctr = std::get_if<CTR>(&mode_); ctr && !isEncryptThenMAC(ctr->mac)) {
        return sshXorBytes(head, keystream(head.size()));
    }
    return Bytes(head.begin(), head.end());
}

Bytes SSHPacketCipher::seal(SSHByteView length, SSHByteView body, uint32_t sequenceNumber) {
    Bytes packet(length.size() + body.size() + macLength());
    std::copy(length.begin(), length.end(), packet.begin());
    std::copy(body.begin(), body.end(), packet.begin() + static_cast<std::ptrdiff_t>(length.size()));
    sealInPlace(packet, sequenceNumber);
    return packet;
}

void SSHPacketCipher::applyKeystream(std::span<uint8_t> bytes) {
    const Bytes stream = keystream(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= stream[i];
}

void SSHPacketCipher::sealInPlace(std::span<uint8_t> packet, uint32_t sequenceNumber) {
    sealInPlace(packet, 4, {}, sequenceNumber);
}

void SSHPacketCipher::sealInPlace(std::span<uint8_t> packet, std::size_t at, SSHByteView tail, uint32_t sequenceNumber) {
    const std::size_t bodyLength = packet.size() - 4 - macLength();
    const auto lengthField = packet.first(4);
    const auto body = packet.subspan(4, bodyLength);
    const auto tag = packet.subspan(4 + bodyLength);
    if (auto* gcm = std::get_if<GCM>(&mode_)) {
        const SSHByteView pieces[] = {packet.subspan(4, at - 4), tail, body.subspan(at - 4 + tail.size())};
        try {
            gcm->key.sealInto(gcmNonce(*gcm), pieces, lengthField, packet.subspan(4));
        } catch (const std::exception& e) {
            throw SSHError::cryptoFailed(std::string("AES-GCM: ") + e.what());
        }
        ++invocationCounter_;
        return;
    }
    if (auto* chacha = std::get_if<ChaCha>(&mode_)) return chacha->cipher.sealInPlace(packet, at, tail, sequenceNumber);
    std::copy(tail.begin(), tail.end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
    if (std::holds_alternative<Plain>(mode_)) return;

    auto& ctr = std::get<CTR>(mode_);
    if (isEncryptThenMAC(ctr.mac)) {
        applyKeystream(body);
        const auto code = mac(ctr, sequenceNumber, lengthField, body);
        std::copy(code.begin(), code.end(), tag.begin());
        return;
    }
    const auto code = mac(ctr, sequenceNumber, packet.first(4 + bodyLength), {});
    applyKeystream(packet.first(4 + bodyLength));
    std::copy(code.begin(), code.end(), tag.begin());
}

Bytes SSHPacketCipher::open(SSHByteView packet, uint32_t length, SSHByteView head, uint32_t sequenceNumber) {
    Bytes copy(packet.begin(), packet.begin() + 4 + std::ptrdiff_t(length) + std::ptrdiff_t(macLength()));
    openInPlace(copy, length, head, sequenceNumber);
    return Bytes(copy.begin() + 4, copy.begin() + 4 + std::ptrdiff_t(length));
}

void SSHPacketCipher::openInPlace(std::span<uint8_t> packet, uint32_t length, SSHByteView head,
                                  uint32_t sequenceNumber) {
    const std::size_t n = length;
    const auto lengthField = packet.first(4);
    const auto encrypted = packet.subspan(4, n);
    const auto tag = packet.subspan(4 + n, macLength());
    if (std::holds_alternative<Plain>(mode_)) return;
    if (auto* gcm = std::get_if<GCM>(&mode_)) {
        try {
            gcm->key.openInto(gcmNonce(*gcm), packet.subspan(4, n + macLength()), lengthField, encrypted);
        } catch (const std::exception&) {
            throw SSHError::integrityCheckFailed();
        }
        ++invocationCounter_;
        return;
    }
    if (auto* chacha = std::get_if<ChaCha>(&mode_)) return chacha->cipher.openInPlace(packet, length, sequenceNumber);

    auto& ctr = std::get<CTR>(mode_);
    if (isEncryptThenMAC(ctr.mac)) {
        if (!sshConstantTimeEquals(mac(ctr, sequenceNumber, lengthField, encrypted), tag))
            throw SSHError::integrityCheckFailed();
        return applyKeystream(encrypted);
    }
    // The head's 16 bytes were decrypted when the length was read; the rest follows in the keystream.
    std::copy(head.begin(), head.end(), packet.begin());
    applyKeystream(packet.subspan(head.size(), 4 + n - head.size()));
    if (!sshConstantTimeEquals(mac(ctr, sequenceNumber, packet.first(4 + n), {}), tag))
        throw SSHError::integrityCheckFailed();
}

} // namespace muvelo
