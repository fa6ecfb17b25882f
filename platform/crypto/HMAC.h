#pragma once

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstdint>
#include <memory>

namespace muvelo::platform::crypto {

// A running HMAC. Copies carry the state so far; finalize() does not end it. One thread at a time.
class HMAC {
public:
    HMAC(DigestAlgorithm algorithm, ByteView key);
    HMAC(const HMAC& other);
    HMAC& operator=(const HMAC& other);
    HMAC(HMAC&& other) noexcept;
    HMAC& operator=(HMAC&& other) noexcept;
    ~HMAC();

    DigestAlgorithm algorithm() const noexcept { return algorithm_; }
    void update(ByteView data);
    Bytes finalize() const;

    static Bytes authenticationCode(DigestAlgorithm algorithm, ByteView key, ByteView message);
    // The whole code must match; compared in constant time.
    static bool isValidAuthenticationCode(DigestAlgorithm algorithm, ByteView key, ByteView message,
                                          ByteView code);

private:
    Bytes finish(); // final on the running state itself, for one-shot use

    struct State;
    DigestAlgorithm algorithm_;
    std::unique_ptr<State> state_;
};

// The Poly1305 one-time authenticator (RFC 8439). The context is made once and keyed anew for
// every message. One thread at a time.
class Poly1305 {
public:
    static constexpr std::size_t keyByteCount = 32;
    static constexpr std::size_t tagByteCount = 16;

    Poly1305();
    Poly1305(Poly1305&& other) noexcept;
    Poly1305& operator=(Poly1305&& other) noexcept;
    ~Poly1305();

    // A 32-byte one-time key.
    std::array<std::uint8_t, tagByteCount> tag(ByteView message, ByteView key);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace muvelo::platform::crypto
