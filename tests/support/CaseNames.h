#pragma once

// Readable names for the cases of parameterised rule tests: ctest lists each case by its position
// and text instead of the bytes of its parameter.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace muvelo::testsupport {

// The case's position, then its text with every character that is no ASCII letter or digit as
// "_" (test names allow nothing else), cut to a readable length.
inline std::string ruleCaseName(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index);
    if (!text.empty()) name += "_";
    for (char c : text.substr(0, 32)) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        name += plain ? c : '_';
    }
    return name;
}

// The text quoted, control and non-ASCII bytes escaped.
inline void printCaseText(std::string_view text, std::ostream* out) {
    static const char digits[] = "0123456789abcdef";
    *out << '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            *out << "\\n";
        } else if (c == '\r') {
            *out << "\\r";
        } else if (c == '"' || c == '\\') {
            *out << '\\' << c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            *out << "\\x" << digits[byte >> 4] << digits[byte & 0xf];
        } else {
            *out << c;
        }
    }
    *out << '"';
}

} // namespace muvelo::testsupport
