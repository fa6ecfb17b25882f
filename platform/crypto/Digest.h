#pragma once

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <memory>

namespace muvelo::platform::crypto {

enum class DigestAlgorithm { md5, sha1, sha224, sha256, sha384, sha512 };

std::size_t digestByteCount(DigestAlgorithm algorithm) noexcept;

// A running hash. Copies carry the state so far (a transcript can fork); finalize() reads the
// digest of everything absorbed without ending the running hash. One thread at a time.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    Digest(const Digest& other);
    Digest& operator=(const Digest& other);
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    ~Digest();

    DigestAlgorithm algorithm() const noexcept { return algorithm_; }
    void update(ByteView data);
    Bytes finalize() const;

    static Bytes hash(DigestAlgorithm algorithm, ByteView data);

private:
    struct State;
    DigestAlgorithm algorithm_;
    std::unique_ptr<State> state_;
};

template <DigestAlgorithm A>
class Hash : public Digest {
public:
    static constexpr DigestAlgorithm algorithm = A;
    Hash() : Digest(A) {}
    static Bytes hash(ByteView data) { return Digest::hash(A, data); }
    static std::size_t byteCount() noexcept { return digestByteCount(A); }
};

using MD5 = Hash<DigestAlgorithm::md5>;
using SHA1 = Hash<DigestAlgorithm::sha1>;
using SHA224 = Hash<DigestAlgorithm::sha224>;
using SHA256 = Hash<DigestAlgorithm::sha256>;
using SHA384 = Hash<DigestAlgorithm::sha384>;
using SHA512 = Hash<DigestAlgorithm::sha512>;

} // namespace muvelo::platform::crypto
