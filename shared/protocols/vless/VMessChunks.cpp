#include "shared/protocols/vless/VMessChunks.h"

#include "platform/crypto/Digest.h"
#include "shared/protocols/vless/VMessError.h"

#include <algorithm>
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

void VMessChunkSealer::appendChunk(std::span<const uint8_t> piece, Framing framing, std::span<const uint8_t> padding,
                                   Bytes& out) {
    const std::size_t sealedSize = piece.size() + overhead();
    const auto size = static_cast<uint16_t>(sealedSize + framing.padding);
    const uint16_t masked = size ^ framing.sizeMask;

    // The chunk is laid out in `out` and the cipher writes its payload there, read from `piece`.
    const std::size_t start = out.size();
    out.resize(start + 2 + sealedSize);
    out[start] = static_cast<uint8_t>(masked >> 8);
    out[start + 1] = static_cast<uint8_t>(masked);
    uint8_t* payload = out.data() + start + 2;
    if (aead_) {
        const std::array<uint8_t, 12> chunkNonce = nonce();
        try {
            aead_->sealInto(chunkNonce, piece, {}, std::span<uint8_t>(payload, sealedSize));
        } catch (const std::exception&) {
            out.resize(start);
            throw VMessError::sealingFailed();
        }
    } else {
        std::copy(piece.begin(), piece.end(), payload);
    }
    ++counter_;
    out.insert(out.end(), padding.begin(), padding.end());
}

void VMessChunkSealer::sealChunk(std::span<const uint8_t> piece, Bytes& out) {
    if (piece.size() > maximumPiece) throw VMessError::sealingFailed();
    const Framing framing = nextFraming();
    const Bytes random = environment_.randomBytes(static_cast<int64_t>(framing.padding));
    if (random.size() != framing.padding) throw VMessError::sealingFailed();
    appendChunk(piece, framing, random, out);
}

void VMessChunkSealer::seal(std::span<const uint8_t> bytes, Bytes& out) {
    const std::size_t chunks = (bytes.size() + maximumPiece - 1) / maximumPiece;
    if (chunks == 0) return;
    if (chunks == 1) return sealChunk(bytes, out);
    // The masks and paddings come from the stream in chunk order, then one draw covers every padding.
    std::vector<Framing> framings(chunks);
    std::size_t paddingTotal = 0;
    for (Framing& framing : framings) {
        framing = nextFraming();
        paddingTotal += framing.padding;
    }
    const Bytes random = environment_.randomBytes(static_cast<int64_t>(paddingTotal));
    if (random.size() != paddingTotal) throw VMessError::sealingFailed();
    out.reserve(out.size() + bytes.size() + chunks * (2 + overhead()) + paddingTotal);
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t offset = i * maximumPiece;
        const std::span<const uint8_t> padding(random.data() + drawn, framings[i].padding);
        appendChunk(bytes.subspan(offset, std::min(maximumPiece, bytes.size() - offset)), framings[i], padding, out);
        drawn += framings[i].padding;
    }
}

VMessChunkOpener::Opened VMessChunkOpener::open(std::span<const uint8_t> buffer, Bytes* joined) {
    Opened opened;
    std::size_t at = 0;
    for (;;) {
        if (!pending_) {
            if (buffer.size() - at < 2) break;
            const std::size_t padding = nextPadding();
            const uint16_t size = static_cast<uint16_t>(buffer[at] << 8 | buffer[at + 1]) ^ nextSizeMask();
            if (size < padding + overhead()) {
                throw VMessError::badReply("a chunk of " + std::to_string(size) + " bytes with " +
                                           std::to_string(padding) + " of padding");
            }
            pending_ = Pending{size, padding};
            at += 2;
        }
        if (buffer.size() - at < pending_->size) break;
        const std::span<const uint8_t> sealed = buffer.subspan(at, pending_->size - pending_->padding);
        Bytes own;
        Bytes& into = joined ? *joined : own;
        const std::size_t start = into.size();
        if (aead_) {
            into.resize(start + sealed.size() - tagSize);
            const std::array<uint8_t, 12> chunkNonce = nonce();
            try {
                aead_->openInto(chunkNonce, sealed, {}, std::span<uint8_t>(into).subspan(start));
            } catch (const std::exception&) {
                into.resize(start);
                throw VMessError::decryptionFailed();
            }
        } else {
            into.insert(into.end(), sealed.begin(), sealed.end());
        }
        ++counter_;
        at += pending_->size;
        pending_.reset();
        if (into.size() == start) {
            opened.ended = true;
            break;
        }
        if (!joined) opened.pieces.push_back(std::move(own));
    }
    opened.consumed = at;
    return opened;
}

} // namespace muvelo
