#include "shared/options/OptionText.h"

#include <limits>

namespace muvelo::optiontext {

namespace {

// Decodes the scalar starting at text[i]; sets length. Invalid bytes count as one-byte scalars.
char32_t scalarAt(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto continuation = [&](std::size_t k) -> int {
        if (i + k >= text.size()) return -1;
        const auto b = static_cast<unsigned char>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    int need = 0;
    char32_t value = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        value = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        value = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        value = b0 & 0x07;
    } else {
        length = 1;
        return 0xFFFD;
    }
    for (int k = 1; k <= need; ++k) {
        const int c = continuation(static_cast<std::size_t>(k));
        if (c < 0) {
            length = 1;
            return 0xFFFD;
        }
        value = (value << 6) | static_cast<char32_t>(c);
    }
    length = static_cast<std::size_t>(need) + 1;
    return value;
}

bool isSpaceSeparatorOrTab(char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c, Blanks blanks) {
    switch (blanks) {
    case Blanks::spacesAndTabs:
        return c == U' ' || c == U'\t';
    case Blanks::whitespace:
        return isSpaceSeparatorOrTab(c);
    case Blanks::whitespaceAndNewlines:
        return isSpaceSeparatorOrTab(c) || isNewline(c);
    }
    return false;
}

// Start of the scalar that ends at position end (exclusive).
std::size_t previousScalarStart(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    return start;
}

} // namespace

std::string_view trimmed(std::string_view text, Blanks blanks) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 0;
        if (!isBlank(scalarAt(text, begin, length), blanks)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previousScalarStart(text, end);
        std::size_t length = 0;
        const char32_t c = scalarAt(text, start, length);
        if (start + length != end || !isBlank(c, blanks)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators, bool dropEmpty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
            const auto piece = text.substr(start, i - start);
            if (!(dropEmpty && piece.empty())) pieces.push_back(piece);
            start = i + 1;
        }
    }
    return pieces;
}

std::optional<int64_t> parseDecimal(std::string_view text, bool allowMinus) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || (allowMinus && text.front() == '-'))) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate negatively so that the smallest value fits.
    int64_t value = 0;
    constexpr int64_t minimum = std::numeric_limits<int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value < (minimum + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == minimum) return std::nullopt;
    return -value;
}

std::string hexLower(const uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[data[i] >> 4]);
        text.push_back(digits[data[i] & 0x0F]);
    }
    return text;
}

std::string quotedDebugText(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u{";
                if (c >= 0x10) out.push_back(digits[c >> 4]);
                out.push_back(digits[c & 0x0F]);
                out += "}";
            } else {
                out.push_back(ch);
            }
        }
    }
    out += "\"";
    return out;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (const char ch : text) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = digit(text[i + 1]), low = digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    return out;
}

} // namespace muvelo::optiontext
