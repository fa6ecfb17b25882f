#pragma once

// A minimal DER reader and writer: single-byte tags, definite lengths of up to four length bytes.
// Sub-readers share the encoding and never copy it; nesting deeper than maximumDepth reads as
// nothing, so a hostile encoding cannot make a walker over it go arbitrarily deep.

#include "platform/crypto/SecureBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace muvelo {

class DERReader {
public:
    static constexpr int maximumDepth = 32;

    struct Element;

    explicit DERReader(platform::crypto::Bytes bytes);

    // The next element, or nothing when what remains is not a whole element.
    std::optional<Element> next();
    // The magnitude of the next INTEGER without leading zeros (zero gives empty); nothing, and
    // nothing consumed, when the next element is not a non-negative INTEGER.
    std::optional<platform::crypto::Bytes> readInteger();

    bool isAtEnd() const noexcept { return offset_ >= end_; }
    platform::crypto::ByteView remaining() const noexcept;

    static platform::crypto::Bytes encodeLength(std::size_t length);
    static platform::crypto::Bytes encodeInteger(platform::crypto::ByteView bigEndianMagnitude);
    static platform::crypto::Bytes encodeSequence(const std::vector<platform::crypto::Bytes>& encodedElements);

private:
    DERReader(std::shared_ptr<const platform::crypto::Bytes> bytes, std::size_t offset, std::size_t end, int depth)
        : bytes_(std::move(bytes)), offset_(offset), end_(end), depth_(depth) {}

    std::shared_ptr<const platform::crypto::Bytes> bytes_;
    std::size_t offset_;
    std::size_t end_;
    int depth_;
};

struct DERReader::Element {
    uint8_t tag;
    DERReader contents;
    platform::crypto::Bytes encoding;  // tag, length and contents
};

} // namespace muvelo
