#pragma once

// The Keccak-f[1600] sponge with the SHA-3 and SHAKE configurations. Output can be squeezed in as
// many steps as a caller likes; the state is wiped when the sponge goes away.

#include "platform/crypto/SecureBytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace muvelo {

class KeccakSponge {
public:
    using State = std::array<uint64_t, 25>;

    KeccakSponge(std::size_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}
    KeccakSponge(const KeccakSponge&) = default;
    KeccakSponge& operator=(const KeccakSponge&) = default;
    ~KeccakSponge() { wipe(); }

    static KeccakSponge shake128() { return {168, 0x1F}; }
    static KeccakSponge shake256() { return {136, 0x1F}; }
    static KeccakSponge sha3_256() { return {136, 0x06}; }
    static KeccakSponge sha3_512() { return {72, 0x06}; }

    // Absorbing after the first squeeze is a programming error (std::logic_error).
    void absorb(platform::crypto::ByteView bytes);
    // Pads on the first call, then hands out the next out.size() bytes of the output stream.
    void squeeze(std::span<uint8_t> out);
    // Absorbs the pieces, squeezes count bytes and wipes the state.
    platform::crypto::Bytes finish(std::initializer_list<platform::crypto::ByteView> pieces, std::size_t count);

    bool isSqueezing() const noexcept { return squeezing_; }
    std::size_t rate() const noexcept { return rate_; }

    // Keccak-f[1600], 24 rounds, on lanes in the little-endian order of FIPS 202.
    static void permute(State& state) noexcept;

private:
    void wipe() noexcept { platform::crypto::secureZero(state_.data(), sizeof state_); }

    std::size_t rate_;
    uint8_t domain_;
    State state_{};
    std::size_t position_ = 0;
    bool squeezing_ = false;
};

// One-shot forms.
platform::crypto::Bytes sha3_256(platform::crypto::ByteView data);
platform::crypto::Bytes sha3_512(platform::crypto::ByteView data);
platform::crypto::Bytes shake128(platform::crypto::ByteView data, std::size_t count);
platform::crypto::Bytes shake256(platform::crypto::ByteView data, std::size_t count);

} // namespace muvelo
