#include "shared/ipc/ErrorPayload.h"
#include "shared/ipc/IPCError.h"
#include "shared/ipc/IPCMessage.h"

#include "IPCSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

using namespace muvelo::testing;

constexpr std::string_view kID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

TEST(IPCMessageType, NamesFollowTheDeclarationOrderAndRoundTrip) {
    const std::vector<std::string> names = {
        "syncConfiguration", "syncRules", "updateProxy", "updateRule", "deleteProxy", "deleteRule",
        "syncDefaultRule", "getStats", "ping", "getLogs", "setLogging", "setDiscoveryMode",
        "getExtensionEvents", "syncDNSConfig", "syncProxySettings", "getLastStopReason",
        "probeOwnConnections", "setRejectNewFlows", "setTakeOverDirect", "testProxyGroup", "getTraffic",
        "getTrafficLive", "getPacketFilter", "testProxy", "statsResponse", "logsResponse",
        "extensionEventsResponse", "lastStopReasonResponse", "ownConnectionsProbeResponse", "trafficResponse",
        "trafficLiveResponse", "packetFilterResponse", "proxyTestResponse", "pong", "error", "ack"};
    const auto& cases = ipcMessageTypeAllCases();
    ASSERT_EQ(cases.size(), 36u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(static_cast<std::size_t>(cases[i]), i);
        EXPECT_EQ(rawValue(cases[i]), names[i]);
        EXPECT_EQ(encoded(cases[i]), nlohmann::json(names[i]));
        EXPECT_EQ(decoded<IPCMessageType>("\"" + names[i] + "\""), cases[i]);
        EXPECT_EQ(isRequest(cases[i]), i < 24);
    }
}

TEST(IPCMessageType, SuccessReplies) {
    using T = IPCMessageType;
    EXPECT_EQ(successReplyType(T::syncConfiguration), T::ack);
    EXPECT_EQ(successReplyType(T::testProxyGroup), T::ack);
    EXPECT_EQ(successReplyType(T::ping), T::pong);
    EXPECT_EQ(successReplyType(T::getStats), T::statsResponse);
    EXPECT_EQ(successReplyType(T::getTrafficLive), T::trafficLiveResponse);
    EXPECT_EQ(successReplyType(T::testProxy), T::proxyTestResponse);
    EXPECT_EQ(successReplyType(T::setRejectNewFlows), std::nullopt);
    EXPECT_EQ(successReplyType(T::setTakeOverDirect), std::nullopt);
    EXPECT_EQ(successReplyType(T::ack), std::nullopt);
    EXPECT_EQ(successReplyType(T::statsResponse), std::nullopt);
}

TEST(IPCMessage, DecodesTheEnvelopeAndWritesItBack) {
    struct Case {
        std::string text;
        std::optional<Bytes> payload;
        double timestamp;
        std::string rewritten;  // the envelope written back
    };
    const std::string id = std::string(kID);
    const std::vector<Case> cases = {
        {R"({"type":"ping","timestamp":1.25,"messageID":")" + id + "\"}", std::nullopt, 1.25,
         R"({"type":"ping","timestamp":1.25,"messageID":")" + id + "\"}"},
        {R"({"type":"ping","payload":null,"timestamp":0,"messageID":")" + id + R"(","extra":[1]})",
         std::nullopt, 0, R"({"type":"ping","timestamp":0.0,"messageID":")" + id + "\"}"},
        // The identifier is read in either case and written in upper case.
        {R"({"type":"ack","timestamp":-3.5,"messageID":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})", std::nullopt,
         -3.5, R"({"type":"ack","timestamp":-3.5,"messageID":")" + id + "\"}"},
        {R"({"type":"deleteProxy","payload":"IjZGOTYxOUZGIg==","timestamp":802345678.123456,"messageID":")" + id +
             "\"}",
         bytes("\"6F9619FF\""), 802345678.123456,
         R"({"type":"deleteProxy","payload":"IjZGOTYxOUZGIg==","timestamp":802345678.123456,"messageID":")" + id +
             "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IPCMessage message = IPCMessage::decode(c.text);
        EXPECT_EQ(message.payload, c.payload);
        EXPECT_EQ(message.timestamp.timeIntervalSinceReferenceDate, c.timestamp);
        EXPECT_EQ(message.messageID, uuid(kID));
        Bytes out = message.encoded();
        EXPECT_EQ(parsed(std::string(out.begin(), out.end())), parsed(c.rewritten));
        EXPECT_EQ(IPCMessage::decode(out), message);
    }
}

