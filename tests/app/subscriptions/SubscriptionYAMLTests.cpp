// The YAML reader of subscription bodies: the forms proxy lists use, the faults it refuses with its
// own words, and the step and depth budgets that bound every body.
#include "app/subscriptions/SubscriptionYAML.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using YValue = SubscriptionYAMLValue;
using YItem = SubscriptionYAML::Item;
using YUnreadable = SubscriptionYAML::Unreadable;

// One-letter builders keep the expected trees in the tables short enough to read beside the YAML
// they belong to.
YValue S(std::string text) { return YValue::scalar(std::move(text)); }
YValue L(std::vector<YValue> items) { return YValue::sequence(std::move(items)); }
YValue M(std::vector<SubscriptionYAMLEntry> entries) { return YValue::mapping(std::move(entries)); }
const YValue N = YValue::null();

// Trees are compared through this text, so a mismatch prints in a readable form. Scalars are
// quoted and null is a bare tilde, which keeps the word "null" in quotes apart from a real null.
// Nothing is escaped, so c'd prints as 'c'd', and keys stand bare: {a:1: ~} is the key "a:1" with
// no value. Entries print in stored order, repeated keys included, so the order is tested too.
std::string describe(const YValue& value) {
    switch (value.kind()) {
    case YValue::Kind::null: return "~";
    case YValue::Kind::scalar: return "'" + value.text() + "'";
    case YValue::Kind::sequence: {
        std::string out = "[";
        // The text already holds the opening bracket, so a length above 1 means an element has
        // been written and a comma is due.
        for (const auto& item : value.items()) out += (out.size() > 1 ? ", " : "") + describe(item);
        return out + "]";
    }
    case YValue::Kind::mapping: {
        std::string out = "{";
        for (const auto& entry : value.entries()) {
            out += (out.size() > 1 ? ", " : "") + entry.key + ": " + describe(entry.value);
        }
        return out + "}";
    }
    }
    // The cases above return, so this is reached only by a kind that none of them names; it also
    // gives every path a return value.
    return "?";
}

// An unreadable entry shows its reason and, when there is one, the name hint behind a comma, as in
// "unreadable(a block scalar, b)".
std::string describe(const YItem& item) {
    if (const auto* value = std::get_if<YValue>(&item)) return describe(*value);
    const auto& failure = std::get<YUnreadable>(item);
    return "unreadable(" + failure.reason + (failure.nameHint ? ", " + *failure.nameHint : std::string()) + ")";
}

// "none" stands for a body without a list and "<>" for a list without entries; the reader keeps
// these two apart, so the text has to as well.
std::string describe(const std::optional<std::vector<YItem>>& items) {
    if (!items) return "none";
    std::string out;
    for (const auto& item : *items) out += (out.empty() ? "" : " | ") + describe(item);
    return "<" + out + ">";
}

YItem bad(std::string reason, std::optional<std::string> hint = std::nullopt) {
    return YUnreadable{std::move(reason), std::move(hint)};
}

// An expected value of nullopt means that no list was found, while an empty vector means a list
// that was found and holds nothing.
struct BodyCase {
    const char* what;
    std::string body;
    std::optional<std::vector<YItem>> expected;
};

// EXPECT and not ASSERT, so one wrong body does not hide the results of the rows after it.
void expectBodies(const std::vector<BodyCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(describe(SubscriptionYAML::items(c.body)), describe(c.expected)) << c.what << "\n" << c.body;
    }
}

// One flow value read alone with fresh counters, or the reason it fails.
std::string flow(const std::string& text) {
    // The budget holds a pointer to this table, so the table is declared first and outlives both
    // the budget and the reader.
    SubscriptionYAML::AnchorTable anchors;
    SubscriptionYAML::Budget budget{&anchors, 0, SubscriptionYAML::listStepLimit, 0, 0};
    SubscriptionYAML::FlowReader reader(text, budget);
    try {
        YValue value = reader.readValue(false);
        reader.skipBlanks();
        // The reader stops after one value, so what follows has to be checked here. Without this
        // check "[a b] c" would pass as a list of one scalar.
        if (!reader.atEnd()) return "error: text after a flow collection";
        return describe(value);
    } catch (const SubscriptionYAML::ParseError& error) {
        return "error: " + error.reason;
    }
}

