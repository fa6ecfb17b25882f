// The stored form of a subscription's content: exact bytes, what reading refuses, and the
// certificate-checks-off mark surviving the round trip.
#include "app/entities/SubscriptionContent.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

// Pins down the JSON that SubscriptionContent writes and the input it accepts. Tests of writing
// start from exampleContent, change a few fields, encode, and compare the text or decode it again;
// the test of reading feeds hand-written JSON to decoded and looks at whether a value comes back.
// The two helpers here turn text into bytes and back, so expectations can be plain string
// literals. Stored content has to stay readable, so a change that breaks an exact text here
// changes the stored format.
Bytes contentBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string contentText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// 2025-03-01T08:30:00Z
constexpr Date marchFirst = Date::fromTimeIntervalSince1970(1740817800.0);

// The shared starting point: one node and one skipped entry, with the optional fields largely
// unset so that the exact text below shows them being left out. Tests that need more fill it in on
// their own copy.
SubscriptionContent exampleContent() {
    SubscriptionContent content;
    content.fetchedAt = marchFirst;
    SubscriptionNode node;
    node.name = "HK 01";
    node.type = ProxyType::shadowsocks;
    node.host = "203.0.113.7";
    node.port = 443;
    node.statedUDP = true;
    // Only the method is set; the three empty options leave no trace, and the stored object is
    // just {"method":"aes-256-gcm"}.
    node.shadowsocks = ShadowsocksOptions{ShadowsocksMethod::aes256GCM, std::nullopt, std::nullopt, std::nullopt};
    content.nodes.push_back(node);
    // The first field is the entry's name, absent here, so the stored entry holds only its reason
    // and type.
    content.skipped.push_back(SubscriptionSkippedNode{std::nullopt, "vmess", {SubscriptionSkipReason::Kind::unreadable, "the link"}});
    return content;
}

TEST(SubscriptionContentTest, StoredFormIsCompactWithSortedKeys) {
    const SubscriptionContent content = exampleContent();
    const std::string tls = contentText(content.encoded());
    // Keys are in alphabetical order at every level, with no spaces between tokens. The tls object
    // is written out even though nothing in it was set, while unset optionals are missing. A skip
    // reason becomes an object whose one key names the case and whose text sits under "_0".
    EXPECT_EQ(contentText(content.encoded()),
              R"({"fetchedAt":"2025-03-01T08:30:00Z","nodes":[{"host":"203.0.113.7","name":"HK 01","port":443,)"
              R"("shadowsocks":{"method":"aes-256-gcm"},"statedUDP":true,"tls":{"alpn":[],"omitsServerName":false,)"
              R"("skipsCertificateVerification":false},"type":"Shadowsocks"}],)"
              R"("skipped":[{"reason":{"unreadable":{"_0":"the link"}},"type":"vmess"}]})");
    // decoded returns an optional, and an empty one never equals a content, so a refused reading
    // fails this check as well.
    EXPECT_EQ(SubscriptionContent::decoded(content.encoded()), content);

    // Both arrays are written even when empty, as reading needs them; the tag, the usage and the
    // two counts are left out when unset.
    SubscriptionContent empty;
    empty.fetchedAt = marchFirst;
    EXPECT_EQ(contentText(empty.encoded()), R"({"fetchedAt":"2025-03-01T08:30:00Z","nodes":[],"skipped":[]})");
    EXPECT_EQ(SubscriptionContent::decoded(empty.encoded()), empty);
}

