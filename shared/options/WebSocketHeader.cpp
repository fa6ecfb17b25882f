#include "shared/options/WebSocketHeader.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& j, const WebSocketHeader& v) {
    json::Writer w(j);
    w.set("name", v.name);
    w.set("value", v.value);
}

void from_json(const nlohmann::json& j, WebSocketHeader& v) {
    json::Reader r(j);
    v.name = r.required<std::string>("name");
    v.value = r.required<std::string>("value");
}

} // namespace muvelo
