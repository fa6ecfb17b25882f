// Importing the entries of one body: every candidate checked with the proxy editor's validation,
// unique names, secrets kept apart by the final name, and the caps on nodes and skipped entries.
#include "app/subscriptions/SubscriptionImport.h"
#include "app/subscriptions/SubscriptionShareLinks.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

using K = SubscriptionSkipReason::Kind;

// A candidate that passes the check as it stands, since SOCKS5 needs no secret; each test then
// spoils or varies one thing. Only the candidate's name is set, not the draft's, and the node's
// name comes from it.
SubscriptionCandidate socksCandidate(std::string name, std::optional<std::string> secret = std::nullopt) {
    SubscriptionCandidate candidate;
    candidate.name = std::move(name);
    candidate.draft.type = ProxyType::socks5;
    candidate.draft.host = "h.example";
    candidate.draft.port = 1080;
    candidate.secret = std::move(secret);
    return candidate;
}

// The stream options are replaced together with the type, as they would otherwise remain those of
// the SOCKS5 draft this starts from.
SubscriptionCandidate typedCandidate(ProxyType type, std::optional<std::string> secret) {
    SubscriptionCandidate candidate = socksCandidate("N", std::move(secret));
    candidate.draft.type = type;
    candidate.draft.stream = ProxyDraft::defaultStream(type);
    return candidate;
}

std::vector<std::string> namesOf(const SubscriptionImportResult& result) {
    std::vector<std::string> names;
    for (const auto& node : result.nodes) names.push_back(node.name);
    return names;
}

// Without filters, the order of the entries alone decides which nodes are kept once there are too
// many.
SubscriptionImportResult importAll(std::vector<SubscriptionEntry> entries, const std::optional<SubscriptionNameFilter>& include = std::nullopt,
                                   const std::optional<SubscriptionNameFilter>& exclude = std::nullopt) {
    return SubscriptionImport::importEntries(std::move(entries), include, exclude);
}

TEST(SubscriptionImportTest, UniqueNames) {
    auto result = importAll({socksCandidate("HK"), socksCandidate("HK"), socksCandidate(" HK\t"), socksCandidate("HK 2"),
                             socksCandidate(""), socksCandidate("JP")});
    // Names are trimmed before they are compared, so " HK\t" is a third "HK"; "HK 2" is taken by
    // then and it becomes "HK 3". The entry really called "HK 2" finds its name in use and gets a
    // suffix of its own, "HK 2 2". A later entry never renames an earlier one.
    EXPECT_EQ(namesOf(result), (std::vector<std::string>{"HK", "HK 2", "HK 3", "HK 2 2", "JP"}));
    ASSERT_EQ(result.skipped.size(), 1u);  // the nameless one, by the editor's own check
    EXPECT_EQ(result.skipped[0], (SubscriptionSkippedNode{"", "SOCKS5", {K::invalid, "no name"}}));
}

TEST(SubscriptionImportTest, ACandidateThatFailsTakesNoName) {
    SubscriptionCandidate bad = socksCandidate("HK");
    // Port 0 fails the check. The next "HK" keeps its plain name, which shows that a name is taken
    // only once its candidate has passed; otherwise it would be "HK 2".
    bad.draft.port = 0;
    auto result = importAll({bad, socksCandidate("HK")});
    EXPECT_EQ(namesOf(result), (std::vector<std::string>{"HK"}));
    EXPECT_EQ(result.skipped, (std::vector<SubscriptionSkippedNode>{{"HK", "SOCKS5", {K::invalid, "port out of range"}}}));
}

TEST(SubscriptionImportTest, SecretsUnderTheFinalNameAndOnlyWhenNotEmpty) {
    auto result = importAll({socksCandidate("A", "one"), socksCandidate("A", "two"), socksCandidate("B", ""), socksCandidate("C")});
    // The second "A" becomes "A 2" and its secret moves with it; under the original name it would
    // collide with the first. The empty secret of B and the absent one of C leave no key in the
    // map.
    EXPECT_EQ(result.secrets, (std::map<std::string, std::string>{{"A", "one"}, {"A 2", "two"}}));
    // A secret without a user name must not turn up as one on the node.
    for (const auto& node : result.nodes) EXPECT_EQ(node.username, std::nullopt);
}

