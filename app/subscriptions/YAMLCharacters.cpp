#include "app/subscriptions/detail/YAMLCharacters.h"

#include "shared/filters/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace muvelo::yamlchars {

namespace {

// One character iterator per thread. It is set on a window of the text around the position asked
// about, so that a question costs the same on a long line as on a short one.
class ClusterIterator {
public:
    ClusterIterator() {
        UErrorCode status = U_ZERO_ERROR;
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator_.reset();
    }
    ~ClusterIterator() {
        if (text_) utext_close(text_);
    }
    ClusterIterator(const ClusterIterator&) = delete;
    ClusterIterator& operator=(const ClusterIterator&) = delete;

    icu::BreakIterator* on(std::string_view window) {
        if (!iterator_) return nullptr;
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(text_, window.data(), static_cast<int64_t>(window.size()), &status);
        if (U_FAILURE(status)) return nullptr;
        iterator_->setText(text_, status);
        if (U_FAILURE(status)) return nullptr;
        return iterator_.get();
    }

private:
    std::unique_ptr<icu::BreakIterator> iterator_;
    UText* text_ = nullptr;
};

ClusterIterator& clusters() {
    thread_local ClusterIterator iterator;
    return iterator;
}

constexpr std::size_t windowReach = 64;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves `pos` back to the first byte of its scalar (at most three bytes back).
std::size_t scalarStart(std::string_view text, std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && pos - start < 3 && start < text.size() && isContinuationByte(text[start])) --start;
    return start;
}

bool isASCIIByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool isSpaceSeparatorOrTab(char32_t c) {
    return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// The scalar that begins at `pos`, and where the next one begins.
char32_t scalarAt(std::string_view text, std::size_t pos, std::size_t& next) {
    next = pos;
    return unicode::nextScalar(text, next);
}

// Where the scalar that ends at `end` begins.
std::size_t scalarStartBefore(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    return start;
}

template <class Test>
std::string_view trimmed(std::string_view text, Test test) {
    while (!text.empty()) {
        std::size_t next = 0;
        const char32_t c = scalarAt(text, 0, next);
        if (!test(c) || !boundaryAt(text, next)) break;
        text.remove_prefix(next);
    }
    while (!text.empty()) {
        const std::size_t start = scalarStartBefore(text, text.size());
        std::size_t next = 0;
        const char32_t c = scalarAt(text, start, next);
        if (next != text.size() || !test(c) || !boundaryAt(text, start)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

} // namespace

bool boundaryAt(std::string_view text, std::size_t pos) {
    if (pos == 0 || pos >= text.size()) return true;
    const char before = text[pos - 1];
    const char after = text[pos];
    if (isASCIIByte(before) && isASCIIByte(after)) return !(before == '\r' && after == '\n');
    const std::size_t from = scalarStart(text, pos > windowReach ? pos - windowReach : 0);
    const std::size_t to = scalarStart(text, std::min(text.size(), pos + windowReach));
    icu::BreakIterator* iterator = clusters().on(text.substr(from, (to < text.size() ? to : text.size()) - from));
    if (!iterator) return true;
    return iterator->isBoundary(static_cast<int32_t>(pos - from));
}

std::size_t nextCharacter(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    if (isASCIIByte(text[pos]) && (pos + 1 == text.size() || isASCIIByte(text[pos + 1]))) {
        return (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? pos + 2 : pos + 1;
    }
    const std::size_t from = scalarStart(text, pos > windowReach ? pos - windowReach : 0);
    for (std::size_t reach = windowReach;; reach *= 2) {
        const std::size_t to = pos + reach >= text.size() ? text.size() : scalarStart(text, pos + reach);
        icu::BreakIterator* iterator = clusters().on(text.substr(from, to - from));
        if (!iterator) {
            std::size_t next = 0;
            scalarAt(text, pos, next);
            return next;
        }
        const int32_t end = iterator->following(static_cast<int32_t>(pos - from));
        // A boundary at the window's end may be the window's and not the text's: look further.
        if (end != icu::BreakIterator::DONE && from + static_cast<std::size_t>(end) < to) {
            return from + static_cast<std::size_t>(end);
        }
        if (to == text.size()) return text.size();
    }
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos = nextCharacter(text, pos)) ++count;
    return count;
}

std::string_view trimWhite(std::string_view text) { return trimmed(text, isSpaceSeparatorOrTab); }

std::string_view trimWhitespace(std::string_view text) { return trimmed(text, unicode::isWhitespace); }

void FlowBalance::scan(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t next = nextCharacter(text, pos);
        const bool single = next == pos + 1;
        const char c = text[pos];
        if (quote_ == '"') {
            if (single && c == '\\') {
                pos = nextCharacter(text, next);
                continue;
            }
            if (single && c == '"') quote_ = 0;
        } else if (quote_ == '\'') {
            if (single && c == '\'') quote_ = 0;
        } else if (single) {
            if (c == '"' || c == '\'') quote_ = c;
            else if (c == '[' || c == '{') ++open_;
            else if (c == ']' || c == '}') --open_;
        }
        pos = next;
    }
}

void appendScalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

} // namespace muvelo::yamlchars
