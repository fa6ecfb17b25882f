// Recognising the format of a subscription body and splitting it into entries, as a table of bodies:
// each format, each refusal by name, and the bodies that are no list at all.
#include "app/subscriptions/SubscriptionFormatJSON.h"
#include "app/subscriptions/SubscriptionImport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace muvelo {
namespace {

using FailureKind = SubscriptionFormat::Failure::Kind;

// The bytes are copied one by one with no check or conversion, so a body may hold bytes that are
// not UTF-8, as the "not UTF-8" row needs.
Bytes formatBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string base64Of(std::string_view text) { return base64Encoded(formatBytes(text)); }
// Turns standard Base64 into the URL-safe alphabet and drops the padding, so "ab+/cQ==" becomes
// "ab-_cQ". An empty string stays empty, because the loop tests for that before it looks at the
// last character.
std::string urlSafeUnpadded(std::string text) {
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}
// Ends each piece of 20 characters with CRLF, the last one included. substr stops at the end of
// the text, so 45 characters give lines of 20, 20 and 5. As 20 is a multiple of four, no group of
// four Base64 characters is split between lines.
std::string brokenIntoLines(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 20) out += text.substr(i, 20) + "\r\n";
    return out;
}

// A body's outcome in brief: the failure (with its format name), or one letter per entry: C for a
// candidate, S for a skipped entry.
std::string outline(const SubscriptionFormat::Detection& detection) {
    if (const auto* failure = std::get_if<SubscriptionFormat::Failure>(&detection)) {
        // The kind's numeric value picks the name, so this list has to follow the order in which
        // Failure::Kind declares its values. A kind put in between would shift the names after it,
        // and one added at the end would read past the array.
        static const char* names[] = {"unsupportedFormat", "empty", "notText", "webPage", "unrecognized", "tooManyNodes"};
        std::string out = names[static_cast<int>(failure->kind)];
        // The format is shown only when the failure carries one, as in "unsupportedFormat(Surge /
        // Loon)"; the other failures stay a bare name.
        if (!failure->format.empty()) out += "(" + failure->format + ")";
        return out;
    }
    std::string out;
    for (const auto& entry : std::get<std::vector<SubscriptionEntry>>(detection)) {
        out += std::holds_alternative<SubscriptionCandidate>(entry) ? "C" : "S";
    }
    // A recognised list without entries reads "none", which keeps it apart from "empty", the
    // failure for a body with nothing in it.
    return out.empty() ? "none" : out;
}

const std::string yamlList = "proxies:\n  - {name: A, type: socks5, server: a.example, port: 1080}\n"
                             "  - {name: B, type: socks5, server: b.example, port: 1081}\n";
// Four lines, but two entries: the comment and the blank line give none. The vless link is a
// candidate and the wireguard link a skipped entry, hence "CS" wherever this list is used.
const std::string linkList = "vless://id@a.example:443#A\n# a comment\n\nwireguard://b.example:51820#B\n";
const std::string sip008 = R"({"version":1,"servers":[{"server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p","remarks":"S1"}]})";