TEST(SubscriptionImportTest, ValidationAndSecretRefusals) {
    // The 2022 method takes a key of a fixed size, 16 bytes here, so "short" is refused although
    // it is not empty.
    SubscriptionCandidate ss2022 = typedCandidate(ProxyType::shadowsocks, "short");
    ss2022.draft.shadowsocks.method = ShadowsocksMethod::blake3AES128GCM;
    SubscriptionCandidate ssNone = typedCandidate(ProxyType::shadowsocks, std::nullopt);
    ssNone.draft.shadowsocks.method = ShadowsocksMethod::none;
    SubscriptionCandidate noHost = typedCandidate(ProxyType::socks5, std::nullopt);
    // A host of white space alone counts as no server.
    noHost.draft.host = " ";
    SubscriptionCandidate badPorts = typedCandidate(ProxyType::hysteria2, "pw");
    badPorts.draft.hysteria2.ports = "1-x";
    struct Case {
        std::string what;
        SubscriptionCandidate candidate;
        std::optional<std::string> refusal;  // none: a node
    };
    // An empty secret is refused like an absent one. What a secret has to be depends on the type:
    // a user ID for VMess and VLESS, a password for Trojan, a key of the right length for
    // Shadowsocks 2022, and nothing for the method "none".
    for (const Case& c : std::vector<Case>{
             {"VMess without a secret", typedCandidate(ProxyType::vmess, std::nullopt), "no user ID"},
             {"VLESS with an empty secret", typedCandidate(ProxyType::vless, ""), "no user ID"},
             {"VMess with a secret that is no UUID", typedCandidate(ProxyType::vmess, "not a uuid, far too long for a name"), "user ID is not a UUID"},
             {"VMess with a UUID", typedCandidate(ProxyType::vmess, "0f8c1d2e-3a4b-5c6d-7e8f-90a1b2c3d4e5"), std::nullopt},
             {"Trojan without a secret", typedCandidate(ProxyType::trojan, std::nullopt), "no password"},
             {"Shadowsocks 2022 with a short key", ss2022, "not a 16-byte key for 2022-blake3-aes-128-gcm"},
             {"Shadowsocks none asks for no secret", ssNone, std::nullopt},
             {"no server", noHost, "no server"},
             {"malformed hop ports", badPorts, "ports 1-x"},
         }) {
        // check works on one candidate alone, so no suffix for uniqueness plays a part here.
        const auto checked = SubscriptionImport::check(c.candidate);
        if (!c.refusal) {
            EXPECT_TRUE(std::holds_alternative<SubscriptionNode>(checked)) << c.what;
            continue;
        }
        // The assertion has to come before std::get, which would throw if the candidate had become
        // a node.
        ASSERT_TRUE(std::holds_alternative<SubscriptionSkippedNode>(checked)) << c.what;
        const auto& skipped = std::get<SubscriptionSkippedNode>(checked);
        EXPECT_EQ(skipped.reason, (SubscriptionSkipReason{K::invalid, *c.refusal})) << c.what;
        // A refused candidate shows the type's display name, the one the editor uses, and not the
        // spelling of a list.
        EXPECT_EQ(skipped.type, std::string(displayName(c.candidate.draft.type))) << c.what;
    }
}

TEST(SubscriptionImportTest, ServerNameFromTheTransportHost) {
    SubscriptionCandidate trojan = typedCandidate(ProxyType::trojan, "pw");
    trojan.draft.stream.transport = ProxyStreamOptions::Transport::webSocket;
    trojan.draft.stream.host = "cdn.example";
    auto node = std::get<SubscriptionNode>(SubscriptionImport::check(trojan));
    // The server name was never set, so the host of the WebSocket transport fills it.
    EXPECT_EQ(node.tls.serverName, "cdn.example");
    // An empty name is not the same as an unset one: it stops the transport host from being filled
    // in, and the node ends up with no server name instead of "cdn.example".
    trojan.draft.tls.serverName = "";
    node = std::get<SubscriptionNode>(SubscriptionImport::check(trojan));
    EXPECT_EQ(node.tls.serverName, std::nullopt);  // set but empty: left to the editor's normal form
}

TEST(SubscriptionImportTest, CertificateChecksOffIsMarkedOnTheNode) {
    SubscriptionCandidate trojan = typedCandidate(ProxyType::trojan, "pw");
    trojan.draft.tls.skipsCertificateVerification = true;
    // A stated false must reach the node as false; lost on the way, it would look like an entry
    // that said nothing about UDP.
    trojan.statedUDP = false;
    SubscriptionCandidate hysteria2 = typedCandidate(ProxyType::hysteria2, "pw");
    hysteria2.draft.tls.skipsCertificateVerification = true;
    auto result = importAll({trojan, hysteria2});
    ASSERT_EQ(result.nodes.size(), 2u);
    EXPECT_TRUE(result.nodes[0].tls.skipsCertificateVerification);
    EXPECT_EQ(result.nodes[0].statedUDP, false);
    EXPECT_TRUE(result.nodes[1].tls.skipsCertificateVerification);
}

