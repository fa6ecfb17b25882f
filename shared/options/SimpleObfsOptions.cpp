#include "shared/options/SimpleObfsOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(SimpleObfsOptions::Mode, {SimpleObfsOptions::Mode::http, "http"},
                 {SimpleObfsOptions::Mode::tls, "tls"})

void to_json(nlohmann::json& j, const SimpleObfsOptions& v) {
    json::Writer w(j);
    w.set("mode", v.mode);
    w.set("host", v.host);
    w.set("uri", v.uri);
}

void from_json(const nlohmann::json& j, SimpleObfsOptions& v) {
    json::Reader r(j);
    v.mode = r.required<SimpleObfsOptions::Mode>("mode");
    v.host = r.optional<std::string>("host");
    v.uri = r.optional<std::string>("uri");
}

} // namespace muvelo
