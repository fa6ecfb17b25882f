#include "shared/options/HTTP2ProxyOptions.h"

#include "platform/foundation/CompilerWarnings.h"
#include "shared/json/Coding.h"

namespace muvelo {

// g++ 12 warns that copying an unset std::optional<bool> reads its value, which it never does (a known false
// positive), at the parameter's declaration: the warning is off for this function.
MUVELO_GCC12_WARNINGS_PUSH MUVELO_GCC12_IGNORE("-Wmaybe-uninitialized")
std::optional<HTTP2ProxyOptions> HTTP2ProxyOptions::make(std::optional<int64_t> maxStreams,
                                                         std::optional<std::vector<WebSocketHeader>> headers,
                                                         std::optional<bool> usesHTTP3) {
    if (maxStreams == defaultMaxStreams) maxStreams.reset();
    if (usesHTTP3 == false) usesHTTP3.reset();
    if (headers && headers->empty()) headers.reset();
    if (!maxStreams && !headers && !usesHTTP3) return std::nullopt;
    return HTTP2ProxyOptions{maxStreams, std::move(headers), usesHTTP3};
}
MUVELO_GCC12_WARNINGS_POP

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
