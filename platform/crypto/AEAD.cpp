#include "platform/crypto/AEAD.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

#include <algorithm>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

const char* nameOf(AEADAlgorithm algorithm) {
    return algorithm == AEADAlgorithm::aesGCM ? "AES-GCM" : "ChaCha20-Poly1305";
}

const EVP_CIPHER* cipherFor(AEADAlgorithm algorithm, std::size_t keySize) {
    if (algorithm == AEADAlgorithm::chaCha20Poly1305) {
        if (keySize != 32)
            throw CryptoError(CryptoError::Case::incorrectKeySize,
                              "ChaCha20-Poly1305: the key must be 32 bytes, not " + std::to_string(keySize));
        return fetchCipher("ChaCha20-Poly1305");
    }
    switch (keySize) {
    case 16: return fetchCipher("AES-128-GCM");
    case 24: return fetchCipher("AES-192-GCM");
    case 32: return fetchCipher("AES-256-GCM");
    default:
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          "AES-GCM: the key must be 16, 24 or 32 bytes, not " + std::to_string(keySize));
    }
}

void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
    for (std::size_t done = 0; done < in.size();) {
        const std::size_t piece = std::min(maxPiece, in.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + done, &written, in.data() + done,
                             static_cast<int>(piece)) != 1 ||
            (out != nullptr && static_cast<std::size_t>(written) != piece))
            throwPlatformFailure("AEAD");
        done += piece;
    }
}

} // namespace

Bytes SealedBox::combined() const {
    Bytes out;
    out.reserve(nonce.size() + ciphertext.size() + tag.size());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

SealedBox SealedBox::fromCombined(ByteView combined) {
    if (combined.size() < nonceByteCount + tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          "sealed box: " + std::to_string(combined.size()) + " bytes is shorter than nonce and tag");
    SealedBox box;
    box.nonce.assign(combined.begin(), combined.begin() + nonceByteCount);
    box.ciphertext.assign(combined.begin() + nonceByteCount, combined.end() - tagByteCount);
    box.tag.assign(combined.end() - tagByteCount, combined.end());
    return box;
}

// Each context is keyed on its first use: a relay's AEAD seals or opens, seldom both, and an unused
// context would hold a key schedule of its own for nothing.
struct AEAD::State {
    SecureBytes key;
    const EVP_CIPHER* cipher;
    CipherCtxPtr sealer;
    CipherCtxPtr opener;

    State(AEADAlgorithm algorithm, ByteView keyBytes) : key(keyBytes), cipher(cipherFor(algorithm, keyBytes.size())) {}

    EVP_CIPHER_CTX* context(bool sealing, AEADAlgorithm algorithm) {
        CipherCtxPtr& made = sealing ? sealer : opener;
        if (made) return made.get();
        CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, sealing ? 1 : 0, nullptr) != 1)
            throwPlatformFailure(std::string(nameOf(algorithm)) + " set-up");
        made = std::move(ctx);
        return made.get();
    }
};

AEAD::AEAD(AEADAlgorithm algorithm, ByteView key)
    : algorithm_(algorithm), state_(std::make_unique<State>(algorithm, key)) {}

AEAD::AEAD(const AEAD& other)
    : algorithm_(other.algorithm_), state_(other.state_ ? std::make_unique<State>(other.algorithm_, other.state_->key.view())
                                                       : nullptr) {}

