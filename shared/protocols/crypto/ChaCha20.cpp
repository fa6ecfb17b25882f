#include "shared/protocols/crypto/ChaCha20.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/CryptoError.h"

#include <bit>

namespace muvelo {

namespace {

using platform::crypto::ByteView;
using platform::crypto::Bytes;
using platform::crypto::CryptoError;
using platform::crypto::SecureBytes;
using State = std::array<uint32_t, 16>;


uint32_t load32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

void quarterRound(State& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = std::rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = std::rotl(s[b] ^ s[c], 7);
}

// "expand 32-byte k", the key, then the four words of counter and nonce.
State initial(ByteView key, const uint32_t (&tail)[4]) {
    State s = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) s[4 + i] = load32(key.data() + 4 * i);
    for (int i = 0; i < 4; ++i) s[12 + i] = tail[i];
    return s;
}

void twentyRounds(State& s) {
    for (int i = 0; i < 10; ++i) {
        quarterRound(s, 0, 4, 8, 12);
        quarterRound(s, 1, 5, 9, 13);
        quarterRound(s, 2, 6, 10, 14);
        quarterRound(s, 3, 7, 11, 15);
        quarterRound(s, 0, 5, 10, 15);
        quarterRound(s, 1, 6, 11, 12);
        quarterRound(s, 2, 7, 8, 13);
        quarterRound(s, 3, 4, 9, 14);
    }
}

void requireSize(ByteView bytes, std::size_t size, CryptoError::Case errorCase, const char* what) {
    if (bytes.size() != size)
        throw CryptoError(errorCase, std::string(what) + " must be " + std::to_string(size) + " bytes, not " +
                                         std::to_string(bytes.size()));
}

} // namespace

std::array<uint8_t, 64> chaCha20Block(ByteView key, uint32_t counter, ByteView nonce) {
    requireSize(key, 32, CryptoError::Case::incorrectKeySize, "ChaCha20: the key");
    requireSize(nonce, 12, CryptoError::Case::incorrectParameterSize, "ChaCha20: the nonce");
    const uint32_t tail[4] = {counter, load32(nonce.data()), load32(nonce.data() + 4), load32(nonce.data() + 8)};
    const State start = initial(key, tail);
    State s = start;
    twentyRounds(s);
    std::array<uint8_t, 64> out;
    for (int i = 0; i < 16; ++i) {
        const uint32_t w = s[i] + start[i];
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(w >> (8 * b));
    }
    platform::crypto::secureZero(s.data(), sizeof s);
    return out;
}

SecureBytes hChaCha20(ByteView key, ByteView nonce) {
    requireSize(key, 32, CryptoError::Case::incorrectKeySize, "HChaCha20: the key");
    requireSize(nonce, 16, CryptoError::Case::incorrectParameterSize, "HChaCha20: the nonce");
    const uint32_t tail[4] = {load32(nonce.data()), load32(nonce.data() + 4), load32(nonce.data() + 8),
                              load32(nonce.data() + 12)};
    State s = initial(key, tail);
    twentyRounds(s);
    SecureBytes out(32);
    const int taken[8] = {0, 1, 2, 3, 12, 13, 14, 15};
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(s[taken[i]] >> (8 * b));
    platform::crypto::secureZero(s.data(), sizeof s);
    return out;
}

namespace {

struct Subkey {
    SecureBytes key;
    std::array<uint8_t, 12> nonce{};
};

Subkey subkey(const SecureBytes& key, ByteView nonce) {
    requireSize(nonce, XChaCha20Poly1305::nonceByteCount, CryptoError::Case::incorrectParameterSize,
                "XChaCha20-Poly1305: the nonce");
    Subkey out{hChaCha20(key.view(), nonce.subspan(0, 16))};
    std::copy(nonce.begin() + 16, nonce.end(), out.nonce.begin() + 4);
    return out;
}

} // namespace

XChaCha20Poly1305::XChaCha20Poly1305(ByteView key) : key_(key) {
    requireSize(key, keyByteCount, CryptoError::Case::incorrectKeySize, "XChaCha20-Poly1305: the key");
}

Bytes XChaCha20Poly1305::seal(ByteView nonce, ByteView plaintext, ByteView authenticatedData) const {
    const Subkey sub = subkey(key_, nonce);
    platform::crypto::ChaChaPoly aead(sub.key.view());
    Bytes out(plaintext.size() + tagByteCount);
    aead.sealInto(sub.nonce, plaintext, authenticatedData, out);
    return out;
}

Bytes XChaCha20Poly1305::open(ByteView nonce, ByteView sealed, ByteView authenticatedData) const {
    const Subkey sub = subkey(key_, nonce);
    if (sealed.size() < tagByteCount)
        throw CryptoError(CryptoError::Case::authenticationFailure, "XChaCha20-Poly1305: shorter than a tag");
    platform::crypto::ChaChaPoly aead(sub.key.view());
    Bytes out(sealed.size() - tagByteCount);
    aead.openInto(sub.nonce, sealed, authenticatedData, out);
    return out;
}

} // namespace muvelo
