/*
 * Pins the texts, defaults and decoding rules of the routing enumerations, so that a changed
 * spelling or case order fails here. The table tests walk a list of expected rows and the matching
 * AllCases list by the same index, which makes row order part of the check. The other tests try
 * texts at the edge of what a decoder accepts: wrong letter case, aliases, stray whitespace and
 * wrong JSON types. The lenient ProxyMode test also reads captured log entries and depends on
 * process-wide state, so the unknown text it uses must not be decoded by another test in the same
 * process.
 */
#include "shared/model/AppType.h"
#include "shared/model/DiscoveryFallbackKind.h"
#include "shared/model/MatchLevel.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyMode.h"
#include "shared/model/ProxyType.h"

#include "platform/log/testing/MemoryLogSink.h"
#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace muvelo {
namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;

TEST(ProxyType, TableOfTextsPortsAndProtocols) {
    // One text column serves raw value, display name and JSON form alike, so a type whose label
    // should differ from its raw value needs a second column.
    struct Row {
        ProxyType type;
        const char* text;
        int port;
        SupportedProtocols protocols;
        bool http2;
    };
    // Rows follow the order of proxyTypeAllCases(), so a new type goes in at the same position in
    // both; H2-Connect, for example, must be index 11 in each.
    const Row rows[] = {
        {ProxyType::socks5, "SOCKS5", 1080, SupportedProtocols::both, false},
        {ProxyType::socks5TLS, "SOCKS5-TLS", 443, SupportedProtocols::tcpOnly, false},
        {ProxyType::http, "HTTP", 8080, SupportedProtocols::tcpOnly, false},
        {ProxyType::https, "HTTPS", 8443, SupportedProtocols::tcpOnly, false},
        {ProxyType::trojan, "Trojan", 443, SupportedProtocols::tcpOnly, false},
        {ProxyType::shadowsocks, "Shadowsocks", 8388, SupportedProtocols::tcpOnly, false},
        {ProxyType::vmess, "VMess", 443, SupportedProtocols::tcpOnly, false},
        {ProxyType::vless, "VLESS", 443, SupportedProtocols::tcpOnly, false},
        {ProxyType::hysteria2, "Hysteria2", 443, SupportedProtocols::both, false},
        {ProxyType::tuic, "TUIC", 443, SupportedProtocols::both, false},
        {ProxyType::anytls, "AnyTLS", 443, SupportedProtocols::both, false},
        {ProxyType::h2Connect, "H2-Connect", 443, SupportedProtocols::tcpOnly, true},
        {ProxyType::trustTunnel, "TrustTunnel", 443, SupportedProtocols::tcpOnly, true},
        {ProxyType::masque, "MASQUE", 443, SupportedProtocols::both, false},
        {ProxyType::ssh, "SSH", 22, SupportedProtocols::tcpOnly, false},
    };
    // This must stop the test instead of only recording a failure: the loop indexes the case list
    // by row number and would read past the end of a shorter one. A longer list would leave types
    // unchecked.
    ASSERT_EQ(proxyTypeAllCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // Adds the row's text to failures inside the loop, which would otherwise not tell which
        // row was at fault.
        SCOPED_TRACE(r.text);
        EXPECT_EQ(proxyTypeAllCases()[i], r.type);
        EXPECT_EQ(rawValue(r.type), r.text);
        EXPECT_EQ(displayName(r.type), r.text);
        EXPECT_EQ(defaultPort(r.type), r.port);
        EXPECT_EQ(defaultSupportedProtocols(r.type), r.protocols);
        EXPECT_EQ(isHTTP2Connect(r.type), r.http2);
        EXPECT_EQ(encoded(r.type), nlohmann::json(r.text));
        // The helper takes JSON source, not a plain string, so the quotes are added by hand; a
        // bare SSH would not parse as JSON.
        EXPECT_EQ(decoded<ProxyType>('"' + std::string(r.text) + '"'), r.type);
    }
}

TEST(ProxyType, RawValuesAreCaseSensitiveExceptTheCaseInsensitiveLookup) {
    // Differs from the accepted SOCKS5 in letter case alone, and the error message repeats the
    // rejected text unchanged.
    expectFailure<ProxyType>(R"("socks5")", {DecodingError::Kind::dataCorrupted, "",
                                             "Cannot initialize ProxyType from invalid String value socks5"});
    EXPECT_EQ(proxyTypeFromRawValue("socks5"), std::nullopt);
    EXPECT_EQ(proxyTypeFromCaseInsensitiveRawValue("socks5"), ProxyType::socks5);
    EXPECT_EQ(proxyTypeFromCaseInsensitiveRawValue("h2-connect"), ProxyType::h2Connect);
    // Ignoring case does not mean matching prefixes: "socks" begins both SOCKS5 and SOCKS5-TLS and
    // still yields nothing.
    EXPECT_EQ(proxyTypeFromCaseInsensitiveRawValue("socks"), std::nullopt);
}

