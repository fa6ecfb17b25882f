#pragma once

// The app's own reader of YAML subscription bodies. It reads only what proxy lists use: the list under
// a top-level `proxies` (older bodies: `Proxy`) key, each block entry on its own with its own step
// budget, so one bad node costs only that node. Everything that goes wrong becomes an unreadable item
// with a short reason; nothing is thrown to the caller.
//
// Characters are extended grapheme clusters: a structural ASCII character that carries a combining
// mark is not that character. Text is UTF-8; lines and their contents are views into the body handed
// to `lines`, which must outlive them.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace muvelo {

struct SubscriptionYAMLEntry;

// One node: text, a list, a list of entries, or null. Values are immutable; copies share the node, so
// an alias is the very value of its anchor. Equality is structural.
class SubscriptionYAMLValue {
public:
    enum class Kind { scalar, sequence, mapping, null };

    SubscriptionYAMLValue() = default;  // null
    static SubscriptionYAMLValue scalar(std::string text);
    static SubscriptionYAMLValue sequence(std::vector<SubscriptionYAMLValue> items);
    static SubscriptionYAMLValue mapping(std::vector<SubscriptionYAMLEntry> entries);
    static SubscriptionYAMLValue null() { return {}; }

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    // Empty for every kind but its own.
    const std::string& text() const;
    const std::vector<SubscriptionYAMLValue>& items() const;
    const std::vector<SubscriptionYAMLEntry>& entries() const;
    // Whether both are the same shared node (aliases of one anchor).
    bool sharesNodeWith(const SubscriptionYAMLValue& other) const { return node_ == other.node_; }

    friend bool operator==(const SubscriptionYAMLValue& a, const SubscriptionYAMLValue& b);

    // The shared node; each kind has its own, defined with the reader.
    struct Node;

private:
    std::shared_ptr<const Node> node_;
};

struct SubscriptionYAMLEntry {
    std::string key;
    SubscriptionYAMLValue value;
    friend bool operator==(const SubscriptionYAMLEntry&, const SubscriptionYAMLEntry&) = default;
};

struct SubscriptionYAML {
    SubscriptionYAML() = delete;

    static constexpr std::int64_t listStepLimit = 2'000'000;
    static constexpr std::int64_t itemStepLimit = 10'000;
    static constexpr int deepestNesting = 64;
    // Entries of one list read: one more tells the caller the list is too long, and reading on would
    // only cost memory.
    static constexpr std::size_t itemLimit = 50'000;
    // Lines of one entry held: a node takes tens, and an entry longer than this is unreadable.
    static constexpr std::size_t entryLineLimit = 10'000;

    // One significant line of a body.
    struct Line {
        int indent = 0;             // spaces and tabs before the content; -1 when that run holds a tab
        std::string_view content;   // without indentation and comment, trimmed; never empty
        std::string_view raw;       // the whole line as read, without its line ending
        friend bool operator==(const Line&, const Line&) = default;
    };

    struct Unreadable {
        std::string reason;
        std::optional<std::string> nameHint;
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };
    // One entry of the list.
    using Item = std::variant<SubscriptionYAMLValue, Unreadable>;

    // Every fault of reading carries one of the reader's messages.
    class ParseError : public std::exception {
    public:
        explicit ParseError(std::string reason) : reason(std::move(reason)) {}
        const char* what() const noexcept override { return reason.c_str(); }
        std::string reason;
    };

    struct Anchor {
        SubscriptionYAMLValue value;
        std::int64_t steps = 0;   // what reading the node cost, not counting the step that began it
        int height = 0;           // collection levels the node reaches below where it stands
    };

    // The anchors of one list. Marks let a failed entry take back what it defined.
    class AnchorTable {
    public:
        const Anchor* find(const std::string& name) const;
        void set(const std::string& name, Anchor anchor);
        std::size_t mark() const { return journal_.size(); }
        void rollBack(std::size_t mark);
        void keep() { journal_.clear(); }
        std::size_t size() const { return anchors_.size(); }

    private:
        std::unordered_map<std::string, Anchor> anchors_;
        std::vector<std::pair<std::string, std::optional<Anchor>>> journal_;
    };

    // The counters one reading shares between its block and flow readers.
    struct Budget {
        AnchorTable* anchors = nullptr;
        std::int64_t steps = 0;
        std::int64_t stepLimit = 0;
        int depth = 0;     // collections open
        int deepest = 0;   // greatest depth since the innermost open anchored node began

