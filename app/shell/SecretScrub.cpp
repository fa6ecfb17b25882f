#include "app/shell/SecretScrub.h"

#include <array>
#include <cctype>

namespace muvelo {

namespace {

constexpr std::array<std::string_view, 7> secretKeys{"password", "passwd", "secret", "token", "psk", "private_key",
                                                     "privatekey"};

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; }

bool equalsIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (at + word.size() > text.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// The end of a link's user part that starts at `from` (just after "://"), or npos when the link has none.
std::size_t userPartEnd(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '@') return i > from ? i : std::string_view::npos;
        if (c == '/' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' ||
            c == '\'' || c == '<' || c == '>') {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// When a secret key's value starts after `keyEnd` (the first character after the key's name), where the
// value starts and ends; otherwise false.
bool secretValue(std::string_view text, std::size_t keyEnd, bool keyQuoted, std::size_t& start, std::size_t& end) {
    std::size_t i = keyEnd;
    if (keyQuoted) {
        if (i >= text.size() || text[i] != '"') return false;
        ++i;
    }
    bool spaced = false;
    while (i < text.size() && text[i] == ' ') {
        ++i;
        spaced = true;
    }
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return false;
    const bool colon = text[i] == ':';
    ++i;
    while (i < text.size() && text[i] == ' ') {
        ++i;
        spaced = true;
    }
    if (colon && spaced && !keyQuoted) return false; // prose: "Failed to read password: -25308"
    if (i >= text.size()) return false;
    if (text[i] == '"') {
        start = i + 1;
        end = start;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' && end + 1 < text.size() ? 2 : 1;
        end = std::min(end, text.size());
        return true;
    }
    start = i;
    end = i;
    while (end < text.size()) {
        const char c = text[end];
        if (std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == ';' || c == '&' || c == '}' ||
            c == ')' || c == ']') {
            break;
        }
        ++end;
    }
    return end > start;
}

} // namespace

std::string withoutSecrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A link's user part.
        if (text.compare(i, 3, "://") == 0) {
            out.append("://");
            i += 3;
            if (const std::size_t at = userPartEnd(text, i); at != std::string_view::npos) {
                out.append(removedSecret);
                i = at;
            }
            continue;
        }
        // A password-like key at the start of a word, quoted or not.
        const bool quoted = text[i] == '"';
        const std::size_t nameStart = quoted ? i + 1 : i;
        if (quoted || i == 0 || !isWordChar(text[i - 1])) {
            bool replaced = false;
            for (std::string_view key : secretKeys) {
                if (!equalsIgnoringCase(text, nameStart, key)) continue;
                std::size_t start = 0;
                std::size_t end = 0;
                if (!secretValue(text, nameStart + key.size(), quoted, start, end)) continue;
                out.append(text.substr(i, start - i));
                out.append(removedSecret);
                i = end;
                replaced = true;
                break;
            }
            if (replaced) continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

} // namespace muvelo
