#pragma once

// ML-KEM-768 (FIPS 203) written out in portable C++: constant-time on secrets, implicit rejection
// without branches, work buffers wiped. It stands behind platform::crypto::MLKEM768 where the
// library has no ML-KEM of its own.

#include "platform/crypto/MLKEM768.h"
#include "platform/crypto/SecureBytes.h"
#include "platform/foundation/Error.h"

#include <cstdint>
#include <memory>
#include <string>

namespace muvelo {

class MLKEM768Error : public Error {
public:
    enum class Case { wrongLength, cryptoKitFailed, encapsulationKeyCheck, randomUnavailable };

    // what: "encapsulation key", "ciphertext" or "seed".
    static MLKEM768Error wrongLength(std::string what, int64_t count);
    static MLKEM768Error cryptoKitFailed(std::string text);
    static MLKEM768Error encapsulationKeyCheck();
    static MLKEM768Error randomUnavailable();

    Case errorCase() const noexcept { return case_; }
    // For wrongLength: what had the wrong length, and its length.
    const std::string& subject() const noexcept { return subject_; }
    int64_t count() const noexcept { return count_; }

private:
    MLKEM768Error(Case errorCase, std::string description, std::string subject, int64_t count);
    Case case_;
    std::string subject_;
    int64_t count_;
};

struct MLKEM768Sizes {
    static constexpr std::size_t encapsulationKey = 1184;
    static constexpr std::size_t decapsulationKey = 2400;
    static constexpr std::size_t ciphertext = 1088;
    static constexpr std::size_t sharedSecret = 32;
    static constexpr std::size_t seed = 64;
    static constexpr std::size_t encapsulationRandomness = 32;
};

class MLKEM768PortableKey {
public:
    // ML-KEM.KeyGen_internal with d the first and z the last 32 bytes of the 64-byte seed.
    static MLKEM768PortableKey init(platform::crypto::ByteView seed);
    // A key from 64 bytes of the system random source.
    static MLKEM768PortableKey generate();

    const platform::crypto::Bytes& encapsulationKey() const noexcept { return encapsulationKey_; }
    const platform::crypto::SecureBytes& decapsulationKey() const noexcept { return decapsulationKey_; }
    // A wrong ciphertext of the right length gives the rejection secret, not an error.
    platform::crypto::SecureBytes decapsulate(platform::crypto::ByteView ciphertext) const;

private:
    MLKEM768PortableKey(platform::crypto::Bytes ek, platform::crypto::SecureBytes dk)
        : encapsulationKey_(std::move(ek)), decapsulationKey_(std::move(dk)) {}
    platform::crypto::Bytes encapsulationKey_;
    platform::crypto::SecureBytes decapsulationKey_;
};

struct MLKEM768Encapsulation {
    platform::crypto::SecureBytes sharedSecret;
    platform::crypto::Bytes ciphertext;
};

// With 32 bytes from the system random source.
MLKEM768Encapsulation encapsulateMLKEM768(platform::crypto::ByteView encapsulationKey);
// ML-KEM.Encaps_internal with the given 32 bytes of randomness, after the encapsulation-key check.
MLKEM768Encapsulation encapsulateMLKEM768(platform::crypto::ByteView encapsulationKey,
                                          platform::crypto::ByteView randomness);
// Decapsulation with a 2400-byte decapsulation key as bytes, after its hash check (a failed check
// is encapsulationKeyCheck: the key's embedded hash does not match the key it carries).
platform::crypto::SecureBytes decapsulateMLKEM768(platform::crypto::ByteView decapsulationKey,
                                                  platform::crypto::ByteView ciphertext);

// The implementation both programs register with platform::crypto::registerMLKEM768.
std::shared_ptr<const platform::crypto::MLKEM768Implementation> portableMLKEM768();

} // namespace muvelo
