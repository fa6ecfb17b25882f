// The split of share links into their parts, the option lookup, percent-decoding, plugin options,
// JSON field texts and the lenient Base64 the link readers and body detection share.
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionLinkParts.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using Item = LinkParts::QueryItem;

// A row expecting nullopt is a link that parse must refuse outright. The default port stands in
// just when the text has no port part: "host.example" with 1080 becomes port 1080, while
// "host.example:" with 80 is refused because the colon promises a port that never comes.
TEST(LinkPartsTest, SplitsLinks) {
    struct Row {
        std::string text;
        std::optional<std::int64_t> defaultPort;
        std::optional<LinkParts> parts;
    };
    // Builds the expected value already wrapped in an optional, so a row can hold either it or
    // nullopt. User information is given as written in the link, while host, path, items and
    // fragment are given decoded.
    const auto parts = [](std::optional<std::string> userinfo, std::string host, std::optional<std::int64_t> port, std::string path,
                          std::vector<Item> items, std::optional<std::string> fragment) {
        return std::optional<LinkParts>(LinkParts{std::move(userinfo), std::move(host), port, std::move(path), std::move(items), std::move(fragment), {}});
    };
    // User information stays encoded ("u%40x") because credentials() splits it at the colon and
    // decodes afterwards; decoding earlier could create a false separator. In
    // "a=1&&=x&b&a=2&c=d=e" the empty piece and the keyless "=x" vanish, "b" gets an empty value,
    // both "a" items stay in order, and "c" splits at its first "=". A fragment of blanks counts
    // as none.
    const std::vector<Row> rows = {
        // The inner "@" is followed by text that still holds the next "@", so it stays in the password.
        {"user:p@ss@host.example:8388/path?a=1#name", std::nullopt, parts("user:p@ss", "host.example", 8388, "/path", {{"a", "1"}}, "name")},
        {"[2001:db8::1]:8443/ws?type=ws#a%20b", std::nullopt, parts(std::nullopt, "2001:db8::1", 8443, "/ws", {{"type", "ws"}}, "a b")},
        {"[2001:db8::1]", 443, parts(std::nullopt, "2001:db8::1", 443, "", {}, std::nullopt)},
        {"[2001:db8::1]:", 443, std::nullopt},
        {"[]:443", 443, std::nullopt},
        {"[::1]x", 443, std::nullopt},
        {"host.example:0", std::nullopt, std::nullopt},
        {"host.example:65536", std::nullopt, std::nullopt},
        {"host.example:", 80, std::nullopt},
        {"host.example:+443", std::nullopt, parts(std::nullopt, "host.example", 443, "", {}, std::nullopt)},
        {"host.example", 1080, parts(std::nullopt, "host.example", 1080, "", {}, std::nullopt)},
        {"host.example", std::nullopt, parts(std::nullopt, "host.example", std::nullopt, "", {}, std::nullopt)},
        {"", 443, std::nullopt},
        {"#only", 443, std::nullopt},
        {":443", std::nullopt, std::nullopt},
        // An unbracketed IPv6 address splits at its last colon.
        {"2001:db8::1:443", std::nullopt, parts(std::nullopt, "2001:db8::1", 443, "", {}, std::nullopt)},
        {"u@h.example:1?a=1&&=x&b&a=2&c=d=e#%20%20", std::nullopt,
         parts("u", "h.example", 1, "", {{"a", "1"}, {"b", ""}, {"a", "2"}, {"c", "d=e"}}, std::nullopt)},
        {"u%40x@h%2Dx.example:2/a%2Fb?k%31=v%20w", std::nullopt, parts("u%40x", "h-x.example", 2, "/a/b", {{"k1", "v w"}}, std::nullopt)},
        {"h.example:3?#frag", std::nullopt, parts(std::nullopt, "h.example", 3, "", {}, "frag")},
        // An "@" after the query start does not end user information.
        {"h.example:4?email=a@b.example", std::nullopt, parts(std::nullopt, "h.example", 4, "", {{"email", "a@b.example"}}, std::nullopt)},
        {"\th.example:5 ", std::nullopt, parts(std::nullopt, "h.example", 5, "", {}, std::nullopt)},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LinkParts::parse(row.text, row.defaultPort), row.parts) << row.text;
    }
    // Many "@" in a user information: only the last one is followed by an authority.
    std::string many;
    // Builds 4000 characters. An "@" before the last is followed by text that holds another one,
    // so the search has to pass over 1999 of them before it accepts a separator.
    for (int i = 0; i < 2000; ++i) many += "a@";
    EXPECT_EQ(LinkParts::parse(many + "h.example:1", std::nullopt),
              parts(many.substr(0, many.size() - 1), "h.example", 1, "", {}, std::nullopt));
}

