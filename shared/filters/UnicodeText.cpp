/*
 * Answers the filter language's text questions on UTF-8 input, with plain byte tests for ASCII and
 * ICU for the rest. nextScalar is the shared decoder: it consumes at least one byte per call, even
 * on malformed input, so the loops built on it end. Lower-casing and splitting into characters
 * pass through UTF-16, which the ICU calls used here work on, and come back as UTF-8.
 */
#include "shared/filters/UnicodeText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>
#include <vector>

namespace muvelo::unicode {

namespace {

bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// UTF-8 to UTF-16 with U+FFFD for invalid sequences.
std::u16string toUTF16(std::string_view text) {
    std::u16string out;
    // Enough for any input: a four-byte scalar becomes two units, and shorter or malformed
    // sequences become one.
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        char32_t c = nextScalar(text, offset);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // Scalars above U+FFFF need a surrogate pair: U+1F600 becomes D83D DE00.
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        }
    }
    return out;
}

std::string toUTF8(const char16_t* text, int32_t length) {
    std::string out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(text, i, length, c);
        char buffer[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, c, error);
        // U16_NEXT hands back an unpaired surrogate as it is and U8_APPEND refuses it, so U+FFFD's
        // three bytes go out instead.
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return out;
}

} // namespace

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// The offset must be below text.size(), because U8_NEXT reads the first byte without a bounds
// check.
char32_t nextScalar(std::string_view text, std::size_t& offset) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    auto i = static_cast<int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    offset = static_cast<std::size_t>(i);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::u16string source = toUTF16(text);
    // Lower-casing can lengthen text: U+0130 becomes "i" and U+0307, two units from one. The spare
    // units avoid a second call in common cases.
    std::u16string target(source.size() + 8, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToLower(reinterpret_cast<UChar*>(target.data()), static_cast<int32_t>(target.size()),
                                  reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                                  "", &status);
    // On overflow ICU returns the length it needs, so the second call fits exactly. The status
    // must be cleared first, since ICU functions do nothing when handed a failure. The missing
    // terminator is only a warning, which U_FAILURE ignores.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        target.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = u_strToLower(reinterpret_cast<UChar*>(target.data()), static_cast<int32_t>(target.size()),
                              reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()), "",
                              &status);
    }
    if (U_FAILURE(status)) return std::string(text);
    return toUTF8(target.data(), length);
}

bool isLowercase(std::string_view text) {
    if (isASCII(text)) {
        for (char c : text)
            if (c >= 'A' && c <= 'Z') return false;
        return true;
    }
    return lowercased(text) == text;
}

bool isTrimmedSpace(char32_t c) {
    // U+0085 is listed by hand because its general category is control, not separator.
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    if (c < 0x80) return false;
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    // Starting begin at the text's size marks "nothing found yet". For "  a b " begin becomes 2
    // and end 5, giving "a b" with its inner space kept. The result is a view into the caller's
    // text.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        std::size_t start = offset;
        if (!isTrimmedSpace(nextScalar(text, offset))) {
            if (begin == text.size()) begin = start;
            end = offset;
        }
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

bool isWhitespace(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isLetter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool isNumber(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Wider than decimal digits: a fraction such as U+00BD has a numeric type too.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// The views given to visit point into the caller's text for ASCII, but into a local copy
// otherwise, so visit must not keep them after the call.
void forEachCharacter(std::string_view text, const std::function<void(std::string_view, char32_t)>& visit) {
    if (text.empty()) return;
    if (isASCII(text)) {
        // Only CR LF joins two ASCII scalars into one character.
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            visit(text.substr(i, n), static_cast<char32_t>(static_cast<unsigned char>(text[i])));
            i += n;
        }
        return;
    }
    // ICU walks UTF-16; map its boundaries back to byte offsets of a sanitised UTF-8 copy.
    std::u16string units = toUTF16(text);
    std::string clean = toUTF8(units.data(), static_cast<int32_t>(units.size()));
    // One slot more than there are units, preset to the copy's size, so the final boundary maps
    // too. For U+00E9 followed by U+1F600 the table is 0, 2, 2, 6.
    std::vector<std::size_t> byteOffset(units.size() + 1, clean.size());
    {
        std::size_t b = 0;
        for (std::size_t u = 0; u < units.size();) {
            byteOffset[u] = b;
            UChar32 c;
            int32_t i = static_cast<int32_t>(u);
            U16_NEXT(units.data(), i, static_cast<int32_t>(units.size()), c);
            if (static_cast<std::size_t>(i) - u == 2) byteOffset[u + 1] = b;
            b += static_cast<std::size_t>(U8_LENGTH(c));
            u = static_cast<std::size_t>(i);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, "", reinterpret_cast<const UChar*>(units.data()),
                  static_cast<int32_t>(units.size()), &status),
        &ubrk_close);
    // Without a break iterator each scalar counts as a character, so "e" with a combining accent
    // gives two visits instead of one.
    if (U_FAILURE(status) || !it) {
        std::size_t offset = 0;
        while (offset < clean.size()) {
            std::size_t start = offset;
            char32_t c = nextScalar(clean, offset);
            visit(std::string_view(clean).substr(start, offset - start), c);
        }
        return;
    }
    int32_t start = ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; start = end, end = ubrk_next(it.get())) {
        std::size_t from = byteOffset[static_cast<std::size_t>(start)];
        std::size_t to = byteOffset[static_cast<std::size_t>(end)];
        std::size_t probe = from;
        char32_t first = nextScalar(clean, probe);
        visit(std::string_view(clean).substr(from, to - from), first);
    }
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max, int radix) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= radix) return std::nullopt;
        // Tests for overflow before multiplying. With max 65535 and value 6553, a digit 5 passes
        // as (65535 - 5) / 10 is 6553, while a digit 6 gives 6552 and is refused. The subtraction
        // relies on max being no smaller than the digit.
        if (value > (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(radix)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

} // namespace muvelo::unicode
