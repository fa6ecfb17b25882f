#pragma once

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/SecureBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace muvelo::platform::crypto::test {

inline Bytes hex(std::string_view text) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        throw std::invalid_argument("not hex");
    };
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits += c;
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex");
    Bytes out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    return out;
}

inline std::string toHex(ByteView bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes readFixture(const std::string& name) {
    std::ifstream in(std::string(MUVELO_SOURCE_DIR) + "/tests/platform/crypto/data/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The case of the CryptoError the body throws; a test failure when it throws none.
inline CryptoError::Case caseOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const CryptoError& e) {
        return e.errorCase();
    }
    ADD_FAILURE() << "no CryptoError";
    return CryptoError::Case::platformFailure;
}

} // namespace muvelo::platform::crypto::test
