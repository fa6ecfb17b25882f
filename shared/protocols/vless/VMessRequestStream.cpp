#include "shared/protocols/vless/VMessRequestStream.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/BlockCipher.h"
#include "platform/crypto/Digest.h"
#include "platform/socks5/SOCKS5Wire.h"
#include "shared/protocols/vless/VMessError.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace muvelo {

namespace crypto = platform::crypto;

namespace {

std::span<const uint8_t> textBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Level 0 is SHA-256; level i is HMAC keyed with path[i - 1] whose hash is level i - 1. Each level
// calls the one below twice, so a path of n elements costs 2^n SHA-256 runs; paths here are at most 4.
crypto::Bytes nestedHash(const std::vector<std::span<const uint8_t>>& path, std::size_t level,
                         std::span<const uint8_t> message) {
    if (level == 0) return crypto::SHA256::hash(message);
    constexpr std::size_t block = 64;
    std::span<const uint8_t> key = path[level - 1];
    crypto::Bytes shortened;
    if (key.size() > block) {
        shortened = nestedHash(path, level - 1, key);
        key = shortened;
    }
    crypto::SecureBytes padded(block);
    std::copy(key.begin(), key.end(), padded.begin());

    crypto::SecureBytes inner(block + message.size());
    for (std::size_t i = 0; i < block; ++i) inner[i] = padded[i] ^ 0x36;
    std::copy(message.begin(), message.end(), inner.begin() + block);
    const crypto::Bytes innerHash = nestedHash(path, level - 1, inner);

    crypto::SecureBytes outer(block + innerHash.size());
    for (std::size_t i = 0; i < block; ++i) outer[i] = padded[i] ^ 0x5C;
    std::copy(innerHash.begin(), innerHash.end(), outer.begin() + block);
    return nestedHash(path, level - 1, outer);
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t fnv1a(std::span<const uint8_t> bytes) {
    uint32_t hash = 0x811C9DC5u;
    for (uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x01000193u;
    }
    return hash;
}

void appendBigEndian(Bytes& out, uint64_t value, int size) {
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint8_t securityNumber(VMessSecurity security) {
    switch (security) {
    case VMessSecurity::auto_:
    case VMessSecurity::aes128GCM: return 3;
    case VMessSecurity::chacha20Poly1305: return 4;
    case VMessSecurity::none:
    case VMessSecurity::zero: return 5;
    }
    return 5;
}

// Chunked body 0x01, masked sizes 0x04, padding 0x08.
uint8_t optionBits(VMessSecurity security) {
    switch (security) {
    case VMessSecurity::none: return 0x05;
    case VMessSecurity::zero: return 0x00;
    default: return 0x0D;
    }
}

Bytes drawn(const ProxyCodecEnvironment& environment, std::size_t count) {
    Bytes bytes = environment.randomBytes(static_cast<int64_t>(count));
    if (bytes.size() != count) throw VMessError::sealingFailed();
    return bytes;
}

// Seals with AES-128-GCM under the key and nonce derived from the command key with `keyLabel` and
// `nonceLabel`, each followed by the auth ID and the connection nonce.
void sealHeaderPart(std::span<const uint8_t, 16> commandKey, std::string_view keyLabel, std::string_view nonceLabel,
                    std::span<const uint8_t> authID, std::span<const uint8_t> connectionNonce,
                    std::span<const uint8_t> plain, Bytes& out) {
    const std::array<uint8_t, 16> key = vmessKDF16(commandKey, {textBytes(keyLabel), authID, connectionNonce});
    const std::array<uint8_t, 32> nonce = vmessKDF(commandKey, {textBytes(nonceLabel), authID, connectionNonce});
    crypto::AESGCM aead(key);
    const std::size_t start = out.size();
    out.resize(start + plain.size() + crypto::AEAD::tagByteCount);
    std::copy(plain.begin(), plain.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    aead.sealInto(std::span<const uint8_t>(nonce.data(), 12), std::span<const uint8_t>(out.data() + start, plain.size()),
                  authID, std::span<uint8_t>(out.data() + start, plain.size() + crypto::AEAD::tagByteCount));
}

} // namespace

std::array<uint8_t, 32> vmessKDF(std::span<const uint8_t> key, const std::vector<std::span<const uint8_t>>& labels) {
    std::vector<std::span<const uint8_t>> path;
    path.reserve(labels.size() + 1);
    path.push_back(textBytes("VMess AEAD KDF"));
    path.insert(path.end(), labels.begin(), labels.end());
    const crypto::Bytes value = nestedHash(path, path.size(), key);
    std::array<uint8_t, 32> out{};
    std::copy(value.begin(), value.end(), out.begin());
    return out;
}

std::array<uint8_t, 16> vmessKDF16(std::span<const uint8_t> key, const std::vector<std::span<const uint8_t>>& labels) {
    const std::array<uint8_t, 32> full = vmessKDF(key, labels);
    std::array<uint8_t, 16> out{};
    std::copy(full.begin(), full.begin() + 16, out.begin());
    return out;
}

std::array<uint8_t, 16> vmessCommandKey(const V2RayUserID& userID) {
    crypto::MD5 md5;
    md5.update(userID.bytes);
    md5.update(textBytes("c48619fe-8f02-49e0-b9e9-edf763e17e21"));
    const crypto::Bytes digest = md5.finalize();
    std::array<uint8_t, 16> out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

std::optional<std::array<uint8_t, 16>> vmessAuthID(std::span<const uint8_t, 16> commandKey, uint64_t time,
                                                   std::span<const uint8_t> random) {
    if (random.size() != 4) return std::nullopt;
    Bytes plain;
    plain.reserve(16);
    appendBigEndian(plain, time, 8);
    plain.insert(plain.end(), random.begin(), random.end());
    appendBigEndian(plain, crc32(plain), 4);
    try {
        crypto::AESBlock aes(vmessKDF16(commandKey, {textBytes("AES Auth ID Encryption")}));
        const crypto::Bytes sealed = aes.encrypt(plain);
        std::array<uint8_t, 16> out{};
        std::copy(sealed.begin(), sealed.end(), out.begin());
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

VMessRequestStream::VMessRequestStream(const V2RayUserID& userID, VMessSecurity security, VMessStream::Command command,
                                       std::string_view targetHost, uint16_t targetPort,
                                       ProxyCodecEnvironment environment)
    : environment_(std::move(environment)) {
    Bytes address;
    if (command != VMessStream::Command::mux) {
        const std::optional<platform::socks5::Address> parsed = platform::socks5::Address::ofHost(targetHost);
        if (!parsed) throw VMessError::addressTooLong();
        parsed->appendTo(address, {0x01, 0x02, 0x03});
    }

    const Bytes secrets = drawn(environment_, 33);
    std::copy(secrets.begin(), secrets.begin() + 16, session_.requestKey.begin());
    std::copy(secrets.begin() + 16, secrets.begin() + 32, session_.requestIV.begin());
    session_.responseCheck = secrets[32];
    session_.security = security;
    commandKey_ = vmessCommandKey(userID);

    const uint8_t paddingLength = drawn(environment_, 1)[0] & 0x0F;
    command_.reserve(45 + address.size() + paddingLength);
    command_.push_back(0x01);
    command_.insert(command_.end(), session_.requestIV.begin(), session_.requestIV.end());
    command_.insert(command_.end(), session_.requestKey.begin(), session_.requestKey.end());
    command_.push_back(session_.responseCheck);
    command_.push_back(optionBits(security));
    command_.push_back(static_cast<uint8_t>(paddingLength << 4 | securityNumber(security)));
    command_.push_back(0x00);
    command_.push_back(static_cast<uint8_t>(command));
    if (command != VMessStream::Command::mux) {
        appendBigEndian(command_, targetPort, 2);
        command_.insert(command_.end(), address.begin(), address.end());
    }
    if (paddingLength) {
        const Bytes padding = drawn(environment_, paddingLength);
        command_.insert(command_.end(), padding.begin(), padding.end());
    }
    appendBigEndian(command_, fnv1a(command_), 4);

    if (security != VMessSecurity::zero) {
        body_.emplace(vmessCipher(security), session_.requestKey, session_.requestIV, environment_);
    }
}

Bytes VMessRequestStream::sealHeader() {
    if (isOpen_) throw VMessError::sealingFailed();
    const double seconds = environment_.now().timeIntervalSince1970();
    // Before 1970 counts as 0; a clock past what 64 bits hold (or not a number) is clamped.
    const uint64_t time = seconds > 0 ? static_cast<uint64_t>(std::floor(std::min(seconds, 1.8e19))) : 0;
    const Bytes random = environment_.randomBytes(4);
    const std::optional<std::array<uint8_t, 16>> authID = vmessAuthID(commandKey_, time, random);
    if (!authID) throw VMessError::sealingFailed();
    const Bytes connectionNonce = drawn(environment_, 8);

    Bytes header;
    header.reserve(58 + command_.size() + 16);
    header.insert(header.end(), authID->begin(), authID->end());
    try {
        Bytes length;
        appendBigEndian(length, command_.size(), 2);
        sealHeaderPart(commandKey_, "VMess Header AEAD Key_Length", "VMess Header AEAD Nonce_Length", *authID,
                       connectionNonce, length, header);
        header.insert(header.end(), connectionNonce.begin(), connectionNonce.end());
        sealHeaderPart(commandKey_, "VMess Header AEAD Key", "VMess Header AEAD Nonce", *authID, connectionNonce,
                       command_, header);
    } catch (const std::exception&) {
        throw VMessError::sealingFailed();
    }
    crypto::secureZero(command_);
    command_.clear();
    isOpen_ = true;
    return header;
}

void VMessRequestStream::sealBody(std::span<const uint8_t> bytes, Bytes& out) {
    if (!body_) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    body_->seal(bytes, out);
}

void VMessRequestStream::sealBodyOver(std::span<const uint8_t> bytes, Bytes& out) {
    if (!body_) {
        out.assign(bytes.begin(), bytes.end());
        return;
    }
    body_->sealOver(bytes, out, 0);
}

Bytes VMessRequestStream::sealBody(std::span<const uint8_t> bytes) {
    Bytes out;
    sealBody(bytes, out);
    return out;
}

} // namespace muvelo
