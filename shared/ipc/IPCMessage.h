#pragma once

// The envelope of every message between the app and the extension. The payload is the JSON text of the
// message's record, carried as bytes (so Base64 in the envelope), never as a nested object.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/ipc/IPCMessageType.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct IPCMessage {
    IPCMessageType type = IPCMessageType::ping;
    std::optional<Bytes> payload;
    Date timestamp;
    UUID messageID;

    // Stamped with the current time and a new random identifier; requests and replies alike, so a reply
    // never repeats the request's identifier. Nothing trusts an identifier to be unguessed (the channel
    // pairs a reply with its request), so it comes from the thread's generator, not a system call.
    static IPCMessage make(IPCMessageType type, std::optional<Bytes> payload = std::nullopt);

    // An `error` reply carrying an ErrorPayload; without payload in the unlikely case that the
    // ErrorPayload cannot be encoded.
    static IPCMessage errorReply(int64_t code, std::string message, std::optional<UUID> originalMessageID);

    // The UTF-8 JSON text; throws json::EncodingError.
    Bytes encoded() const;
    // Throws json::DecodingError for anything but one whole, valid envelope.
    static IPCMessage decode(std::string_view text);
    static IPCMessage decode(const Bytes& data);

    friend bool operator==(const IPCMessage&, const IPCMessage&) = default;
};

void to_json(nlohmann::json& json, const IPCMessage& value);
void from_json(const nlohmann::json& json, IPCMessage& value);

} // namespace muvelo
