/*
 * Cuts payloads into records and seals them, gathers received bytes until a record is whole and
 * opens it in place, and parses structures with a bounded cursor. Writer and reader each hold
 * optional keys for their own direction; setting them changes how the following records are framed
 * and which are accepted. In the reader, `offset_` marks how much of `buffer_` is parsed, and
 * those bytes are erased later, when more input comes in. Protected records must be opened in
 * order of arrival, because each success advances the keys' sequence number.
 */
#include "platform/tls/TLS13Records.h"

#include "platform/tls/TLS13Error.h"

#include <algorithm>
#include <array>

namespace muvelo {

namespace {
void appendHeader(TLSBytes& out, uint8_t type, uint16_t version, std::size_t length) {
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(version >> 8));
    out.push_back(static_cast<uint8_t>(version));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
}
} // namespace

TLSBytes TLS13RecordWriter::write(uint8_t contentType, TLSByteView payload, uint16_t legacyVersion) {
    TLSBytes out;
    append(contentType, payload, out, legacyVersion);
    return out;
}

void TLS13RecordWriter::append(uint8_t contentType, TLSByteView payload, TLSBytes& out, uint16_t legacyVersion) {
    using namespace TLS13RecordLimits;
    // Rounds up: 40000 bytes make 56383 / 16384 = 3 fragments of 16384, 16384 and 7232 bytes. The
    // formula would give 0 for an empty payload, which still has to produce one record.
    const std::size_t fragments = payload.empty() ? 1 : (payload.size() + plaintext - 1) / plaintext;
    // With keys this is 5 + 1 + 16 = 22 bytes per record: header, inner content type and tag.
    const std::size_t overhead = headerByteCount + (writeKeys_ ? 1 + TLS13Suites::tagByteCount : 0);
    // Grown geometrically: callers append piece after piece to one buffer.
    const std::size_t needed = out.size() + payload.size() + fragments * overhead;
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    for (std::size_t i = 0; i < fragments; ++i) {
        const std::size_t offset = i * plaintext;
        const std::size_t length = std::min(plaintext, payload.size() - offset);
        const uint8_t* fragment = payload.data() + offset;
        if (!writeKeys_) {
            appendHeader(out, contentType, legacyVersion, length);
            out.insert(out.end(), fragment, fragment + length);
            continue;
        }
        // The header announces the sealed size, not the fragment's, and is needed before sealing
        // because it is the additional data. A full fragment gives 16384 + 17 = 16401, written as
        // 0x40 0x11.
        const std::size_t bodyLength = length + 1 + TLS13Suites::tagByteCount;
        // The outer type is fixed to application data and the version to 3, 3, so `legacyVersion`
        // affects unprotected records alone. The header is an array of its own because sealInPlace
        // resizes `out`, which could leave a view into it dangling.
        const std::array<uint8_t, headerByteCount> header = {TLS13ContentType::applicationData, 3, 3,
                                                             static_cast<uint8_t>(bodyLength >> 8),
                                                             static_cast<uint8_t>(bodyLength)};
        out.insert(out.end(), header.begin(), header.end());
        const std::size_t start = out.size();
        out.insert(out.end(), fragment, fragment + length);
        // The real type travels encrypted behind the content, where open() looks for it.
        out.push_back(contentType);
        writeKeys_->sealInPlace(out, start, header);
    }
}

void TLS13RecordReader::receive(TLSByteView bytes) {
    // Erasing here, not after each record, shifts the buffer once however many records next() took
    // from it. It also invalidates any content span that completeFront returned.
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.data(), bytes.data() + bytes.size());
}

bool TLS13RecordReader::holdsWholeRecord() const {
    using namespace TLS13RecordLimits;
    const std::size_t buffered = bufferedByteCount();
    if (buffered < headerByteCount) return false;
    const uint8_t* header = buffer_.data() + offset_;
    // A header announcing length 0 is a whole record by itself. The size limits are not checked
    // here; next() does that.
    return buffered >= headerByteCount + ((std::size_t(header[3]) << 8) | header[4]);
}

std::optional<TLS13RecordInPlace> TLS13RecordReader::completeFront(TLSByteView& bytes) {
    using namespace TLS13RecordLimits;
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    const auto take = [&](std::size_t count) {
        const std::size_t n = std::min(count, bytes.size());
        buffer_.insert(buffer_.end(), bytes.data(), bytes.data() + n);
        bytes = bytes.subspan(n);
    };
    // The header must be complete before the record's length is known. With 3 bytes buffered, at
    // most 2 are taken now and the rest of `bytes` is left alone.
    if (buffer_.size() < headerByteCount) take(headerByteCount - buffer_.size());
    if (buffer_.size() < headerByteCount) return std::nullopt;
    // Called for its exception; the returned length is not needed.
    frontRecordLength(buffer_);  // a header announcing too much fails here
    const std::size_t whole = headerByteCount + ((std::size_t(buffer_[3]) << 8) | buffer_[4]);
    // The inner minimum keeps the subtraction from wrapping when the buffer already holds more
    // than this record; nothing is taken then.
    take(whole - std::min(whole, buffer_.size()));
    if (buffer_.size() < whole) return std::nullopt;
    // Set before opening, so the record counts as parsed even if open() throws.
    offset_ = whole;
    return open(std::span<uint8_t>(buffer_).first(whole));
}

