#include "platform/foundation/Bytes.h"

#include <array>

namespace muvelo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

} // namespace

// Both directions size their output once and write it in place: they carry every message between
// the app and the core, twice each way.
std::string base64Encoded(const uint8_t* data, std::size_t size) {
    std::string out((size + 2) / 3 * 4, '\0');
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        to[0] = kAlphabet[(n >> 18) & 63];
        to[1] = kAlphabet[(n >> 12) & 63];
        to[2] = kAlphabet[(n >> 6) & 63];
        to[3] = kAlphabet[n & 63];
        to += 4;
    }
    if (const std::size_t rest = size - i; rest > 0) {
        uint32_t n = uint32_t(data[i]) << 16;
        if (rest == 2) n |= uint32_t(data[i + 1]) << 8;
        to[0] = kAlphabet[(n >> 18) & 63];
        to[1] = kAlphabet[(n >> 12) & 63];
        to[2] = rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        to[3] = '=';
    }
    return out;
}

std::string base64Encoded(const Bytes& data) { return base64Encoded(data.data(), data.size()); }

std::optional<Bytes> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out(text.size() / 4 * 3 - padding);
    uint8_t* to = out.data();
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t valid = last ? 4 - padding : 4;
        uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int8_t v = 0;
            if (k < valid) {
                v = kDecode[static_cast<uint8_t>(text[i + k])];
                if (v < 0) return std::nullopt;
            }
            n = (n << 6) | static_cast<uint32_t>(v);
        }
        *to++ = static_cast<uint8_t>(n >> 16);
        if (valid > 2) *to++ = static_cast<uint8_t>(n >> 8);
        if (valid > 3) *to++ = static_cast<uint8_t>(n);
    }
    return out;
}

bool hexDecode(std::string_view text, uint8_t* out) {
    if (text.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

} // namespace muvelo
