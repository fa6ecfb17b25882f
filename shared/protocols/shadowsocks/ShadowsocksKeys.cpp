/*
 * Turns a password into key material, and that material plus a salt or session ID into the subkey
 * that seals and opens data. ShadowsocksKeyMaterial::make runs first and settles how many keys
 * there are. The free functions then derive subkeys, run the ciphers and convert addresses,
 * integers and times to and from their wire form. Nothing is kept between calls, so the caller
 * supplies every nonce and must not repeat one under the same key.
 */
#include "shared/protocols/shadowsocks/ShadowsocksKeys.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/Digest.h"
#include "platform/crypto/KeyDerivation.h"
#include "platform/socks5/SOCKS5Wire.h"
#include "shared/protocols/crypto/BLAKE3.h"
#include "shared/protocols/crypto/ChaCha20.h"
#include "shared/protocols/shadowsocks/ShadowsocksError.h"

#include <algorithm>
#include <limits>

namespace muvelo {

namespace {

namespace crypto = platform::crypto;
using shadowsocks::ByteView;

ByteView textBytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

// The result is as long as the key: a 32-byte key with a 32-byte salt hashes 64 bytes and yields
// 32. The context string keeps session and identity subkeys apart even when key and salt are the
// same.
Bytes keysDerived(std::string_view context, ByteView key, ByteView suffix) {
    Bytes material(key.begin(), key.end());
    material.insert(material.end(), suffix.begin(), suffix.end());
    return BLAKE3::deriveKey(textBytes(context), material, key.size());
}

// Splits at each colon and keeps empty pieces: "a:b" gives two, "a:" gives "a" and "", and text
// without a colon comes back whole. Keeping the empty ones lets a stray colon fail as an invalid
// key. The views point into `text`, which must outlive them.
std::vector<std::string_view> keysPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return pieces;
        start = colon + 1;
    }
}

std::optional<Bytes> keysBase64Key(std::string_view piece, std::size_t keySize) {
    if (piece.empty() || piece.ends_with("===")) return std::nullopt;
    // Padding may be left off in the password. A 16-byte key is 22 Base64 characters without it,
    // so two '=' bring it to 24 for the decoder.
    std::string padded(piece);
    while (padded.size() % 4 != 0) padded += '=';
    std::optional<Bytes> key = base64Decoded(padded);
    if (!key || key->size() != keySize) return std::nullopt;
    return key;
}

} // namespace

ShadowsocksKeyMaterial ShadowsocksKeyMaterial::make(ShadowsocksMethod method, const std::optional<std::string>& password) {
    ShadowsocksKeyMaterial material{method, {}};
    // This comes before the password check, so the plain method works without a password. Its key
    // list stays empty, and userKey() must not be called on it.
    if (method.family() == ShadowsocksMethod::Family::plain) return material;
    if (!password || password->empty()) throw ShadowsocksError::passwordMissing();
    const auto keySize = static_cast<std::size_t>(method.keySize());
    if (method.family() == ShadowsocksMethod::Family::aead) {
        material.keys.push_back(shadowsocks::passwordKey(*password, keySize));
        return material;
    }
    // From here on the method is a 2022 one, whose password holds the keys themselves in Base64
    // rather than text to be stretched.
    const std::vector<std::string_view> pieces = keysPieces(*password);
    if (pieces.size() > 1 && !method.acceptsKeyList())
        throw ShadowsocksError::invalidKey(std::string(method.rawValue()) + " takes one key, not a list");
    for (std::string_view piece : pieces) {
        std::optional<Bytes> key = keysBase64Key(piece, keySize);
        if (!key) throw ShadowsocksError::invalidKey("each key must be Base64 of " + std::to_string(keySize) + " bytes");
        material.keys.push_back(std::move(*key));
    }
    return material;
}

