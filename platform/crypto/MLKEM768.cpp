/*
 * Provides ML-KEM-768 from OpenSSL when the library has it, and otherwise from an implementation
 * registered at run time. Public keys look up the implementation at each encapsulation, while a
 * private key holds on to the one that generated it. Sizes are checked on what callers pass in and
 * on what implementations hand back, so a registered one is held to the same shapes as the
 * library. The registered pointer is shared between threads under a mutex.
 */
#include "platform/crypto/MLKEM768.h"

#include "platform/crypto/detail/OpenSSLSupport.h"

#include <mutex>

namespace muvelo::platform::crypto {

using namespace detail;

namespace {

constexpr const char* algorithmName = "ML-KEM-768";

// The library's ML-KEM-768, through the generic KEM calls that exist since OpenSSL 3.0; it is
// found at run time, so the same build uses it once the library offers it.
class LibraryMLKEM768 final : public MLKEM768Implementation {
public:
    // Asks once whether the library knows the algorithm and keeps the answer, so a provider loaded
    // after the first call goes unnoticed. The probe's errors are cleared because a miss is an
    // expected outcome here.
    static bool present() {
        static const bool found = [] {
            PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithmName, nullptr));
            clearErrors();
            return ctx != nullptr;
        }();
        return found;
    }

    KeyPair generate() const override {
        PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, algorithmName));
        if (!key) throwPlatformFailure("ML-KEM-768 key generation");
        KeyPair pair{SecureBytes(2400), Bytes(MLKEM768::encapsulationKeyByteCount)};
        std::size_t privateLength = pair.decapsulationKey.size();
        std::size_t publicLength = pair.encapsulationKey.size();
        // Each length goes in as the buffer's size and comes back as the bytes written. Comparing
        // the two afterwards catches a short export, which the return value alone would not show.
        if (EVP_PKEY_get_raw_private_key(key.get(), pair.decapsulationKey.data(), &privateLength) != 1 ||
            privateLength != pair.decapsulationKey.size() ||
            EVP_PKEY_get_raw_public_key(key.get(), pair.encapsulationKey.data(), &publicLength) != 1 ||
            publicLength != pair.encapsulationKey.size())
            throwPlatformFailure("ML-KEM-768 key export");
        return pair;
    }

    Encapsulation encapsulate(ByteView encapsulationKey) const override {
        PKeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, algorithmName, nullptr, encapsulationKey.data(),
                                                   encapsulationKey.size()));
        // A key the library rejects leaves key null, which makes ctx null as well, so one test
        // below covers both.
        PKeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
        Encapsulation out{SecureBytes(MLKEM768::sharedSecretByteCount), Bytes(MLKEM768::ciphertextByteCount)};
        std::size_t ciphertextLength = out.ciphertext.size();
        std::size_t secretLength = out.sharedSecret.size();
        if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
            EVP_PKEY_encapsulate(ctx.get(), out.ciphertext.data(), &ciphertextLength, out.sharedSecret.data(),
                                 &secretLength) != 1 ||
            ciphertextLength != out.ciphertext.size() || secretLength != out.sharedSecret.size())
            throwPlatformFailure("ML-KEM-768 encapsulation");
        return out;
    }

    SecureBytes decapsulate(ByteView decapsulationKey, ByteView ciphertext) const override {
        PKeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, algorithmName, nullptr, decapsulationKey.data(),
                                                    decapsulationKey.size()));
        PKeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
        SecureBytes secret(MLKEM768::sharedSecretByteCount);
        std::size_t length = secret.size();
        // A ciphertext of the right length that was altered does not fail here: ML-KEM then
        // returns a different, pseudo-random secret. The mismatch shows up later, when the two
        // sides' keys disagree.
        if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
            EVP_PKEY_decapsulate(ctx.get(), secret.data(), &length, ciphertext.data(), ciphertext.size()) != 1 ||
            length != secret.size())
            throwPlatformFailure("ML-KEM-768 decapsulation");
        return secret;
    }
};

// Guards registered, which one thread may replace while another reads it.
std::mutex registryMutex;
std::shared_ptr<const MLKEM768Implementation> registered;