// Stricter than parse: user information is refused, and "a:1:2" fails although parse splits the
// unbracketed "2001:db8::1:443" at its last colon. A port may be missing, but one that is written
// must be valid, so "host.example:x" and "[::1]:0" both fail.
TEST(LinkPartsTest, Authorities) {
    for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"host.example", true}, {"host.example:443/p", true}, {"host.example:x", false}, {"a@b", false}, {"", false},
             {"/path", false}, {"[::1]:443?x", true}, {"[::1]:0", false}, {"a:1:2", false}, {"h:1@g:2", false}}) {
        EXPECT_EQ(LinkParts::isAuthority(text), expected) << text;
    }
}

TEST(LinkPartsTest, OptionLookup) {
    auto parts = *LinkParts::parse("h.example:1?sni=a.example&SNI=b.example&Peer=%20p.example%09&empty=&blank=%20", std::nullopt);
    // Both spellings are in the query with different values, so these two lines show that an exact
    // key is preferred and that ignoring case is the fallback, as for "peer" below.
    EXPECT_EQ(parts.value("sni"), "a.example");
    EXPECT_EQ(parts.value("SNI"), "b.example");
    EXPECT_EQ(parts.value("peer"), "p.example");  // a key equal ignoring case, value trimmed
    EXPECT_EQ(parts.value("empty"), std::nullopt);
    EXPECT_EQ(parts.value("blank"), std::nullopt);
    EXPECT_EQ(parts.value("missing"), std::nullopt);
    // Overrides are looked up before the query. The empty "peer" matters as a present entry: it
    // must give no value instead of falling through to p.example.
    parts.overrides = {{"sni", "o.example"}, {"peer", ""}};
    EXPECT_EQ(parts.value("sni"), "o.example");
    EXPECT_EQ(parts.value("peer"), std::nullopt);  // an empty override hides the query
}

// Decoding gives back the original text when the result is not valid UTF-8: "%41%FF" keeps even
// its good "%41", since 0xFF cannot occur in UTF-8. Malformed escapes stay as they are, and "+" is
// not turned into a space.
TEST(LinkPartsTest, PercentDecoding) {
    for (auto [text, decoded] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "plain"}, {"%E4%B8%AD", "\xE4\xB8\xAD"}, {"a%20b+c", "a b+c"}, {"100%", "100%"}, {"%zz%4", "%zz%4"},
             {"%41%FF", "%41%FF"}, {"%2a%2A", "**"}}) {
        EXPECT_EQ(LinkParts::percentDecode(text), decoded) << text;
    }
}

TEST(LinkPartsTest, Credentials) {
    using C = LinkParts::Credentials;
    // Missing user information gives no credentials at all, while an empty one gives credentials
    // with both halves unset. "user" is also well-formed Base64, but it decodes to BA C7 AB, which
    // is neither text nor holds a colon, so it stays a plain user name.
    for (auto [userinfo, expected] : std::vector<std::pair<std::optional<std::string>, std::optional<C>>>{
             {std::nullopt, std::nullopt},
             {"user:pass", C{"user", "pass"}},
             {"dXNlcjpwYXNz", C{"user", "pass"}},  // Base64 of user:pass
             {"user", C{"user", std::nullopt}},
             {":pass", C{std::nullopt, "pass"}},
             {"user:", C{"user", std::nullopt}},
             {"", C{std::nullopt, std::nullopt}},
             {"a%40b:c%3Ad", C{"a@b", "c:d"}}}) {
        LinkParts parts;
        parts.host = "h";
        parts.userinfo = userinfo;
        EXPECT_EQ(parts.credentials(), expected) << userinfo.value_or("(none)");
    }
}