// The lines that are left carry both a trimmed content for parsing and the raw text with its
// indentation and comment.
TEST(SubscriptionYAMLTest, LinesDropCommentsBlanksAndLineEndings) {
    // The literal is split before "b" because b is a hex digit and would otherwise be taken into
    // the \xBF escape. Of the five lines in this body, the blank one and the comment are dropped,
    // which leaves three.
    const std::string body = "\xEF\xBB\xBFproxies:\r\n  \t \r\n\t# note\r\n  - a # x\r\n  - \xEF\xBB\xBF" "b\r";
    auto lines = SubscriptionYAML::lines(body);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].content, "proxies:");
    EXPECT_EQ(lines[0].indent, 0);
    EXPECT_EQ(lines[1].content, "- a");
    EXPECT_EQ(lines[1].raw, "  - a # x");
    EXPECT_EQ(lines[2].content, "- \xEF\xBB\xBF" "b") << "only a mark at the start of a line is removed";
    // A tab in the indentation gives -1, which no real column equals, so such a line can be
    // recognised later and refused by the entry it falls into.
    EXPECT_EQ(SubscriptionYAML::lines("\t- a")[0].indent, -1);

    struct Comment {
        std::string line;
        std::string content;
    };
    // A hash starts a comment only at the start of the line or after a blank, and only outside
    // quotes. The apostrophe in "it's" opens no quote because it stands inside a word, while a
    // doubled '' or an escaped \" does not close one. An open quote keeps the whole rest, since it
    // may go on in the next line. An em space before the hash does not count as a blank, yet an
    // ideographic space at the end of a line is trimmed.
    for (const Comment& c : std::vector<Comment>{
             {"key: it's # note", "key: it's"},
             {"a#b", "a#b"},
             {"k: \"a # b\"", "k: \"a # b\""},
             {"k: 'a '' # b' # c", "k: 'a '' # b'"},
             {"k: \"a \\\" # b\" # c", "k: \"a \\\" # b\""},
             {"k: \"open # never closed", "k: \"open # never closed"},
             {"# only", ""},
             {"k: [\"#\", '#'] # c", "k: [\"#\", '#']"},
             {"k: x\xE2\x80\x83# c", "k: x\xE2\x80\x83# c"},
             {"k: v\xE3\x80\x80", "k: v"},
         }) {
        auto lines = SubscriptionYAML::lines(c.line);
        // A line that is nothing but a comment yields no line at all, which the table writes as an
        // empty content.
        EXPECT_EQ(lines.empty() ? std::string() : std::string(lines[0].content), c.content) << c.line;
    }
}

