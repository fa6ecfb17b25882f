#include "shared/options/HTTP2ProxyOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& j, const HTTP2ProxyOptions& v) {
    json::Writer w(j);
    w.set("maxStreams", v.maxStreams);
    w.set("headers", v.headers);
    w.set("usesHTTP3", v.usesHTTP3);
}

void from_json(const nlohmann::json& j, HTTP2ProxyOptions& v) {
    json::Reader r(j);
    v.maxStreams = r.optional<int64_t>("maxStreams");
    v.headers = r.optional<std::vector<WebSocketHeader>>("headers");
    v.usesHTTP3 = r.optional<bool>("usesHTTP3");
}

} // namespace muvelo
