#include "shared/ipc/ErrorPayload.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& json, const ErrorPayload& value) {
    json::Writer w(json);
    w.set("code", value.code);
    w.set("message", value.message);
    w.set("originalMessageID", value.originalMessageID);
}

void from_json(const nlohmann::json& json, ErrorPayload& value) {
    json::Reader r(json);
    value.code = r.required<int64_t>("code");
    value.message = r.required<std::string>("message");
    value.originalMessageID = r.optional<UUID>("originalMessageID");
}

} // namespace muvelo