TLSBytes TLS13RecordReader::takeBuffered() {
    TLSBytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end());
    buffer_.clear();
    offset_ = 0;
    return rest;
}

std::optional<TLS13Record> TLS13RecordReader::next() {
    const std::span<uint8_t> rest(buffer_.data() + offset_, buffer_.size() - offset_);
    const std::size_t length = frontRecordLength(rest);
    if (length == 0) return std::nullopt;
    offset_ += length;
    auto record = open(rest.first(length));
    // Copies the content out of `buffer_`, so the result outlives the next receive, unlike a
    // record opened in place.
    return TLS13Record{record.contentType, TLSBytes(record.content.begin(), record.content.end()), record.isProtected};
}

std::size_t TLS13RecordReader::frontRecordLength(TLSByteView bytes) const {
    using namespace TLS13RecordLimits;
    if (bytes.size() < headerByteCount) return 0;
    const std::size_t length = (std::size_t(bytes[3]) << 8) | bytes[4];
    // The larger limit of 16640 applies just to application data under keys; with no keys set, the
    // same type is held to 16384.
    const bool isProtected = readKeys_ && bytes[0] == TLS13ContentType::applicationData;
    if (length > (isProtected ? protectedBody : plaintext)) throw TLS13Error::recordOverflow(length);
    // 0 can stand for "incomplete" because a whole record is never shorter than its 5-byte header.
    return bytes.size() < headerByteCount + length ? 0 : headerByteCount + length;
}

// Expects exactly one whole record, as measured by frontRecordLength; the header is read without a
// further length check.
TLS13RecordInPlace TLS13RecordReader::open(std::span<uint8_t> record) {
    using namespace TLS13RecordLimits;
    const uint8_t type = record[0];
    const bool isProtected = readKeys_ && type == TLS13ContentType::applicationData;
    const TLSByteView header = record.first(headerByteCount);
    const std::span<uint8_t> body = record.subspan(headerByteCount);
    if (isProtected) {
        std::size_t size = readKeys_->openInPlace(body, header);
        while (size > 0 && body[size - 1] == 0) --size;
        // The loop strips zero padding from the end, and the last nonzero byte is the type. "hi",
        // 23, 0, 0 shrinks from 5 to 3 bytes, giving type 23 and 2 bytes of content. With zeros
        // alone there is no type to find.
        if (size == 0) throw TLS13Error::unexpectedMessage("a protected record of padding only");
        const uint8_t realType = body[size - 1];
        --size;
        // Checked again after stripping, because the limit on the protected body leaves room for
        // more than 16384 bytes of content.
        if (size > plaintext) throw TLS13Error::recordOverflow(size);
        return TLS13RecordInPlace{realType, body.first(size), true};
    }
    if (type < TLS13ContentType::changeCipherSpec || type > TLS13ContentType::applicationData)
        throw TLS13Error::unexpectedMessage("record of type " + std::to_string(type));
    // Once keys are set, a change_cipher_spec is the one record still accepted in the clear.
    if (readKeys_ && type != TLS13ContentType::changeCipherSpec)
        throw TLS13Error::unexpectedMessage("unprotected record of type " + std::to_string(type) + " after the keys");
    return TLS13RecordInPlace{type, body, false};
}

void TLSReader::fail() const { throw TLS13Error::malformed(what_); }

TLSByteView TLSReader::readView(std::size_t count) {
    // Compares with what remains instead of adding `count` to `offset_`, since that sum could
    // overflow for a huge count.
    if (count > end_ - offset_) fail();
    // The view borrows the bytes the reader was made over and must not outlive them; read()
    // returns a copy instead.
    const TLSByteView view = bytes_.subspan(offset_, count);
    offset_ += count;
    return view;
}

TLSBytes TLSReader::read(std::size_t count) {
    const TLSByteView view = readView(count);
    return TLSBytes(view.begin(), view.end());
}

uint64_t TLSReader::readNumber(std::size_t byteCount) {
    uint64_t value = 0;
    // Big-endian: the bytes 01 02 give 258. Beyond 8 bytes the leading ones would be shifted out.
    for (uint8_t b : readView(byteCount)) value = (value << 8) | b;
    return value;
}

TLSReader TLSReader::readVector(std::size_t lengthByteCount) {
    const uint64_t length = readNumber(lengthByteCount);
    // Checked while still 64 bits wide, before the casts below could shorten it.
    if (length > end_ - offset_) fail();
    // The inner reader cannot run past its block, and the outer one skips the block whole. Bytes
    // left unread inside go unnoticed unless the caller asks the inner reader's atEnd().
    TLSReader inner(bytes_, offset_, offset_ + static_cast<std::size_t>(length), what_);
    offset_ += static_cast<std::size_t>(length);
    return inner;
}

} // namespace muvelo