namespace shadowsocks {

Bytes passwordKey(std::string_view password, std::size_t keySize) {
    const ByteView secret = textBytes(password);
    Bytes key;
    Bytes previous;
    // Each round hashes the previous digest followed by the password and adds 16 bytes; the first
    // has no previous digest. A 32-byte key takes two rounds, and a 24-byte key takes two and is
    // cut from 32.
    while (key.size() < keySize) {
        Bytes input = previous;
        input.insert(input.end(), secret.begin(), secret.end());
        previous = crypto::MD5::hash(input);
        key.insert(key.end(), previous.begin(), previous.end());
    }
    key.resize(keySize);
    return key;
}

Bytes classicSubkey(ByteView key, ByteView salt) {
    const crypto::SecureBytes subkey =
        crypto::HKDF::deriveKey(crypto::DigestAlgorithm::sha1, key, salt, textBytes("ss-subkey"), key.size());
    return Bytes(subkey.begin(), subkey.end());
}

Bytes sessionSubkey2022(ByteView key, ByteView suffix) {
    return keysDerived("shadowsocks 2022 session subkey", key, suffix);
}

Bytes identitySubkey(ByteView identityKey, ByteView salt) {
    return keysDerived("shadowsocks 2022 identity subkey", identityKey, salt);
}

Bytes identityHash(ByteView key) { return BLAKE3::hash(key, 16); }

std::optional<Bytes> aesBlockTransform(bool encrypt, ByteView input, ByteView key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return std::nullopt;
    if (input.empty() || input.size() % 16 != 0) return std::nullopt;
    try {
        crypto::AESBlock block(key);
        return encrypt ? block.encrypt(input) : block.decrypt(input);
    } catch (...) {
        return std::nullopt;
    }
}

// The cipher object is built anew on each call, which suits single messages. ShadowsocksAEAD keeps
// one for a whole stream.
Bytes seal(ShadowsocksMethod::Cipher cipher, ByteView key, ByteView nonce, ByteView plaintext) {
    if (cipher == ShadowsocksMethod::Cipher::xChaChaPoly) return XChaCha20Poly1305(key).seal(nonce, plaintext);
    crypto::AEAD aead(cipher == ShadowsocksMethod::Cipher::aesGCM ? crypto::AEADAlgorithm::aesGCM
                                                                  : crypto::AEADAlgorithm::chaCha20Poly1305,
                      key);
    Bytes out(plaintext.size() + tagSize);
    aead.sealInto(nonce, plaintext, {}, out);
    return out;
}

Bytes open(ShadowsocksMethod::Cipher cipher, ByteView key, ByteView nonce, ByteView sealed) {
    // Must come before the subtraction below, which is unsigned: 10 - 16 would wrap to a huge
    // size. Exactly 16 bytes is a tag alone and opens to an empty plaintext.
    if (sealed.size() < tagSize) throw ShadowsocksError::decryptionFailed();
    try {
        if (cipher == ShadowsocksMethod::Cipher::xChaChaPoly) return XChaCha20Poly1305(key).open(nonce, sealed);
        crypto::AEAD aead(cipher == ShadowsocksMethod::Cipher::aesGCM ? crypto::AEADAlgorithm::aesGCM
                                                                      : crypto::AEADAlgorithm::chaCha20Poly1305,
                          key);
        Bytes out(sealed.size() - tagSize);
        aead.openInto(nonce, sealed, {}, out);
        return out;
    } catch (...) {
        throw ShadowsocksError::decryptionFailed();
    }
}

uint64_t unixSeconds(Date date) {
    const double seconds = date.timeIntervalSince1970();
    // Written as a negated comparison so that NaN also gives 0. Converting NaN or a negative
    // double to an unsigned integer is undefined.
    if (!(seconds > 0)) return 0;
    // As a double this literal rounds to 2^64, so any value that passes fits in 64 bits once its
    // fraction is dropped.
    if (seconds >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(seconds);
}

// Both ends of the tolerance count: at 1000 seconds, 970 and 1030 are accepted, 969 and 1031 are
// not. The timestamp may be any 64-bit value, so both sides are capped at the signed maximum
// before the cast, which would otherwise make large ones negative.
bool timestampAccepted(uint64_t timestamp, Date now) {
    constexpr uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    const auto n = static_cast<int64_t>(std::min(unixSeconds(now), cap));
    const auto t = static_cast<int64_t>(std::min(timestamp, cap));
    // Both are non-negative, so the difference cannot overflow.
    const int64_t difference = n - t;
    return difference >= -timestampTolerance && difference <= timestampTolerance;
}

Bytes address(std::string_view host, uint16_t port) {
    std::optional<platform::socks5::Address> parsed = platform::socks5::Address::ofHost(host);
    if (!parsed) throw ShadowsocksError::addressTooLong();
    Bytes out;
    out.reserve(parsed->encodedSize() + 2);
    parsed->appendTo(out);
    appendBigEndian(out, port, 2);
    return out;
}

std::optional<ReadAddress> readAddress(ByteView bytes, std::size_t offset) {
    // subspan() beyond the end is undefined, so the offset is checked first.
    if (offset >= bytes.size()) return std::nullopt;
    const auto parsed = platform::socks5::parseAddressAndPort(bytes.subspan(offset));
    if (!parsed.done()) return std::nullopt;
    return ReadAddress{parsed.value.address.text(), parsed.value.port, parsed.size};
}

// Writes the low `byteCount` bytes, highest first: 0x1234 in two bytes gives 12 34. Higher bits
// are dropped without notice, so the caller must know that the value fits. byteCount may be at
// most 8, since a shift of 64 or more is undefined.
void appendBigEndian(Bytes& out, uint64_t value, int byteCount) {
    for (int shift = 8 * (byteCount - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// There is no bounds check: the caller must have made sure that offset + byteCount lies within
// `bytes`.
uint64_t readBigEndian(ByteView bytes, std::size_t offset, int byteCount) {
    uint64_t value = 0;
    for (int i = 0; i < byteCount; ++i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

} // namespace shadowsocks
} // namespace muvelo
