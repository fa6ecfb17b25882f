/*
 * Picks one of two readers by the first six bytes and turns a property list into a map of strings.
 * The XML reader moves a single position forward through the text, tag by tag, and skips values
 * that are not strings. The binary reader first checks the trailer at the end of the input, then
 * follows references through the offset table to the top dictionary and its strings. Both work on
 * a view of the caller's bytes, which must outlive the read, and return copies. Neither gives a
 * partial map after a structural error.
 */
#include "platform/system/PropertyList.h"

#include "platform/system/detail/ProcRead.h"

#include <cstdint>
#include <vector>

namespace muvelo::platform::system {

namespace {

// ---- XML ----

struct PlistXMLTag {
    std::string name;
    bool closing = false;
    bool selfClosing = false;
};

// A forward-only reader: pos_ never moves back, so the private methods depend on being called in
// document order. Each leaves pos_ just past what it consumed. After any failure the position is
// of no use and the whole read is given up.
class PlistXMLReader {
public:
    explicit PlistXMLReader(std::string_view text) : text_(text) {}

    std::optional<std::map<std::string, std::string>> read() {
        std::optional<PlistXMLTag> tag = nextTag();
        if (!tag || tag->name != "plist" || tag->closing || tag->selfClosing) return std::nullopt;
        tag = nextTag();
        if (!tag || tag->name != "dict" || tag->closing) return std::nullopt;
        std::map<std::string, std::string> values;
        // An empty dictionary written as one self-closing tag is valid and has no closing tag to
        // wait for.
        if (tag->selfClosing) return values;
        for (;;) {
            tag = nextTag();
            if (!tag) return std::nullopt;
            // The result is complete here; what follows the closing dict tag is not looked at.
            if (tag->closing && tag->name == "dict") return values;
            // The limit is tested against the strings kept so far. Skipped values do not count,
            // and a repeated key replaces its value without adding to the count.
            if (tag->name != "key" || tag->closing || values.size() >= PropertyList::maxEntries) return std::nullopt;
            // A self-closing key is the empty string. Calling textUntilClose for it would run on
            // into the value's tag and fail.
            std::optional<std::string> key = tag->selfClosing ? std::string() : textUntilClose("key");
            if (!key) return std::nullopt;
            // A closing tag here means a key without a value, which makes the list malformed.
            std::optional<PlistXMLTag> value = nextTag();
            if (!value || value->closing) return std::nullopt;
            if (value->name == "string") {
                std::optional<std::string> text = value->selfClosing ? std::string() : textUntilClose("string");
                if (!text) return std::nullopt;
                // With a repeated key the last value wins.
                values.insert_or_assign(std::move(*key), std::move(*text));
            } else if (!value->selfClosing && !skipElement(value->name, 1)) {
                // Self-closing values such as true/ have no content to pass over. For the others
                // pos_ must get beyond the matching closing tag, or the next loop would take a
                // nested key for a top-level one.
                return std::nullopt;
            }
        }
    }

private:
    // The next tag, passing over text, the XML declaration, a document type and comments.
    std::optional<PlistXMLTag> nextTag() {
        for (;;) {
            const auto open = text_.find('<', pos_);
            if (open == std::string_view::npos) return std::nullopt;
            pos_ = open;
            if (text_.substr(pos_, 4) == "<!--") {
                // The search starts after the four opening characters, so the dashes that open the
                // comment cannot also close it. Comments need their own case before the next one,
                // because they may hold a '>' of their own.
                const auto end = text_.find("-->", pos_ + 4);
                if (end == std::string_view::npos) return std::nullopt;
                pos_ = end + 3;
                continue;
            }
            if (text_.substr(pos_, 2) == "<?" || text_.substr(pos_, 2) == "<!") {
                const auto end = text_.find('>', pos_);
                if (end == std::string_view::npos) return std::nullopt;
                pos_ = end + 1;
                continue;
            }
            const auto end = text_.find('>', pos_);
            if (end == std::string_view::npos) return std::nullopt;
            std::string_view body = text_.substr(pos_ + 1, end - pos_ - 1);
            pos_ = end + 1;
            PlistXMLTag tag;
            // The slash in front is taken off before the one at the back is looked for, so a body
            // of a lone slash counts as closing only, and then fails for its empty name.
            if (!body.empty() && body.front() == '/') {
                tag.closing = true;
                body.remove_prefix(1);
            }
            if (!body.empty() && body.back() == '/') {
                tag.selfClosing = true;
                body.remove_suffix(1);
            }
            // Attributes are dropped: plist version="1.0" gives the name plist. Without a space,
            // find_first_of returns npos and substr takes the whole body.
            const auto space = body.find_first_of(" \t\r\n");
            tag.name = std::string(body.substr(0, space));
            if (tag.name.empty()) return std::nullopt;
            return tag;
        }
    }

