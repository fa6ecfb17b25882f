/*
 * Pins down how JSON text is read into C++ values and written back, including the exact kind, path
 * and wording of errors. A large table runs each text through reading<T>, which folds success and
 * failure into one string so that both fit the same row. Small local types supply to_json and
 * from_json built on Writer and Reader, and thereby exercise members, nested objects and
 * enumerations with values. The remaining tests cover what the table cannot show: output rules,
 * encoding errors, lenient lists and enums, and round trips.
 */
#include "shared/json/Coding.h"

#include <gtest/gtest.h>

#include <functional>

namespace muvelo::json {
namespace {

enum class Mode { proxy, direct, block };
// Ties each value to its text. The match is exact, so Direct with a capital is refused, and a
// value outside this list cannot be encoded.
MUVELO_JSON_ENUM(Mode, {Mode::proxy, "proxy"}, {Mode::direct, "direct"}, {Mode::block, "block"})

// A record with one member of each kind the rules cover.
struct Probe {
    std::string name;
    std::optional<std::string> note;
    // The reader passes its own default of 7, so the two numbers have to be changed together.
    int64_t count = 7;
    std::optional<Mode> mode;
    bool operator==(const Probe&) const = default;
};

void to_json(nlohmann::json& j, const Probe& v) {
    // Both set and setIfPresent leave out an optional without a value, so note and mode disappear
    // from the output instead of becoming null.
    Writer w(j);
    w.set("name", v.name);
    w.setIfPresent("note", v.note);
    w.set("count", v.count);
    w.set("mode", v.mode);
}

void from_json(const nlohmann::json& j, Probe& v) {
    // The three calls differ only when a member is absent or null: required fails, optional gives
    // no value, and value gives the default. A member of the wrong kind fails in all three, so a
    // count of "3" as text is an error and does not become 7.
    Reader r(j);
    v.name = r.required<std::string>("name");
    v.note = r.optional<std::string>("note");
    v.count = r.value<int64_t>("count", 7);
    v.mode = r.optional<Mode>("mode");
}

// An enumeration with associated values: "proxy" with an unlabelled UUID, "direct" without values.
struct Target {
    std::optional<UUID> proxy; // none: direct
    bool operator==(const Target&) const = default;
};

void to_json(nlohmann::json& j, const Target& v) {
    Writer w(j);
    // The case name becomes the key of an inner object. The unlabelled value goes under _0, and a
    // case without values still writes an empty object, as in {"direct":{}}.
    if (v.proxy) w.singleCase("proxy").set("_0", *v.proxy);
    else w.singleCase("direct");
}

void from_json(const nlohmann::json& j, Target& v) {
    Reader r(j);
    // The index is the position in the list given here, 0 for proxy and 1 for direct, so
    // reordering the names would swap the meaning below. Exactly one of them must be present;
    // unknown keys are not counted.
    auto c = r.singleCase({"proxy", "direct"});
    v.proxy = c.index == 0 ? std::optional(c.payload.required<UUID>("_0")) : std::nullopt;
}

// The reading of `text` as T, written back ("=" + JSON), or the error ("!" kind "|" path "|" explanation).
template <class T>
std::string reading(std::string_view text) {
    try {
        // Writing the value back checks both directions in one row: the text 2.0 read as int gives
        // =2. Only a DecodingError is turned into text.
        return std::string("=").append(encodeJSON(decodeJSON<T>(text)));
    } catch (const DecodingError& e) {
        return std::string("!")
            .append(kindName(e.kind()))
            .append("|")
            .append(codingPathText(e.codingPath()))
            .append("|")
            .append(e.debugDescription());
    }
}

struct Case {
    const char* what;
    // Holds reading<T> for the type of the row, which lets rows of different types share one
    // table.
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string expected; // "=json" exactly, or a prefix of "!kind|path|explanation"
};

// The quotes are part of the constants, so they serve as whole JSON texts and also as object keys
// in the map rows.
const std::string kLower = "\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\"";
const std::string kUpper = "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";

// Number rows separate value from notation: 2.0 and 1e2 are integral and read as the ints 2 and
// 100, while 1.5 is refused. The limit that is broken decides the message. 1e400 exceeds even a
// double, so the text as a whole is rejected as invalid JSON, whereas 1e39 fits a double but not a
// float and is reported by its number.
const std::vector<Case>& cases() {
    // Built on the first call and kept, since the function returns a reference to it. In the
    // nesting rows, 128 opening brackets still parse and fail only because a Probe is no array;
    // with 100000 the parser stops at the bracket in byte 129, the first one past the limit. List
    // indexes in paths start at 0, so [1].count is the second element.
    static const std::vector<Case> table = {
        // Dates: seconds since 2001 with fraction.
        {"date with fraction", reading<Date>, "12.375", "=12.375"},
        {"date before 2001", reading<Date>, "-1.5", "=-1.5"},
        {"date integral", reading<Date>, "5", "=5.0"},
        {"date as ISO text", reading<Date>, "\"2001-01-01T00:00:00Z\"", "!typeMismatch||Expected to decode Double but found a string"},
        {"date out of range", reading<Date>, "1e400", "!dataCorrupted||The given data was not valid JSON."},
        {"float out of range", reading<float>, "1e39", "!dataCorrupted||Parsed JSON number <1e+39> does not fit in Float."},
        // Base64, standard alphabet with padding.
        {"base64", reading<Bytes>, "\"AQID\"", "=\"AQID\""},
        {"base64 empty", reading<Bytes>, "\"\"", "=\"\""},
        {"base64 one pad", reading<Bytes>, "\"AQI=\"", "=\"AQI=\""},
        {"base64 two pads", reading<Bytes>, "\"AQ==\"", "=\"AQ==\""},
        {"base64 unpadded", reading<Bytes>, "\"AQI\"", "!dataCorrupted||Encountered Data is not valid Base64."},
        {"base64 three pads", reading<Bytes>, "\"A===\"", "!dataCorrupted|"},
        {"base64 pad inside", reading<Bytes>, "\"AQ=I\"", "!dataCorrupted|"},
        {"base64 pad then data", reading<Bytes>, "\"AQ==AQID\"", "!dataCorrupted|"},
        {"base64 space", reading<Bytes>, "\"AQ I\"", "!dataCorrupted|"},
        {"base64 line break", reading<Bytes>, "\"AQID\\n\"", "!dataCorrupted|"},
        {"base64 URL-safe", reading<Bytes>, "\"-_-_\"", "!dataCorrupted|"},
        {"base64 as number", reading<Bytes>, "12", "!typeMismatch|"},
        // UUID: written upper-case, read in either case.
        {"uuid lower", reading<UUID>, kLower, "=" + kUpper},
        {"uuid upper", reading<UUID>, kUpper, "=" + kUpper},
        {"uuid mixed", reading<UUID>, "\"e621E1F8-c36c-495A-93fc-0C247A3E6E5f\"", "=" + kUpper},
        {"uuid short", reading<UUID>, "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5\"", "!dataCorrupted||Attempted to decode UUID"},
        {"uuid without dashes", reading<UUID>, "\"E621E1F8C36C495A93FC0C247A3E6E5F\"", "!dataCorrupted|"},
        {"uuid bad digit", reading<UUID>, "\"G621E1F8-C36C-495A-93FC-0C247A3E6E5F\"", "!dataCorrupted|"},
        {"uuid misplaced dash", reading<UUID>, "\"E621E1F-8C36C-495A-93FC-0C247A3E6E5F\"", "!dataCorrupted|"},
        {"uuid braces", reading<UUID>, "\"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}\"", "!dataCorrupted|"},
        {"uuid as number", reading<UUID>, "1", "!typeMismatch|"},
        // Integers: integral and in range.
        {"uint8 max", reading<uint8_t>, "255", "=255"},
        {"uint8 too large", reading<uint8_t>, "300", "!dataCorrupted||Parsed JSON number <300> does not fit in UInt8."},
        {"uint8 negative", reading<uint8_t>, "-1", "!dataCorrupted||Parsed JSON number <-1> does not fit in UInt8."},
        {"int fraction", reading<int>, "1.5", "!dataCorrupted||Parsed JSON number <1.5> does not fit in Int32."},
        {"int written with fraction", reading<int>, "2.0", "=2"},
        {"int with exponent", reading<int>, "1e2", "=100"},
        {"int8 min", reading<int8_t>, "-128", "=-128"},
        {"int32 below range", reading<int32_t>, "-2147483649", "!dataCorrupted|"},
        {"int64 max", reading<int64_t>, "9223372036854775807", "=9223372036854775807"},
        {"int64 above range", reading<int64_t>, "9223372036854775808", "!dataCorrupted||Parsed JSON number <9223372036854775808> does not fit in Int64."},
        {"uint64 max", reading<uint64_t>, "18446744073709551615", "=18446744073709551615"},
        {"uint64 beyond", reading<uint64_t>, "18446744073709551616", "!dataCorrupted|"},
        {"int as text", reading<int>, "\"1\"", "!typeMismatch||Expected to decode Int32 but found a string instead."},
        {"int as boolean", reading<int>, "true", "!typeMismatch||Expected to decode Int32 but found a boolean instead."},
        {"int null", reading<int>, "null", "!valueNotFound||Expected Int32 value but found null instead."},
        // Booleans, texts and doubles must be of their own kind.
        {"bool", reading<bool>, "false", "=false"},
        {"bool as number", reading<bool>, "1", "!typeMismatch||Expected to decode Bool but found a number instead."},
        {"bool as text", reading<bool>, "\"true\"", "!typeMismatch|"},
        {"double as text", reading<double>, "\"1\"", "!typeMismatch|"},
        {"text as number", reading<std::string>, "1", "!typeMismatch||Expected to decode String"},
        // Records: required, optional, defaulted, unknown members.
        {"only required", reading<Probe>, R"({"name":"a"})", R"(={"count":7,"name":"a"})"},
        {"null reads as absent", reading<Probe>, R"({"name":"a","note":null,"count":null,"mode":null})", R"(={"count":7,"name":"a"})"},
        {"all present", reading<Probe>, R"({"name":"a","note":"n","count":3,"mode":"direct"})", R"(={"count":3,"mode":"direct","name":"a","note":"n"})"},
        {"unknown members ignored", reading<Probe>, R"({"name":"a","zzz":{"deep":[1,null]}})", R"(={"count":7,"name":"a"})"},
        {"required missing", reading<Probe>, R"({"note":"n"})", "!keyNotFound|name|No value associated with key \"name\"."},
        {"required null", reading<Probe>, R"({"name":null})", "!valueNotFound|name|Expected String value but found null instead."},
        {"optional of wrong kind", reading<Probe>, R"({"name":"a","note":1})", "!typeMismatch|note|"},
        {"default of wrong kind", reading<Probe>, R"({"name":"a","count":"3"})", "!typeMismatch|count|"},
        {"record as array", reading<Probe>, "[]", "!typeMismatch||Expected to decode an object but found an array instead."},
        {"enum text unknown", reading<Probe>, R"({"name":"a","mode":"Direct"})", "!dataCorrupted|mode|Cannot initialize Mode from invalid String value Direct"},
        {"enum as number", reading<Probe>, R"({"name":"a","mode":1})", "!typeMismatch|mode|"},
        // Enumerations with associated values.
        {"case with _0", reading<Target>, R"({"proxy":{"_0":)" + kLower + "}}", R"(={"proxy":{"_0":)" + kUpper + "}}"},
        {"case without values", reading<Target>, R"({"direct":{}})", R"(={"direct":{}})"},
        {"case and unknown member", reading<Target>, R"({"direct":{},"other":1})", R"(={"direct":{}})"},
        {"no case", reading<Target>, R"({"other":{}})", "!typeMismatch||Invalid number of keys found, expected one."},
        {"empty object", reading<Target>, "{}", "!typeMismatch||Invalid number of keys found, expected one."},
        {"two cases", reading<Target>, R"({"direct":{},"proxy":{"_0":)" + kUpper + "}}", "!typeMismatch||Invalid number of keys found, expected one."},
        {"case payload not an object", reading<Target>, R"({"direct":[]})", "!typeMismatch|direct|"},
        {"case payload missing _0", reading<Target>, R"({"proxy":{}})", "!keyNotFound|proxy._0|"},
        {"case payload bad _0", reading<Target>, R"({"proxy":{"_0":"x"}})", "!dataCorrupted|proxy._0|"},
        // Lists are strict.
        {"list", reading<std::vector<std::string>>, R"(["a","b"])", R"(=["a","b"])"},
        {"list with a bad element", reading<std::vector<std::string>>, R"(["a",1])", "!typeMismatch|[1]|"},
        {"list of records with a bad one", reading<std::vector<Probe>>, R"([{"name":"a"},{"name":"b","count":1.5}])", "!dataCorrupted|[1].count|"},
        {"list as object", reading<std::vector<int>>, "{}", "!typeMismatch||Expected to decode Array but found an object instead."},
        {"list of optionals", reading<std::vector<std::optional<int>>>, "[1,null]", "=[1,null]"},
        {"set", reading<std::set<int>>, "[3,1,3]", "=[1,3]"},
        // Maps keyed by text and by UUID text.
        {"map by text", reading<std::map<std::string, int>>, R"({"b":2,"a":1})", R"(={"a":1,"b":2})"},
        {"map value bad", reading<std::map<std::string, int>>, R"({"a":"x"})", "!typeMismatch|a|"},
        {"map by uuid", reading<std::map<UUID, std::string>>, "{" + kLower + R"(:"x"})", "={" + kUpper + R"(:"x"})"},
        {"map by bad uuid", reading<std::map<UUID, std::string>>, R"({"nope":"x"})", "!dataCorrupted|nope|"},
        {"map as array", reading<std::unordered_map<std::string, int>>, "[]", "!typeMismatch||Expected to decode Dictionary"},
        {"nested path", reading<std::map<std::string, std::vector<Probe>>>, R"({"k":[{"name":"a"},{"name":"b","mode":"x"}]})", "!dataCorrupted|k[1].mode|"},
        // Malformed text is dataCorrupted at the top level.
        {"empty text", reading<Probe>, "", "!dataCorrupted||The given data was not valid JSON."},
        {"unclosed object", reading<Probe>, "{", "!dataCorrupted||The given data was not valid JSON."},
        {"trailing comma", reading<Probe>, R"({"name":"a",})", "!dataCorrupted|"},
        {"trailing garbage", reading<Probe>, R"({"name":"a"} x)", "!dataCorrupted|"},
        {"invalid UTF-8", reading<std::string>, "\"\xff\"", "!dataCorrupted|"},
        {"bare word", reading<bool>, "nul", "!dataCorrupted|"},
        {"NaN literal", reading<double>, "NaN", "!dataCorrupted|"},
        {"nesting at the limit", reading<Probe>, std::string(128, '[') + std::string(128, ']'), "!typeMismatch||Expected to decode an object"},
        {"deep nesting", reading<Probe>, std::string(100000, '[') + std::string(100000, ']'),
         "!dataCorrupted||The given data was not valid JSON. Nesting deeper than 128 levels at byte 129."},
        // A bare value at the top level, as a payload naming one identifier.
        {"bare uuid", reading<UUID>, kLower, "=" + kUpper},
    };
    return table;
}

TEST(CodingRules, EachTextReadsAsExpected) {
    for (const auto& c : cases()) {
        std::string got = c.read(c.text);
        // Successes must match in full. Failures are compared by prefix, so a row may stop after
        // the kind or the path where the explanation does not matter.
        if (c.expected.starts_with("="))
            EXPECT_EQ(got, c.expected) << c.what;
        else
            EXPECT_TRUE(got.starts_with(c.expected)) << c.what << "\n  got:      " << got << "\n  expected: " << c.expected;
    }
}

TEST(CodingRules, PrintedDescriptionNamesKindPathAndExplanation) {
    try {
        // The second element has a boolean for its count, so the printed path must name both index
        // and member. FAIL is reached only if nothing is thrown.
        decodeJSON<std::vector<Probe>>(std::string_view(R"([{"name":"a"},{"name":"b","count":true}])"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "typeMismatch at [1].count: Expected to decode Int64 but found a boolean instead.");
    }
    try {
        // An error outside any member has an empty path, which is printed as the top level. Only
        // the start is compared, as parser details may follow.
        decodeJSON<Probe>(std::string_view("{"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("dataCorrupted at the top level: The given data was not valid JSON."))
            << e.what();
    }
}

TEST(CodingRules, WriterLeavesOutAbsentOptionalsAndWritesNoNull) {
    nlohmann::json j;
    Writer w(j);
    std::optional<int> none;
    // Each call returns the writer, so calls can be chained, and an absent optional in the chain
    // does not break it.
    w.set("a", none).setIfPresent("b", none).set("c", std::optional<int>(3)).set("d", "text");
    w.nested("e").set("f", false);
    EXPECT_EQ(dumpJSON(j), R"({"c":3,"d":"text","e":{"f":false}})");
}

TEST(CodingRules, SortedKeysAndInvalidUTF8OnOutput) {
    std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}};
    // Keys are ordered by byte value and not alphabetically: B is 0x42 and comes before a, which
    // is 0x61.
    EXPECT_EQ(encodeJSON(m, EncodeOptions{.sortedKeys = true}), R"({"B":3,"a":2,"b":1})");
    // Text that is not UTF-8 is written with replacement characters rather than failing.
    EXPECT_EQ(encodeJSON(std::string("a\xff")), "\"a\xEF\xBF\xBD\"");
}

struct Settings {
    double timeout = 0;
    bool operator==(const Settings&) const = default;
};
// Puts the number one object down, so an encoding error has to collect its path from more than one
// level.
void to_json(nlohmann::json& j, const Settings& v) { Writer(j).nested("inner").set("timeout", v.timeout); }
[[maybe_unused]] void from_json(const nlohmann::json& j, Settings& v) {
    v.timeout = Reader(j).nested("inner").required<double>("timeout");
}

TEST(CodingRules, NonFiniteNumbersAndUnlistedEnumValuesCannotBeEncoded) {
    struct Row {
        double value;
        const char* text;
    };
    for (auto [value, text] : {Row{std::numeric_limits<double>::infinity(), "Double.infinity"},
                               Row{-std::numeric_limits<double>::infinity(), "-Double.infinity"},
                               Row{std::numeric_limits<double>::quiet_NaN(), "Double.nan"}}) {
        // The map adds the outermost path part. The full path s.inner.timeout joins the map key,
        // the nested object and the member, which shows that the error gathers its path on the way
        // out through all three.
        std::map<std::string, Settings> m{{"s", Settings{value}}};
        try {
            encodeJSON(m);
            FAIL() << text;
        } catch (const EncodingError& e) {
            EXPECT_EQ(codingPathText(e.codingPath()), "s.inner.timeout");
            EXPECT_EQ(e.description(), std::string("invalidValue at s.inner.timeout: Unable to encode ") + text +
                                           " directly in JSON.");
        }
    }
    EXPECT_THROW(encodeJSON(Date{std::numeric_limits<double>::infinity()}), EncodingError);
    // The value 9 can be held by the enum but has no text in the list, so encoding throws instead
    // of writing a number.
    EXPECT_THROW(encodeJSON(static_cast<Mode>(9)), EncodingError);
}

TEST(CodingRules, LenientListReplacesOrSkipsWithTheElementsError) {
    // Elements 1 and 2 fail in different ways: one is a record with a bad member, the other is no
    // record at all. The two outer elements must survive.
    const std::string text = R"({"items":[{"name":"a"},{"name":"b","count":"x"},7,{"name":"d"}]})";
    nlohmann::json j = parseJSON(text);
    Reader r(j);

    std::vector<std::string> reasons;
    std::vector<std::size_t> failed;
    // The callback decides per failed element. A returned value takes the place of the element, so
    // the list keeps its length of 4 and later positions do not shift.
    auto replaced = r.lenientList<Probe>("items", [&](const ElementFailure& f) -> std::optional<Probe> {
        failed.push_back(f.index);
        reasons.push_back(f.error.description());
        // A Reader demands an object, so the 7 must be sorted out first or the callback would
        // throw itself. From element 1 the name b can still be read although its count is bad.
        auto name = f.element.is_object() ? Reader(f.element).optional<std::string>("name") : std::nullopt;
        Probe placeholder;
        placeholder.name = "placeholder " + name.value_or("?");
        return placeholder;
    });
    ASSERT_EQ(replaced.size(), 4u);
    EXPECT_EQ(replaced[1].name, "placeholder b");
    EXPECT_EQ(replaced[2].name, "placeholder ?");
    EXPECT_EQ(replaced[3].name, "d");
    EXPECT_EQ(failed, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(reasons[0], "typeMismatch at items[1].count: Expected to decode Int64 but found a string instead.");
    EXPECT_EQ(reasons[1], "typeMismatch at items[2]: Expected to decode an object but found a number instead.");

    std::size_t skipped = 0;
    // Returning no value drops the element, which leaves two of four. This form takes the array
    // itself and not a member name.
    auto kept = decodeLenientList<Probe>(j["items"], [&](const ElementFailure&) -> std::optional<Probe> {
        ++skipped;
        return std::nullopt;
    });
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_EQ(skipped, 2u);

    // Rethrowing fails the list with the element's full path; the list itself must still be an array.
    try {
        // A bare throw needs an exception that is being handled, so the callback has to be called
        // from within the catch block of the list reader; elsewhere it would end the program. The
        // first bad element then fails the whole list.
        r.lenientList<Probe>("items", [](const ElementFailure&) -> std::optional<Probe> { throw; });
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(codingPathText(e.codingPath()), "items[1].count");
    }
    nlohmann::json notList = parseJSON(R"({"items":{}})");
    // Leniency covers elements only. An object in place of the array throws, although this
    // callback would have skipped every failure.
    EXPECT_THROW(Reader(notList).lenientList<Probe>("items", [](const ElementFailure&) { return std::optional<Probe>(); }),
                 DecodingError);
}

TEST(CodingRules, LenientEnumFallsBackAndReportsEachTextOnce) {
    // Mode::block has two texts. Both are read, but only the first is written, and direct is left
    // out so that encoding it must fail.
    EnumTexts<Mode> texts("Mode", {{Mode::proxy, "proxy"}, {Mode::block, "block"}, {Mode::block, "reject"}});
    ReportOncePerText reported;
    std::vector<std::string> reports;
    auto read = [&](const char* text) {
        // The callback runs for unknown texts only, and its result becomes the decoded value.
        // Proxy with a capital is unknown, and although it is read twice, firstTime lets it into
        // the reports once.
        return texts.decode(parseJSON(text), [&](std::string_view unknown) {
            if (reported.firstTime(unknown)) reports.emplace_back(unknown);
            return Mode::block;
        });
    };
    EXPECT_EQ(read(R"("proxy")"), Mode::proxy);
    EXPECT_EQ(read(R"("reject")"), Mode::block);
    EXPECT_EQ(read(R"("Proxy")"), Mode::block);
    EXPECT_EQ(read(R"("Proxy")"), Mode::block);
    EXPECT_EQ(read(R"("later")"), Mode::block);
    EXPECT_EQ(reports, (std::vector<std::string>{"Proxy", "later"}));
    // The fallback is for unknown texts; a value that is no text at all is still an error.
    EXPECT_THROW(read("1"), DecodingError);

    nlohmann::json out;
    texts.encode(out, Mode::block);
    EXPECT_EQ(out, "block"); // the first text listed, never the alias
    // The alias does not add a second block, so a caller listing the cases sees each value once.
    EXPECT_EQ(texts.allCases(), (std::vector<Mode>{Mode::proxy, Mode::block}));
    EXPECT_THROW(texts.encode(out, Mode::direct), EncodingError);
}

TEST(CodingRules, BytesAndDatesRoundTrip) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    for (std::size_t n = 0; n <= 5; ++n) {
        // The lengths are 51 times n, that is 0, 51, 102, 153, 204 and 255, which stays within the
        // 256 bytes and starts with the empty case.
        Bytes b(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n * 50 + n));
        EXPECT_EQ(decodeJSON<Bytes>(encodeJSON(b)), b) << n;
    }
    // The comparison is exact, so the writer must print enough digits for the fraction to read
    // back as the same double.
    Date d{7.0000000000000001e8 + 0.123456};
    EXPECT_EQ(decodeJSON<Date>(encodeJSON(d)), d);
}

} // namespace
} // namespace muvelo::json

TEST(CodingRules, MalformedTextErrorQuotesNoInputBytes) {
    // An unterminated secret must not come back in the error text.
    try {
        // The string is never closed, so parsing fails while the password is the text last read.
        // The parse errors of nlohmann::json quote that text, so its message must not be passed on
        // unchanged, or the password would end up wherever the error is logged.
        muvelo::json::parseJSON(R"({"password": "hunter2secret)");
        FAIL() << "expected a decoding error";
    } catch (const muvelo::json::DecodingError& e) {
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
}
