#include "shared/protocols/crypto/DER.h"

namespace muvelo {

using platform::crypto::ByteView;
using platform::crypto::Bytes;

DERReader::DERReader(Bytes bytes) : DERReader(std::make_shared<const Bytes>(std::move(bytes)), 0, 0, 0) {
    end_ = bytes_->size();
}

ByteView DERReader::remaining() const noexcept {
    return offset_ >= end_ ? ByteView{} : ByteView(bytes_->data() + offset_, end_ - offset_);
}

std::optional<DERReader::Element> DERReader::next() {
    if (depth_ >= maximumDepth || offset_ >= end_ || end_ - offset_ < 2) return std::nullopt;
    const uint8_t* p = bytes_->data();
    const uint8_t tag = p[offset_];
    const uint8_t first = p[offset_ + 1];
    std::size_t header = 2;
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        if (count < 1 || count > 4 || end_ - offset_ - 2 < count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | p[offset_ + 2 + i];
        header += count;
    }
    if (length > end_ - offset_ - header) return std::nullopt;
    const std::size_t start = offset_;
    offset_ += header + length;
    return Element{tag, DERReader(bytes_, start + header, start + header + length, depth_ + 1),
                   Bytes(p + start, p + offset_)};
}

std::optional<Bytes> DERReader::readInteger() {
    if (offset_ >= end_ || (*bytes_)[offset_] != 0x02) return std::nullopt;
    DERReader probe = *this;
    auto element = probe.next();
    if (!element) return std::nullopt;
    const ByteView contents = element->contents.remaining();
    if (contents.empty() || contents[0] >= 0x80) return std::nullopt;
    *this = probe;
    std::size_t skip = 0;
    while (skip < contents.size() && contents[skip] == 0) ++skip;
    return Bytes(contents.begin() + skip, contents.end());
}

Bytes DERReader::encodeLength(std::size_t length) {
    if (length < 0x80) return {static_cast<uint8_t>(length)};
    Bytes digits;
    for (std::size_t v = length; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
    digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
    return digits;
}

namespace {

Bytes encodeElement(uint8_t tag, ByteView contents) {
    Bytes out{tag};
    const Bytes length = DERReader::encodeLength(contents.size());
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

} // namespace

Bytes DERReader::encodeInteger(ByteView magnitude) {
    std::size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    Bytes contents(magnitude.begin() + skip, magnitude.end());
    if (contents.empty() || contents[0] >= 0x80) contents.insert(contents.begin(), 0x00);
    return encodeElement(0x02, contents);
}

Bytes DERReader::encodeSequence(const std::vector<Bytes>& elements) {
    Bytes contents;
    for (const auto& e : elements) contents.insert(contents.end(), e.begin(), e.end());
    return encodeElement(0x30, contents);
}

} // namespace muvelo
