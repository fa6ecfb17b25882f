#include "shared/ipc/IPCError.h"
#include "shared/ipc/IPCPayload.h"

#include "IPCSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using namespace muvelo::testing;

const std::string kSettings = json::encodeJSON(ProxySettings::defaultSettings());

constexpr const char* kLogRow =
    R"({"id":"12121212-0000-4000-8000-000000000001","timestamp":10.5,"bundleID":"com.example.app","protocolType":"TCP",
        "destination":"example.com:443","action":"proxy","dnsResolution":"remote","failureReason":"proxyTimedOut"})";

std::string withRoutingDefaults(const std::string& proxies) {
    return R"({"proxies":[)" + proxies + R"(],"proxyServerPaths":[],"rules":[],"defaultMode":"block",
        "directEntries":[],"proxyGroups":[],"subscriptionEndpoints":[],"appLocations":{}})";
}

struct RoundTrip {
    IPCMessageType type;
    std::string payload;   // empty: the message carries none
    std::string written;   // empty: the same as payload
};

// Every message type once, with a payload as the other program writes it.
std::vector<RoundTrip> everyMessageType() {
    using T = IPCMessageType;
    const std::string epoch = R"("epoch":"11111111-2222-3333-4444-555555555555")";
    return {
        {T::syncConfiguration, withRoutingDefaults(kProxyA), ""},
        {T::syncRules, std::string(R"({"rules":[)") + kRule + "]}", ""},
        {T::updateProxy, kProxyB, ""},
        {T::updateRule, kRule, ""},
        {T::deleteProxy, R"("aaaaaaaa-0000-4000-8000-000000000001")", R"("AAAAAAAA-0000-4000-8000-000000000001")"},
        {T::deleteRule, R"("CCCCCCCC-0000-4000-8000-000000000003")", ""},
        {T::syncDefaultRule, R"({"mode":"proxy","proxyID":"DDDDDDDD-0000-4000-8000-000000000004"})", ""},
        {T::getStats, "", ""},
        {T::ping, "", ""},
        {T::getLogs, "", ""},
        {T::setLogging, R"({"enabled":true})", ""},
        {T::setDiscoveryMode, R"({"enabled":true,"fallbackKind":"direct","expiresAt":700000000.25})", ""},
        {T::getExtensionEvents, R"({"acknowledged":["34343434-0000-4000-8000-000000000001"]})", ""},
        {T::syncDNSConfig, R"({"config":)" + json::encodeJSON(DNSConfig::defaultConfig()) + "}", ""},
        {T::syncProxySettings, R"({"settings":)" + kSettings + "}", ""},
        {T::getLastStopReason, "", ""},
        {T::probeOwnConnections, "", ""},
        {T::setRejectNewFlows, "", ""},
        {T::setTakeOverDirect, "", ""},
        {T::testProxyGroup, R"({"groupID":"DDDDDDDD-0000-4000-8000-000000000004"})", ""},
        {T::getTraffic, R"({"cursor":{)" + epoch + R"(,"seq":4}})", ""},
        {T::getTrafficLive, "", ""},
        {T::getPacketFilter, "", ""},
        {T::testProxy, std::string(R"({"proxy":)") + kProxyA + R"(,"check":{"latency":{"testURL":"https://t.example/"}},"timeout":5})",
         ""},
        {T::statsResponse,
         R"({"activeConnections":3,"activeAppsCount":2,"uptime":12.5,"ruleMatchCounts":{"CCCCCCCC-0000-4000-8000-000000000003":4},
             "proxyDeliveryHealth":{"AAAAAAAA-0000-4000-8000-000000000001":{"samples":1,"zeroDataCloses":0,"connectFailures":2}},
             "proxyGroups":{"DDDDDDDD-0000-4000-8000-000000000004":{"current":"DIRECT","results":{},"isTesting":true}},
             "trafficVersion":1})",
         ""},
        {T::logsResponse, std::string(R"({"logs":[)") + kLogRow + "]}", ""},
        {T::extensionEventsResponse,
         R"({"events":[{"id":"34343434-0000-4000-8000-000000000001","timestamp":1,"level":"warning","category":"proxy",
             "title":"Proxy Password Pending","details":"\"A\": started without the app"}]})",
         ""},
        {T::lastStopReasonResponse, R"({"record":{"reason":"userInitiated","stoppedAt":5}})", ""},
        {T::ownConnectionsProbeResponse,
         R"({"results":[{"label":"DNS","host":"1.1.1.1","port":53,"reachable":true,"milliseconds":12}]})", ""},
        {T::trafficResponse, "{" + epoch + R"(,"batches":[{"seq":1,"rows":[],"hosts":[]}],"hasMore":false})", ""},
        {T::trafficLiveResponse, "{" + epoch + R"(,"takenAt":3.5,"up":1,"down":2,"activeFlows":1,"exits":[]})", ""},
        {T::packetFilterResponse, R"({"lines":["Status: Enabled",""]})", ""},
        {T::proxyTestResponse, R"({"transport":{"_0":{"notReached":{"_0":"connection refused"}}}})", ""},
        {T::pong, "", ""},
        {T::error, R"({"code":404,"message":"This build of the extension has no fault injection",
                       "originalMessageID":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})", ""},
        {T::ack, "", ""},
    };
}