TEST(SubscriptionImportTest, AListEntryWithChecksOffKeepsTheMarkThroughTheStoredForm) {
    // Only the first entry turns the checks off. The second shows that the mark is neither the
    // default nor carried over from its neighbour.
    const std::string body = R"({"proxies":[{"name":"T","type":"trojan","server":"t.example","port":443,"password":"p","skip-cert-verify":true},)"
                             R"({"name":"U","type":"trojan","server":"u.example","port":443,"password":"p"}]})";
    auto detection = SubscriptionFormat::detect(Bytes(body.begin(), body.end()));
    ASSERT_TRUE(std::holds_alternative<std::vector<SubscriptionEntry>>(detection));
    auto result = importAll(std::get<std::vector<SubscriptionEntry>>(std::move(detection)));
    ASSERT_EQ(result.nodes.size(), 2u);
    SubscriptionContent content;
    // Only the nodes go into the stored content. The passwords stay in the result's separate map,
    // which the last check reads.
    content.nodes = result.nodes;
    // Encoding and decoding again shows that the mark is part of the stored form and not just of
    // the node in memory.
    const auto stored = SubscriptionContent::decoded(content.encoded());
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->nodes[0].tls.skipsCertificateVerification);
    EXPECT_FALSE(stored->nodes[1].tls.skipsCertificateVerification);
    EXPECT_EQ(result.secrets, (std::map<std::string, std::string>{{"T", "p"}, {"U", "p"}}));
}

TEST(SubscriptionImportTest, SkippedEntriesAreListedUpToAThousand) {
    // One count exactly at the cap and one three above it.
    for (std::size_t count : {std::size_t{1000}, std::size_t{1003}}) {
        std::vector<SubscriptionEntry> entries;
        for (std::size_t i = 0; i < count; ++i) entries.push_back(SubscriptionSkippedNode{std::to_string(i), "x", {K::unsupportedType, "x"}});
        auto result = importAll(std::move(entries));
        EXPECT_EQ(result.skipped.size(), 1000u);
        EXPECT_EQ(result.skipped.back().name, "999");
        // The list keeps the first thousand, so its last name is "999" both times. The remainder
        // is counted, 3 of 1003, and when everything fits the count is absent, not zero.
        EXPECT_EQ(result.skippedNotListed, count == 1000 ? std::nullopt : std::optional<std::int64_t>(3));
    }
}

// Entries from matchingFrom on are called "HK i", those before it "x i", and each has a secret of
// its own. A matchingFrom equal to count gives no "HK" at all, and 0 gives nothing else.
std::vector<SubscriptionEntry> manyNodes(std::size_t count, std::size_t matchingFrom) {
    std::vector<SubscriptionEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back(socksCandidate((i >= matchingFrom ? "HK " : "x ") + std::to_string(i), "s" + std::to_string(i)));
    }
    return entries;
}

