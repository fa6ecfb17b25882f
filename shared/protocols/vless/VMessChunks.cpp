#include "shared/protocols/vless/VMessChunks.h"

#include "platform/crypto/Digest.h"
#include "shared/protocols/vless/VMessError.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace muvelo {

namespace crypto = platform::crypto;

std::optional<VMessCipher> vmessCipher(VMessSecurity security) {
    switch (security) {
    case VMessSecurity::auto_:
    case VMessSecurity::aes128GCM: return VMessCipher::aesGCM;
    case VMessSecurity::chacha20Poly1305: return VMessCipher::chaChaPoly;
    case VMessSecurity::none:
    case VMessSecurity::zero: return std::nullopt;
    }
    return std::nullopt;
}

crypto::SecureBytes vmessBodyKey(std::span<const uint8_t, 16> secret, VMessCipher cipher) {
    if (cipher == VMessCipher::aesGCM) return crypto::SecureBytes(crypto::ByteView(secret));
    crypto::SecureBytes key(crypto::MD5::hash(secret));
    const crypto::Bytes second = crypto::MD5::hash(key.view());
    key.append(second);
    return key;
}

std::array<uint8_t, 12> vmessChunkNonce(uint16_t counter, std::span<const uint8_t, 16> iv) {
    std::array<uint8_t, 12> nonce{};
    nonce[0] = static_cast<uint8_t>(counter >> 8);
    nonce[1] = static_cast<uint8_t>(counter);
    std::copy(iv.begin() + 2, iv.begin() + 12, nonce.begin() + 2);
    return nonce;
}

VMessChunkCodec::VMessChunkCodec(std::optional<VMessCipher> cipher, std::span<const uint8_t, 16> secret,
                                 std::span<const uint8_t, 16> iv) {
    std::copy(iv.begin(), iv.end(), iv_.begin());
    mask_.absorb(iv);
    if (cipher) {
        aead_.emplace(*cipher == VMessCipher::aesGCM ? crypto::AEADAlgorithm::aesGCM
                                                     : crypto::AEADAlgorithm::chaCha20Poly1305,
                      vmessBodyKey(secret, *cipher));
    }
}

std::size_t VMessChunkCodec::nextPadding() {
    if (!pads()) return 0;
    std::array<uint8_t, 2> drawn{};
    mask_.squeeze(drawn);
    return drawn[1] & 0x3F;
}

uint16_t VMessChunkCodec::nextSizeMask() {
    std::array<uint8_t, 2> drawn{};
    mask_.squeeze(drawn);
    return static_cast<uint16_t>(drawn[0] << 8 | drawn[1]);
}

VMessChunkSealer::VMessChunkSealer(std::optional<VMessCipher> cipher, std::span<const uint8_t, 16> secret,
                                   std::span<const uint8_t, 16> iv, ProxyCodecEnvironment environment)
    : VMessChunkCodec(cipher, secret, iv), environment_(std::move(environment)) {}

VMessChunkSealer::Framing VMessChunkSealer::nextFraming() {
    Framing framing;
    framing.padding = nextPadding();
    framing.sizeMask = nextSizeMask();
    return framing;
}

std::span<const uint8_t> VMessChunkSealer::takePadding(std::size_t count) {
    if (padding_.size() - paddingUsed_ < count) {
        // What is left of the block comes first, so the padding keeps the order it was drawn in.
        padding_.erase(padding_.begin(), padding_.begin() + static_cast<std::ptrdiff_t>(paddingUsed_));
        paddingUsed_ = 0;
        const std::size_t wanted = std::max(count - padding_.size(), paddingBlock);
        const Bytes drawn = environment_.randomBytes(static_cast<int64_t>(wanted));
        if (drawn.size() != wanted) throw VMessError::sealingFailed();
        padding_.insert(padding_.end(), drawn.begin(), drawn.end());
    }
    const std::span<const uint8_t> taken(padding_.data() + paddingUsed_, count);
    paddingUsed_ += count;
    return taken;
}

void VMessChunkSealer::writeChunk(std::span<const uint8_t> piece, Framing framing, uint8_t* at) {
    const std::size_t sealedSize = piece.size() + overhead();
    const auto size = static_cast<uint16_t>(sealedSize + framing.padding);
    const uint16_t masked = size ^ framing.sizeMask;
    at[0] = static_cast<uint8_t>(masked >> 8);
    at[1] = static_cast<uint8_t>(masked);
    uint8_t* payload = at + 2;
    if (aead_) {
        const std::array<uint8_t, 12> chunkNonce = nonce();
        aead_->sealInto(chunkNonce, piece, {}, std::span<uint8_t>(payload, sealedSize));
    } else {
        std::copy(piece.begin(), piece.end(), payload);
    }
    ++counter_;
    const std::span<const uint8_t> padding = takePadding(framing.padding);
    std::copy(padding.begin(), padding.end(), payload + sealedSize);
}

void VMessChunkSealer::sealChunk(std::span<const uint8_t> piece, Bytes& out) {
    if (piece.size() > maximumPiece) throw VMessError::sealingFailed();
    seal(piece, out);
}