TEST(SubscriptionContentTest, EveryOptionalFieldInKeyOrder) {
    SubscriptionContent content = exampleContent();
    content.entityTag = "\"abc\"";
    content.nodesNotKept = 3;
    content.skippedNotListed = 7;
    content.usage = SubscriptionUsage{1, 2, 3, std::nullopt};
    content.nodes[0].username = "u";
    content.nodes[0].packetEncoding = V2RayPacketEncoding::xudp;
    content.skipped[0].name = "n";
    // A reason without text: it is stored as an empty object under its case name, and with neither
    // name nor type the entry holds nothing but the reason.
    content.skipped.push_back({std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::duplicateName, ""}});
    const std::string text = contentText(content.encoded());
    std::vector<std::size_t> at;
    for (const char* key : {"\"entityTag\"", "\"fetchedAt\"", "\"nodes\"", "\"nodesNotKept\"", "\"skipped\"", "\"skippedNotListed\"", "\"usage\""}) {
        // The quotes are part of the search, so "nodes" can't match inside "nodesNotKept". An
        // absent key gives npos, larger than any real position, which breaks the order when a
        // present key follows it.
        at.push_back(text.rfind(key));
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_NE(text.find(R"({"name":"n","reason":{"unreadable":{"_0":"the link"}},"type":"vmess"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"reason":{"duplicateName":{}}})"), std::string::npos) << text;
    // The two keys have to be neighbours, which places an optional key at its sorted position
    // inside a node and not at the end.
    EXPECT_NE(text.find(R"("packetEncoding":"xudp","port":443)"), std::string::npos) << text;
    // The usage still has an unset field, so this also shows that nested optionals are left out
    // rather than written as null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    EXPECT_EQ(SubscriptionContent::decoded(content.encoded()), content);
}

TEST(SubscriptionContentTest, ANodeWithCertificateChecksOffKeepsTheMark) {
    SubscriptionContent content = exampleContent();
    content.nodes[0].type = ProxyType::trojan;
    // The node is no longer a Shadowsocks one, so the options of that type go with the old type.
    content.nodes[0].shadowsocks.reset();
    content.nodes[0].tls.skipsCertificateVerification = true;
    const auto read = SubscriptionContent::decoded(content.encoded());
    // Reading may refuse, so the optional is checked before it is dereferenced.
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->nodes[0].tls.skipsCertificateVerification);
    // The text is checked besides the value read back, so the mark is known to be in the stored
    // bytes themselves.
    EXPECT_NE(contentText(content.encoded()).find(R"("skipsCertificateVerification":true)"), std::string::npos);
}

TEST(SubscriptionContentTest, WholeSecondsOnly) {
    SubscriptionContent content = exampleContent();
    // A quarter of a second has an exact binary form, so the difference seen below comes from the
    // encoding and not from rounding in the literal.
    content.fetchedAt = Date::fromTimeIntervalSince1970(1740817800.25);
    EXPECT_NE(contentText(content.encoded()).find("\"2025-03-01T08:30:00Z\""), std::string::npos);
    EXPECT_NE(SubscriptionContent::decoded(content.encoded()), content);  // the fraction was dropped
}