TEST(SupportedProtocols, Texts) {
    EXPECT_EQ(decoded<SupportedProtocols>(R"("TCP+UDP")"), SupportedProtocols::both);
    EXPECT_EQ(decoded<SupportedProtocols>(R"("TCP")"), SupportedProtocols::tcpOnly);
    // A string without a matching case counts as corrupted data, while a number already fails on
    // its JSON type.
    expectFailure<SupportedProtocols>(R"("UDP")", {DecodingError::Kind::dataCorrupted, "", ""});
    expectFailure<SupportedProtocols>("1", {DecodingError::Kind::typeMismatch, "", ""});
}

TEST(ProxyMode, LenientDecodingReportsEachUnknownTextOnce) {
    // Stands before the first decode so that the emptiness check below covers all four known
    // texts.
    platform::log::testing::LogCapture capture;
    EXPECT_EQ(decoded<ProxyMode>(R"("proxy")"), ProxyMode::proxy);
    EXPECT_EQ(decoded<ProxyMode>(R"("direct")"), ProxyMode::direct);
    EXPECT_EQ(decoded<ProxyMode>(R"("block")"), ProxyMode::block);
    // The alias decodes silently to block. Since block encodes as "block", a value read as
    // "reject" is written back under the other spelling.
    EXPECT_EQ(decoded<ProxyMode>(R"("reject")"), ProxyMode::block);
    EXPECT_TRUE(capture.entries().empty());

    // Only this test meets the text, so the once-per-process memory holds nothing of it yet.
    EXPECT_EQ(decoded<ProxyMode>(R"("Proxy")"), ProxyMode::block);
    // The repeat has to give the same fallback without a second log entry. The text differs from a
    // known one by its capital alone, which also shows that mode texts are case-sensitive and that
    // an unknown one blocks traffic instead of proxying it.
    EXPECT_EQ(decoded<ProxyMode>(R"("Proxy")"), ProxyMode::block);
    auto entries = capture.entries();
    // Ends the test on a wrong count, because entries[0] is read next and would be out of range if
    // nothing had been logged.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "com.ravik.Muvelo");
    EXPECT_EQ(entries[0].category, "general");
    EXPECT_EQ(entries[0].level, platform::log::Level::error);
    EXPECT_EQ(entries[0].text, "Rule mode \"Proxy\" is not one this build knows, so it blocks: "
                               "written by a newer build, or damaged");

    EXPECT_EQ(encoded(ProxyMode::block), nlohmann::json("block"));
    // Leniency covers unknown strings only; a value of the wrong JSON type is still an error and
    // does not fall back to block.
    expectFailure<ProxyMode>("3", {DecodingError::Kind::typeMismatch, "", ""});
}

TEST(ProxyMode, RawValuesExcludeTheDecodingAlias) {
    // Only the decoder knows the alias, so code that calls the raw lookup directly gets nothing
    // for "reject".
    EXPECT_EQ(proxyModeFromRawValue("reject"), std::nullopt);
    EXPECT_EQ(proxyModeFromRawValue("block"), ProxyMode::block);
    // Vector equality makes the order count, and it differs between the two enumerations: block
    // comes last here but second for the discovery fallback. The extra parentheses keep the macro
    // from splitting the braces at their commas.
    EXPECT_EQ(proxyModeAllCases(), (std::vector{ProxyMode::proxy, ProxyMode::direct, ProxyMode::block}));
    EXPECT_EQ(discoveryFallbackKindAllCases(),
              (std::vector{DiscoveryFallbackKind::proxy, DiscoveryFallbackKind::block, DiscoveryFallbackKind::direct}));
}

TEST(AppTypeAndMatchLevel, TextsAndLabels) {
    // Several raw values are short forms unlike their enumerators, such as "Pkg" for package, so
    // they can't be derived from the names.
    const std::pair<AppType, const char*> appTypes[] = {
        {AppType::app, "App"},       {AppType::helperApp, "Helper"}, {AppType::xpcService, "XPC"},
        {AppType::appExtension, "Extension"}, {AppType::cli, "CLI"}, {AppType::script, "Script"},
        {AppType::package, "Pkg"},   {AppType::directory, "Dir"},    {AppType::bundlePrefix, "Prefix"},
        {AppType::unknown, "Unknown"}};
    ASSERT_EQ(appTypeAllCases().size(), std::size(appTypes));
    for (std::size_t i = 0; i < std::size(appTypes); ++i) {
        EXPECT_EQ(appTypeAllCases()[i], appTypes[i].first);
        EXPECT_EQ(rawValue(appTypes[i].first), appTypes[i].second);
    }

    // Raw value and label need separate columns here: childRule is "Level 1" as raw value but
    // "Child Rule" on display.
    struct Level {
        MatchLevel level;
        const char* text;
        const char* label;
    };
    const Level levels[] = {
        {MatchLevel::exactPath, "Level 0", "Exact Path"},
        {MatchLevel::childRule, "Level 1", "Child Rule"},
        {MatchLevel::parentInherit, "Level 2", "Inherited"},
        {MatchLevel::topLevelBundleID, "Level 3", "Bundle ID"},
        {MatchLevel::hostInherit, "Host Inherit", "Host Inherit"},
        {MatchLevel::bundlePrefix, "Bundle ID Prefix", "Bundle ID Prefix"},
        {MatchLevel::defaultRule, "Level 5", "Default"},
        {MatchLevel::filterMissFallback, "Filter Miss", "Filter Miss → Default"},
        {MatchLevel::discoveryFallback, "Discovery Fallback", "Discovery"},
    };
    ASSERT_EQ(matchLevelAllCases().size(), std::size(levels));
    for (std::size_t i = 0; i < std::size(levels); ++i) {
        EXPECT_EQ(matchLevelAllCases()[i], levels[i].level);
        EXPECT_EQ(rawValue(levels[i].level), levels[i].text);
        EXPECT_EQ(displayName(levels[i].level), levels[i].label);
    }
    EXPECT_EQ(decoded<MatchLevel>(R"("Host Inherit")"), MatchLevel::hostInherit);
    // The numbered texts skip from Level 3 to Level 5, and the gap must be rejected, not mapped to
    // a neighbour.
    expectFailure<MatchLevel>(R"("Level 4")", {DecodingError::Kind::dataCorrupted, "", ""});
}

