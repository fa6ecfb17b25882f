#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/model/FlowAttribution.h"
#include "shared/model/KillSwitchVendorConfiguration.h"

#include "tests/shared/model/ModelTestSupport.h"

#include <gtest/gtest.h>

namespace muvelo {

// A routing stand-in with one secret, to check that the vendor copy is written without it.
struct FakeRouting {
    std::string rules;
    std::optional<std::string> password;
    friend bool operator==(const FakeRouting&, const FakeRouting&) = default;
};

template <>
struct KillSwitchRoutingCoding<FakeRouting> {
    static FakeRouting withholdingSecrets(const FakeRouting& routing) { return {routing.rules, std::nullopt}; }
    static Bytes encode(const FakeRouting& routing) {
        nlohmann::json j;
        json::Writer w(j);
        w.set("rules", routing.rules);
        w.set("password", routing.password);
        if (routing.rules == "unencodable") w.set("bad", std::numeric_limits<double>::infinity());
        std::string text = json::dumpJSON(j);
        return Bytes(text.begin(), text.end());
    }
    static FakeRouting decode(const Bytes& bytes) {
        nlohmann::json j = json::parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        json::Reader r(j);
        return {r.required<std::string>("rules"), r.optional<std::string>("password")};
    }
};

namespace {

using json::DecodingError;
using testing::decoded;
using testing::encoded;
using testing::expectFailure;
using testing::parsed;
using Answer = DNSLookupRecord::Answer;
using FailureReason = ConnectionLogDTO::FailureReason;

const std::string kRequired =
    R"("id":"11111111-2222-3333-4444-555555555555","timestamp":10.5,"bundleID":"unknown","protocolType":"UDP",)"
    R"("destination":"example.com:443","action":"answeredLocally")";

TEST(ConnectionLogDTO, RowsRoundTrip) {
    const std::string sparse = "{" + kRequired + "}";
    ConnectionLogDTO row = decoded<ConnectionLogDTO>(sparse);
    EXPECT_EQ(row.action, ConnectionLogDTO::ConnectionAction::answeredLocally);
    EXPECT_FALSE(row.failureReason || row.dnsLookup || row.proxyName || row.matchedRuleID || row.appPath);
    EXPECT_EQ(encoded(row), parsed(sparse));

    const std::string full =
        "{" + kRequired +
        R"(,"parentBundleID":"p","appPath":"/a","sniHostname":"s","proxyName":"n","dnsResolution":"local",)"
        R"("matchedRuleID":"11111111-2222-3333-4444-555555555555","matchLevel":"Level 0","matchedVia":"host",)"
        R"("failureReason":"proxyTimedOut","directFallbackReason":"udpRelayFailed","directEntryName":"e",)"
        R"("outboundInterfaceName":"wg0","proxyGroups":"A → B","frontProxies":"Q → R",)"
        R"("dnsLookup":{"name":"example.com","type":"A","answer":{"fakeAddress":{"_0":"198.18.0.9"}}}})";
    ConnectionLogDTO rich = decoded<ConnectionLogDTO>(full);
    EXPECT_EQ(rich.failureReason, FailureReason::proxyTimedOut);
    EXPECT_EQ(rich.directFallbackReason, FailureReason::udpRelayFailed);
    EXPECT_EQ(rich.dnsResolution, DNSResolutionType::local);
    EXPECT_EQ(rich.dnsLookup->answer, Answer::fakeAddress("198.18.0.9"));
    EXPECT_EQ(encoded(rich), parsed(full));

    const std::string nulls = "{" + kRequired + R"(,"failureReason":null,"dnsLookup":null,"other":true})";
    EXPECT_EQ(encoded(decoded<ConnectionLogDTO>(nulls)), parsed(sparse));
}

TEST(ConnectionLogDTO, MalformedRowsFail) {
    struct Row {
        std::string text;
        DecodingError::Kind kind;
        std::string path;
        std::string description;
    };
    const std::string lookup = R"(,"dnsLookup":{"name":"a","type":"AAAA","answer":)";
    const Row rows[] = {
        {"{" + kRequired + R"(,"failureReason":"ProxyTimedOut"})", DecodingError::Kind::dataCorrupted, "failureReason",
         "Cannot initialize FailureReason from invalid String value ProxyTimedOut"},
        {"{" + kRequired + lookup + R"({"noData":{},"noSuchName":{}}}})", DecodingError::Kind::typeMismatch,
         "dnsLookup.answer", "Invalid number of keys found, expected one."},
        {"{" + kRequired + lookup + "{}}}", DecodingError::Kind::typeMismatch, "dnsLookup.answer",
         "Invalid number of keys found, expected one."},
        {"{" + kRequired + lookup + R"({"noSuchName":true}}})", DecodingError::Kind::typeMismatch,
         "dnsLookup.answer.noSuchName", ""},
        {"{" + kRequired + lookup + R"({"fakeAddress":{}}}})", DecodingError::Kind::keyNotFound,
         "dnsLookup.answer.fakeAddress._0", ""},
        {"{" + kRequired + R"(,"dnsLookup":{"name":"a"}})", DecodingError::Kind::keyNotFound, "dnsLookup.type", ""},
        {R"({"id":"11111111-2222-3333-4444-555555555555","timestamp":1,"bundleID":"x","protocolType":"TCP",)"
         R"("destination":"d:1"})",
         DecodingError::Kind::keyNotFound, "action", ""},
        {"{" + kRequired.substr(0, kRequired.find(R"(,"action")")) + R"(,"action":"Proxy"})",
         DecodingError::Kind::dataCorrupted, "action", ""},
    };
    for (const Row& r : rows) expectFailure<ConnectionLogDTO>(r.text, {r.kind, r.path, r.description});
}

TEST(ConnectionLogDTO, AnswersAndReasonList) {
    const std::pair<Answer, const char*> answers[] = {
        {Answer::fakeAddress("198.18.0.1"), R"({"fakeAddress":{"_0":"198.18.0.1"}})"},
        {Answer::noData(), R"({"noData":{}})"},
        {Answer::noSuchName(), R"({"noSuchName":{}})"},
    };
    for (const auto& [answer, text] : answers) {
        EXPECT_EQ(encoded(answer), parsed(text));
        EXPECT_EQ(decoded<Answer>(text), answer);
    }
    EXPECT_EQ(decoded<Answer>(R"({"noSuchName":{"x":1},"other":2})"), Answer::noSuchName());

    const auto& reasons = failureReasonAllCases();
    ASSERT_EQ(reasons.size(), 26u);
    EXPECT_EQ(rawValue(reasons.front()), "proxyConnectFailed");
    EXPECT_EQ(rawValue(reasons.back()), "udpRelayFailedWithoutFallback");
    EXPECT_EQ(failureReasonFromRawValue("proxyClientCertificateOrCredentialsRejected"),
              FailureReason::proxyClientCertificateOrCredentialsRejected);
    EXPECT_EQ(connectionActionAllCases().size(), 5u);
}

TEST(ExtensionEventDTO, RequiredAndOptionalMembers) {
    const std::string minimal = R"({"id":"11111111-2222-3333-4444-555555555555","timestamp":3.75,"level":"warning",)"
                                R"("category":"proxy","title":"Proxy Password Pending"})";
    ExtensionEventDTO event = decoded<ExtensionEventDTO>(minimal);
    EXPECT_FALSE(event.details || event.bundleID || event.proxyName);
    EXPECT_EQ(encoded(event), parsed(minimal));

    event.details = "d";
    event.proxyName = "p";
    EXPECT_EQ(decoded<ExtensionEventDTO>(encoded(event).dump()), event);
    EXPECT_EQ(decoded<ExtensionEventDTO>(R"({"id":"11111111-2222-3333-4444-555555555555","timestamp":0,"level":"x",)"
                                         R"("category":"y","title":"t","details":null})")
                  .details,
              std::nullopt);
    expectFailure<ExtensionEventDTO>(R"({"id":"11111111-2222-3333-4444-555555555555","timestamp":0,"level":"x",)"
                                     R"("category":"y"})",
                                     {DecodingError::Kind::keyNotFound, "title", ""});
    expectFailure<ExtensionEventDTO>(R"({"id":"11111111-2222-3333-4444-555555555555","timestamp":"now","level":"x",)"
                                     R"("category":"y","title":"t"})",
                                     {DecodingError::Kind::typeMismatch, "timestamp", ""});

    ExtensionEventDTO a = ExtensionEventDTO::make("info", "proxy", "t");
    ExtensionEventDTO b = ExtensionEventDTO::make("info", "proxy", "t");
    EXPECT_NE(a.id, b.id);
}

TEST(FlowAttribution, AbsentAndEmptyTextsDiffer) {
    FlowAttribution a;
    FlowAttribution b;
    b.proxyGroups = "";
    EXPECT_EQ(a.bundleID, "unknown");
    EXPECT_NE(a, b);
}

using KillSwitch = KillSwitchVendorConfigurationOf<FakeRouting>;

TEST(KillSwitchVendorConfiguration, WritesTheRoutingWithoutSecretsAndReadsItBack) {
    KillSwitch record{{"r1", "hunter2"}, 7};
    VendorConfiguration dictionary = record.vendorConfiguration();
    ASSERT_EQ(dictionary.size(), 2u);
    const Bytes& bytes = std::get<Bytes>(dictionary.at("routing"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("hunter2"), std::string::npos);
    EXPECT_EQ(std::get<int64_t>(dictionary.at("revision")), 7);

    auto back = KillSwitch::fromVendorConfiguration(dictionary);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (KillSwitch{{"r1", std::nullopt}, 7}));
    KillSwitch secretless{{"r2", std::nullopt}, -3};
    EXPECT_EQ(KillSwitch::fromVendorConfiguration(secretless.vendorConfiguration()), secretless);

    EXPECT_THROW((KillSwitch{{"unencodable", std::nullopt}, 1}).vendorConfiguration(), json::EncodingError);
}

TEST(KillSwitchVendorConfiguration, DamagedDictionariesReadAsNone) {
    const std::string routing = R"({"rules":"r"})";
    const Bytes good(routing.begin(), routing.end());
    const std::string broken = R"({"rules":1})";
    struct Row {
        const char* name;
        std::optional<VendorConfiguration> dictionary;
        std::optional<int64_t> revision;  // none: no record
    };
    const Row rows[] = {
        {"missing", std::nullopt, std::nullopt},
        {"empty", VendorConfiguration{}, std::nullopt},
        {"no routing", VendorConfiguration{{"revision", int64_t{3}}}, std::nullopt},
        {"routing as text", VendorConfiguration{{"routing", routing}, {"revision", int64_t{3}}}, std::nullopt},
        {"undecodable routing", VendorConfiguration{{"routing", Bytes(broken.begin(), broken.end())}}, std::nullopt},
        {"not JSON", VendorConfiguration{{"routing", Bytes{'{'}}}, std::nullopt},
        {"revision as text", VendorConfiguration{{"routing", good}, {"revision", std::string("3")}}, 0},
        {"no revision", VendorConfiguration{{"routing", good}}, 0},
        {"revision", VendorConfiguration{{"routing", good}, {"revision", int64_t{9}}}, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto record = KillSwitch::fromVendorConfiguration(r.dictionary);
        ASSERT_EQ(record.has_value(), r.revision.has_value());
        if (record) {
            EXPECT_EQ(record->revision, *r.revision);
            EXPECT_EQ(record->routing.rules, "r");
        }
    }
}

} // namespace
} // namespace muvelo