    // The decoded text up to the closing tag of `name`.
    std::optional<std::string> textUntilClose(std::string_view name) {
        // Reads character data only. If the next tag is anything but the closing tag of this name,
        // such as a nested element, the result is none.
        const auto open = text_.find('<', pos_);
        if (open == std::string_view::npos) return std::nullopt;
        std::optional<std::string> decoded = decode(text_.substr(pos_, open - pos_));
        // The position is set to the '<' itself, because nextTag has to see the whole closing tag.
        pos_ = open;
        std::optional<PlistXMLTag> close = nextTag();
        if (!decoded || !close || !close->closing || close->name != name) return std::nullopt;
        return decoded;
    }

    // Consumes everything up to the closing tag that matches `name`, calling itself for each
    // nested element. The first closing tag seen at this level must carry the name, so crossed
    // tags fail. The depth starts at 1 for the value itself, and the limit bounds the recursion
    // and with it the stack used.
    bool skipElement(const std::string& name, int depth) {
        if (depth > PropertyList::maxDepth) return false;
        for (;;) {
            std::optional<PlistXMLTag> tag = nextTag();
            if (!tag) return false;
            if (tag->closing) return tag->name == name;
            if (!tag->selfClosing && !skipElement(tag->name, depth + 1)) return false;
        }
    }

    // Writes one to four bytes, six bits in each byte after the first. For 0xE9: 0xE9 >> 6 is 3,
    // giving 0xC3, and the low six bits are 0x29, giving 0xA9. The caller must have ruled out
    // surrogates and values above 0x10FFFF.
    static void appendUTF8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Replaces the five named entities and numeric references. Any other '&' makes the whole text
    // fail instead of being copied as it is.
    static std::optional<std::string> decode(std::string_view text) {
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '&') {
                out.push_back(text[i]);
                continue;
            }
            const auto semi = text.find(';', i);
            // At most eleven characters may stand between '&' and ';'. That leaves room for the
            // longest plain reference, #x10FFFF, and stops a stray '&' from pairing with a distant
            // semicolon.
            if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
            const std::string_view entity = text.substr(i + 1, semi - i - 1);
            if (entity == "lt") out.push_back('<');
            else if (entity == "gt") out.push_back('>');
            else if (entity == "amp") out.push_back('&');
            else if (entity == "quot") out.push_back('"');
            else if (entity == "apos") out.push_back('\'');
            else if (entity.size() > 1 && entity[0] == '#') {
                // Example: for #x41 the digits are 4 and 1, so cp becomes 4, then 4 * 16 + 1 = 65,
                // the letter A.
                std::uint32_t cp = 0;
                const bool hex = entity[1] == 'x';
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                if (digits.empty()) return std::nullopt;
                for (char c : digits) {
                    int v = (c >= '0' && c <= '9') ? c - '0'
                            : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                            : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
                    if (v < 0) return std::nullopt;
                    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                    // Tested after each digit, so cp never gets large enough for the next
                    // multiplication to overflow 32 bits.
                    if (cp > 0x10FFFF) return std::nullopt;
                }
                // Zero and the surrogate range are not characters that XML allows.
                if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
                appendUTF8(out, cp);
            } else {
                return std::nullopt;
            }
            // Continue at the semicolon; the loop's own step then moves past it.
            i = semi;
        }
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---- Binary ----

class PlistBinaryReader {
public:
    explicit PlistBinaryReader(std::string_view bytes) : b_(bytes) {}