// The library wins over a registered implementation whenever it is present. The result is a shared
// pointer of the caller's own, so the implementation stays alive through its use even if another
// is registered meanwhile, and the lock is not held during the key operation.
std::shared_ptr<const MLKEM768Implementation> current() {
    if (LibraryMLKEM768::present()) {
        static const auto library = std::make_shared<const LibraryMLKEM768>();
        return library;
    }
    std::lock_guard lock(registryMutex);
    if (!registered) throw CryptoError(CryptoError::Case::unavailable, "ML-KEM-768 is not available");
    return registered;
}

} // namespace

void registerMLKEM768(std::shared_ptr<const MLKEM768Implementation> implementation) {
    std::lock_guard lock(registryMutex);
    // The previous implementation may be destroyed right here, with the mutex held, so its
    // destructor must not call back into these functions.
    registered = std::move(implementation);
}

// Reports a missing implementation as false where current() throws. Without library support the
// answer can change with the next registration, so a later operation may still find none.
bool MLKEM768::isAvailable() {
    if (LibraryMLKEM768::present()) return true;
    std::lock_guard lock(registryMutex);
    return registered != nullptr;
}

MLKEM768::PublicKey::PublicKey(ByteView rawRepresentation) : raw_(rawRepresentation.begin(), rawRepresentation.end()) {
    // A throw here means no object comes into being, so encapsulate() can count on raw_ having the
    // right length. The key's content is not examined until then.
    if (raw_.size() != encapsulationKeyByteCount)
        throw CryptoError(CryptoError::Case::incorrectKeySize,
                          "ML-KEM-768: an encapsulation key is 1184 bytes, not " + std::to_string(raw_.size()));
}

MLKEM768Implementation::Encapsulation MLKEM768::PublicKey::encapsulate() const {
    auto result = current()->encapsulate(raw_);
    // The library class has already checked its lengths; this test is for registered
    // implementations, whose results arrive unchecked.
    if (result.sharedSecret.size() != sharedSecretByteCount || result.ciphertext.size() != ciphertextByteCount)
        throw CryptoError(CryptoError::Case::platformFailure, "ML-KEM-768: the encapsulation has the wrong shape");
    return result;
}

MLKEM768::PrivateKey::PrivateKey(std::shared_ptr<const MLKEM768Implementation> implementation,
                                 MLKEM768Implementation::KeyPair keys)
    : implementation_(std::move(implementation)), decapsulationKey_(std::move(keys.decapsulationKey)),
      encapsulationKey_(std::move(keys.encapsulationKey)) {
    // Tests the member, since keys has been moved from by now. With the length settled here,
    // publicKey() cannot later fail on it and blame the caller for a wrong key size.
    if (encapsulationKey_.size() != encapsulationKeyByteCount)
        throw CryptoError(CryptoError::Case::platformFailure, "ML-KEM-768: the generated key has the wrong shape");
}

MLKEM768::PrivateKey MLKEM768::PrivateKey::generate() {
    // The same implementation makes the key and is stored with it, so decapsulate() keeps working
    // after another one is registered or the current one removed.
    auto implementation = current();
    auto keys = implementation->generate();
    return PrivateKey(std::move(implementation), std::move(keys));
}

SecureBytes MLKEM768::PrivateKey::decapsulate(ByteView ciphertext) const {
    // Tested before the call, so an implementation is never given a ciphertext of another length,
    // and the caller's mistake is told apart from a platform failure.
    if (ciphertext.size() != ciphertextByteCount)
        throw CryptoError(CryptoError::Case::incorrectParameterSize,
                          "ML-KEM-768: a ciphertext is 1088 bytes, not " + std::to_string(ciphertext.size()));
    SecureBytes secret = implementation_->decapsulate(decapsulationKey_, ciphertext);
    if (secret.size() != sharedSecretByteCount)
        throw CryptoError(CryptoError::Case::platformFailure, "ML-KEM-768: the shared secret has the wrong shape");
    return secret;
}

} // namespace muvelo::platform::crypto
