#include "shared/ipc/IPCMessage.h"

#include "shared/ipc/ErrorPayload.h"
#include "shared/ipc/QuietDecoding.h"
#include "shared/json/Coding.h"

namespace muvelo {

IPCMessage IPCMessage::make(IPCMessageType type, std::optional<Bytes> payload) {
    return IPCMessage{type, std::move(payload), Date::now(), UUID::unique()};
}

IPCMessage IPCMessage::errorReply(int64_t code, std::string message, std::optional<UUID> originalMessageID) {
    std::optional<Bytes> payload;
    try {
        payload = json::encodeJSONData(ErrorPayload{code, std::move(message), originalMessageID});
    } catch (const std::exception&) {
        // The reply still tells the app that its request failed.
    }
    return make(IPCMessageType::error, std::move(payload));
}

Bytes IPCMessage::encoded() const { return json::encodeJSONData(*this); }

IPCMessage IPCMessage::decode(std::string_view text) { return ipc_detail::decodeQuietly<IPCMessage>(text); }
IPCMessage IPCMessage::decode(const Bytes& data) { return ipc_detail::decodeQuietly<IPCMessage>(data); }

void to_json(nlohmann::json& json, const IPCMessage& value) {
    json::Writer w(json);
    w.set("type", value.type);
    w.set("payload", value.payload);
    w.set("timestamp", value.timestamp);
    w.set("messageID", value.messageID);
}

void from_json(const nlohmann::json& json, IPCMessage& value) {
    json::Reader r(json);
    value.type = r.required<IPCMessageType>("type");
    value.payload = r.optional<Bytes>("payload");
    value.timestamp = r.required<Date>("timestamp");
    value.messageID = r.required<UUID>("messageID");
}

} // namespace muvelo