// Whether a line is a key line decides between mapping and scalar, so the refusals matter as much
// as the matches.
TEST(SubscriptionYAMLTest, KeyLines) {
    struct Case {
        std::string content;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    using P = std::pair<std::string, std::string>;
    for (const Case& c : std::vector<Case>{
             {"name: a", P{"name", "a"}},
             {"name:", P{"name", ""}},
             {"url: http://a:80/b", P{"url", "http://a:80/b"}},
             {"http://a:80/b", std::nullopt},
             {"key:\tvalue", std::nullopt},
             {"\"quoted key\" : v", P{"quoted key", "v"}},
             {"'it''s': v", P{"it's", "v"}},
             {"\"\": v", P{"", "v"}},
             {"\"open: v", std::nullopt},
             {"\"a\"x: v", std::nullopt},
             {"\"a\":v", std::nullopt},
             {": v", std::nullopt},
             {"- a: b", std::nullopt},
             {"-", std::nullopt},
             {"-a: b", P{"-a", "b"}},
             {"[a]: b", std::nullopt},
             {"{a: b}", std::nullopt},
             {"*a: x", P{"*a", "x"}},
             {"a:\xCC\x81 b: c", P{"a:\xCC\x81 b", "c"}},
         }) {
        auto found = SubscriptionYAML::keyAndValue(c.content);
        std::optional<P> got;
        if (found) got = P{found->key, std::string(found->value)};
        EXPECT_EQ(got, c.expected) << c.content;
    }
}

// The list is looked for under a top-level key only, matched with its case, in any document of the
// body. "proxies" is preferred to "Proxy" even when "Proxy" comes first.
TEST(SubscriptionYAMLTest, FindingTheList) {
    // A missing key gives nullopt, a key with nothing under it an empty list, and indented content
    // that is no entry a single unreadable item. The two accent rows differ for that reason: a
    // dash that is no dash at column 0 counts as the next top-level line and ends an empty list,
    // while the indented line lies inside the list and spoils it.
    expectBodies({
        {"no key", "name: a\nport: 1\n", std::nullopt},
        {"key last", "a: 1\nproxies:", std::vector<YItem>{}},
        {"key then top-level key", "proxies:\nrules: []\n", std::vector<YItem>{}},
        {"indented key", "x:\n  proxies:\n    - a\n", std::nullopt},
        {"quoted key", "\"proxies\":\n- a\n", std::vector<YItem>{S("a")}},
        {"both keys", "Proxy:\n- old\nproxies:\n- new\n", std::vector<YItem>{S("new")}},
        {"older key", "Proxy:\n  - old\n", std::vector<YItem>{S("old")}},
        {"case counts", "PROXIES:\n- a\n", std::nullopt},
        {"later document", "---\na: 1\n---\nproxies:\n- a\n", std::vector<YItem>{S("a")}},
        {"CRLF and marks", "\xEF\xBB\xBFproxies:\r\n\xEF\xBB\xBF  - name: a\r\n    port: 1\r\n",
         std::vector<YItem>{M({{"name", S("a")}, {"port", S("1")}})}},
        {"tab under the key", "proxies:\n\t- a\n", std::vector<YItem>{bad("the proxies list is not a list")}},
        {"indented non-entry", "proxies:\n  a: b\n", std::vector<YItem>{bad("the proxies list is not a list")}},
        {"a dash with a mark is no entry", "proxies:\n-\xCC\x81 a\n", std::vector<YItem>{}},
        {"a space with a mark is no separator", "proxies:\n  - \xCC\x81" "a\n",
         std::vector<YItem>{bad("the proxies list is not a list")}},
    });
}

// An inline list is read as one flow value, so one error costs all of its elements; block entries
// fail one by one instead.
TEST(SubscriptionYAMLTest, InlineLists) {
    // Empty brackets, a tilde and the null words all mean an empty list, but {} and a scalar are
    // errors. Only indented lines are joined to the first, so a closing bracket at column 0 is
    // never reached and the list counts as unclosed. Anchors carry over from one element to the
    // next, and merged keys follow the element's own.
    expectBodies({
        {"empty", "proxies: []", std::vector<YItem>{}},
        {"tilde", "proxies: ~", std::vector<YItem>{}},
        {"null word", "proxies: NULL", std::vector<YItem>{}},
        {"a mapping", "proxies: {}", std::vector<YItem>{bad("the proxies list is not a list")}},
        {"a scalar", "proxies: abc", std::vector<YItem>{bad("the proxies list is not a list")}},
        {"scalar and null", "proxies: [a, ~]", std::vector<YItem>{S("a"), N}},
        {"continued", "proxies: [{name: a,\n  port: 1},\n  b]\n",
         std::vector<YItem>{M({{"name", S("a")}, {"port", S("1")}}), S("b")}},
        {"closing bracket at column 0", "proxies: [a,\n  b\n]\n", std::vector<YItem>{bad("an unclosed [")}},
        {"one fault loses all", "proxies: [a, {b: c} d]", std::vector<YItem>{bad("a list item not followed by , or ]")}},
        {"text after", "proxies: [a] b", std::vector<YItem>{bad("text after a flow collection")}},
        {"anchors across elements", "proxies: [&x {p: 1}, {<<: *x, n: b}]",
         std::vector<YItem>{M({{"p", S("1")}}), M({{"n", S("b")}, {"p", S("1")}})}},
    });
}

// Entries are read one at a time, and a failure turns only its own entry into an unreadable item.
// A line at column 0 that is no entry, "---" or "..." ends the whole list, even in the middle of
// an entry.
TEST(SubscriptionYAMLTest, BlockEntries) {
    // Continuation lines are joined with one space: "value" and "more" give "value more", and "[1,
    // 2" followed by "3]" gives the elements 1 and "2 3". A backslash at the end of a line in
    // double quotes joins without a space, so "ab\" and "cd" give "abcd". A flow value may run
    // over several lines right after its key, but behind an anchor it has to close on its own
    // line. Block scalars are always refused. Known scalar tags are accepted without effect, so
    // !!int 5 stays the text 5.
    expectBodies({
        {"mapping entries",
         "proxies:\n  - name: a\n    type: ss\n  - name: b\n    port: 2\n",
         std::vector<YItem>{M({{"name", S("a")}, {"type", S("ss")}}), M({{"name", S("b")}, {"port", S("2")}})}},
        {"entries at column 0 end at the next top-level line",
         "proxies:\n- a\n- b\nrules:\n- c\n", std::vector<YItem>{S("a"), S("b")}},
        {"document end inside an entry", "proxies:\n  - name: a\n---\n    port: 1\n  - b\n",
         std::vector<YItem>{M({{"name", S("a")}})}},
        {"dots end the list", "proxies:\n- a\n...\n- b\n", std::vector<YItem>{S("a")}},
        {"key at the dash's column", "proxies:\n  - name: a\n  type: b\n",
         std::vector<YItem>{bad("lines out of place", "a")}},
        {"a tab spoils its entry only", "proxies:\n  - name: a\n\t  port: 1\n  - name: b\n",
         std::vector<YItem>{bad("a tab in the indentation", "a"), M({{"name", S("b")}})}},
        {"tab-indented comment and blank lines do not count",
         "proxies:\n  - name: a\n\t# c\n \t \n    port: 1\n",
         std::vector<YItem>{M({{"name", S("a")}, {"port", S("1")}})}},
        {"a failed entry leaves its neighbours", "proxies:\n- name: a\n- name: b\n  note: |\n- name: c\n",
         std::vector<YItem>{M({{"name", S("a")}}), bad("a block scalar", "b"), M({{"name", S("c")}})}},
        {"nested sequences", "proxies:\n- - x\n  - y\n", std::vector<YItem>{L({S("x"), S("y")})}},
        {"key with entries at its own column", "proxies:\n- alpn:\n  - h2\n  - http/1.1\n  name: a\n",
         std::vector<YItem>{M({{"alpn", L({S("h2"), S("http/1.1")})}, {"name", S("a")}})}},
        {"key with deeper entries", "proxies:\n- alpn:\n    - h2\n  name: a\n",
         std::vector<YItem>{M({{"alpn", L({S("h2")})}, {"name", S("a")}})}},
        {"bare dash with a deeper mapping", "proxies:\n-\n  name: a\n", std::vector<YItem>{M({{"name", S("a")}})}},
        {"bare dash then a dash", "proxies:\n- - \n  - x\n", std::vector<YItem>{L({N, S("x")})}},
        {"key without value", "proxies:\n- a:\n  b: ~\n  c: null\n  d: Null\n  e: NULL\n  f: \"null\"\n",
         std::vector<YItem>{M({{"a", N}, {"b", N}, {"c", N}, {"d", N}, {"e", N}, {"f", S("null")}})}},
        {"plain continuation", "proxies:\n- key: value\n    more\n", std::vector<YItem>{M({{"key", S("value more")}})}},
        {"key under a scalar", "proxies:\n- key: value\n    sub: x\n", std::vector<YItem>{bad("a key under a scalar")}},
        {"quoted continuation", "proxies:\n- key: \"abc\n    def\"\n", std::vector<YItem>{M({{"key", S("abc def")}})}},
        {"escaped line break", "proxies:\n- key: \"ab\\\n    cd\"\n", std::vector<YItem>{M({{"key", S("abcd")}})}},
        {"hash inside a continued quote", "proxies:\n- key: \"abc\n    x # y\" # z\n",
         std::vector<YItem>{M({{"key", S("abc x # y")}})}},
        {"single-quoted continuation", "proxies:\n- k: 'it''s\n    fine'\n", std::vector<YItem>{M({{"k", S("it's fine")}})}},
        {"text after a quote", "proxies:\n- k: \"a\" b\n", std::vector<YItem>{bad("text after a quoted scalar")}},
        {"comment after a quote", "proxies:\n- k: 'a' # b\n", std::vector<YItem>{M({{"k", S("a")}})}},
        {"block scalars", "proxies:\n- k: >-\n- k: !!str |\n- |\n",
         std::vector<YItem>{bad("a block scalar"), bad("a block scalar"), bad("a block scalar")}},
        {"flow on the key line", "proxies:\n- k: [1, 2,\n    3]\n", std::vector<YItem>{M({{"k", L({S("1"), S("2"), S("3")})}})}},
        {"joined with one space", "proxies:\n- k: [1, 2\n    3]\n", std::vector<YItem>{M({{"k", L({S("1"), S("2 3")})}})}},
        {"flow behind properties closes on its line", "proxies:\n- k: &a [1, 2,\n    3]\n",
         std::vector<YItem>{bad("an unclosed [")}},
        {"text after flow", "proxies:\n- k: [a] b\n", std::vector<YItem>{bad("text after a flow collection")}},
        {"tab after the colon", "proxies:\n- name: a\n  key:\tvalue\n", std::vector<YItem>{bad("not a key: value line", "a")}},
        {"deeper line after a finished mapping", "proxies:\n- a:\n    b: 1\n      c: 2\n",
         std::vector<YItem>{bad("a key under a scalar")}},
        {"repeated keys stay", "proxies:\n- a: 1\n  a: 2\n", std::vector<YItem>{M({{"a", S("1")}, {"a", S("2")}})}},
        {"tags are checked and ignored", "proxies:\n- !!str a\n- !!int 5\n- k: !<tag:yaml.org,2002:null> x\n- !custom x\n",
         std::vector<YItem>{S("a"), S("5"), M({{"k", S("x")}}), bad("a tag !custom")}},
        {"a flow entry", "proxies:\n- {name: a, port: 1}\n", std::vector<YItem>{M({{"name", S("a")}, {"port", S("1")}})}},
        {"quoted key in a block mapping", "proxies:\n- \"the name\": a\n", std::vector<YItem>{M({{"the name", S("a")}})}},
    });
}

// Successful reads and errors share one column of text, since the helper turns a thrown reason
// into "error: ..." as well.
TEST(SubscriptionYAMLTest, FlowValuesAndQuotedScalars) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // "{a:1}" has no space behind its colon, so the key is "a:1" with a null value, and "[a: b]"
    // holds the scalar "a: b". The surrogates D83D and DE00 combine to U+1F600; a lone half or a
    // number beyond Unicode becomes U+FFFD. Strings with a NUL inside are built with an explicit
    // length, because a plain literal would end there. In flow text a comma ends a tag, so the
    // long !<tag:yaml.org,2002:int> form fails here though block text accepts it.
    for (const Case& c : std::vector<Case>{
             {"[a, [b, {c: d}]]", "['a', ['b', {c: 'd'}]]"},
             {"[]", "[]"},
             {"[a,]", "['a']"},
             {"[a,,b]", "['a', ~, 'b']"},
             {"[a: b]", "['a: b']"},
             {"{a: 1, b: 2}", "{a: '1', b: '2'}"},
             {"{\"a\": 1}", "{a: '1'}"},
             {"{a}", "{a: ~}"},
             {"{a: }", "{a: ~}"},
             {"{a: 1,}", "{a: '1'}"},
             {"{a:1}", "{a:1: ~}"},
             {"{u: a:b:c}", "{u: 'a:b:c'}"},
             {"{a: b: c}", "error: a mapping entry not followed by , or }"},
             {"{~: 1}", "error: a key that is not text"},
             {"{null: 1}", "error: a key that is not text"},
             {"{\"null\": 1}", "{null: '1'}"},
             {"{[a]: 1}", "error: a key that is not text"},
             {"{a: 1, <<: {b: 2}}", "{a: '1', b: '2'}"},
             {"{<<: {a: 1}, a: 2}", "{a: '2'}"},
             {"{<<: [{b: 2}]}", "error: a merge key that names no mapping"},
             {"[\"a, b\", 'c''d']", "['a, b', 'c'd']"},
             {"\"a\\tb\"", "'a\tb'"},
             {"\"\\x41\\u00e9\\U0001F600\"", "'A\xC3\xA9\xF0\x9F\x98\x80'"},
             {"\"\\ud83d\\ude00\"", "'\xF0\x9F\x98\x80'"},
             {"\"\\ud83d x\"", "'\xEF\xBF\xBD x'"},
             {"\"\\ud83d\\u0041\"", "'\xEF\xBF\xBD" "A'"},
             {"\"\\udc00\"", "'\xEF\xBF\xBD'"},
             {"\"\\UFFFFFFFF\"", "'\xEF\xBF\xBD'"},
             {"\"\\x+1\"", "'\x01'"},
             {"\"\\x-0\"", std::string("'\0'", 3)},
             {"\"\\x-1\"", "error: a bad hex escape"},
             {"\"\\q\"", "error: an unknown escape \\q"},
             {"\"\\'\"", "error: an unknown escape \\'"},
             {"\"\\x4\"", "error: a bad hex escape"},
             {"\"\\xZZ\"", "error: a bad hex escape"},
             {"\"\\", "error: an escape at the end"},
             {"\"\\0\\a\\b\\n\\v\\f\\r\\e\\ \\\"\\/\\\\\\N\\_\\L\\P\"",
              std::string("'") + std::string("\0\a\b\n\v\f\r\x1b \"/\\", 12) +
                  "\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9'"},
             {"'a\\nb'", "'a\\nb'"},
             {"\"abc", "error: an unclosed quote"},
             {"'", "error: an unclosed quote"},
             {"\"\"", "''"},
             {"[a", "error: an unclosed ["},
             {"{a: 1", "error: an unclosed {"},
             {"[a b] c", "error: text after a flow collection"},
             {"[a}", "error: a list item not followed by , or ]"},
             {"!!str null", "~"},
             {"!!null x", "'x'"},
             {"[!<str> a, !!int 1]", "['a', '1']"},
             {"[!<tag:yaml.org,2002:int> 1]", "error: a tag !<tag:yaml.org"},
             {"!!map {a: 1}", "error: a tag !!map"},
             {"!custom x", "error: a tag !custom"},
             {"[*a]", "error: an alias to an anchor outside the list"},
             {"[&a x, *a, &b [*a], *b]", "['x', 'x', ['x'], ['x']]"},
             {"[&a, *a]", "[~, ~]"},
             {"&a", "~"},
             {"[a\xCC\x81, b]", "['a\xCC\x81', 'b']"},
             {"[a,\xCC\x81 b]", "['a,\xCC\x81 b']"},
             {"\"a\"\xCC\x81\"", "'a\"\xCC\x81'"},
             {"\"\\n\xCC\x81\"", "error: an unknown escape \\n\xCC\x81"},
         }) {
        EXPECT_EQ(flow(c.text), c.expected) << c.text;
    }
}