        void step();  // one more step, or "too large to read"
        // Opens one collection around `read`, or "too deeply nested" at the limit.
        template <class Read>
        auto open(Read&& read) {
            if (depth >= deepestNesting) throw ParseError("too deeply nested");
            struct Close {
                int& depth;
                ~Close() { --depth; }
            } close{depth};
            ++depth;
            if (deepest < depth) deepest = depth;
            return read();
        }
        // Reads a node with `read` and, with a name, records it as an anchor.
        template <class Read>
        SubscriptionYAMLValue recording(const std::optional<std::string>& name, Read&& read) {
            if (!name) return read();
            const std::int64_t stepsBefore = steps;
            const int depthBefore = depth;
            const int deepestBefore = deepest;
            deepest = depth;
            SubscriptionYAMLValue value = read();
            anchors->set(*name, Anchor{value, steps - stepsBefore, deepest - depthBefore});
            if (deepest < deepestBefore) deepest = deepestBefore;
            return value;
        }
        SubscriptionYAMLValue resolveAlias(const std::string& name);
    };

    // Reads the lines of one block list entry.
    class BlockReader {
    public:
        BlockReader(std::vector<Line> lines, Budget& budget) : lines(std::move(lines)), budget(budget) {}

        std::vector<SubscriptionYAMLValue> readSequence(int indent);
        SubscriptionYAMLValue readNode(int parentIndent);
        SubscriptionYAMLValue readMapping(int indent);
        SubscriptionYAMLValue readScalar(std::string_view text, bool continues, int parentIndent);
        SubscriptionYAMLValue readFlowText(std::string_view text, int parentIndent);
        std::string joinContinuation(std::string_view text, int parentIndent);

        std::vector<Line> lines;
        std::size_t position = 0;
        Budget& budget;

    private:
        bool nextIsDeeperThan(int indent) const;
    };

    // Reads flow text: flow collections, quoted and plain scalars, properties.
    class FlowReader {
    public:
        FlowReader(std::string_view characters, Budget& budget) : characters(characters), budget(budget) {}

        SubscriptionYAMLValue readValue(bool keyMode);
        SubscriptionYAMLValue readSequence();
        SubscriptionYAMLValue readMapping();
        void skipBlanks();
        bool atEnd() const { return position >= characters.size(); }

        std::string_view characters;
        std::size_t position = 0;
        Budget& budget;
    };

    // The significant lines of a body one by one, as views into it.
    class LineCursor {
    public:
        explicit LineCursor(std::string_view body) : body_(body) {}
        std::optional<Line> next();

    private:
        std::string_view body_;
        std::size_t start_ = 0;
        bool done_ = false;
    };

    // The items of the list under `proxies` (or else `Proxy`); none when neither key is at the top. At
    // most itemLimit + 1.
    static std::optional<std::vector<Item>> items(std::string_view body);
    static std::vector<Line> lines(std::string_view body);
    struct KeyLine {
        std::string key;
        std::string_view value;
    };
    static std::optional<KeyLine> keyAndValue(std::string_view content);
    static std::optional<std::vector<Item>> itemsUnder(std::string_view key, std::string_view body);
    // One block entry; `anchors` gains the entry's anchors only when it reads. Returns the item and the
    // steps it used.
    static std::pair<Item, std::int64_t> readItem(std::vector<Line> lines, int indent, AnchorTable& anchors,
                                                  std::int64_t stepLimit);
    static std::optional<std::string> nameHint(const std::vector<Line>& lines);

    // The scalar's text and the position after its closing quote; `at` is the opening quote.
    static std::pair<std::string, std::size_t> readQuoted(std::string_view characters, std::size_t at);
    struct Properties {
        std::string_view rest;
        std::optional<std::string> anchor;
    };
    static Properties properties(std::string_view text);
    static bool isAcceptedTag(std::string_view tag);
    // Entries named by the value of a block merge key.
    static std::vector<SubscriptionYAMLEntry> mergedEntries(const SubscriptionYAMLValue& value);
    static SubscriptionYAMLValue mapping(std::vector<SubscriptionYAMLEntry> own,
                                         std::vector<SubscriptionYAMLEntry> merged);
};

} // namespace muvelo