    std::optional<std::map<std::string, std::string>> read() {
        // The smallest input holds the 8-byte magic and the 32-byte trailer, so the reads in the
        // trailer below stay inside.
        if (b_.size() < 8 + 32 || b_.substr(0, 8) != "bplist00") return std::nullopt;
        const std::size_t trailer = b_.size() - 32;
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        const std::uint64_t objects = be(trailer + 8, 8);
        const std::uint64_t top = be(trailer + 16, 8);
        const std::uint64_t table = be(trailer + 24, 8);
        // The order of the tests matters: the size is known to be at least 1 before it divides,
        // and the table to lie before the trailer before the subtraction. Dividing the room
        // instead of multiplying the object count keeps a huge count from overflowing. Sizes up to
        // 8 fit the 64 bits that be() returns.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || objects == 0 ||
            objects > b_.size() || top >= objects || table >= trailer || (trailer - table) / offsetSize_ < objects)
            return std::nullopt;
        objectCount_ = objects;
        table_ = static_cast<std::size_t>(table);
        const auto dict = objectStart(top);
        // The high four bits of an object's first byte give its kind; 0xD is a dictionary.
        if (!dict || (byte(*dict) >> 4) != 0xD) return std::nullopt;
        auto [count, at] = length(*dict);
        // The contents are `count` key references followed by `count` value references. With 3
        // entries, one-byte references and contents at 10, the keys are at 10 to 12 and the values
        // at 13 to 15. The entry limit comes first and keeps the multiplication small.
        if (!at || count > PropertyList::maxEntries || *at + 2 * count * refSize_ > trailer) return std::nullopt;
        std::map<std::string, std::string> values;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t keyRef = be(*at + i * refSize_, refSize_);
            const std::uint64_t valueRef = be(*at + (count + i) * refSize_, refSize_);
            auto key = stringObject(keyRef);
            if (!key) return std::nullopt;
            // A key must be a string, but a value that does not decode as one is simply left out.
            if (auto value = stringObject(valueRef)) values.insert_or_assign(std::move(*key), std::move(*value));
        }
        return values;
    }

private:
    std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }
    // Reads n bytes, most significant first. It checks no bounds, so callers must have shown that
    // the range lies inside the input.
    std::uint64_t be(std::size_t at, std::size_t n) const {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte(at + i);
        return v;
    }
    // Turns an object number into its position. Testing the number against objectCount_ keeps the
    // table read inside the range read() has checked, and the offset must fall between the magic
    // and the table.
    std::optional<std::size_t> objectStart(std::uint64_t ref) const {
        if (ref >= objectCount_) return std::nullopt;
        const std::uint64_t offset = be(table_ + static_cast<std::size_t>(ref) * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return std::nullopt;
        return static_cast<std::size_t>(offset);
    }
    // The object's length and where its contents begin.
    std::pair<std::uint64_t, std::optional<std::size_t>> length(std::size_t at) const {
        const std::uint8_t low = byte(at) & 0x0F;
        // Lengths up to 14 sit in the low four bits; 15 means an integer object with the length
        // follows. Example: 5F 10 1E has 0x10 as the integer's marker, so n is 1, the length is
        // 0x1E = 30 and the contents begin at `at` + 3.
        if (low != 0x0F) return {low, at + 1};
        if (at + 2 > table_ || (byte(at + 1) >> 4) != 0x1) return {0, std::nullopt};
        const std::size_t n = std::size_t{1} << (byte(at + 1) & 0x0F);
        if (n > 8 || at + 2 + n > table_) return {0, std::nullopt};
        return {be(at + 2, n), at + 2 + n};
    }
    std::optional<std::string> stringObject(std::uint64_t ref) const {
        const auto start = objectStart(ref);
        if (!start) return std::nullopt;
        const std::uint8_t kind = byte(*start) >> 4;
        if (kind != 0x5 && kind != 0x6) return std::nullopt;
        auto [count, at] = length(*start);
        // Limiting the count before it is doubled keeps the byte length from overflowing, and with
        // both parts bounded the sum below cannot wrap either.
        if (!at || count > table_) return std::nullopt;
        const std::uint64_t bytes = kind == 0x5 ? count : count * 2;
        if (bytes > table_ || *at + bytes > table_) return std::nullopt;
        if (kind == 0x5) return std::string(b_.substr(*at, static_cast<std::size_t>(bytes)));
        std::string out;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint32_t unit = static_cast<std::uint32_t>(be(*at + 2 * i, 2));
            // A high and a low surrogate make one character: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. The test of i + 1 keeps the second read inside the string.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
                const std::uint32_t low = static_cast<std::uint32_t>(be(*at + 2 * (i + 1), 2));
                if (low >= 0xDC00 && low < 0xE000) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            // What is still a surrogate here had no partner and has no UTF-8 form, so the string
            // is refused.
            if (unit >= 0xD800 && unit < 0xE000) return std::nullopt;
            if (unit < 0x80) out.push_back(static_cast<char>(unit));
            else if (unit < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else if (unit < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (unit >> 18)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
            }
        }
        return out;
    }

    std::string_view b_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::size_t table_ = 0;
};

} // namespace

std::optional<std::map<std::string, std::string>> PropertyList::readTopLevelStrings(std::string_view bytes) {
    if (bytes.size() > maxSize) return std::nullopt;
    if (bytes.substr(0, 6) == "bplist") return PlistBinaryReader(bytes).read();
    return PlistXMLReader(bytes).read();
}

std::optional<std::map<std::string, std::string>> PropertyList::readFile(const std::string& path) {
    // The limit is one byte over maxSize: longer text that comes back fails the size check in
    // readTopLevelStrings, while a file of exactly 1048576 bytes passes it.
    auto text = system::readFile(path, maxSize + 1);
    if (!text) return std::nullopt;
    return readTopLevelStrings(*text.value);
}

} // namespace muvelo::platform::system