TEST(SubscriptionFormatTest, BodiesAsATable) {
    struct Case {
        std::string what;
        std::string body;
        std::string outcome;
    };
    // Several rows fix an order or a boundary. Broken JSON is read on as text, so a list below a
    // stray brace still counts. An array is a list once it holds a server, and then its other
    // items are skipped entries; [1,2,3] holds none and is unrecognized. Base64 is unwrapped once,
    // so Base64 of Base64 is refused. The "x" added to the links makes 71 bytes, which encode with
    // one "=" to strip, and as a line without a link it adds no entry. "QUJDR" has five
    // characters, a length no Base64 text can have.
    for (const Case& c : std::vector<Case>{
             {"empty", "", "empty"},
             {"a byte-order mark, spaces and line breaks", "\xEF\xBB\xBF \r\n\t\n", "empty"},
             {"not UTF-8", "proxies:\n  - \xFF\n", "notText"},
             {"an HTML page", "  <!DOCTYPE html><html><body>Expired</body></html>", "webPage"},
             {"an XML document", "<?xml version=\"1.0\"?><a/>", "webPage"},
             {"a YAML list", yamlList, "CC"},
             {"a YAML list after a byte-order mark", "\xEF\xBB\xBF" + yamlList, "CC"},
             {"a YAML Proxy list", "Proxy:\n  - {name: A, type: socks5, server: a.example, port: 1080}\n", "C"},
             {"an empty YAML list", "proxies: []\n", "none"},
             {"proxy providers alone", "proxy-providers:\n  p:\n    type: http\n", "unsupportedFormat(Clash proxy-providers)"},
             {"proxy providers beside a list", "proxy-providers:\n  p: {}\n" + yamlList, "CC"},
             {"a JSON object with proxies", R"({"proxies":[{"name":"A","type":"socks5","server":"a.example","port":1080}]})", "C"},
             {"a JSON object whose proxies is no array", R"({"proxies":{"a":1}})", "none"},
             {"SIP008", sip008, "C"},
             {"SIP008 with no servers", R"({"servers":[]})", "none"},
             {"SIP008 as an array", R"([1,{"server":"s","server_port":1,"method":"aes-128-gcm"}])", "SC"},
             {"sing-box JSON", R"({"outbounds":[{"type":"direct"}]})", "unsupportedFormat(sing-box / Xray JSON)"},
             {"JSON with none of the keys", R"({"proxies-x":1})", "unrecognized"},
             {"a JSON array of no servers", R"([1,2,3])", "unrecognized"},
             {"broken JSON read on as text", "{\nproxies:\n  - {name: A, type: socks5, server: a.example, port: 1080}\n", "C"},
             {"share links", linkList, "CS"},
             {"share links beside a Surge line", "[Proxy]\n" + linkList, "CS"},
             {"a Surge section", "[general]\nloglevel = notify\n[proxy]\n", "unsupportedFormat(Surge / Loon)"},
             {"a Surge proxy line", "HK = ss, hk.example, 8388, encrypt-method=aes-128-gcm\n", "unsupportedFormat(Surge / Loon)"},
             {"lines without a link", "ss:/broken\n://nothing\nhello world\n", "unrecognized"},
             {"Base64 of links", base64Of(linkList), "CS"},
             {"URL-safe unpadded Base64 of links", urlSafeUnpadded(base64Of(linkList + "x")), "CS"},
             {"Base64 in lines", brokenIntoLines(base64Of(linkList)), "CS"},
             {"Base64 of a YAML list", base64Of(yamlList), "CC"},
             {"Base64 of SIP008", base64Of(sip008), "C"},
             {"Base64 of Base64", base64Of(base64Of(linkList)), "unrecognized"},
             {"Base64 of a web page", base64Of("<html></html>"), "webPage"},
             {"Base64 of white space", base64Of("  \n  "), "empty"},
             {"Base64 of bytes that are no text", base64Of("\xFF\xFE\xFD"), "unrecognized"},
             {"Base64 one letter too long", "QUJDR", "unrecognized"},
             {"a bare word", "hello", "unrecognized"},
         }) {
        // The row's description goes into the message, and EXPECT lets the remaining rows run
        // after one fails.
        EXPECT_EQ(outline(SubscriptionFormat::detect(formatBytes(c.body))), c.outcome) << c.what;
    }
}

// One test per format, so that the five large reads run side by side.
class SubscriptionFormatLimit : public ::testing::TestWithParam<std::string> {
protected:
    // Builds a body of exactly count entries in the named shape. The format strings must match
    // those given to the suite below: an unknown name would start with nothing and then fall
    // through to the bare server objects.
    static std::string body(const std::string& format, std::size_t count) {
        const std::string server = R"({"server":"h","server_port":1,"method":"aes-128-gcm"})";
        std::string out = format == "YAML" ? "proxies:\n" : format == "servers" ? R"({"servers":[)"
                        : format == "proxies" ? R"({"proxies":[)" : format == "SIP008 array" ? "[" : "";
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            // The first entry takes no comma in the JSON shapes, which keeps the body valid JSON;
            // YAML and links separate their entries by line breaks. The last branch serves both
            // "servers" and "SIP008 array", which differ only in what surrounds the objects.
            if (format == "YAML") out += "  - {name: N" + n + ", type: socks5, server: h, port: 1}\n";
            else if (format == "links") out += "wireguard://h:1#N" + n + "\n";
            else if (format == "proxies") out += std::string(i ? "," : "") + R"({"name":"N","type":"socks5","server":"h","port":1})";
            else out += (i ? "," : "") + server;
        }
        // The extra line holds no link and must not count: with exactly entryLimit links before it
        // the body is still accepted. YAML needs nothing to close it.
        if (format == "links") out += "not a link\n";
        else if (format == "servers" || format == "proxies") out += "]}";
        else if (format == "SIP008 array") out += "]";
        return out;
    }
};