TEST(IPCMessage, RejectsAnyViolationAsAWhole) {
    const std::string id = std::string(kID);
    const std::vector<std::string> texts = {
        "",
        "not json",
        "[]",
        R"({"type":"ping","timestamp":1,"messageID":")" + id + R"("} trailing)",
        R"({"type":"Ping","timestamp":1,"messageID":")" + id + "\"}",
        R"({"type":"shutdown","timestamp":1,"messageID":")" + id + "\"}",
        R"({"type":7,"timestamp":1,"messageID":")" + id + "\"}",
        R"({"timestamp":1,"messageID":")" + id + "\"}",
        R"({"type":"ping","timestamp":"1","messageID":")" + id + "\"}",
        R"({"type":"ping","messageID":")" + id + "\"}",
        R"({"type":"ping","timestamp":null,"messageID":")" + id + "\"}",
        R"({"type":"ping","timestamp":1,"messageID":"6F9619FF-8B86-D011-B42D"})",
        R"({"type":"ping","timestamp":1})",
        R"({"type":"ping","payload":"not base64!","timestamp":1,"messageID":")" + id + "\"}",
        R"({"type":"ping","payload":{"a":1},"timestamp":1,"messageID":")" + id + "\"}",
        "{\"type\":\"ping\",\"timestamp\":1,\"messageID\":\"\xff\xfe\"}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)IPCMessage::decode(text), json::DecodingError);
    }
}

TEST(IPCMessage, MakeStampsNowAndAFreshIdentifier) {
    Date before = Date::now();
    IPCMessage a = IPCMessage::make(IPCMessageType::ping);
    IPCMessage b = IPCMessage::make(IPCMessageType::pong);
    EXPECT_NE(a.messageID, b.messageID);
    EXPECT_GE(a.timestamp, before);
    EXPECT_LE(a.timestamp, Date::now());
    Bytes out = b.encoded();
    EXPECT_FALSE(parsed(std::string(out.begin(), out.end())).contains("payload"));
}

TEST(ErrorPayload, OriginalMessageIDIsOptional) {
    auto withoutID = decoded<ErrorPayload>(R"({"code":400,"message":"Unexpected message type"})");
    EXPECT_EQ(withoutID, (ErrorPayload{400, "Unexpected message type", std::nullopt}));
    EXPECT_EQ(encoded(withoutID), parsed(R"({"code":400,"message":"Unexpected message type"})"));

    auto withID = decoded<ErrorPayload>(R"({"code":-1,"message":"m","originalMessageID":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
    EXPECT_EQ(withID.originalMessageID, uuid(kID));

    EXPECT_TRUE(decodingError<ErrorPayload>(R"({"message":"m"})"));
    EXPECT_TRUE(decodingError<ErrorPayload>(R"({"code":"400","message":"m"})"));
    EXPECT_TRUE(decodingError<ErrorPayload>(R"({"code":400})"));
}

TEST(IPCError, DescriptionsAreFixed) {
    using C = IPCError::Case;
    const std::vector<std::pair<IPCError, std::string>> cases = {
        {IPCError::extensionError(400, "Unexpected message type"), "Extension error (400): Unexpected message type"},
        {IPCError::extensionError(-7, "x"), "Extension error (-7): x"},
        {IPCError(C::noPayload), "Message has no payload"},
        {IPCError(C::encodingFailed), "Failed to encode message"},
        {IPCError(C::decodingFailed), "Failed to decode message"},
        {IPCError(C::timeout), "IPC request timed out"},
        {IPCError(C::notConnected), "Not connected to extension"},
        {IPCError(C::extensionNotRunning), "System extension is not running"},
        {IPCError(C::unexpectedResponse), "Received unexpected response type"},
        {IPCError(C::noReply), "The extension did not answer"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(IPCError, ErrorRepliesCarryTheirCodeAndText) {
    const UUID request = uuid(kID);
    struct Case {
        int64_t code;
        std::string message;
        std::optional<UUID> original;
    };
    const std::vector<Case> cases = {
        {400, "Unexpected message type", request},
        {400, "Failed to decode message: not JSON", std::nullopt},
        {404, "This build of the extension has no fault injection", request},
        {409, "The tunnel is not running: the configuration is applied at its next start", request},
        {500, "Failed to encode stats", request},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        IPCMessage reply = IPCMessage::errorReply(c.code, c.message, c.original);
        EXPECT_EQ(reply.type, IPCMessageType::error);
        EXPECT_NE(reply.messageID, request);
        // Through the channel and read by the app.
        IPCMessage received = IPCMessage::decode(reply.encoded());
        ASSERT_TRUE(received.payload);
        EXPECT_EQ(json::decodeJSON<ErrorPayload>(*received.payload), (ErrorPayload{c.code, c.message, c.original}));
        EXPECT_EQ(IPCError::fromErrorReply(received), IPCError::extensionError(c.code, c.message));
    }

    IPCMessage bare = IPCMessage::make(IPCMessageType::error);
    EXPECT_EQ(IPCError::fromErrorReply(bare).errorCase(), IPCError::Case::noPayload);
    IPCMessage garbled = IPCMessage::make(IPCMessageType::error, bytes(R"({"code":"x"})"));
    EXPECT_EQ(IPCError::fromErrorReply(garbled).errorCase(), IPCError::Case::decodingFailed);
}

} // namespace
} // namespace muvelo
