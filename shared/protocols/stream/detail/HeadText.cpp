#include "shared/protocols/stream/detail/HeadText.h"

#include "shared/options/OptionText.h"

namespace muvelo::headtext {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is ill-formed there.
std::size_t sequenceLength(std::span<const uint8_t> bytes, std::size_t at) {
    const uint8_t lead = bytes[at];
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;     // no overlong forms
        if (lead == 0xED) high = 0x9F;    // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;    // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (at + length > bytes.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const uint8_t b = bytes[at + i];
        const uint8_t from = i == 1 ? low : 0x80;
        const uint8_t to = i == 1 ? high : 0xBF;
        if (b < from || b > to) return 0;
    }
    return length;
}

} // namespace

std::optional<std::string> validUTF8(std::span<const uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, at);
        if (length == 0) return std::nullopt;
        at += length;
    }
    return std::string(bytes.begin(), bytes.end());
}

std::string fromLatin1(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const uint8_t b : bytes) {
        if (b < 0x80) {
            text += static_cast<char>(b);
        } else {
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

std::string replacingInvalidUTF8(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, at);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    return text;
}

std::optional<std::size_t> findHeadEnd(std::span<const uint8_t> bytes) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r' && bytes[i + 3] == '\n') return i;
    }
    return std::nullopt;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    for (;;) {
        const std::size_t end = text.find("\r\n");
        if (end == std::string_view::npos) {
            result.push_back(text);
            return result;
        }
        result.push_back(text.substr(0, end));
        text.remove_prefix(end + 2);
    }
}

std::vector<std::string_view> splitStatusLine(std::string_view line, std::size_t maxParts, bool dropEmpty) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size() && parts.size() + 1 < maxParts; ++i) {
        if (line[i] != ' ') continue;
        if (i > start || !dropEmpty) parts.push_back(line.substr(start, i - start));
        start = i + 1;
    }
    if (start < line.size() || !dropEmpty) parts.push_back(line.substr(start));
    return parts;
}

std::vector<std::pair<std::string_view, std::string_view>> fields(const std::vector<std::string_view>& lines) {
    std::vector<std::pair<std::string_view, std::string_view>> result;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = optiontext::trimmed(lines[i].substr(0, colon), optiontext::Blanks::whitespace);
        if (name.empty()) continue;
        result.emplace_back(name, optiontext::trimmed(lines[i].substr(colon + 1), optiontext::Blanks::whitespace));
    }
    return result;
}

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    return optiontext::asciiLowercased(a) == optiontext::asciiLowercased(b);
}

std::string_view prefixScalars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
        ++at;
        while (at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

} // namespace muvelo::headtext
