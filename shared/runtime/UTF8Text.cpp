#include "shared/runtime/UTF8Text.h"

namespace muvelo {
namespace {

bool isContinuation(std::uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed sequence at `at`, or 0.
std::size_t sequenceLength(std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::uint8_t lead = bytes[at];
    const std::size_t left = bytes.size() - at;
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && isContinuation(bytes[at + 1]) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !isContinuation(bytes[at + 1]) || !isContinuation(bytes[at + 2])) {
            return 0;
        }
        const std::uint8_t second = bytes[at + 1];
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
            return 0; // overlong, or a surrogate
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !isContinuation(bytes[at + 1]) || !isContinuation(bytes[at + 2]) ||
            !isContinuation(bytes[at + 3])) {
            return 0;
        }
        const std::uint8_t second = bytes[at + 1];
        if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
            return 0; // overlong, or past U+10FFFF
        }
        return 4;
    }
    return 0;
}

} // namespace

std::optional<std::string> decodeUTF8(std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, at);
        if (length == 0) {
            return std::nullopt;
        }
        at += length;
    }
    return std::string(bytes.begin(), bytes.end());
}

} // namespace muvelo