std::size_t VMessChunkSealer::sealedBound(std::size_t size) const noexcept {
    const std::size_t chunks = (size + maximumPiece - 1) / maximumPiece;
    return size + chunks * (2 + overhead() + (pads() ? 0x3F : 0));
}

void VMessChunkSealer::sealOver(std::span<const uint8_t> bytes, Bytes& out, std::size_t at) {
    const std::size_t chunks = (bytes.size() + maximumPiece - 1) / maximumPiece;
    const std::size_t start = at;
    // The masks and paddings come from the stream in chunk order, a group of chunks at a time; `out`
    // grows at most once for each group rather than once for each chunk.
    constexpr std::size_t group = 16;
    std::array<Framing, group> framings;
    for (std::size_t first = 0; first < chunks; first += group) {
        const std::size_t count = std::min(group, chunks - first);
        std::size_t size = 0;
        for (std::size_t i = 0; i < count; ++i) {
            framings[i] = nextFraming();
            const std::size_t offset = (first + i) * maximumPiece;
            size += 2 + std::min(maximumPiece, bytes.size() - offset) + overhead() + framings[i].padding;
        }
        if (out.size() < at + size) out.resize(at + size);
        try {
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t offset = (first + i) * maximumPiece;
                const std::span<const uint8_t> piece = bytes.subspan(offset, std::min(maximumPiece, bytes.size() - offset));
                writeChunk(piece, framings[i], out.data() + at);
                at += 2 + piece.size() + overhead() + framings[i].padding;
            }
        } catch (const std::exception&) {
            out.resize(start);
            throw VMessError::sealingFailed();
        }
    }
    out.resize(at);
}

bool VMessChunkOpener::nextChunkReady(std::span<const uint8_t> buffer, std::size_t& at) {
    if (!pending_) {
        if (buffer.size() - at < 2) return false;
        const std::size_t padding = nextPadding();
        const uint16_t size = static_cast<uint16_t>(buffer[at] << 8 | buffer[at + 1]) ^ nextSizeMask();
        if (size < padding + overhead()) {
            throw VMessError::badReply("a chunk of " + std::to_string(size) + " bytes with " + std::to_string(padding) +
                                       " of padding");
        }
        pending_ = Pending{size, padding};
        at += 2;
    }
    return buffer.size() - at >= pending_->size;
}

VMessChunkOpener::Opened VMessChunkOpener::openInPlace(std::span<uint8_t> buffer, std::size_t& end, std::size_t from) {
    Opened opened;
    std::size_t at = from;
    while (nextChunkReady(buffer, at)) {
        const std::span<uint8_t> sealed = buffer.subspan(at, pending_->size - pending_->padding);
        const std::size_t length = sealed.size() - overhead();
        if (aead_) openChunk(sealed, sealed.first(length));
        // Down over the sizes, tags and padding before it; never up.
        if (length > 0 && sealed.data() != buffer.data() + end) std::memmove(buffer.data() + end, sealed.data(), length);
        ++counter_;
        at += pending_->size;
        pending_.reset();
        if (length == 0) {
            opened.ended = true;
            break;
        }
        end += length;
    }
    opened.consumed = at - from;
    return opened;
}

void VMessChunkOpener::openChunk(std::span<const uint8_t> sealed, std::span<uint8_t> into) {
    try {
        aead_->openInto(nonce(), sealed, {}, into);
    } catch (const std::exception&) {
        throw VMessError::decryptionFailed();
    }
}

VMessChunkOpener::Opened VMessChunkOpener::open(std::span<const uint8_t> buffer, Bytes* joined, std::size_t* joinedEnd) {
    Opened opened;
    std::size_t at = 0;
    std::size_t appendedEnd = joined ? joined->size() : 0;
    std::size_t& end = joinedEnd ? *joinedEnd : appendedEnd;
    // Appending, `joined` ends where its payloads do, also when a chunk fails.
    struct Trim {
        Bytes* joined;
        const std::size_t* end;
        ~Trim() {
            if (joined) joined->resize(*end);
        }
    } trim{joined && !joinedEnd ? joined : nullptr, &end};
    while (nextChunkReady(buffer, at)) {
        const std::span<const uint8_t> sealed = buffer.subspan(at, pending_->size - pending_->padding);
        const std::size_t length = sealed.size() - overhead();
        Bytes own;
        if (joined) {
            if (joined->size() < end + length) joined->resize(end + length);
        } else {
            own.resize(length);
        }
        const std::span<uint8_t> into = joined ? std::span<uint8_t>(*joined).subspan(end, length) : std::span<uint8_t>(own);
        if (aead_) openChunk(sealed, into);
        else std::copy(sealed.begin(), sealed.end(), into.begin());
        ++counter_;
        at += pending_->size;
        pending_.reset();
        if (length == 0) {
            opened.ended = true;
            break;
        }
        if (joined) end += length;
        else opened.pieces.push_back(std::move(own));
    }
    opened.consumed = at;
    return opened;
}

} // namespace muvelo