TEST(OutboundReference, TextForms) {
    const UUID id = testing::uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // An empty reference marks a text that both fromText and the decoder must refuse.
    struct Row {
        const char* text;
        std::optional<OutboundReference> reference;
    };
    // Spaces and tabs around a text are dropped but a newline is not, so " direct\t" is accepted
    // and "DIRECT\n" refused. Letter case matters neither for the two words nor for the
    // hexadecimal digits.
    const Row rows[] = {
        {" direct\t", OutboundReference::direct()},
        {"Reject", OutboundReference::block()},
        {"\t REJECT ", OutboundReference::block()},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", OutboundReference::entry(id)},
        {" E621E1F8-C36C-495A-93FC-0C247A3E6E5F ", OutboundReference::entry(id)},
        {"DIRECT\n", std::nullopt},
        {"", std::nullopt},
        {"proxy", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(OutboundReference::fromText(r.text), r.reference);
        // Going through a JSON value leaves the escaping to dump(), which the rows holding tabs or
        // a newline need to become valid JSON source.
        nlohmann::json text = r.text;
        if (r.reference) {
            EXPECT_EQ(json::decode<OutboundReference>(text), *r.reference);
        } else {
            expectFailure<OutboundReference>(text.dump(), {DecodingError::Kind::dataCorrupted, "",
                                                           std::string("Not a group member: ") + r.text});
        }
    }
    // Output has one spelling whatever was read: an identifier given in lower case comes back in
    // upper case.
    EXPECT_EQ(encoded(OutboundReference::entry(id)), nlohmann::json("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(encoded(OutboundReference::direct()), nlohmann::json("DIRECT"));
    EXPECT_EQ(encoded(OutboundReference::block()), nlohmann::json("REJECT"));
}

TEST(OutboundReference, ListsAndConstructionFromModes) {
    const UUID id = testing::uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The list is cut at commas and pieces that don't parse are dropped without an error: of these
    // four pieces, the blank and "nothing" go, and the other two keep their order.
    EXPECT_EQ(OutboundReference::list("DIRECT, ,nothing,REJECT"),
              (std::vector{OutboundReference::direct(), OutboundReference::block()}));
    EXPECT_EQ(OutboundReference::list("REJECT,,e621e1f8-c36c-495a-93fc-0c247a3e6e5f,"),
              (std::vector{OutboundReference::block(), OutboundReference::entry(id)}));
    EXPECT_TRUE(OutboundReference::list(std::nullopt).empty());
    EXPECT_TRUE(OutboundReference::list("").empty());

    // Proxy mode without an identifier has no target and becomes block, so traffic is stopped and
    // not sent directly. The direct and block modes ignore an identifier that is passed along.
    EXPECT_EQ(OutboundReference::fromMode(ProxyMode::proxy, std::nullopt), OutboundReference::block());
    EXPECT_EQ(OutboundReference::fromMode(ProxyMode::proxy, id), OutboundReference::entry(id));
    EXPECT_EQ(OutboundReference::fromMode(ProxyMode::direct, id), OutboundReference::direct());
    EXPECT_EQ(OutboundReference::fromMode(ProxyMode::block, id), OutboundReference::block());
    EXPECT_EQ(OutboundReference::fromDiscoveryFallback(DiscoveryFallbackKind::proxy, std::nullopt),
              OutboundReference::block());
    EXPECT_EQ(OutboundReference::fromDiscoveryFallback(DiscoveryFallbackKind::proxy, id), OutboundReference::entry(id));
    EXPECT_EQ(OutboundReference::fromDiscoveryFallback(DiscoveryFallbackKind::direct, id), OutboundReference::direct());

    // Four values go in with one entry repeated, leaving three. This holds only while equal
    // references also hash equally.
    std::unordered_set<OutboundReference> set{OutboundReference::entry(id), OutboundReference::direct(),
                                              OutboundReference::entry(id), OutboundReference::block()};
    EXPECT_EQ(set.size(), 3u);
}

} // namespace
} // namespace muvelo