TEST(SubscriptionContentTest, WhatReadingRefusesAndAccepts) {
    // An accepted node with few keys. The empty tls object is enough, so its fields have defaults,
    // but the object itself must be there, as a case below shows.
    const std::string node = R"({"host":"h","name":"n","port":1,"tls":{},"type":"SOCKS5"})";
    const auto withNode = [](const std::string& n) { return R"({"fetchedAt":"2025-03-01T08:30:00Z","nodes":[)" + n + R"(],"skipped":[]})"; };
    const auto withSkipped = [](const std::string& s) { return R"({"fetchedAt":"2025-03-01T08:30:00Z","nodes":[],"skipped":[)" + s + "]}"; };
    struct Case {
        std::string what;
        std::string json;
        bool reads;
    };
    // The refused cases stay close to an accepted text, so the label names what reading objects
    // to. Null counts as absent for usage and entityTag but not for nodes. A reason needs exactly
    // one known case key: "invalid" with "unreadable" is refused, "other" alone is refused, and
    // "invalid" beside "other" reads because unknown keys are passed over.
    for (const Case& c : std::vector<Case>{
             {"a plain node", withNode(node), true},
             {"null and unknown keys", R"({"fetchedAt":"2025-03-01T08:30:00Z","nodes":[],"skipped":[],"usage":null,"entityTag":null,"extra":1})", true},
             {"no fetchedAt", R"({"nodes":[],"skipped":[]})", false},
             {"fetchedAt with a fraction", R"({"fetchedAt":"2025-03-01T08:30:00.5Z","nodes":[],"skipped":[]})", false},
             {"fetchedAt with an offset", R"({"fetchedAt":"2025-03-01T08:30:00+01:00","nodes":[],"skipped":[]})", false},
             {"nodes null", R"({"fetchedAt":"2025-03-01T08:30:00Z","nodes":null,"skipped":[]})", false},
             {"a node without tls", withNode(R"({"host":"h","name":"n","port":1,"type":"SOCKS5"})"), false},
             {"a node's type in lowercase", withNode(R"({"host":"h","name":"n","port":1,"tls":{},"type":"socks"})"), false},
             {"a fractional port", withNode(R"({"host":"h","name":"n","port":1.5,"tls":{},"type":"SOCKS5"})"), false},
             {"a port as text", withNode(R"({"host":"h","name":"n","port":"1","tls":{},"type":"SOCKS5"})"), false},
             {"an unknown packet encoding", withNode(R"({"host":"h","name":"n","packetEncoding":"raw","port":1,"tls":{},"type":"VMess"})"), false},
             {"statedUDP as text", withNode(R"({"host":"h","name":"n","port":1,"statedUDP":"yes","tls":{},"type":"SOCKS5"})"), false},
             {"two case keys", withSkipped(R"({"reason":{"invalid":{"_0":"x"},"unreadable":{"_0":"y"}}})"), false},
             {"no case key", withSkipped(R"({"reason":{"other":{}}})"), false},
             {"one case key beside an unknown key", withSkipped(R"({"reason":{"invalid":{"_0":"x"},"other":1}})"), true},
             {"duplicateName holding an empty object", withSkipped(R"({"reason":{"duplicateName":{}}})"), true},
             {"duplicateName holding true", withSkipped(R"({"reason":{"duplicateName":true}})"), false},
             {"invalid without _0", withSkipped(R"({"reason":{"invalid":{}}})"), false},
             {"invalid with a null _0", withSkipped(R"({"reason":{"invalid":{"_0":null}}})"), false},
             {"a skipped entry without reason", withSkipped(R"({"name":"x"})"), false},
             {"not JSON", "{", false},
         }) {
        // Compares only whether a value came back; what it holds is covered by the round trips
        // above.
        EXPECT_EQ(SubscriptionContent::decoded(contentBytes(c.json)).has_value(), c.reads) << c.what;
    }
}

TEST(SubscriptionContentTest, EqualityIsFieldByFieldAndInOrder) {
    SubscriptionContent a = exampleContent();
    a.nodes.push_back(a.nodes[0]);
    a.nodes[1].name = "HK 02";
    SubscriptionContent b = a;
    EXPECT_EQ(a, b);
    // Both contents still hold the same two nodes, so only their order can make them differ.
    std::swap(b.nodes[0], b.nodes[1]);
    EXPECT_NE(a, b);
    EXPECT_NE(a.nodes[0], a.nodes[1]);
    // An entry is either a usable candidate or a skipped node. Both are named "x" here, so it is
    // the kind that keeps them apart.
    const SubscriptionEntry node = SubscriptionCandidate{"x", ProxyDraft{}, std::nullopt, std::nullopt};
    const SubscriptionEntry skipped = SubscriptionSkippedNode{"x", std::nullopt, {SubscriptionSkipReason::Kind::duplicateName, ""}};
    EXPECT_NE(node, skipped);
}

TEST(SubscriptionContentTest, InvalidUTF8FailsTheEncoding) {
    SubscriptionContent content = exampleContent();
    // The byte 0xFF is never valid in UTF-8. Encoding answers with no bytes at all, which can't be
    // mistaken for a content without nodes, since that still encodes to an object with its date
    // and two arrays.
    content.nodes[0].name = "bad \xFF";
    EXPECT_TRUE(content.encoded().empty());
}

} // namespace
} // namespace muvelo