// The anchor table grows entry by entry in reading order, so an alias sees only what came before
// it within the list. An entry that fails takes its anchors with it.
TEST(SubscriptionYAMLTest, AnchorsAliasesAndMergeKeys) {
    // An entry's own keys come first and win wherever the merge key stands; among several merged
    // mappings the first wins, so [*a, *b] with ports 1 and 2 gives 1. A list of mappings can be
    // merged in block text but not inside a flow mapping. In block text an alias name runs to the
    // end of the line, so "*a  b" looks for "a  b" and finds nothing; in flow text it stops at the
    // space and leaves a stray "b".
    expectBodies({
        {"merge from an earlier entry",
         "proxies:\n- &base\n  type: ss\n  port: 1\n- <<: *base\n  name: b\n",
         std::vector<YItem>{M({{"type", S("ss")}, {"port", S("1")}}),
                           M({{"name", S("b")}, {"type", S("ss")}, {"port", S("1")}})}},
        {"first merged wins, own wins",
         "proxies:\n- a: &a {port: 1, x: a}\n  b: &b {port: 2, y: b}\n- <<: [*a, *b]\n- port: 3\n  <<: [*a, *b]\n",
         std::vector<YItem>{M({{"a", M({{"port", S("1")}, {"x", S("a")}})}, {"b", M({{"port", S("2")}, {"y", S("b")}})}}),
                           M({{"port", S("1")}, {"x", S("a")}, {"y", S("b")}}),
                           M({{"port", S("3")}, {"x", S("a")}, {"y", S("b")}})}},
        {"an anchor of a failed entry is gone",
         "proxies:\n- k: &a 1\n  bad: |\n- k: *a\n",
         std::vector<YItem>{bad("a block scalar"), bad("an alias to an anchor outside the list")}},
        {"an anchor defined later",
         "proxies:\n- k: *a\n- k: &a 1\n",
         std::vector<YItem>{bad("an alias to an anchor outside the list"), M({{"k", S("1")}})}},
        {"an anchor earlier in the same entry", "proxies:\n- a: &a 1\n  b: *a\n",
         std::vector<YItem>{M({{"a", S("1")}, {"b", S("1")}})}},
        {"anchors elsewhere in the body are not seen", "base: &a 1\nproxies:\n- k: *a\n",
         std::vector<YItem>{bad("an alias to an anchor outside the list")}},
        {"anchor with nothing records null", "proxies:\n- a: &a\n  b: *a\n", std::vector<YItem>{M({{"a", N}, {"b", N}})}},
        {"merge of a scalar", "proxies:\n- <<: x\n- <<: ~\n",
         std::vector<YItem>{bad("a merge key that names no mapping"), bad("a merge key that names no mapping")}},
        {"flow merge of a list", "proxies:\n- a: &a {p: 1}\n- {<<: [*a]}\n",
         std::vector<YItem>{M({{"a", M({{"p", S("1")}})}}), bad("a merge key that names no mapping")}},
        {"alias names run to the end in block text", "proxies:\n- a: &a  b 1\n  k: *a  b\n",
         std::vector<YItem>{bad("an alias to an anchor outside the list")}},
        {"alias names stop at a space in flow", "proxies:\n- a: &a 1\n  k: [*a  b]\n",
         std::vector<YItem>{bad("a list item not followed by , or ]")}},
        {"properties before an alias on a key line are dropped", "proxies:\n- a: &a 1\n  b: &x *a\n  c: *x\n",
         std::vector<YItem>{bad("an alias to an anchor outside the list")}},
        {"properties before an alias on a node line record it", "proxies:\n- a: &a 1\n  b:\n    - &x *a\n  c: *x\n",
         std::vector<YItem>{M({{"a", S("1")}, {"b", L({S("1")})}, {"c", S("1")}})}},
        {"a key is never an alias", "proxies:\n- *a: x\n", std::vector<YItem>{M({{"*a", S("x")}})}},
    });
    // The printed form cannot tell a shared value from an equal copy, so sharing is checked on the
    // nodes themselves.
    auto items = SubscriptionYAML::items("proxies:\n- &n {a: [1, 2]}\n- *n\n");
    ASSERT_TRUE(items && items->size() == 2);
    EXPECT_TRUE(std::get<YValue>((*items)[0]).sharesNodeWith(std::get<YValue>((*items)[1])))
        << "an alias is the anchor's very value";
}

