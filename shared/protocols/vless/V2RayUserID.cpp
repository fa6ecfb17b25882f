#include "shared/protocols/vless/V2RayUserID.h"

#include "platform/crypto/Digest.h"
#include "platform/foundation/Bytes.h"

#include <algorithm>
#include <string>

namespace muvelo {

namespace {

int v2rayHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<V2RayUserID> V2RayUserID::fromText(std::string_view text) {
    const std::size_t n = text.size();
    if (n == 0 || n == 31 || n >= 37) return std::nullopt;
    V2RayUserID id;
    if (n <= 30) {
        Bytes material(16, 0);
        material.insert(material.end(), text.begin(), text.end());
        const Bytes digest = platform::crypto::SHA1::hash(material);
        std::copy_n(digest.begin(), 16, id.bytes.begin());
        id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x50);
        id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
        return id;
    }
    // A text of UUID length is never taken as a name, so a mistyped UUID cannot turn into another user.
    std::string digits;
    std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c != '-'; });
    if (digits.size() != 32) return std::nullopt;
    for (std::size_t i = 0; i < 16; ++i) {
        const int high = v2rayHexDigit(digits[2 * i]);
        const int low = v2rayHexDigit(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return id;
}

} // namespace muvelo
