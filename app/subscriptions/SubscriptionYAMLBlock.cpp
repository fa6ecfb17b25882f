#include "app/subscriptions/SubscriptionYAML.h"

#include "app/subscriptions/detail/YAMLCharacters.h"

namespace muvelo {

using namespace yamlchars;

namespace {

bool beginsFlow(std::string_view text) { return startsWith(text, '[') || startsWith(text, '{'); }

// Whether a quoted stretch opened by the text's first character is still open at its end, carried
// over the lines that are joined to it.
class QuoteScan {
public:
    explicit QuoteScan(char quote) : quote_(quote) {}
    // Scans `text` from `from`; true once the quote has closed.
    bool scan(std::string_view text, std::size_t from) {
        for (std::size_t pos = from; pos < text.size() && !closed_;) {
            const std::size_t next = nextCharacter(text, pos);
            const bool single = next == pos + 1;
            const char c = text[pos];
            if (escaped_) {
                escaped_ = false;
            } else if (quote_ == '"' && single && c == '\\') {
                escaped_ = true;
            } else if (quote_ == '\'' && single && c == '\'') {
                if (isAt(text, next, '\'')) {
                    pos = next + 1;
                    continue;
                }
                closed_ = true;
            } else if (quote_ == '"' && single && c == '"') {
                closed_ = true;
            }
            pos = next;
        }
        return closed_;
    }
    void dropEscape() { escaped_ = false; }

private:
    char quote_;
    bool escaped_ = false;
    bool closed_ = false;
};

SubscriptionYAMLValue scalarValue(std::string_view text) {
    if (text.empty()) return SubscriptionYAMLValue::null();
    if (startsWith(text, '"') || startsWith(text, '\'')) {
        auto [quoted, end] = SubscriptionYAML::readQuoted(text, 0);
        const std::string_view after = trimWhite(text.substr(end));
        if (!after.empty() && !startsWith(after, '#')) throw SubscriptionYAML::ParseError("text after a quoted scalar");
        return SubscriptionYAMLValue::scalar(std::move(quoted));
    }
    const std::string_view plain = trimWhite(text);
    if (isNullWord(plain)) return SubscriptionYAMLValue::null();
    return SubscriptionYAMLValue::scalar(std::string(plain));
}

} // namespace

bool SubscriptionYAML::BlockReader::nextIsDeeperThan(int indent) const {
    return position < lines.size() && lines[position].indent > indent;
}

std::vector<SubscriptionYAMLValue> SubscriptionYAML::BlockReader::readSequence(int indent) {
    std::vector<SubscriptionYAMLValue> values;
    while (position < lines.size() && lines[position].indent == indent && isEntryLine(lines[position].content)) {
        budget.step();
        Line& line = lines[position];
        std::size_t skipped = 1;
        while (isAt(line.content, skipped, ' ')) ++skipped;
        if (skipped < line.content.size()) {
            line.indent = indent + static_cast<int>(skipped);
            line.content = line.content.substr(skipped);
            values.push_back(readNode(indent));
        } else {
            ++position;
            values.push_back(nextIsDeeperThan(indent) ? readNode(indent) : SubscriptionYAMLValue::null());
        }
    }
    return values;
}

SubscriptionYAMLValue SubscriptionYAML::BlockReader::readNode(int parentIndent) {
    budget.step();
    if (position >= lines.size() || lines[position].indent <= parentIndent) throw ParseError("lines out of place");
    Line& line = lines[position];
    const std::string_view content = line.content;
    if (startsWith(content, '&') || startsWith(content, '!')) {
        Properties found = properties(content);
        if (!found.rest.empty()) {
            const std::size_t removed = characterCount(content.substr(0, content.size() - found.rest.size()));
            line.indent += static_cast<int>(removed);
            line.content = found.rest;
            return budget.recording(found.anchor, [&] { return readNode(parentIndent); });
        }
        ++position;
        return budget.recording(found.anchor, [&] {
            return nextIsDeeperThan(parentIndent) ? readNode(parentIndent) : SubscriptionYAMLValue::null();
        });
    }
    if (isEntryLine(content)) {
        const int indent = line.indent;
        return budget.open([&] { return SubscriptionYAMLValue::sequence(readSequence(indent)); });
    }
    if (beginsFlow(content)) {
        ++position;
        return readFlowText(content, parentIndent);
    }
    if (keyAndValue(content)) {
        const int indent = line.indent;
        return budget.open([&] { return readMapping(indent); });
    }
    ++position;
    return readScalar(content, nextIsDeeperThan(parentIndent), parentIndent);
}

SubscriptionYAMLValue SubscriptionYAML::BlockReader::readMapping(int indent) {
    std::vector<SubscriptionYAMLEntry> own;
    std::vector<SubscriptionYAMLEntry> merged;
    while (position < lines.size() && lines[position].indent == indent) {
        budget.step();
        std::optional<KeyLine> keyLine = keyAndValue(lines[position].content);
        if (!keyLine) {
            if (isEntryLine(lines[position].content)) break;
            throw ParseError("not a key: value line");
        }
        ++position;
        const std::string_view text = keyLine->value;
        SubscriptionYAMLValue value;
        if (!text.empty() && beginsFlow(text)) {
            value = readFlowText(text, indent);
        } else if (!text.empty()) {
            value = readScalar(text, nextIsDeeperThan(indent), indent);
        } else if (nextIsDeeperThan(indent)) {
            value = readNode(indent);
        } else if (position < lines.size() && lines[position].indent == indent &&
                   isEntryLine(lines[position].content)) {
            value = budget.open([&] { return SubscriptionYAMLValue::sequence(readSequence(indent)); });
        }
        if (keyLine->key == "<<") {
            auto entries = mergedEntries(value);
            merged.insert(merged.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        } else {
            own.push_back(SubscriptionYAMLEntry{std::move(keyLine->key), std::move(value)});
        }
    }
    if (nextIsDeeperThan(indent)) throw ParseError("lines out of place");
    return mapping(std::move(own), std::move(merged));
}

SubscriptionYAMLValue SubscriptionYAML::BlockReader::readScalar(std::string_view text, bool continues,
                                                                int parentIndent) {
    Properties found = properties(text);
    const std::string_view rest = found.rest;
    if (startsWith(rest, '*')) return budget.resolveAlias(std::string(rest.substr(1)));
    if (startsWith(rest, '|') || startsWith(rest, '>')) throw ParseError("a block scalar");
    return budget.recording(found.anchor, [&]() -> SubscriptionYAMLValue {
        if (beginsFlow(rest)) {
            FlowReader reader(rest, budget);
            SubscriptionYAMLValue value = reader.readValue(false);
            reader.skipBlanks();
            if (!reader.atEnd()) throw ParseError("text after a flow collection");
            return value;
        }
        if (!rest.empty()) {
            if (continues) return scalarValue(joinContinuation(rest, parentIndent));
            return scalarValue(rest);
        }
        return continues ? readNode(parentIndent) : SubscriptionYAMLValue::null();
    });
}

std::string SubscriptionYAML::BlockReader::joinContinuation(std::string_view text, int parentIndent) {
    std::string joined(text);
    if (startsWith(text, '"') || startsWith(text, '\'')) {
        const char quote = text[0];
        QuoteScan scan(quote);
        if (scan.scan(joined, 1)) return joined;
        while (nextIsDeeperThan(parentIndent)) {
            const std::string_view piece = trimWhite(lines[position].raw);
            ++position;
            std::size_t from = joined.size();
            const bool oneBackslash = quote == '"' && !joined.empty() && joined.back() == '\\' &&
                                      !(joined.size() >= 2 && joined[joined.size() - 2] == '\\');
            if (oneBackslash) {
                joined.pop_back();
                scan.dropEscape();
                from = joined.size();
            } else {
                joined += ' ';
            }
            joined += piece;
            if (scan.scan(joined, from)) break;
        }
        return joined;
    }
    while (nextIsDeeperThan(parentIndent)) {
        const std::string_view content = lines[position].content;
        if (keyAndValue(content) || isEntryLine(content)) throw ParseError("a key under a scalar");
        joined += ' ';
        joined += content;
        ++position;
    }
    return joined;
}

SubscriptionYAMLValue SubscriptionYAML::BlockReader::readFlowText(std::string_view text, int parentIndent) {
    FlowBalance balance;
    balance.scan(text);
    std::string joined(text);
    while (balance.isOpen() && nextIsDeeperThan(parentIndent)) {
        joined += ' ';
        joined += lines[position].content;
        balance.scan(lines[position].content);
        ++position;
    }
    FlowReader reader(joined, budget);
    SubscriptionYAMLValue value = reader.readValue(false);
    reader.skipBlanks();
    if (!reader.atEnd()) throw ParseError("text after a flow collection");
    return value;
}

} // namespace muvelo
