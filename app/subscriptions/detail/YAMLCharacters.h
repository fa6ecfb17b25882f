#pragma once

// Character tests of the YAML reader over UTF-8 text, in extended grapheme clusters. Positions are
// byte offsets at cluster boundaries; structural characters are ASCII, and one counts only when it is
// a cluster of its own. ASCII text is decided without ICU.

#include <cstddef>
#include <string>
#include <string_view>

namespace muvelo::yamlchars {

// Whether a cluster boundary lies at byte `pos` (0 and the end are boundaries).
bool boundaryAt(std::string_view text, std::size_t pos);
// The end of the cluster that begins at `pos`.
std::size_t nextCharacter(std::string_view text, std::size_t pos);
// The number of clusters in `text`.
std::size_t characterCount(std::string_view text);

// Whether the cluster at `pos` is exactly the ASCII character `c`.
inline bool isAt(std::string_view text, std::size_t pos, char c) {
    return pos < text.size() && text[pos] == c && boundaryAt(text, pos) && boundaryAt(text, pos + 1);
}
inline bool isBlankAt(std::string_view text, std::size_t pos) {
    return isAt(text, pos, ' ') || isAt(text, pos, '\t');
}
inline bool startsWith(std::string_view text, char c) { return isAt(text, 0, c); }

// Trimmed of spaces, tabs and the other Unicode space separators at both ends.
std::string_view trimWhite(std::string_view text);
// Trimmed of every White_Space character at both ends.
std::string_view trimWhitespace(std::string_view text);

// The null words of plain scalars.
inline bool isNullWord(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

void appendScalar(std::string& out, char32_t scalar);

// A line whose content is a block sequence entry: a dash alone or a dash and a space.
inline bool isEntryLine(std::string_view content) {
    return content == "-" || (content.size() >= 2 && content[0] == '-' && isAt(content, 1, ' '));
}

// Bracket and quote balance of flow text, carried over the lines joined to it: outside quotes `[`
// and `{` open and `]` and `}` close; any quote opens a stretch (a backslash escapes inside double
// quotes; a single-quoted stretch ends at the next single quote).
class FlowBalance {
public:
    void scan(std::string_view text);
    bool isOpen() const { return open_ > 0 || quote_ != 0; }

private:
    long long open_ = 0;
    char quote_ = 0;
};

} // namespace muvelo::yamlchars
