#pragma once

#include "platform/crypto/Digest.h"
#include "platform/crypto/SecureBytes.h"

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

} // namespace muvelo::platform::crypto
