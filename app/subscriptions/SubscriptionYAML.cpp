#include "app/subscriptions/SubscriptionYAML.h"

#include "app/subscriptions/detail/YAMLCharacters.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_set>

namespace muvelo {

using namespace yamlchars;

// ---- Values

// One node of each kind carries only what that kind holds: lists of thousands of nodes keep their
// scalars small.
struct SubscriptionYAMLValue::Node {
    Kind kind;
};

namespace {

struct ScalarNode : SubscriptionYAMLValue::Node {
    std::string text;
};
struct SequenceNode : SubscriptionYAMLValue::Node {
    std::vector<SubscriptionYAMLValue> items;
};
struct MappingNode : SubscriptionYAMLValue::Node {
    std::vector<SubscriptionYAMLEntry> entries;
};

const std::string noText;
const std::vector<SubscriptionYAMLValue> noItems;
const std::vector<SubscriptionYAMLEntry> noEntries;

} // namespace

SubscriptionYAMLValue SubscriptionYAMLValue::scalar(std::string text) {
    auto node = std::make_shared<ScalarNode>();
    node->kind = Kind::scalar;
    node->text = std::move(text);
    SubscriptionYAMLValue value;
    value.node_ = std::move(node);
    return value;
}

SubscriptionYAMLValue SubscriptionYAMLValue::sequence(std::vector<SubscriptionYAMLValue> items) {
    auto node = std::make_shared<SequenceNode>();
    node->kind = Kind::sequence;
    node->items = std::move(items);
    SubscriptionYAMLValue value;
    value.node_ = std::move(node);
    return value;
}

SubscriptionYAMLValue SubscriptionYAMLValue::mapping(std::vector<SubscriptionYAMLEntry> entries) {
    auto node = std::make_shared<MappingNode>();
    node->kind = Kind::mapping;
    node->entries = std::move(entries);
    SubscriptionYAMLValue value;
    value.node_ = std::move(node);
    return value;
}

SubscriptionYAMLValue::Kind SubscriptionYAMLValue::kind() const { return node_ ? node_->kind : Kind::null; }

const std::string& SubscriptionYAMLValue::text() const {
    return kind() == Kind::scalar ? static_cast<const ScalarNode&>(*node_).text : noText;
}
const std::vector<SubscriptionYAMLValue>& SubscriptionYAMLValue::items() const {
    return kind() == Kind::sequence ? static_cast<const SequenceNode&>(*node_).items : noItems;
}
const std::vector<SubscriptionYAMLEntry>& SubscriptionYAMLValue::entries() const {
    return kind() == Kind::mapping ? static_cast<const MappingNode&>(*node_).entries : noEntries;
}

bool operator==(const SubscriptionYAMLValue& a, const SubscriptionYAMLValue& b) {
    if (a.node_ == b.node_) return true;
    if (a.kind() != b.kind()) return false;
    return a.text() == b.text() && a.items() == b.items() && a.entries() == b.entries();
}

// ---- Anchors and budgets

const SubscriptionYAML::Anchor* SubscriptionYAML::AnchorTable::find(const std::string& name) const {
    auto it = anchors_.find(name);
    return it == anchors_.end() ? nullptr : &it->second;
}

void SubscriptionYAML::AnchorTable::set(const std::string& name, Anchor anchor) {
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
        journal_.emplace_back(name, std::nullopt);
        anchors_.emplace(name, std::move(anchor));
    } else {
        journal_.emplace_back(name, it->second);
        it->second = std::move(anchor);
    }
}

void SubscriptionYAML::AnchorTable::rollBack(std::size_t mark) {
    while (journal_.size() > mark) {
        auto& [name, before] = journal_.back();
        if (before) anchors_[name] = std::move(*before);
        else anchors_.erase(name);
        journal_.pop_back();
    }
}

void SubscriptionYAML::Budget::step() {
    if (++steps > stepLimit) throw ParseError("too large to read");
}

