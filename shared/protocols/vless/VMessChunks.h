#pragma once

// The body of a VMess connection: chunks of a masked two-byte size, the payload sealed with the
// connection's cipher, and random padding. The masks and padding sizes come from one SHAKE128 stream
// per direction, seeded with that direction's IV.

#include "platform/crypto/AEAD.h"
#include "platform/crypto/SecureBytes.h"
#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/VMessOptions.h"
#include "shared/protocols/crypto/Keccak.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace muvelo {

enum class VMessCipher { aesGCM, chaChaPoly };

// The cipher of a security's body; none for `none` and `zero`.
std::optional<VMessCipher> vmessCipher(VMessSecurity security);
// AES-128-GCM takes the 16 bytes as they are; ChaCha20-Poly1305 MD5 of them, then MD5 of that.
platform::crypto::SecureBytes vmessBodyKey(std::span<const uint8_t, 16> secret, VMessCipher cipher);
// The counter, big-endian, then bytes 2 to 11 of the IV.
std::array<uint8_t, 12> vmessChunkNonce(uint16_t counter, std::span<const uint8_t, 16> iv);

// What one direction's sealer and opener share: the keyed cipher, the IV, the counter and the mask.
class VMessChunkCodec {
public:
    // The tag every sealed payload carries.
    static constexpr std::size_t tagSize = 16;
    // The largest payload one chunk of the request body carries.
    static constexpr std::size_t maximumPiece = 8112;

    // `cipher` none: payloads travel in clear and chunks carry no padding.
    VMessChunkCodec(std::optional<VMessCipher> cipher, std::span<const uint8_t, 16> secret,
                    std::span<const uint8_t, 16> iv);

    bool pads() const noexcept { return aead_.has_value(); }
    std::size_t overhead() const noexcept { return aead_ ? tagSize : 0; }
    uint16_t counter() const noexcept { return counter_; }

protected:
    // The padding size of the next chunk (0 without padding), then the mask of its size.
    std::size_t nextPadding();
    uint16_t nextSizeMask();
    std::array<uint8_t, 12> nonce() const { return vmessChunkNonce(counter_, iv_); }

    std::optional<platform::crypto::AEAD> aead_;
    std::array<uint8_t, 16> iv_{};
    uint16_t counter_ = 0;
    KeccakSponge mask_ = KeccakSponge::shake128();
};

// The request direction.
class VMessChunkSealer : public VMessChunkCodec {
public:
    VMessChunkSealer(std::optional<VMessCipher> cipher, std::span<const uint8_t, 16> secret,
                     std::span<const uint8_t, 16> iv, ProxyCodecEnvironment environment);

    // Random padding is drawn from the environment in blocks of at least this many bytes, kept from
    // one write to the next: a draw per write would cost a system call each.
    static constexpr std::size_t paddingBlock = 1024;

    // Appends one chunk carrying `piece` (at most maximumPiece bytes) to `out`; throws sealingFailed.
    void sealChunk(std::span<const uint8_t> piece, Bytes& out);
    // Appends the chunks that carry `bytes`, cut into pieces of at most maximumPiece; none for no bytes.
    void seal(std::span<const uint8_t> bytes, Bytes& out) { sealOver(bytes, out, out.size()); }
    // The same written over `out` from `at` on (growing it only where it is shorter), cut after them.
    void sealOver(std::span<const uint8_t> bytes, Bytes& out, std::size_t at);
    // The most bytes the chunks that carry `size` bytes take.
    std::size_t sealedBound(std::size_t size) const noexcept;

private:
    struct Framing {
        std::size_t padding = 0;
        uint16_t sizeMask = 0;
    };
    Framing nextFraming();
    // The next `count` bytes of random padding; throws sealingFailed when the environment gives fewer.
    std::span<const uint8_t> takePadding(std::size_t count);
    // Writes the chunk at `at` (sized for it already) and seals its payload there.
    void writeChunk(std::span<const uint8_t> piece, Framing framing, uint8_t* at);

    ProxyCodecEnvironment environment_;
    Bytes padding_;
    std::size_t paddingUsed_ = 0;
};

// The response direction.
class VMessChunkOpener : public VMessChunkCodec {
public:
    struct Opened {
        std::vector<Bytes> pieces;
        std::size_t consumed = 0;
        // The end-of-stream chunk (an empty payload) was met; `consumed` includes it.
        bool ended = false;
    };

    using VMessChunkCodec::VMessChunkCodec;

    // Opens the complete chunks at the front of `buffer`; throws badReply for a size below its padding
    // and tag, decryptionFailed for a chunk that does not open. A size read before its chunk is complete
    // is kept, so that its mask is drawn once. With `joined`, the payloads are opened straight onto its
    // end instead of into pieces of their own; with `joinedEnd` as well, over `joined` from there on
    // (growing it only where it is shorter, so that a buffer sized once is not filled chunk by chunk),
    // `*joinedEnd` then moved past them, `joined` left as long as it is.
    Opened open(std::span<const uint8_t> buffer, Bytes* joined = nullptr, std::size_t* joinedEnd = nullptr);
    // The same opened where the chunks stand, read from `from` on, each payload then moved down to follow
    // the one before from `end` (at most `from`) on: the payloads take `buffer` up to the new `end` (the
    // bytes from `from + consumed` on are unread and unchanged). `pieces` stays empty.
    Opened openInPlace(std::span<uint8_t> buffer, std::size_t& end, std::size_t from = 0);
    // A chunk's size was read and its body has not all come.
    bool isInsideChunk() const noexcept { return pending_.has_value(); }
    // How many more bytes `have` bytes from where the next open starts lack before they hold the next
    // chunk whole (0: open can take a step), so that a chunk cut across reads is completed alone.
    std::size_t lacking(std::size_t have) const noexcept {
        if (pending_) return pending_->size - std::min(have, pending_->size);
        return have < 2 ? 2 - have : 0;
    }

private:
    // Reads the size of the chunk at `at` when no size is pending and two bytes are there; false when
    // the next chunk is not all in `buffer` (its size then kept).
    bool nextChunkReady(std::span<const uint8_t> buffer, std::size_t& at);
    // Opens the sealed chunk under the current nonce into `into` (which may be the chunk's own bytes).
    void openChunk(std::span<const uint8_t> sealed, std::span<uint8_t> into);
    struct Pending {
        std::size_t size = 0;
        std::size_t padding = 0;
    };
    std::optional<Pending> pending_;
};

} // namespace muvelo