TEST_P(SubscriptionFormatLimit, FiftyThousandEntriesAtMost) {
    // Both sides of the boundary are read: entryLimit entries are accepted in full, and a single
    // one more refuses the whole body instead of cutting it short.
    for (std::size_t count : {SubscriptionFormat::entryLimit, SubscriptionFormat::entryLimit + 1}) {
        const auto read = SubscriptionFormat::detect(formatBytes(body(GetParam(), count)));
        if (count > SubscriptionFormat::entryLimit) {
            // If the body was accepted after all, the kind "empty" takes the failure's place, so
            // the comparison fails normally and std::get does not throw.
            EXPECT_EQ(std::get_if<SubscriptionFormat::Failure>(&read) ? std::get<SubscriptionFormat::Failure>(read).kind : FailureKind::empty,
                      FailureKind::tooManyNodes);
        } else {
            // The outline has one letter per entry and could run to tens of thousands, so the
            // message shows only the first 40.
            ASSERT_TRUE(std::holds_alternative<std::vector<SubscriptionEntry>>(read)) << outline(read).substr(0, 40);
            EXPECT_EQ(std::get<std::vector<SubscriptionEntry>>(read).size(), count);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, SubscriptionFormatLimit,
                         ::testing::Values("YAML", "links", "servers", "proxies", "SIP008 array"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             // GoogleTest does not take spaces in the names of parameterised
                             // tests, so "SIP008 array" becomes "SIP008array". The cast is needed
                             // because isalnum is undefined for negative char values.
                             for (char c : info.param) if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

TEST(SubscriptionFormatTest, SIP008Servers) {
    // sip008Entry takes the list's own value type, so the JSON goes through yamlValue first, and
    // numbers reach it as scalars of text.
    const auto value = [](std::string_view json) { return SubscriptionFormat::yamlValue(nlohmann::json::parse(json)); };
    SubscriptionCandidate expected;
    expected.name = "S1";
    expected.draft.name = "S1";
    expected.draft.type = ProxyType::shadowsocks;
    expected.draft.host = "s.example";
    expected.draft.port = 8388;
    expected.draft.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
    expected.secret = "p";
    // The object says nothing about UDP, yet the candidate states it as supported.
    expected.statedUDP = true;
    EXPECT_EQ(SubscriptionFormat::sip008Entry(value(R"({"server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p","remarks":"S1"})")),
              SubscriptionEntry(expected));
    // Without remarks the name is made of host and port. An IPv6 host loses its brackets in the
    // draft and keeps them in the name, and the port may be a string. A missing password gives an
    // empty secret, not an absent one.
    expected.name = "[2001:db8::1]:8388";
    expected.draft.name = expected.name;
    expected.draft.host = "2001:db8::1";
    expected.secret = "";
    EXPECT_EQ(SubscriptionFormat::sip008Entry(value(R"({"server":"[2001:db8::1]","server_port":"8388","method":"aes-256-gcm"})")),
              SubscriptionEntry(expected));
    using K = SubscriptionSkipReason::Kind;
    // The same reason serves an object that lacks its port and a value that is no object at all;
    // the latter has no name to show either.
    const SubscriptionSkippedNode missing{"R", "ss", {K::invalid, "a server without an address, port or method"}};
    EXPECT_EQ(SubscriptionFormat::sip008Entry(value(R"({"server":"s","method":"aes-256-gcm","remarks":"R"})")), SubscriptionEntry(missing));
    EXPECT_EQ(SubscriptionFormat::sip008Entry(value("7")), SubscriptionEntry(SubscriptionSkippedNode{std::nullopt, "ss", missing.reason}));
    // The address is complete here, so the skipped entry is named "s:1" and the reason gives the
    // refused cipher.
    EXPECT_EQ(SubscriptionFormat::sip008Entry(value(R"({"server":"s","server_port":1,"method":"rc4-md5x"})")),
              SubscriptionEntry(SubscriptionSkippedNode{"s:1", "ss", {K::unsupportedOption, "cipher rc4-md5x"}}));
}

TEST(SubscriptionFormatTest, JSONValuesTakeTheListShape) {
    using V = SubscriptionYAMLValue;
    // Booleans and numbers become their text, while null keeps a form of its own. nlohmann::json
    // sorts object keys, so "a" comes first although the text begins with "b".
    EXPECT_EQ(SubscriptionFormat::yamlValue(nlohmann::json::parse(R"({"b":[true,1,2.5,null,"x"],"a":false})")),
              V::mapping({{"a", V::scalar("false")},
                          {"b", V::sequence({V::scalar("true"), V::scalar("1"), V::scalar("2.5"), V::null(), V::scalar("x")})}}));
}

TEST(SubscriptionFormatTest, LooksLikeBase64) {
    // Only the characters are judged, not length or padding: empty text passes, and so does a mix
    // of both alphabets with "=" and white space. A true answer therefore does not promise that
    // the text decodes.
    EXPECT_TRUE(SubscriptionFormat::looksLikeBase64(""));
    EXPECT_TRUE(SubscriptionFormat::looksLikeBase64("QUJD-_+/=\r\n \t"));
    EXPECT_FALSE(SubscriptionFormat::looksLikeBase64("QUJD!"));
    // The letter is a valid UTF-8 character, but its two bytes lie outside ASCII and so outside
    // both alphabets.
    EXPECT_FALSE(SubscriptionFormat::looksLikeBase64("QUJD\xC3\xA9"));
}

} // namespace
} // namespace muvelo