AEAD& AEAD::operator=(const AEAD& other) {
    if (this != &other) {
        AEAD copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void AEAD::releaseKeySchedules() noexcept {
    if (!state_) return;
    state_->sealer.reset();
    state_->opener.reset();
}

AEAD::AEAD(AEAD&& other) noexcept = default;
AEAD& AEAD::operator=(AEAD&& other) noexcept = default;
AEAD::~AEAD() = default;

void AEAD::sealInto(ByteView nonce, ByteView plaintext, ByteView authenticatedData, std::span<std::uint8_t> out) {
    const ByteView pieces[] = {plaintext};
    sealInto(nonce, pieces, authenticatedData, out);
}

void AEAD::sealInto(ByteView nonce, std::span<const ByteView> plaintext, ByteView authenticatedData,
                    std::span<std::uint8_t> out) {
    const char* name = nameOf(algorithm_);
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, std::string(name) + ": used after a move");
    if (nonce.size() != nonceByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(name) + ": the nonce must be 12 bytes, not " + std::to_string(nonce.size()));
    std::size_t length = 0;
    for (const ByteView piece : plaintext) length += piece.size();
    if (out.size() != length + tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(name) + ": the output must be 16 bytes longer than the input");
    for (std::size_t i = 0, at = 0; i < plaintext.size(); at += plaintext[i].size(), ++i) {
        const ByteView piece = plaintext[i];
        const bool own = piece.empty() || piece.data() == out.data() + at;
        const bool outside = piece.data() + piece.size() <= out.data() || piece.data() >= out.data() + out.size();
        if (!own && !outside)
            throw CryptoError(CryptoError::Case::invalidParameter, std::string(name) + ": input and output overlap");
    }
    EVP_CIPHER_CTX* ctx = state_->context(true, algorithm_);
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) throwPlatformFailure(name);
    update(ctx, nullptr, authenticatedData);
    std::size_t at = 0;
    for (const ByteView piece : plaintext) {
        update(ctx, out.data() + at, piece);
        at += piece.size();
    }
    int written = 0;
    if (EVP_CipherFinal_ex(ctx, out.data() + length, &written) != 1 || written != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagByteCount), out.data() + length) != 1)
        throwPlatformFailure(name);
}

void AEAD::openInto(ByteView nonce, ByteView in, ByteView authenticatedData, std::span<std::uint8_t> out) {
    const std::string name = nameOf(algorithm_);
    if (!state_) throw CryptoError(CryptoError::Case::invalidParameter, name + ": used after a move");
    if (nonce.size() != nonceByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          name + ": the nonce must be 12 bytes, not " + std::to_string(nonce.size()));
    if (in.size() < tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize, name + ": the input is shorter than a tag");
    const std::size_t length = in.size() - tagByteCount;
    if (out.size() != length)
        throw CryptoError(CryptoError::Case::incorrectParameterSize, name + ": the output must be 16 bytes shorter than the input");
    if (overlapsPartly(in, out))
        throw CryptoError(CryptoError::Case::invalidParameter, name + ": input and output overlap");
    // The tag is read before decryption writes over an in-place buffer.
    std::uint8_t tag[tagByteCount];
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(length), in.end(), tag);
    EVP_CIPHER_CTX* ctx = state_->context(false, algorithm_);
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) throwPlatformFailure(name);
    update(ctx, nullptr, authenticatedData);
    update(ctx, out.data(), in.first(length));
    int written = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagByteCount), tag) != 1)
        throwPlatformFailure(name);
    if (EVP_CipherFinal_ex(ctx, out.data() + length, &written) != 1 || written != 0) {
        clearErrors();
        secureZero(out);
        throw CryptoError(CryptoError::Case::authenticationFailure, name + ": authentication failure");
    }
}

SealedBox AEAD::seal(ByteView plaintext, ByteView nonce, ByteView authenticatedData) {
    Bytes sealed(plaintext.size() + tagByteCount);
    sealInto(nonce, plaintext, authenticatedData, sealed);
    SealedBox box;
    box.nonce.assign(nonce.begin(), nonce.end());
    box.tag.assign(sealed.end() - tagByteCount, sealed.end());
    sealed.resize(plaintext.size());
    box.ciphertext = std::move(sealed);
    return box;
}

Bytes AEAD::open(ByteView nonce, ByteView ciphertext, ByteView tag, ByteView authenticatedData) {
    if (tag.size() != tagByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          std::string(nameOf(algorithm_)) + ": the tag must be 16 bytes, not " + std::to_string(tag.size()));
    Bytes in;
    in.reserve(ciphertext.size() + tagByteCount);
    in.insert(in.end(), ciphertext.begin(), ciphertext.end());
    in.insert(in.end(), tag.begin(), tag.end());
    openInto(nonce, in, authenticatedData, std::span<std::uint8_t>(in.data(), ciphertext.size()));
    in.resize(ciphertext.size());
    return in;
}

Bytes AEAD::open(const SealedBox& box, ByteView authenticatedData) {
    return open(box.nonce, box.ciphertext, box.tag, authenticatedData);
}

} // namespace muvelo::platform::crypto
