#pragma once

// The reading side of a VMess connection: the server's sealed response head, checked against the
// request, then the response body's chunks.

#include "platform/foundation/Bytes.h"
#include "shared/protocols/vless/VMessChunks.h"
#include "shared/protocols/vless/VMessRequestStream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

class VMessResponseStream {
public:
    enum class Stage { headLength, head, body, ended };

    // The sealed head length: 2 bytes and the tag.
    static constexpr std::size_t headLengthSize = 18;

    explicit VMessResponseStream(const VMessSession& session);

    // Takes the bytes received and returns the payload pieces they complete, in order (possibly none).
    // Throws decryptionFailed for a head or chunk that does not open, badReply for one that does not fit.
    // Between calls it keeps less than one head or chunk; after the end-of-stream chunk it drops everything.
    std::vector<Bytes> read(std::span<const uint8_t> bytes);
    // The same for a stream: the payload they complete appended to `out`, opened in place there.
    void readInto(std::span<const uint8_t> bytes, Bytes& out);
    // The same opened where the bytes stand, `bytes` then holding the payload alone: only a chunk cut
    // across reads is completed in a buffer of its own, its payload moved in before the rest. `bytes`
    // keeps its own storage throughout, so that a pooled read buffer can be given back even when
    // nothing is left in it.
    void readInPlace(Bytes& bytes);

    Stage stage() const noexcept { return stage_; }
    // Where the bytes read so far stop inside the reply: "its head" or "a chunk"; nothing when they end
    // between chunks, before the first byte or after the end-of-stream chunk.
    std::optional<std::string> unfinishedPart() const;
    // The sealed head's length once read.
    std::size_t headLength() const noexcept { return headLength_; }

private:
    // Opens one sealed part of the response head with the key and nonce of these labels.
    Bytes openHeadPart(std::span<const uint8_t> sealed, const char* keyLabel, const char* nonceLabel) const;
    // `read` into pieces, or with `joined` over it from `*end` on.
    std::vector<Bytes> readSome(std::span<const uint8_t> bytes, Bytes* joined, std::size_t* end);
    // Opens the body's chunks at the front of `view` into `pieces` or over `joined`; the bytes used.
    std::size_t readBody(std::span<const uint8_t> view, std::vector<Bytes>& pieces, Bytes* joined, std::size_t* end);

    VMessSession session_;
    std::array<uint8_t, 16> responseKey_{};
    std::array<uint8_t, 16> responseIV_{};
    Bytes buffer_;
    Stage stage_ = Stage::headLength;
    std::size_t headLength_ = 0;
    std::optional<VMessChunkOpener> body_;
};

} // namespace muvelo