TEST(SubscriptionImportTest, TenThousandNodesKept) {
    auto all = importAll(manyNodes(10'000, 10'000));
    EXPECT_EQ(all.nodes.size(), 10'000u);
    EXPECT_EQ(all.nodesNotKept, std::nullopt);

    auto over = importAll(manyNodes(10'001, 10'001));
    EXPECT_EQ(over.nodes.size(), 10'000u);
    EXPECT_EQ(over.nodesNotKept, 1);
    EXPECT_EQ(over.secrets.size(), 10'000u);
    // The node beyond the cap takes its secret with it; a secret left behind would belong to no
    // node.
    EXPECT_FALSE(over.secrets.contains("x 10000"));

    const auto include = SubscriptionNameFilter::compile(std::string("HK"));
    // Entries that pass the filter get their places first. The three "HK" nodes 10002 to 10004
    // leave 9,997 places, which "x 0" to "x 9996" fill, and the five from "x 9997" to "x 10001"
    // are dropped. The kept nodes stay in the order of the body, so "HK 10002" stands at index
    // 9,997.
    auto filtered = importAll(manyNodes(10'005, 10'002), include);
    EXPECT_EQ(filtered.nodes.size(), 10'000u);
    EXPECT_EQ(filtered.nodesNotKept, 5);
    EXPECT_EQ(filtered.nodes[9'996].name, "x 9996");
    EXPECT_EQ(filtered.nodes[9'997].name, "HK 10002");
    EXPECT_EQ(filtered.nodes.back().name, "HK 10004");

    // An unclosed parenthesis is no valid expression. Such a filter prefers nothing, whether it
    // includes or excludes, so the first 10,000 are kept as if it were absent.
    const auto broken = SubscriptionNameFilter::compile(std::string("("));
    auto brokenInclude = importAll(manyNodes(10'005, 0), broken);
    EXPECT_EQ(brokenInclude.nodes.back().name, "HK 9999");
    auto brokenExclude = importAll(manyNodes(10'005, 0), std::nullopt, broken);
    EXPECT_EQ(brokenExclude.nodes.back().name, "HK 9999");
    // The pattern matches 1,116 of the 10,005 names. The other 8,889 are kept first and matching
    // ones fill the remaining 1,111 places: a filter decides who is dropped at the cap and does
    // not remove nodes by itself.
    const auto excludeHK = SubscriptionNameFilter::compile(std::string("^HK 1"));
    auto excluded = importAll(manyNodes(10'005, 0), std::nullopt, excludeHK);
    EXPECT_EQ(excluded.nodes.size(), 10'000u);
}

// A body imported as its entries are read gives what importing its collected entries gives, and a
// body refused part way gives the refusal alone.
TEST(SubscriptionImportTest, ImportingAsEntriesArriveMatchesTheCollectedEntries) {
    std::string manyLinks;
    // The loop includes entryLimit itself and so writes one link too many. This is the body
    // refused part way, after the importer has already been given entries.
    for (std::size_t i = 0; i <= SubscriptionFormat::entryLimit; ++i) manyLinks += "wireguard://h:1#N\n";
    for (const std::string body : {
             // The second "A" is a Trojan entry without a password, so this body covers a refused
             // candidate as well as a repeated name.
             std::string("proxies:\n  - {name: A, type: socks5, server: a.example, port: 1080}\n  - {name: A, type: trojan, server: t, port: 1}\n"),
             std::string(R"({"servers":[{"server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"p"}]})"),
             std::string("socks5://u:p@s.example:1080#S\nhy2://h.example#No%20password\nwireguard://w:1#W\n"),
             std::string("<html></html>"),
             manyLinks,
         }) {
        const Bytes bytes(body.begin(), body.end());
        const auto streamed = SubscriptionImport::importBody(bytes, std::nullopt, std::nullopt);
        auto detection = SubscriptionFormat::detect(bytes);
        // On a refusal both ways must give an equal failure, and no partial result may come out of
        // the streamed one.
        if (const auto* failure = std::get_if<SubscriptionFormat::Failure>(&detection)) {
            ASSERT_TRUE(std::holds_alternative<SubscriptionFormat::Failure>(streamed)) << body.substr(0, 60);
            EXPECT_EQ(std::get<SubscriptionFormat::Failure>(streamed), *failure) << body.substr(0, 60);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<SubscriptionImportResult>(streamed)) << body.substr(0, 60);
        // The whole results are compared: nodes, secrets, skipped entries and counts. Messages
        // show the first 60 characters, since one of the bodies is very long.
        EXPECT_EQ(std::get<SubscriptionImportResult>(streamed), importAll(std::get<std::vector<SubscriptionEntry>>(std::move(detection))))
            << body.substr(0, 60);
    }
}

TEST(SubscriptionImportTest, RoomForMoreNodesThanArriveChangesNothing) {
    SubscriptionImport::Importer importer;
    // The expected number only makes room and is neither a promise nor a limit: two entries arrive
    // and the result equals that of a plain import.
    importer.expect(50'000);
    importer.add(socksCandidate("A", "s"));
    importer.add(SubscriptionSkippedNode{"B", "x", {K::unsupportedType, "x"}});
    // finish is called on an rvalue and uses the importer up, so nothing may be added to it
    // afterwards.
    EXPECT_EQ(std::move(importer).finish(std::nullopt, std::nullopt), importAll({socksCandidate("A", "s"), SubscriptionSkippedNode{"B", "x", {K::unsupportedType, "x"}}}));
}

TEST(SubscriptionImportTest, CandidateNames) {
    // A blank name counts as none. The host then makes the name, and an IPv6 address gets brackets
    // so that its colons cannot be confused with the one before the port.
    EXPECT_EQ(SubscriptionImport::candidateName(std::string(" "), "2001:db8::1", 443), "[2001:db8::1]:443");
    EXPECT_EQ(SubscriptionImport::candidateName(std::nullopt, "server1", 8388), "server1:8388");
    EXPECT_EQ(SubscriptionImport::candidateName(std::string(" HK "), "server1", 8388), "HK");
    // The host is trimmed before it goes into the name, just as a given name is.
    EXPECT_EQ(SubscriptionImport::candidateName(std::nullopt, "\tserver1 ", 8388), "server1:8388");
}

// A link whose host is spelled with spaces around it ("%20") and that names no node: the node keeps
// the host trimmed, and its name, made of the host, is the same before the check and after it.
TEST(SubscriptionImportTest, NameMadeOfASpacedHostIsTheNodeName) {
    const auto entry = SubscriptionImport::parseShareLink("http://%20proxy.example%20:8080");
    // A line may give no entry at all, so the optional is tested before it is opened.
    ASSERT_TRUE(entry && std::holds_alternative<SubscriptionImport::Candidate>(*entry));
    const auto& candidate = std::get<SubscriptionImport::Candidate>(*entry);
    EXPECT_EQ(candidate.name, "proxy.example:8080");
    const auto checked = SubscriptionImport::check(candidate);
    ASSERT_TRUE(std::holds_alternative<SubscriptionNode>(checked));
    // Were the host trimmed only in the check, the candidate's name would still hold the spaces
    // and the two would differ.
    EXPECT_EQ(std::get<SubscriptionNode>(checked).name, candidate.name);
    EXPECT_EQ(std::get<SubscriptionNode>(checked).host, "proxy.example");
}

TEST(SubscriptionImportTest, NodeIdentifiersIgnoreComposition) {
    const UUID space = UUID::random();
    // The same word is spelled once with a single accented letter and once with "e" and a
    // combining accent. Both give one identifier, so a provider that changes the spelling does not
    // change the node's identity.
    EXPECT_EQ(nameBasedUUID(space, "caf\xC3\xA9"), nameBasedUUID(space, "cafe\xCC\x81"));
    // Without this, a function that ignored the name and used only the space would pass.
    EXPECT_NE(nameBasedUUID(space, "a"), nameBasedUUID(space, "b"));
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// A provider's name of millions of characters is kept only up to the bound, cut between characters,
// whether the entry becomes a node or is skipped, and so is a skipped entry's shown type.
TEST(SubscriptionImportTest, NamesAndShownTextsFromABodyAreBounded) {
    std::string huge;
    for (int i = 0; i < 800'000; ++i) huge += "\u540d";  // three bytes each
    // Dividing and multiplying by three rounds the limit down to whole characters: a limit of 100
    // bytes would keep 99.
    const std::string kept = huge.substr(0, SubscriptionImport::textLimit / 3 * 3);
    struct Case {
        const char* what;
        std::string body;
    };
    // The second body uses the huge text as its type too. No such type exists, so the entry is
    // skipped, and its name, type and reason could all carry the text along.
    const Case cases[] = {
        {"a node", "proxies:\n  - name: \"" + huge + "\"\n    type: socks5\n    server: 192.0.2.1\n    port: 1080\n"},
        {"a skipped node", "proxies:\n  - name: \"" + huge + "\"\n    type: " + huge + "\n    server: 192.0.2.1\n    port: 1080\n"},
        {"a share link", "socks://192.0.2.1:1080#" + huge + "\n"},
    };
    for (const Case& c : cases) {
        const auto read = SubscriptionImport::importBody(Bytes(c.body.begin(), c.body.end()), std::nullopt, std::nullopt);
        const auto* result = std::get_if<SubscriptionImportResult>(&read);
        ASSERT_NE(result, nullptr) << c.what;
        // Exactly one entry must come out, as a node or as skipped, so whichever list is read
        // below has a first element.
        ASSERT_EQ(result->nodes.size() + result->skipped.size(), 1u) << c.what;
        if (!result->nodes.empty()) {
            EXPECT_EQ(result->nodes.front().name, kept) << c.what;
        } else {
            const SubscriptionSkippedNode& skipped = result->skipped.front();
            // For a skipped entry only the bound is checked, not the exact text; a missing name or
            // type counts as empty and passes.
            EXPECT_LE(skipped.name.value_or("").size(), SubscriptionImport::textLimit) << c.what;
            EXPECT_LE(skipped.type.value_or("").size(), SubscriptionImport::textLimit) << c.what;
            EXPECT_LE(skipped.reason.value.size(), SubscriptionImport::textLimit) << c.what;
        }
    }
    EXPECT_EQ(SubscriptionImport::boundedText("short"), "short");
    // The text is two bytes over the limit. A cut exactly at the limit would leave one byte of the
    // three-byte character, so the whole character goes and the result is one byte below the
    // limit.
    EXPECT_EQ(SubscriptionImport::boundedText(std::string(SubscriptionImport::textLimit - 1, 'a') + "\u540d"),
              std::string(SubscriptionImport::textLimit - 1, 'a'));
}

} // namespace
} // namespace muvelo