TEST(IPCPayload, EveryMessageTypeRoundTripsThroughTheEnvelope) {
    const auto table = everyMessageType();
    ASSERT_EQ(table.size(), ipcMessageTypeAllCases().size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = table[i];
        SCOPED_TRACE(std::string(rawValue(row.type)));
        ASSERT_EQ(row.type, ipcMessageTypeAllCases()[i]);
        EXPECT_EQ(carriesPayload(row.type), !row.payload.empty());

        std::optional<Bytes> sent;
        if (!row.payload.empty()) sent = bytes(row.payload);
        IPCMessage message = IPCMessage::make(row.type, sent);
        IPCMessage received = IPCMessage::decode(message.encoded());
        EXPECT_EQ(received, message);

        IPCPayload payload = readPayload(received);
        std::optional<Bytes> again = encodePayload(payload);
        if (row.payload.empty()) {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(payload));
            EXPECT_FALSE(again);
            continue;
        }
        ASSERT_TRUE(again);
        EXPECT_EQ(parsed(std::string(again->begin(), again->end())),
                  parsed(row.written.empty() ? row.payload : row.written));
        // Built from the record itself, the message reads back the same.
        IPCMessage rebuilt = IPCMessage::make(row.type, again);
        EXPECT_EQ(encodePayload(readPayload(IPCMessage::decode(rebuilt.encoded()))), again);
    }
}

TEST(IPCPayload, MissingOrMalformedPayloadsFailAndNeverCrash) {
    for (const auto& row : everyMessageType()) {
        SCOPED_TRACE(std::string(rawValue(row.type)));
        if (row.payload.empty()) {
            // A payload sent anyway is not read.
            EXPECT_TRUE(std::holds_alternative<std::monostate>(readPayload(IPCMessage::make(row.type, bytes("{")))));
            continue;
        }
        try {
            (void)readPayload(IPCMessage::make(row.type));
            ADD_FAILURE() << "read without payload";
        } catch (const IPCError& e) {
            EXPECT_EQ(e.errorCase(), IPCError::Case::noPayload);
            EXPECT_EQ(e.description(), "Message has no payload");
        }
        for (const char* garbage : {"", "{", "[]", "null", "42", "{\"a\":", "\xff\xfe", "\"x\""}) {
            EXPECT_THROW((void)readPayload(IPCMessage::make(row.type, bytes(garbage))), json::DecodingError) << garbage;
        }
    }
}

TEST(IPCPayload, ErrorTextsQuoteNoSecret) {
    const std::vector<std::string> broken = {
        R"({"proxies":[{"password":"hunter2-secret)",
        R"({"proxies":[{"password":hunter2-secret}]})",
        "{\"proxies\":[{\"password\":\"hunter2-secret\x01\"}]}",
    };
    for (const auto& text : broken) {
        try {
            (void)readPayload(IPCMessage::make(IPCMessageType::syncConfiguration, bytes(text)));
            ADD_FAILURE() << text;
        } catch (const json::DecodingError& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
        try {
            (void)IPCMessage::decode(text);
            ADD_FAILURE() << text;
        } catch (const json::DecodingError& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        }
    }
}

TEST(IPCPayload, MalformedEnvelopeIsAnsweredWithAnErrorReply) {
    std::vector<std::string> inputs = {"", "{}", std::string(100000, '['), std::string(3, '\0'),
                                       R"({"type":"ping","timestamp":1,"messageID":"x"})"};
    std::string nested;
    for (int i = 0; i < 20000; ++i) nested += R"({"a":)";
    inputs.push_back(nested);
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.substr(0, 40));
        std::optional<IPCMessage> reply;
        try {
            (void)IPCMessage::decode(input);
            ADD_FAILURE() << "decoded";
        } catch (const json::DecodingError& e) {
            reply = IPCMessage::errorReply(ErrorPayload::badRequest, "Failed to decode message: " + e.description(),
                                           std::nullopt);
        }
        ASSERT_TRUE(reply);
        auto payload = std::get<ErrorPayload>(readPayload(IPCMessage::decode(reply->encoded())));
        EXPECT_EQ(payload.code, 400);
        EXPECT_EQ(payload.message.rfind("Failed to decode message: ", 0), 0u);
        EXPECT_FALSE(payload.originalMessageID);
    }
}

