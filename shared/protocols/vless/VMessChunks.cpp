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

void VMessChunkSealer::sealChunk(std::span<const uint8_t> piece, Bytes& out) {
    if (piece.size() > maximumPiece) throw VMessError::sealingFailed();
    const std::size_t padding = nextPadding();
    const std::size_t sealedSize = piece.size() + overhead();
    const auto size = static_cast<uint16_t>(sealedSize + padding);
    const uint16_t masked = size ^ nextSizeMask();

    // Sealed in place: the chunk is laid out in `out` and the cipher runs over its payload there.
    const std::size_t start = out.size();
    out.resize(start + 2 + sealedSize);
    out[start] = static_cast<uint8_t>(masked >> 8);
    out[start + 1] = static_cast<uint8_t>(masked);
    uint8_t* payload = out.data() + start + 2;
    std::copy(piece.begin(), piece.end(), payload);
    if (aead_) {
        const std::array<uint8_t, 12> chunkNonce = nonce();
        try {
            aead_->sealInto(chunkNonce, std::span<const uint8_t>(payload, piece.size()), {},
                            std::span<uint8_t>(payload, sealedSize));
        } catch (const std::exception&) {
            out.resize(start);
            throw VMessError::sealingFailed();
        }
    }
    ++counter_;
    if (padding) {
        const Bytes random = environment_.randomBytes(static_cast<int64_t>(padding));
        if (random.size() != padding) {
            out.resize(start);
            throw VMessError::sealingFailed();
        }
        out.insert(out.end(), random.begin(), random.end());
    }
}

void VMessChunkSealer::seal(std::span<const uint8_t> bytes, Bytes& out) {
    const std::size_t chunks = (bytes.size() + maximumPiece - 1) / maximumPiece;
    out.reserve(out.size() + bytes.size() + chunks * (2 + tagSize + 63));
    for (std::size_t offset = 0; offset < bytes.size(); offset += maximumPiece) {
        sealChunk(bytes.subspan(offset, std::min(maximumPiece, bytes.size() - offset)), out);
    }
}

VMessChunkOpener::Opened VMessChunkOpener::open(std::span<const uint8_t> buffer) {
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
        Bytes payload;
        if (aead_) {
            payload.resize(sealed.size() - tagSize);
            const std::array<uint8_t, 12> chunkNonce = nonce();
            try {
                aead_->openInto(chunkNonce, sealed, {}, payload);
            } catch (const std::exception&) {
                throw VMessError::decryptionFailed();
            }
        } else {
            payload.assign(sealed.begin(), sealed.end());
        }
        ++counter_;
        at += pending_->size;
        pending_.reset();
        if (payload.empty()) {
            opened.ended = true;
            break;
        }
        opened.pieces.push_back(std::move(payload));
    }
    opened.consumed = at;
    return opened;
}

} // namespace muvelo
