#include "shared/protocols/vless/VMessResponseStream.h"

#include "platform/crypto/AEAD.h"
#include "platform/crypto/Digest.h"
#include "shared/protocols/vless/VMessError.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace muvelo {

namespace crypto = platform::crypto;

namespace {

std::array<uint8_t, 16> first16OfSHA256(std::span<const uint8_t> bytes) {
    const crypto::Bytes digest = crypto::SHA256::hash(bytes);
    std::array<uint8_t, 16> out{};
    std::copy(digest.begin(), digest.begin() + 16, out.begin());
    return out;
}

std::span<const uint8_t> labelBytes(const char* label) {
    return {reinterpret_cast<const uint8_t*>(label), std::strlen(label)};
}

} // namespace

VMessResponseStream::VMessResponseStream(const VMessSession& session)
    : session_(session), responseKey_(first16OfSHA256(session.requestKey)),
      responseIV_(first16OfSHA256(session.requestIV)) {
    if (session.security != VMessSecurity::zero) body_.emplace(vmessCipher(session.security), responseKey_, responseIV_);
}

Bytes VMessResponseStream::openHeadPart(std::span<const uint8_t> sealed, const char* keyLabel,
                                        const char* nonceLabel) const {
    const std::array<uint8_t, 16> key = vmessKDF16(responseKey_, {labelBytes(keyLabel)});
    const std::array<uint8_t, 32> nonce = vmessKDF(responseIV_, {labelBytes(nonceLabel)});
    Bytes plain(sealed.size() - crypto::AEAD::tagByteCount);
    try {
        crypto::AESGCM(key).openInto(std::span<const uint8_t>(nonce.data(), 12), sealed, {}, plain);
    } catch (const std::exception&) {
        throw VMessError::decryptionFailed();
    }
    return plain;
}

std::vector<Bytes> VMessResponseStream::read(std::span<const uint8_t> bytes) { return readSome(bytes, nullptr, nullptr); }

std::optional<std::string> VMessResponseStream::unfinishedPart() const {
    switch (stage_) {
    case Stage::headLength: return buffer_.empty() ? std::nullopt : std::optional<std::string>("its head");
    case Stage::head: return "its head";
    case Stage::body:
        if (!buffer_.empty() || (body_ && body_->isInsideChunk())) return "a chunk";
        return std::nullopt;
    case Stage::ended: return std::nullopt;
    }
    return std::nullopt;
}

void VMessResponseStream::readInto(std::span<const uint8_t> bytes, Bytes& out) {
    std::size_t end = out.size();
    try {
        readSome(bytes, &out, &end);
    } catch (...) {
        out.resize(end);
        throw;
    }
    out.resize(end);
}

void VMessResponseStream::readInPlace(Bytes& bytes) {
    if (stage_ != Stage::body || !body_) {
        Bytes out;
        out.reserve(bytes.size());
        readInto(bytes, out);
        // Into the caller's own buffer, which may be pooled: it goes back whole once its owner is done.
        bytes.assign(out.begin(), out.end());
        return;
    }
    // A chunk cut across reads is completed from the front of these bytes alone and opened in the
    // stream's own buffer; its payload then goes before the rest, which is opened where it arrived.
    std::size_t from = 0;
    Bytes front;
    while (!buffer_.empty()) {
        const std::size_t lacking = body_->lacking(buffer_.size());
        if (lacking > bytes.size() - from) {
            buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
            bytes.assign(front.begin(), front.end());
            return;
        }
        buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                       bytes.begin() + static_cast<std::ptrdiff_t>(from + lacking));
        from += lacking;
        std::size_t end = 0;
        const VMessChunkOpener::Opened opened = body_->openInPlace(buffer_, end);
        front.insert(front.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(opened.consumed));
        if (opened.ended) {
            stage_ = Stage::ended;
            buffer_.clear();
            bytes.assign(front.begin(), front.end());
            return;
        }
    }
    // Room for that payload before the rest, made once where it is longer than the bytes it took.
    if (front.size() > from) {
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(from), front.size() - from, 0);
        from = front.size();
    }
    std::copy(front.begin(), front.end(), bytes.begin());
    std::size_t end = front.size();
    const VMessChunkOpener::Opened opened = body_->openInPlace(bytes, end, from);
    if (opened.ended) stage_ = Stage::ended;
    else buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from + opened.consumed), bytes.end());
    bytes.resize(end);
}

std::size_t VMessResponseStream::readBody(std::span<const uint8_t> view, std::vector<Bytes>& pieces, Bytes* joined,
                                          std::size_t* end) {
    if (!body_) {
        if (joined) {
            if (joined->size() < *end + view.size()) joined->resize(*end + view.size());
            std::copy(view.begin(), view.end(), joined->begin() + static_cast<std::ptrdiff_t>(*end));
            *end += view.size();
        } else if (!view.empty()) {
            pieces.emplace_back(view.begin(), view.end());
        }
        return view.size();
    }
    VMessChunkOpener::Opened opened = body_->open(view, joined, end);
    for (Bytes& piece : opened.pieces) pieces.push_back(std::move(piece));
    if (!opened.ended) return opened.consumed;
    stage_ = Stage::ended;
    return view.size();
}

std::vector<Bytes> VMessResponseStream::readSome(std::span<const uint8_t> bytes, Bytes* joined, std::size_t* end) {
    std::vector<Bytes> pieces;
    if (stage_ == Stage::ended) {
        buffer_.clear();
        return pieces;
    }
    // A chunk cut across reads is completed from the front of these bytes alone, so that the rest is
    // read where it arrived instead of being copied behind it.
    while (stage_ == Stage::body && body_ && !buffer_.empty()) {
        const std::size_t lacking = body_->lacking(buffer_.size());
        if (lacking > bytes.size()) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return pieces;
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(lacking));
        bytes = bytes.subspan(lacking);
        const std::size_t used = readBody(buffer_, pieces, joined, end);
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (stage_ == Stage::ended) {
        buffer_.clear();
        return pieces;
    }
    // The usual case, nothing left over from the last read, works on the received bytes themselves.
    const bool buffered = !buffer_.empty();
    if (buffered) buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    const std::span<const uint8_t> view = buffered ? std::span<const uint8_t>(buffer_) : bytes;
    std::size_t at = 0;

    if (stage_ == Stage::headLength && view.size() - at >= headLengthSize) {
        const Bytes length = openHeadPart(view.subspan(at, headLengthSize), "AEAD Resp Header Len Key",
                                          "AEAD Resp Header Len IV");
        headLength_ = static_cast<std::size_t>(length[0]) << 8 | length[1];
        at += headLengthSize;
        stage_ = Stage::head;
    }
    if (stage_ == Stage::head && view.size() - at >= headLength_ + crypto::AEAD::tagByteCount) {
        const Bytes head = openHeadPart(view.subspan(at, headLength_ + crypto::AEAD::tagByteCount),
                                        "AEAD Resp Header Key", "AEAD Resp Header IV");
        if (head.size() < 4) throw VMessError::badReply("a response head of " + std::to_string(head.size()) + " bytes");
        if (head[0] != session_.responseCheck) throw VMessError::badReply("the response does not answer this request");
        at += headLength_ + crypto::AEAD::tagByteCount;
        stage_ = Stage::body;
    }
    if (stage_ == Stage::body) at += readBody(view.subspan(at), pieces, joined, end);

    if (buffered) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
        buffer_.assign(view.begin() + static_cast<std::ptrdiff_t>(at), view.end());
    }
    if (stage_ == Stage::ended) buffer_.clear();
    return pieces;
}

} // namespace muvelo