TEST(LinkPartsTest, PluginOptions) {
    using Map = std::map<std::string, std::string>;
    // The first segment is the plugin's name and yields no option. A backslash keeps the next
    // character literal, so "a\;b.example" does not split, and a lone one at the end is dropped.
    // "obfs-uri==/p" splits at its first "=" and keeps the second in the value.
    for (auto [text, expected] : std::vector<std::pair<std::string, Map>>{
             {"obfs-local;obfs=http;obfs-host=a\\;b.example", Map{{"obfs", "http"}, {"obfs-host", "a;b.example"}}},
             {"simple-obfs;obfs=;=x;obfs-uri==/p;obfs=tls", Map{{"obfs", "tls"}, {"obfs-uri", "=/p"}}},
             {"p;k=a\\\\b;t=x\\", Map{{"k", "a\\b"}, {"t", "x"}}},
             {"obfs-local", Map{}},
             {"", Map{}}}) {
        EXPECT_EQ(SubscriptionImport::pluginOptions(text), expected) << text;
    }
}

TEST(LinkPartsTest, JSONFieldTexts) {
    const auto object = nlohmann::json::parse(
        R"({"a":443,"b":443.0,"c":1e3,"d":8.5,"e":true,"f":false,"g":" x ","h":null,"i":[1],"j":"","k":-2})");
    // Whole numbers lose their fraction or exponent, Booleans become "1" and "0", and strings are
    // trimmed. Null, arrays, blank strings and missing keys give no text, so a caller need not
    // tell them apart.
    for (auto [key, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"a", "443"}, {"b", "443"}, {"c", "1000"}, {"d", "8.5"}, {"e", "1"}, {"f", "0"}, {"g", "x"},
             {"h", std::nullopt}, {"i", std::nullopt}, {"j", std::nullopt}, {"k", "-2"}, {"missing", std::nullopt}}) {
        EXPECT_EQ(SubscriptionImport::jsonText(object, key), expected) << key;
    }
}

TEST(LinkPartsTest, LenientBase64) {
    // Both alphabets are read, padding may be short or absent, and white space is dropped
    // anywhere. "-_8" holds the values 62, 63 and 60, whose first 16 bits are FB FF. A single "Q"
    // has six bits, too few for a byte, and input with nothing left gives none, not an empty
    // string.
    for (auto [text, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"QQ", "A"}, {"QQ==", "A"}, {"QQ=", "A"}, {"Q", std::nullopt}, {"Q===", std::nullopt}, {"", std::nullopt},
             {"====", std::nullopt}, {" \r\n", std::nullopt}, {"aGVsbG8", "hello"}, {"aGVs bG8=\r\n", "hello"},
             {"aG\tVs\nbG8", "hello"}, {"-_8", "\xFB\xFF"}, {"+/8=", "\xFB\xFF"}, {"QQ=A", std::nullopt},
             {"QQ*A", std::nullopt}, {"QQ\xE3\x80\x80", "A"} /* an ideographic space is white space */,
             {"Q\xC3\xA9Q", std::nullopt}, {"\xFF\xFE", std::nullopt}}) {
        EXPECT_EQ(SubscriptionFormat::decodeBase64(text), expected) << text;
    }
}

TEST(LinkPartsTest, SubscriptionVocabulary) {
    // Names are trimmed and compared ignoring case, and several spellings lead to one method. An
    // AEAD_ spelling is no general pattern: the 128-bit one is known, the 192-bit one below is
    // not.
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText(" AEAD_AES_128_GCM "), ShadowsocksMethod::aes128GCM);
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText("plain"), ShadowsocksMethod::none);
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText("chacha20-poly1305"), ShadowsocksMethod::chacha20IETFPoly1305);
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText("aead_xchacha20_poly1305"), ShadowsocksMethod::xchacha20IETFPoly1305);
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText("2022-BLAKE3-AES-256-GCM"), ShadowsocksMethod::blake3AES256GCM);
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText("aead_aes_192_gcm"), std::nullopt);
    EXPECT_EQ(shadowsocksMethodFromSubscriptionText("rc4-md5"), std::nullopt);
}

} // namespace
} // namespace muvelo