SubscriptionYAMLValue SubscriptionYAML::Budget::resolveAlias(const std::string& name) {
    const Anchor* anchor = anchors ? anchors->find(name) : nullptr;
    if (!anchor) throw ParseError("an alias to an anchor outside the list");
    const int reach = depth + anchor->height;
    if (reach > deepestNesting) throw ParseError("too deeply nested");
    if (deepest < reach) deepest = reach;
    steps += anchor->steps;
    if (steps > stepLimit) throw ParseError("too large to read");
    return anchor->value;
}

std::vector<SubscriptionYAMLEntry> SubscriptionYAML::mergedEntries(const SubscriptionYAMLValue& value) {
    switch (value.kind()) {
    case SubscriptionYAMLValue::Kind::mapping:
        return value.entries();
    case SubscriptionYAMLValue::Kind::sequence: {
        std::vector<SubscriptionYAMLEntry> entries;
        for (const auto& item : value.items()) {
            auto more = mergedEntries(item);
            entries.insert(entries.end(), more.begin(), more.end());
        }
        return entries;
    }
    default:
        throw ParseError("a merge key that names no mapping");
    }
}

SubscriptionYAMLValue SubscriptionYAML::mapping(std::vector<SubscriptionYAMLEntry> own,
                                                std::vector<SubscriptionYAMLEntry> merged) {
    if (merged.empty()) return SubscriptionYAMLValue::mapping(std::move(own));
    std::unordered_set<std::string> taken;
    for (const auto& entry : own) taken.insert(entry.key);
    std::vector<SubscriptionYAMLEntry> entries = std::move(own);
    for (auto& entry : merged) {
        if (taken.insert(entry.key).second) entries.push_back(std::move(entry));
    }
    return SubscriptionYAMLValue::mapping(std::move(entries));
}

// ---- Lines and comments

namespace {

// Where the content's comment begins (its size when it has none).
std::size_t commentStart(std::string_view text) {
    enum class Quote { none, single, double_ } quote = Quote::none;
    bool previousIsBlank = true;  // the start counts as after a space
    bool previousOpensQuote = true;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t next = nextCharacter(text, pos);
        const bool single = next == pos + 1;
        const char c = text[pos];
        bool blank = false;
        bool opens = false;
        if (quote == Quote::none) {
            if (single && (c == '"' || c == '\'') && previousOpensQuote) {
                quote = c == '"' ? Quote::double_ : Quote::single;
            } else if (single && c == '#' && previousIsBlank) {
                return pos;
            }
            blank = single && (c == ' ' || c == '\t');
            opens = blank || (single && (c == '[' || c == '{' || c == ',' || c == ':' || c == '-'));
        } else if (quote == Quote::double_) {
            if (single && c == '\\') {
                pos = nextCharacter(text, next);
                previousIsBlank = previousOpensQuote = false;
                continue;
            }
            if (single && c == '"') quote = Quote::none;
        } else {
            if (single && c == '\'') {
                if (isAt(text, next, '\'')) {
                    pos = next + 1;
                    previousIsBlank = previousOpensQuote = false;
                    continue;
                }
                quote = Quote::none;
            }
        }
        previousIsBlank = blank;
        previousOpensQuote = opens;
        pos = next;
    }
    return text.size();
}

} // namespace

std::optional<SubscriptionYAML::Line> SubscriptionYAML::LineCursor::next() {
    while (!done_) {
        std::size_t end = body_.find('\n', start_);
        const bool last = end == std::string_view::npos;
        if (last) end = body_.size();
        std::string_view piece = body_.substr(start_, end - start_);
        if (last) done_ = true;
        else start_ = end + 1;
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (piece.substr(0, 3) == "\xEF\xBB\xBF") piece.remove_prefix(3);
        std::size_t run = 0;
        bool tab = false;
        while (run < piece.size() && (isAt(piece, run, ' ') || isAt(piece, run, '\t'))) {
            tab = tab || piece[run] == '\t';
            ++run;
        }
        std::string_view rest = piece.substr(run);
        const std::string_view content = trimWhite(rest.substr(0, commentStart(rest)));
        if (!content.empty()) return Line{tab ? -1 : static_cast<int>(run), content, piece};
    }
    return std::nullopt;
}

