#pragma once

#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace muvelo::platform::crypto {

// nonce ‖ ciphertext ‖ tag, as the AEADs hand it out and as some records store it.
struct SealedBox {
    static constexpr std::size_t nonceByteCount = 12;
    static constexpr std::size_t tagByteCount = 16;

    Bytes nonce;
    Bytes ciphertext;
    Bytes tag;

    Bytes combined() const;
    // Splits a combined box: a 12-byte nonce first and a 16-byte tag last.
    static SealedBox fromCombined(ByteView combined);
};

enum class AEADAlgorithm { aesGCM, chaCha20Poly1305 };

// A keyed AEAD (12-byte nonce, 16-byte tag). The key schedule is made once and reused by every
// seal and open, so relays keep one per direction. One thread at a time; copies are independent.
class AEAD {
public:
    static constexpr std::size_t nonceByteCount = SealedBox::nonceByteCount;
    static constexpr std::size_t tagByteCount = SealedBox::tagByteCount;

    // None: keyed by a later assignment, as a moved-from one is; neither seals nor opens before.
    AEAD() noexcept = default;
    // AES-GCM takes 16, 24 or 32 key bytes, ChaCha20-Poly1305 32.
    AEAD(AEADAlgorithm algorithm, ByteView key);
    AEAD(const AEAD& other);
    AEAD& operator=(const AEAD& other);
    AEAD(AEAD&& other) noexcept;
    AEAD& operator=(AEAD&& other) noexcept;
    ~AEAD();

    AEADAlgorithm algorithm() const noexcept { return algorithm_; }
    // False for one made empty or moved from.
    explicit operator bool() const noexcept { return functions_ != nullptr; }

    SealedBox seal(ByteView plaintext, ByteView nonce, ByteView authenticatedData = {});
    Bytes open(const SealedBox& box, ByteView authenticatedData = {});
    Bytes open(ByteView nonce, ByteView ciphertext, ByteView tag, ByteView authenticatedData = {});

    // Without allocation: out receives ciphertext ‖ tag (plaintext.size() + 16 bytes) and may be
    // the plaintext's own buffer extended by the tag.
    void sealInto(ByteView nonce, ByteView plaintext, ByteView authenticatedData, std::span<std::uint8_t> out);
    // The same of a plaintext given in pieces, each sealed into the next stretch of out: a framing
    // around a payload that lies elsewhere is sealed without first copying the payload next to it.
    // Each piece is either its own stretch of out or lies outside out.
    void sealInto(ByteView nonce, std::span<const ByteView> plaintext, ByteView authenticatedData,
                  std::span<std::uint8_t> out);
    // in is ciphertext ‖ tag; out receives in.size() - 16 bytes and may start at in's first byte.
    // On a tag mismatch out is zeroed before the error is thrown.
    void openInto(ByteView nonce, ByteView in, ByteView authenticatedData, std::span<std::uint8_t> out);
    // Frees the key schedules made so far, the key kept: an idle connection's cipher holds none, and
    // the next seal or open makes its own again.
    void releaseKeySchedules() noexcept;

private:
    void* context(bool sealing);
    void releaseContexts() noexcept;
    // Leaves this one as a moved-from AEAD: no provider, no contexts, its key wiped.
    void clear() noexcept;

    AEADAlgorithm algorithm_ = AEADAlgorithm::aesGCM;
    std::uint8_t keySize_ = 0;
    // The provider's functions for the algorithm and key size; null once moved from.
    const void* functions_ = nullptr;
    // In place, not in a block of their own: an idle connection's ciphers, their contexts released,
    // keep nothing on the heap. Each context is keyed on its first use.
    std::array<std::uint8_t, 32> key_{};
    void* sealer_ = nullptr;
    void* opener_ = nullptr;
};

class AESGCM : public AEAD {
public:
    explicit AESGCM(ByteView key) : AEAD(AEADAlgorithm::aesGCM, key) {}
};

class ChaChaPoly : public AEAD {
public:
    explicit ChaChaPoly(ByteView key) : AEAD(AEADAlgorithm::chaCha20Poly1305, key) {}
};

} // namespace muvelo::platform::crypto
