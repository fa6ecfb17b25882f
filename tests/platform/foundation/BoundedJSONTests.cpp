#include "platform/foundation/BoundedJSON.h"

#include <gtest/gtest.h>

#include <string>

namespace muvelo {
namespace {

std::string nestedArrays(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(BoundedJSON, ParsesWhatTheLibraryParsesWithinTheLimit) {
    const char* texts[] = {
        R"({"id":7,"op":"hello","a":[1,-2,3.5,true,false,null,"x\"]{"],"b":{"c":{}},"u":18446744073709551615})",
        " [ ] ", "\"text\"", "0", "{\"k\":1,\"k\":2}",
    };
    for (const char* text : texts) {
        const auto value = parseBoundedJSON(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(*value, nlohmann::json::parse(text)) << text;
    }
}

TEST(BoundedJSON, NestingPastTheLimitFailsWithoutRecursion) {
    struct Case {
        std::string text;
        std::size_t limit;
        bool parses;
        std::size_t failsAt; // the byte after the first container past the limit
    };
    std::string deepObjects;
    for (int i = 0; i < 200'000; ++i) deepObjects += "{\"a\":";
    const Case cases[] = {
        {nestedArrays(4), 4, true, 0},
        {nestedArrays(5), 4, false, 5},
        {R"({"a":{"b":[{"c":[]}]}})", 5, true, 0},
        {R"({"a":{"b":[{"c":[[]]}]}})", 5, false, 18},
        // Brackets inside texts are no nesting.
        {R"([["[[[[[[", "\\\"[[[["]])", 2, true, 0},
        {nestedArrays(maximumJSONDepth), maximumJSONDepth, true, 0},
        {nestedArrays(maximumJSONDepth + 1), maximumJSONDepth, false, maximumJSONDepth + 1},
        // Deep enough to overflow any stack if anything walked it recursively.
        {nestedArrays(1'000'000), maximumJSONDepth, false, maximumJSONDepth + 1},
        {deepObjects, maximumJSONDepth, false, 5 * maximumJSONDepth + 1},
    };
    for (const auto& c : cases) {
        JSONParseFailure failure;
        const auto value = parseBoundedJSON(c.text, &failure, c.limit);
        EXPECT_EQ(value.has_value(), c.parses) << c.text.substr(0, 40);
        if (!c.parses) {
            EXPECT_EQ(failure.kind, JSONParseFailure::Kind::tooDeep) << c.text.substr(0, 40);
            EXPECT_EQ(failure.byte, c.failsAt) << c.text.substr(0, 40);
        }
    }
    JSONParseFailure failure;
    ASSERT_FALSE(parseBoundedJSON(nestedArrays(200), &failure));
    EXPECT_EQ(failure.description(), "nested deeper than 128 levels (at byte 129)");
}

// Every value counts: scalars, arrays and objects, at any depth; keys do not.
TEST(BoundedJSON, ValuesPastTheBoundFailWhateverTheirKind) {
    auto emptyObjects = [](std::size_t count) {
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
        return text + "]";
    };
    struct Case {
        std::string text;
        std::size_t values; // how many the text holds
    };
    const Case cases[] = {
        {"7", 1},
        {"\"text\"", 1},
        {"[]", 1},
        {"[1,2,3]", 4},
        {R"({"a":1,"b":{"c":null}})", 4},
        {R"([[],{},[[true]],"x"])", 7},
        {emptyObjects(1000), 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_TRUE(parseBoundedJSON(c.text, nullptr, maximumJSONDepth, c.values));
        JSONParseFailure failure;
        EXPECT_FALSE(parseBoundedJSON(c.text, &failure, maximumJSONDepth, c.values - 1));
        EXPECT_EQ(failure.kind, JSONParseFailure::Kind::tooManyValues);
        EXPECT_EQ(failure.description(), "more than " + std::to_string(c.values - 1) + " values");
    }
    // The default bound: three bytes a value are refused long before the text's end.
    JSONParseFailure failure;
    EXPECT_FALSE(parseBoundedJSON(emptyObjects(maximumJSONValues), &failure));
    EXPECT_EQ(failure.kind, JSONParseFailure::Kind::tooManyValues);
    EXPECT_EQ(failure.description(), "more than 524288 values");
}

TEST(BoundedJSON, SyntaxErrorsSayWhereAndQuoteNothing) {
    struct Case {
        const char* text;
        std::size_t byte;
    };
    const Case cases[] = {{"{\"secret\":\"hunter2\" x}", 21}, {"[1,2", 5}, {"", 1}, {"{} {}", 4}, {"\"\xff\"", 2}};
    for (const auto& c : cases) {
        JSONParseFailure failure;
        EXPECT_FALSE(parseBoundedJSON(c.text, &failure)) << c.text;
        EXPECT_EQ(failure.kind, JSONParseFailure::Kind::syntax) << c.text;
        EXPECT_EQ(failure.byte, c.byte) << c.text;
        EXPECT_EQ(failure.description().find("hunter2"), std::string::npos);
    }
    EXPECT_FALSE(parseBoundedJSON("[1,2"));
}

} // namespace
} // namespace muvelo