std::vector<SubscriptionYAML::Line> SubscriptionYAML::lines(std::string_view body) {
    std::vector<Line> result;
    LineCursor cursor(body);
    while (auto line = cursor.next()) result.push_back(*line);
    return result;
}

// ---- Key lines

std::optional<SubscriptionYAML::KeyLine> SubscriptionYAML::keyAndValue(std::string_view content) {
    if (content.empty()) return std::nullopt;
    if (startsWith(content, '[') || startsWith(content, '{')) return std::nullopt;
    if (isEntryLine(content)) return std::nullopt;
    if (startsWith(content, '"') || startsWith(content, '\'')) {
        std::pair<std::string, std::size_t> quoted;
        try {
            quoted = readQuoted(content, 0);
        } catch (const ParseError&) {
            return std::nullopt;
        }
        std::size_t pos = quoted.second;
        while (isAt(content, pos, ' ')) ++pos;
        if (!isAt(content, pos, ':')) return std::nullopt;
        ++pos;
        if (pos < content.size() && !isAt(content, pos, ' ')) return std::nullopt;
        return KeyLine{std::move(quoted.first), trimWhite(content.substr(pos))};
    }
    for (std::size_t pos = content.find(':'); pos != std::string_view::npos; pos = content.find(':', pos + 1)) {
        if (!isAt(content, pos, ':')) continue;
        if (pos + 1 < content.size() && !isAt(content, pos + 1, ' ')) continue;
        const std::string_view key = trimWhite(content.substr(0, pos));
        if (key.empty()) return std::nullopt;
        return KeyLine{std::string(key), trimWhite(content.substr(pos + 1))};
    }
    return std::nullopt;
}

// ---- The list

namespace {

const std::string notAList = "the proxies list is not a list";

std::vector<SubscriptionYAML::Item> unreadableList(std::string reason) {
    return {SubscriptionYAML::Unreadable{std::move(reason), std::nullopt}};
}

std::vector<SubscriptionYAML::Item> inlineList(std::string_view value, SubscriptionYAML::LineCursor& cursor) {
    FlowBalance balance;
    balance.scan(value);
    std::string joined(value);
    while (balance.isOpen()) {
        const std::optional<SubscriptionYAML::Line> line = cursor.next();
        if (!line || line->indent == 0) break;
        joined += ' ';
        joined += line->content;
        balance.scan(line->content);
    }
    if (joined == "~" || joined == "null" || joined == "Null" || joined == "NULL") return {};
    SubscriptionYAML::AnchorTable anchors;
    SubscriptionYAML::Budget budget{&anchors, 0, SubscriptionYAML::listStepLimit, 0, 0};
    SubscriptionYAML::FlowReader reader(joined, budget);
    try {
        SubscriptionYAMLValue list = reader.readValue(false);
        reader.skipBlanks();
        if (!reader.atEnd()) throw SubscriptionYAML::ParseError("text after a flow collection");
        if (list.kind() != SubscriptionYAMLValue::Kind::sequence) return unreadableList(notAList);
        return std::vector<SubscriptionYAML::Item>(list.items().begin(), list.items().end());
    } catch (const SubscriptionYAML::ParseError& error) {
        return unreadableList(error.reason);
    } catch (const std::exception& error) {
        // None is expected; the list still says what went wrong rather than failing its caller.
        return unreadableList(error.what());
    }
}

} // namespace

