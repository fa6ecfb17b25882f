#include "app/subscriptions/SubscriptionYAML.h"

#include "app/subscriptions/detail/YAMLCharacters.h"
#include "shared/filters/UnicodeText.h"

#include <array>

namespace muvelo {

using namespace yamlchars;

namespace {

// Where a flow property or alias name ends: the first space, comma, `]` or `}`.
std::size_t flowNameEnd(std::string_view text, std::size_t pos) {
    while (pos < text.size() && !isAt(text, pos, ' ') && !isAt(text, pos, ',') && !isAt(text, pos, ']') &&
           !isAt(text, pos, '}')) {
        pos = nextCharacter(text, pos);
    }
    return pos;
}

bool isFlowStop(std::string_view text, std::size_t pos) {
    return isAt(text, pos, ',') || isAt(text, pos, ']') || isAt(text, pos, '}');
}

// The characters that follow a backslash and what they stand for; hex escapes are read apart.
std::optional<char32_t> simpleEscape(std::string_view character) {
    if (character.size() != 1) return std::nullopt;
    switch (character[0]) {
    case '0': return U'\u0000';
    case 'a': return U'\u0007';
    case 'b': return U'\u0008';
    case 't':
    case '\t': return U'\u0009';
    case 'n': return U'\u000A';
    case 'v': return U'\u000B';
    case 'f': return U'\u000C';
    case 'r': return U'\u000D';
    case 'e': return U'\u001B';
    case ' ': return U' ';
    case '"': return U'"';
    case '/': return U'/';
    case '\\': return U'\\';
    case 'N': return U'\u0085';
    case '_': return U'\u00A0';
    case 'L': return U'\u2028';
    case 'P': return U'\u2029';
    default: return std::nullopt;
    }
}

// `count` characters from `pos` read as a hexadecimal number; `pos` moves past them.
std::optional<std::uint32_t> hexDigits(std::string_view text, std::size_t& pos, int count) {
    std::size_t end = pos;
    for (int i = 0; i < count; ++i) {
        if (end >= text.size()) return std::nullopt;
        end = nextCharacter(text, end);
    }
    auto value = unicode::parseUnsigned(text.substr(pos, end - pos), 0xFFFFFFFFu, 16);
    if (!value) return std::nullopt;
    pos = end;
    return static_cast<std::uint32_t>(*value);
}

// One escape after its backslash at `pos - 1`; `pos` moves past it.
void readEscape(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size()) throw SubscriptionYAML::ParseError("an escape at the end");
    const std::size_t next = nextCharacter(text, pos);
    const std::string_view character = text.substr(pos, next - pos);
    if (auto simple = simpleEscape(character)) {
        appendScalar(out, *simple);
        pos = next;
        return;
    }
    int count = 0;
    if (character == "x") count = 2;
    else if (character == "u") count = 4;
    else if (character == "U") count = 8;
    if (count == 0) throw SubscriptionYAML::ParseError("an unknown escape \\" + std::string(character));
    pos = next;
    auto value = hexDigits(text, pos, count);
    if (!value) throw SubscriptionYAML::ParseError("a bad hex escape");
    if (*value >= 0xD800 && *value <= 0xDBFF) {
        std::size_t low = pos;
        if (isAt(text, low, '\\') && isAt(text, low + 1, 'u')) {
            low += 2;
            auto second = hexDigits(text, low, 4);
            if (second && *second >= 0xDC00 && *second <= 0xDFFF) {
                appendScalar(out, 0x10000 + (*value - 0xD800) * 1024 + (*second - 0xDC00));
                pos = low;
                return;
            }
        }
        appendScalar(out, U'\uFFFD');
        return;
    }
    if ((*value >= 0xDC00 && *value <= 0xDFFF) || *value > 0x10FFFF) {
        appendScalar(out, U'\uFFFD');
        return;
    }
    appendScalar(out, *value);
}

const std::array<std::string, 15>& acceptedTags() {
    static const std::array<std::string, 15> tags = [] {
        std::array<std::string, 15> all;
        std::size_t i = 0;
        for (const char* name : {"str", "int", "bool", "float", "null"}) {
            all[i++] = std::string("!!") + name;
            all[i++] = std::string("!<") + name + ">";
            all[i++] = std::string("!<tag:yaml.org,2002:") + name + ">";
        }
        return all;
    }();
    return tags;
}

} // namespace

bool SubscriptionYAML::isAcceptedTag(std::string_view tag) {
    for (const auto& accepted : acceptedTags()) {
        if (accepted == tag) return true;
    }
    return false;
}

std::pair<std::string, std::size_t> SubscriptionYAML::readQuoted(std::string_view text, std::size_t at) {
    const char quote = text[at];
    std::string out;
    std::size_t pos = at + 1;
    for (;;) {
        // Runs of ordinary bytes are taken whole; only quotes and backslashes stop them.
        std::size_t stop = pos;
        while (stop < text.size() && text[stop] != quote && !(quote == '"' && text[stop] == '\\')) ++stop;
        out.append(text.substr(pos, stop - pos));
        pos = stop;
        if (pos >= text.size()) throw ParseError("an unclosed quote");
        if (!isAt(text, pos, text[pos])) {
            // A quote or backslash that carries a mark is an ordinary character.
            const std::size_t next = nextCharacter(text, pos);
            out.append(text.substr(pos, next - pos));
            pos = next;
            continue;
        }
        if (quote == '"') {
            if (text[pos] == '\\') {
                ++pos;
                readEscape(text, pos, out);
                continue;
            }
            return {std::move(out), pos + 1};
        }
        if (isAt(text, pos + 1, '\'')) {
            out += '\'';
            pos += 2;
            continue;
        }
        return {std::move(out), pos + 1};
    }
}