// An entry of one flow list of `items` elements costs exactly 3 + items steps.
std::string entryOfSteps(std::int64_t steps, const std::string& name) {
    // The name is the first element and the loop adds the others: for 10,000 steps that makes
    // 9,997 elements, the name and 9,996 times "a". A request below 4 still yields one element.
    std::string entry = "- [" + name;
    for (std::int64_t i = 1; i < steps - 3; ++i) entry += ",a";
    return entry + "]\n";
}

// Two limits work together: one for a single entry and one for the whole list. Their reasons
// differ, so the texts show which of them was hit.
TEST(SubscriptionYAMLTest, StepBudgets) {
    std::string body = "proxies:\n";
    for (int i = 0; i < 201; ++i) body += entryOfSteps(10'000, "name: n" + std::to_string(i));
    body += entryOfSteps(10'000, "name: last");
    auto items = SubscriptionYAML::items(body);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 202u);
    // 200 entries of 10,000 steps each, 2,000,000 together, are read in full. The two after them
    // are still reported, with their names, but not read.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(std::holds_alternative<YValue>((*items)[i])) << i;
    EXPECT_EQ(describe((*items)[200]), "unreadable(past what Muvelo reads of one list, n200)");
    EXPECT_EQ(describe((*items)[201]), "unreadable(past what Muvelo reads of one list, last)");

    // One step above the entry limit fails this entry only; the short one behind it is read as
    // usual.
    auto over = SubscriptionYAML::items("proxies:\n" + entryOfSteps(10'001, "name: big") + "- a\n");
    ASSERT_TRUE(over && over->size() == 2);
    EXPECT_EQ(describe((*over)[0]), "unreadable(too large to read, big)");
    EXPECT_EQ(describe((*over)[1]), "'a'");

    // A costly entry still costs the list only its own limit.
    SubscriptionYAML::AnchorTable anchors;
    const std::string costly = entryOfSteps(10'001, "x");
    const std::string exactly = entryOfSteps(10'000, "x");
    auto lines = SubscriptionYAML::lines(costly);
    // The entry would cost 10,001 steps, but the charge reported back is 10,000, the same as for
    // the entry below that just fits. This keeps one huge entry from using up the budget of the
    // others.
    auto [item, used] = SubscriptionYAML::readItem(lines, 0, anchors, 10'000);
    EXPECT_EQ(used, 10'000);
    auto exact = SubscriptionYAML::lines(exactly);
    EXPECT_EQ(SubscriptionYAML::readItem(exact, 0, anchors, 10'000).second, 10'000);

    // Aliases are charged what they stand for, so doubling chains end at the limit.
    auto chain = [](int links) {
        std::string body = "proxies:\n- a0: &a0 [x, x]\n";
        for (int i = 1; i <= links; ++i) {
            body += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
                    std::to_string(i - 1) + "]\n";
        }
        return SubscriptionYAML::items(body);
    };
    // The list at link i stands for 2 to the power i+1 scalars. With 8 links the last stands for
    // 512 and the entry fits; with 14 it would be 32,768, far above the entry limit, though the
    // text is only a few hundred bytes long.
    EXPECT_TRUE(std::holds_alternative<YValue>((*chain(8))[0]));
    EXPECT_EQ(describe((*chain(14))[0]), "unreadable(too large to read)");
    // The same doubling across the elements of an inline list: a24 would stand for 33,554,432
    // scalars. The list fails as a whole, so a single item comes back.
    const std::string inlineChain = [] {
        std::string body = "proxies: [&a0 [x, x]";
        for (int i = 1; i <= 24; ++i) {
            body += ", &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]";
        }
        return body + "]";
    }();
    EXPECT_EQ(describe(SubscriptionYAML::items(inlineChain)), "<unreadable(too large to read)>");
}

// 64 levels are allowed and the 65th is refused, whether the levels come from block mappings, flow
// brackets, a mix of both or an alias.
TEST(SubscriptionYAMLTest, DepthLimits) {
    // The first key follows the dash at column 2 and later ones stand at columns 3, 5, 7 and so
    // on, so each opens a mapping inside the one before. Removing the last line break puts the "x"
    // on the innermost key's own line.
    auto nestedMappings = [](int levels) {
        std::string body = "proxies:\n-";
        for (int i = 0; i < levels; ++i) body += std::string(static_cast<std::size_t>(i) * 2 + 1, ' ') + "k:\n";
        body.pop_back();
        return body + " x\n";
    };
    EXPECT_TRUE(std::holds_alternative<YValue>((*SubscriptionYAML::items(nestedMappings(64)))[0]));
    EXPECT_EQ(describe(SubscriptionYAML::items(nestedMappings(65))), "<unreadable(too deeply nested)>");

    EXPECT_NE(flow(std::string(64, '[') + std::string(64, ']')).substr(0, 5), "error");
    EXPECT_EQ(flow(std::string(65, '[') + std::string(65, ']')), "error: too deeply nested");

    // Flow collections count on from the block mapping they stand in.
    auto flowInMapping = [](int open) {
        return "proxies:\n- k: " + std::string(static_cast<std::size_t>(open), '[') +
               std::string(static_cast<std::size_t>(open), ']') + "\n";
    };
    EXPECT_TRUE(std::holds_alternative<YValue>((*SubscriptionYAML::items(flowInMapping(63)))[0]));
    EXPECT_EQ(describe(SubscriptionYAML::items(flowInMapping(64))), "<unreadable(too deeply nested)>");

    // The anchored value is 10 lists deep. An alias is counted with the depth of what it stands
    // for; brackets counted in the text alone would stay at 55 and miss the nesting that results.
    auto aliased = [](int open) {
        return "[&a " + std::string(10, '[') + "x" + std::string(10, ']') + ", " + std::string(open, '[') + "*a" +
               std::string(open, ']') + "]";
    };
    EXPECT_NE(flow(aliased(53)).substr(0, 5), "error") << "54 open plus 10 is 64";
    EXPECT_EQ(flow(aliased(54)), "error: too deeply nested") << "55 open plus 10";
}

// The entries are made to fail on purpose, by a block scalar or by stray text, because a hint
// exists only on an unreadable item.
TEST(SubscriptionYAMLTest, NameHints) {
    struct Case {
        std::string entry;
        std::optional<std::string> hint;
    };
    // The hint is looked up in the raw text and not in a parsed tree, which the failed entry does
    // not have. The first "name:" counts wherever it stands, so "username: u" gives "u" and even a
    // comment can supply one. An unquoted name in a flow mapping ends at the comma, a quoted one
    // keeps it. Escapes stay undecoded, and an empty name gives no hint.
    for (const Case& c : std::vector<Case>{
             {"- username: u\n  name: n\n  x: |", "u"},
             {"- name: 'x'\n  x: |", "x"},
             {"- name: \"a, b\"\n  x: |", "a, b"},
             {"- {name: a, server: b} x", "a"},
             {"- name:\n    real\n  x: |", "real"},
             {"- name: \"\"\n  x: |", std::nullopt},
             {"- name: \"\\u0041\"\n  x: |", "\\u0041"},
             {"- # name: in a comment\n  x: |", "in a comment"},
             {"- server: a\n  x: |", std::nullopt},
         }) {
        auto items = SubscriptionYAML::items("proxies:\n" + c.entry + "\n");
        // The assertion protects the access to the first item below; a row that fails it ends the
        // test, so later rows are not run.
        ASSERT_TRUE(items && items->size() == 1) << c.entry;
        const auto* failure = std::get_if<YUnreadable>(&(*items)[0]);
        ASSERT_TRUE(failure) << c.entry;
        EXPECT_EQ(failure->nameHint, c.hint) << c.entry;
    }
}

// The forms tested singly above meet here in one body: an anchored base entry, a merge, a flow
// entry, comments and a refused entry between good ones.
TEST(SubscriptionYAMLTest, ARealisticList) {
    // Inside the raw string the indentation is part of the input, so re-indenting these lines
    // changes what is tested.
    const std::string body = R"(# provider list
port: 7890
proxy-groups: []
proxies:
  - &common
    type: ss
    cipher: aes-128-gcm
    udp: true
  - name: "HK 01"   # fast
    <<: *common
    server: hk.example.com
    port: 443
    password: 'p@ss # not a comment'
  - {name: JP, type: vmess, server: jp.example, port: 8443, uuid: 0f, alterId: 0, cipher: auto, ws-opts: {path: /ws, headers: {Host: jp.example}}}
  - name: broken
    plugin-opts: |
      mode: tls
  - name: US
    type: trojan
    server: us.example
    port: 443
    alpn:
      - h2
      - http/1.1
rules:
  - MATCH,DIRECT
)";
    auto items = SubscriptionYAML::items(body);
    ASSERT_TRUE(items);
    // The anchored base counts as an entry of its own, which makes five. The line under "rules" is
    // not among them, because that top-level key ends the list.
    ASSERT_EQ(items->size(), 5u);
    // The merged type, cipher and udp come after the entry's own keys although the merge stands
    // second in the text. The hash in the quoted password stays, while the comment behind the name
    // is gone.
    EXPECT_EQ(describe((*items)[1]),
              "{name: 'HK 01', server: 'hk.example.com', port: '443', password: 'p@ss # not a comment', type: 'ss', "
              "cipher: 'aes-128-gcm', udp: 'true'}");
    EXPECT_EQ(describe((*items)[2]),
              "{name: 'JP', type: 'vmess', server: 'jp.example', port: '8443', uuid: '0f', alterId: '0', cipher: 'auto', "
              "ws-opts: {path: '/ws', headers: {Host: 'jp.example'}}}");
    // The block scalar costs only this entry: its name still serves as the hint, and the entry
    // after it is complete.
    EXPECT_EQ(describe((*items)[3]), "unreadable(a block scalar, broken)");
    EXPECT_EQ(describe((*items)[4]),
              "{name: 'US', type: 'trojan', server: 'us.example', port: '443', alpn: ['h2', 'http/1.1']}");
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// What reading holds does not grow with the body: past the list's limit no entry is kept, and an entry
// far longer than a node is held only up to its own limit and read as too large.
TEST(SubscriptionYAMLTest, WhatReadingHoldsIsBoundedWhateverTheBodysLength) {
    // The body grows to about 2 MB of tab-indented lines that all fall to the one entry. The size
    // is reported and not the tab, so the limit on held lines takes precedence.
    std::string tabs = "proxies:\n  - a\n";
    for (int i = 0; i < 400'000; ++i) tabs += "\t- \r\n";
    auto one = SubscriptionYAML::items(tabs);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u) << "tab lines belong to the entry above them";
    EXPECT_EQ(describe(one->front()), "unreadable(too large to read)");

    std::string many = "proxies:\n";
    // Twice the limit of bare dashes makes sure that a reader which kept every entry would be
    // noticed by the count.
    for (std::size_t i = 0; i < 2 * SubscriptionYAML::itemLimit; ++i) many += "- \r\n";
    auto bounded = SubscriptionYAML::items(many);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), SubscriptionYAML::itemLimit + 1) << "one past the limit, then no more";

    std::string longEntry = "proxies:\n- name: long\n";
    // With the name line in front, the entry has exactly one line more than the limit. The name
    // still reaches the hint because it stands on the first line, and "- b" must be found behind
    // the cut.
    for (std::size_t i = 0; i < SubscriptionYAML::entryLineLimit; ++i) longEntry += "  k" + std::to_string(i) + ": v\n";
    longEntry += "- b\n";
    auto cut = SubscriptionYAML::items(longEntry);
    ASSERT_TRUE(cut && cut->size() == 2);
    EXPECT_EQ(describe((*cut)[0]), "unreadable(too large to read, long)");
    EXPECT_EQ(describe((*cut)[1]), "'b'");
}

} // namespace
} // namespace muvelo