std::optional<std::vector<SubscriptionYAML::Item>> SubscriptionYAML::itemsUnder(std::string_view key, std::string_view body) {
    // The body's lines are read as they come and only one entry's are held at a time, so what reading
    // costs is bounded by the entry and list limits, not by the body's length.
    LineCursor cursor(body);
    std::optional<KeyLine> keyLine;
    for (;;) {
        const std::optional<Line> line = cursor.next();
        if (!line) return std::nullopt;
        if (line->indent != 0) continue;
        keyLine = keyAndValue(line->content);
        if (keyLine && keyLine->key == key) break;
    }
    if (!keyLine->value.empty()) return inlineList(keyLine->value, cursor);

    std::optional<Line> line = cursor.next();
    if (!line) return std::vector<Item>{};
    const int h = line->indent;
    if (h < 0) return unreadableList(notAList);
    if (!isEntryLine(line->content)) {
        if (h > 0) return unreadableList(notAList);
        return std::vector<Item>{};
    }
    const auto endsList = [h](const Line& l) {
        return l.content == "---" || l.content == "..." || (l.indent == 0 && (h > 0 || !isEntryLine(l.content)));
    };

    std::vector<Item> items;
    AnchorTable anchors;
    std::int64_t remaining = listStepLimit;
    std::vector<Line> entry;
    while (line && !endsList(*line) && items.size() <= itemLimit) {
        entry.clear();
        std::size_t entryLines = 0;
        do {
            if (entryLines++ < entryLineLimit) entry.push_back(*line);
            line = cursor.next();
        } while (line && !endsList(*line) && !(line->indent == h && isEntryLine(line->content)));
        if (remaining <= 0) {
            items.emplace_back(Unreadable{"past what Muvelo reads of one list", nameHint(entry)});
        } else if (entryLines > entryLineLimit) {
            // Far longer than any node: the entry's limit would be spent on it anyway.
            items.emplace_back(Unreadable{"too large to read", nameHint(entry)});
            remaining -= std::min(remaining, itemStepLimit);
        } else {
            auto [item, used] = readItem(std::move(entry), h, anchors, std::min(remaining, itemStepLimit));
            remaining -= used;
            items.push_back(std::move(item));
        }
    }
    return items;
}

std::pair<SubscriptionYAML::Item, std::int64_t> SubscriptionYAML::readItem(std::vector<Line> lines, int indent,
                                                                           AnchorTable& anchors,
                                                                           std::int64_t stepLimit) {
    for (const Line& line : lines) {
        if (line.indent == -1) return {Unreadable{"a tab in the indentation", nameHint(lines)}, 0};
    }
    Budget budget{&anchors, 0, stepLimit, 0, 0};
    const std::size_t mark = anchors.mark();
    BlockReader reader(lines, budget);
    std::string reason;
    try {
        std::vector<SubscriptionYAMLValue> values = reader.readSequence(indent);
        if (reader.position == reader.lines.size() && values.size() == 1) {
            anchors.keep();
            return {std::move(values.front()), std::min(budget.steps, stepLimit)};
        }
        reason = "lines out of place";
    } catch (const ParseError& error) {
        reason = error.reason;
    } catch (const std::exception& error) {
        reason = error.what();
    }
    anchors.rollBack(mark);
    return {Unreadable{std::move(reason), nameHint(lines)}, std::min(budget.steps, stepLimit)};
}

std::optional<std::vector<SubscriptionYAML::Item>> SubscriptionYAML::items(std::string_view body) {
    if (auto found = itemsUnder("proxies", body)) return found;
    return itemsUnder("Proxy", body);
}

// ---- Name hints

std::optional<std::string> SubscriptionYAML::nameHint(const std::vector<Line>& lines) {
    static const icu::RegexPattern* pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        return icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(name\s*:\s*("[^"]*"|'[^']*'|[^,}\n]+))"),
                                          0, parseError, status);
    }();
    if (!pattern || lines.empty()) return std::nullopt;
    std::string joined;
    for (const Line& line : lines) {
        if (!joined.empty() || &line != &lines.front()) joined += '\n';
        joined += line.raw;
    }
    if (joined.find("name") == std::string::npos) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(joined);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    std::string match;
    matcher->group(status).toUTF8String(match);
    if (U_FAILURE(status)) return std::nullopt;
    std::string_view hint = match;
    hint.remove_prefix(hint.find(':') + 1);
    hint = trimWhitespace(hint);
    if (hint.size() > 1 && (startsWith(hint, '"') || startsWith(hint, '\'')) && hint.back() == hint.front() &&
        isAt(hint, hint.size() - 1, hint.front())) {
        hint = hint.substr(1, hint.size() - 2);
    }
    if (hint.empty()) return std::nullopt;
    return std::string(hint);
}

} // namespace muvelo
