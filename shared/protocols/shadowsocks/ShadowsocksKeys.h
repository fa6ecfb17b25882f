#pragma once

// What the stream and datagram sides of Shadowsocks share: the keys made from a proxy's password, the
// subkey derivations, the three authenticated ciphers, the address form and the 2022 timestamp check.
// All of it is pure computation.

#include "platform/crypto/SecureBytes.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "shared/options/ShadowsocksOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

struct ShadowsocksKeyMaterial {
    ShadowsocksMethod method;
    // Empty for `none`; one key for the AEAD methods; for the 2022 methods the identity keys in the
    // order written, then the user key last.
    std::vector<Bytes> keys;

    // Throws ShadowsocksError passwordMissing or invalidKey.
    static ShadowsocksKeyMaterial make(ShadowsocksMethod method, const std::optional<std::string>& password);

    const Bytes& userKey() const { return keys.back(); }
    friend bool operator==(const ShadowsocksKeyMaterial&, const ShadowsocksKeyMaterial&) = default;
};

namespace shadowsocks {

using platform::crypto::ByteView;

// Stream and datagram payload limits of one chunk, by family.
constexpr std::size_t aeadChunkLimit = 0x3FFF;
constexpr std::size_t chunkLimit2022 = 0xFFFF;
constexpr std::size_t tagSize = 16;
// How far a 2022 timestamp may be from this side's clock, either way.
constexpr int64_t timestampTolerance = 30;

// The AEAD family's password key: MD5 stretched as EVP_BytesToKey does with one round and no salt.
Bytes passwordKey(std::string_view password, std::size_t keySize);
// HKDF-SHA1 of the key under the salt, info "ss-subkey", the key's length.
Bytes classicSubkey(ByteView key, ByteView salt);
// BLAKE3 key derivation of the key followed by the salt (streams) or the session ID (datagrams).
Bytes sessionSubkey2022(ByteView key, ByteView suffix);
Bytes identitySubkey(ByteView identityKey, ByteView salt);
// The first 16 bytes of the key's BLAKE3 hash.
Bytes identityHash(ByteView key);
// AES-ECB without padding; none for a key that is not 16, 24 or 32 bytes, an input that is not a
// non-empty multiple of 16, or a failure of the cipher.
std::optional<Bytes> aesBlockTransform(bool encrypt, ByteView input, ByteView key);

// One-shot seal and open with an empty associated data. Open throws ShadowsocksError decryptionFailed
// for every failure.
Bytes seal(ShadowsocksMethod::Cipher cipher, ByteView key, ByteView nonce, ByteView plaintext);
Bytes open(ShadowsocksMethod::Cipher cipher, ByteView key, ByteView nonce, ByteView sealed);

// Whole seconds since 1970 of the date, 0 before 1970.
uint64_t unixSeconds(Date date);
bool timestampAccepted(uint64_t timestamp, Date now);

// The address (SOCKS type bytes) followed by the big-endian port; throws ShadowsocksError addressTooLong.
Bytes address(std::string_view host, uint16_t port);

struct ReadAddress {
    std::string host;
    uint16_t port = 0;
    std::size_t size = 0;  // the bytes the address and port took
};
// None when the bytes from `offset` do not start with a whole address and port.
std::optional<ReadAddress> readAddress(ByteView bytes, std::size_t offset);

void appendBigEndian(Bytes& out, uint64_t value, int byteCount);
uint64_t readBigEndian(ByteView bytes, std::size_t offset, int byteCount);

} // namespace shadowsocks
} // namespace muvelo
