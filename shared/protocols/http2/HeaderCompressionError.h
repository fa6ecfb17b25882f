#pragma once

// The one failure of header decoding (HPACK, QPACK and their Huffman strings): a malformed block, with a
// short text naming the item and the limit. what() is that text.

#include "platform/foundation/Error.h"

#include <string>

namespace muvelo {

class HeaderCompressionError : public Error {
public:
    static HeaderCompressionError malformed(std::string text) { return HeaderCompressionError(std::move(text)); }

    const std::string& text() const noexcept { return description(); }

    friend bool operator==(const HeaderCompressionError& a, const HeaderCompressionError& b) {
        return a.text() == b.text();
    }

private:
    explicit HeaderCompressionError(std::string text) : Error(std::move(text)) {}
};

} // namespace muvelo