SubscriptionYAML::Properties SubscriptionYAML::properties(std::string_view text) {
    Properties found{text, std::nullopt};
    while (startsWith(found.rest, '&') || startsWith(found.rest, '!')) {
        std::size_t end = 0;
        while (end < found.rest.size() && !isAt(found.rest, end, ' ')) end = nextCharacter(found.rest, end);
        const std::string_view property = found.rest.substr(0, end);
        if (property[0] == '&') {
            found.anchor = std::string(property.substr(1));
        } else if (!isAcceptedTag(property)) {
            throw ParseError("a tag " + std::string(property));
        }
        found.rest = trimWhite(found.rest.substr(end));
    }
    return found;
}

void SubscriptionYAML::FlowReader::skipBlanks() {
    while (isBlankAt(characters, position)) ++position;
}

SubscriptionYAMLValue SubscriptionYAML::FlowReader::readValue(bool keyMode) {
    budget.step();
    skipBlanks();
    std::optional<std::string> anchor;
    while (isAt(characters, position, '&') || isAt(characters, position, '!')) {
        const std::size_t end = flowNameEnd(characters, position);
        const std::string_view property = characters.substr(position, end - position);
        position = end;
        if (property[0] == '&') anchor = std::string(property.substr(1));
        else if (!isAcceptedTag(property)) throw ParseError("a tag " + std::string(property));
        skipBlanks();
    }
    if (atEnd()) return SubscriptionYAMLValue::null();
    return budget.recording(anchor, [&]() -> SubscriptionYAMLValue {
        if (isAt(characters, position, '[')) return budget.open([&] { return readSequence(); });
        if (isAt(characters, position, '{')) return budget.open([&] { return readMapping(); });
        if (isAt(characters, position, '*')) {
            const std::size_t end = flowNameEnd(characters, position + 1);
            std::string name(characters.substr(position + 1, end - position - 1));
            position = end;
            return budget.resolveAlias(name);
        }
        if (isAt(characters, position, '"') || isAt(characters, position, '\'')) {
            auto [text, end] = readQuoted(characters, position);
            position = end;
            return SubscriptionYAMLValue::scalar(std::move(text));
        }
        const std::size_t start = position;
        while (position < characters.size() && !isFlowStop(characters, position)) {
            if (keyMode && isAt(characters, position, ':') &&
                (position + 1 == characters.size() || isAt(characters, position + 1, ' ') ||
                 isFlowStop(characters, position + 1))) {
                break;
            }
            position = nextCharacter(characters, position);
        }
        const std::string_view plain = trimWhite(characters.substr(start, position - start));
        if (isNullWord(plain)) return SubscriptionYAMLValue::null();
        return SubscriptionYAMLValue::scalar(std::string(plain));
    });
}

SubscriptionYAMLValue SubscriptionYAML::FlowReader::readSequence() {
    ++position;
    std::vector<SubscriptionYAMLValue> items;
    for (;;) {
        skipBlanks();
        if (atEnd()) throw ParseError("an unclosed [");
        if (isAt(characters, position, ']')) {
            ++position;
            return SubscriptionYAMLValue::sequence(std::move(items));
        }
        items.push_back(readValue(false));
        skipBlanks();
        if (atEnd()) throw ParseError("an unclosed [");
        if (isAt(characters, position, ',')) {
            ++position;
            continue;
        }
        if (isAt(characters, position, ']')) {
            ++position;
            return SubscriptionYAMLValue::sequence(std::move(items));
        }
        throw ParseError("a list item not followed by , or ]");
    }
}

SubscriptionYAMLValue SubscriptionYAML::FlowReader::readMapping() {
    ++position;
    std::vector<SubscriptionYAMLEntry> own;
    std::vector<SubscriptionYAMLEntry> merged;
    for (;;) {
        skipBlanks();
        if (atEnd()) throw ParseError("an unclosed {");
        if (isAt(characters, position, '}')) {
            ++position;
            return mapping(std::move(own), std::move(merged));
        }
        SubscriptionYAMLValue key = readValue(true);
        if (key.kind() != SubscriptionYAMLValue::Kind::scalar) throw ParseError("a key that is not text");
        skipBlanks();
        SubscriptionYAMLValue value;
        if (isAt(characters, position, ':')) {
            ++position;
            value = readValue(true);
        }
        if (key.text() == "<<") {
            if (value.kind() != SubscriptionYAMLValue::Kind::mapping) throw ParseError("a merge key that names no mapping");
            merged.insert(merged.end(), value.entries().begin(), value.entries().end());
        } else {
            own.push_back(SubscriptionYAMLEntry{key.text(), std::move(value)});
        }
        skipBlanks();
        if (atEnd()) throw ParseError("an unclosed {");
        if (isAt(characters, position, ',')) {
            ++position;
            continue;
        }
        if (isAt(characters, position, '}')) {
            ++position;
            return mapping(std::move(own), std::move(merged));
        }
        throw ParseError("a mapping entry not followed by , or }");
    }
}

} // namespace muvelo