TEST(RequestPayloads, TargetsAndDiscoveryFallbacks) {
    const std::string id = "DDDDDDDD-0000-4000-8000-000000000004";
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> defaultRule = {
        {R"({"mode":"proxy"})", R"({"mode":"block"})"},
        {R"({"mode":"direct","proxyID":")" + id + "\"}", R"({"mode":"direct"})"},
        {R"({"mode":"reject"})", R"({"mode":"block"})"},
        {R"({"mode":"teleport","proxyID":")" + id + "\"}", R"({"mode":"block"})"},
    };
    for (const auto& c : defaultRule) EXPECT_EQ(encoded(decoded<DefaultRulePayload>(c.text)), parsed(c.written)) << c.text;
    EXPECT_TRUE(decodingError<DefaultRulePayload>(R"({"proxyID":"DDDDDDDD-0000-4000-8000-000000000004"})"));

    const std::vector<Case> discovery = {
        {R"({"enabled":false})", R"({"enabled":false})"},
        {R"({"enabled":true,"fallbackProxyID":")" + id + "\"}", R"({"enabled":true})"},
        {R"({"enabled":true,"fallbackKind":"proxy"})", R"({"enabled":true,"fallbackKind":"block"})"},
        {R"({"enabled":true,"fallbackKind":"proxy","fallbackProxyID":")" + id + "\"}",
         R"({"enabled":true,"fallbackKind":"proxy","fallbackProxyID":")" + id + "\"}"},
        {R"({"enabled":true,"fallbackKind":"direct","fallbackProxyID":")" + id + R"(","expiresAt":null})",
         R"({"enabled":true,"fallbackKind":"direct"})"},
    };
    for (const auto& c : discovery) EXPECT_EQ(encoded(decoded<SetDiscoveryModePayload>(c.text)), parsed(c.written)) << c.text;
    auto withoutKind = decoded<SetDiscoveryModePayload>(R"({"enabled":true,"fallbackProxyID":")" + id + "\"}");
    EXPECT_FALSE(withoutKind.fallback);
    for (const char* bad : {R"({"fallbackKind":"block"})", R"({"enabled":true,"fallbackKind":"reject"})",
                            R"({"enabled":true,"fallbackKind":"block","fallbackProxyID":"x"})"})
        EXPECT_TRUE(decodingError<SetDiscoveryModePayload>(bad)) << bad;

    // One unreadable rule fails the whole list.
    EXPECT_TRUE(decodingError<SyncRulesPayload>(std::string(R"({"rules":[)") + kRule + R"(,{"id":"x"}]})"));
}

TEST(ReplyPayloads, OptionalMembersAndBounds) {
    auto stats = decoded<StatsPayload>(R"({"activeConnections":0,"uptime":0,"ruleMatchCounts":{}})");
    EXPECT_FALSE(stats.activeAppsCount);
    EXPECT_FALSE(stats.proxyDeliveryHealth);
    EXPECT_FALSE(stats.proxyGroups);
    EXPECT_FALSE(stats.trafficVersion);
    EXPECT_EQ(encoded(stats), parsed(R"({"activeConnections":0,"uptime":0.0,"ruleMatchCounts":{}})"));
    EXPECT_TRUE(decodingError<StatsPayload>(R"({"activeConnections":0,"ruleMatchCounts":{}})"));

    EXPECT_EQ(encoded(LastStopReasonPayload{}), parsed("{}"));
    EXPECT_FALSE(decoded<LastStopReasonPayload>("{}").record);
    EXPECT_FALSE(decoded<LastStopReasonPayload>(R"({"record":null})").record);

    const std::string probe = R"({"results":[{"label":"l","host":"h","port":PORT,"reachable":false,"milliseconds":-1}]})";
    auto withPort = [&](const char* port) { return std::string(probe).replace(probe.find("PORT"), 4, port); };
    EXPECT_EQ(decoded<OwnConnectionsProbePayload>(withPort("65535")).results[0].port, 65535);
    EXPECT_TRUE(decodingError<OwnConnectionsProbePayload>(withPort("70000")));
    EXPECT_TRUE(decodingError<OwnConnectionsProbePayload>(withPort("-1")));
}

// The extension drains the rows it sends, so a row this app cannot read must not lose the others.
TEST(LogsPayload, UnreadableRowsAreSkippedAndCounted) {
    auto row = [](const char* key, const char* value) {
        auto j = parsed(kLogRow);
        j[key] = value;
        return j.dump();
    };
    const std::string text = std::string(R"({"logs":[)") + kLogRow + "," + row("action", "teleported") + "," +
                             row("failureReason", "proxyOnFire") + "," + row("dnsResolution", "psychic") + "," +
                             row("directFallbackReason", "?") + R"(,17,{},)" + kLogRow + "]}";
    auto payload = decoded<LogsPayload>(text);
    EXPECT_EQ(payload.logs.size(), 2u);
    EXPECT_EQ(payload.undecodableCount, 6u);
    EXPECT_EQ(encoded(payload)["logs"].size(), 2u);
    EXPECT_EQ(decoded<LogsPayload>(R"({"logs":[]})").undecodableCount, 0u);

    EXPECT_TRUE(decodingError<LogsPayload>("{}"));
    EXPECT_TRUE(decodingError<LogsPayload>(R"({"logs":{}})"));
    // Other lists stay strict.
    EXPECT_TRUE(decodingError<ExtensionEventsPayload>(R"({"events":[{"id":"x"}]})"));
    EXPECT_TRUE(decodingError<PacketFilterPayload>(R"({"lines":["a",1]})"));
}

} // namespace
} // namespace muvelo
