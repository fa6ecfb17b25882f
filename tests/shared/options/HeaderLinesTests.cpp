// The header-lines text a person types for a stream's extra request headers, read and written.
#include "shared/options/WebSocketHeader.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Headers = std::vector<WebSocketHeader>;

TEST(HeaderLines, ReadingTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<Headers> headers;
    };
    const Case cases[] = {
        {"empty", "", Headers{}},
        {"only blanks and breaks", " \t\n|\n  ", Headers{}},
        {"line feeds", "A: 1\nB: 2", Headers{{"A", "1"}, {"B", "2"}}},
        {"vertical bars split alike", "A: 1|B: 2", Headers{{"A", "1"}, {"B", "2"}}},
        {"blanks around name and value", " \tX-Key \t:\t v \t", Headers{{"X-Key", "v"}}},
        {"a line ending in its colon", "X-Empty:", Headers{{"X-Empty", ""}}},
        {"further colons stay in the value", "Origin: https://a.example:8443", Headers{{"Origin", "https://a.example:8443"}}},
        {"a repeated name gives two", "Dup: 1\nDup: 2", Headers{{"Dup", "1"}, {"Dup", "2"}}},
        {"a tab inside the value stays", "A: one\ttwo", Headers{{"A", "one\ttwo"}}},
        {"tchar punctuation in a name", "X!#$%&'*+-.^_`|~: v", std::nullopt},  // "|" splits the line
        {"tchar punctuation without the bar", "X!#$%&'*+-.^_`~: v", Headers{{"X!#$%&'*+-.^_`~", "v"}}},
        {"starts with its colon", ": v", std::nullopt},
        {"no colon", "Host example.com", std::nullopt},
        {"a space in the name", "Bad Name: v", std::nullopt},
        {"a parenthesis in the name", "Bad(Name): v", std::nullopt},
        {"a backslash in the name", "A\\B: v", std::nullopt},
        {"a letter outside ASCII in the name", "N\xC3\xA4me: v", std::nullopt},
        {"a no-break space before the name is not trimmed", "\xC2\xA0" "A: v", std::nullopt},
        {"one bad line spoils the text", "A: 1\nbad\nB: 2", std::nullopt},
        {"a carriage return and line feed do not split", "A: 1\r\nB: 2", std::nullopt},
        {"a lone carriage return", "A: 1\r", std::nullopt},
        {"another control character in the value", std::string("A: x\x01y"), std::nullopt},
        {"a zero byte in the value", std::string("A: x\0y", 6), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WebSocketHeader::parseLines(c.text), c.headers);
    }
}

TEST(HeaderLines, WritingTableAndReadingBack) {
    struct Case {
        Headers headers;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{"Host", "cdn.example"}}, "Host: cdn.example"},
        {{{"A", "1"}, {"B", ""}, {"A", "2"}}, "A: 1\nB: \nA: 2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WebSocketHeader::linesText(c.headers), c.text);
        EXPECT_EQ(WebSocketHeader::parseLines(c.text), c.headers) << c.text;
    }
    // A value holding a vertical bar is written as it is but splits when read back.
    EXPECT_EQ(WebSocketHeader::linesText({{"A", "x|y: z"}}), "A: x|y: z");
    EXPECT_EQ(WebSocketHeader::parseLines("A: x|y: z"), (Headers{{"A", "x"}, {"y", "z"}}));
}

} // namespace
} // namespace muvelo
