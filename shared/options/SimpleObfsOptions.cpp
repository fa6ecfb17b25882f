/*
 * Tidies the simple-obfs options and maps them to and from JSON. Coding neither trims nor checks
 * the texts; that is left to normalized().
 */
#include "shared/options/SimpleObfsOptions.h"

#include "shared/json/Coding.h"
#include "shared/options/OptionText.h"

namespace muvelo {

MUVELO_JSON_ENUM(SimpleObfsOptions::Mode, {SimpleObfsOptions::Mode::http, "http"},
                 {SimpleObfsOptions::Mode::tls, "tls"})

SimpleObfsOptions SimpleObfsOptions::normalized() const {
    using optiontext::Blanks;
    // Starts with the mode alone, so a host or path that is not copied below is dropped, as the
    // path is in tls mode.
    SimpleObfsOptions kept{mode, std::nullopt, std::nullopt};
    if (host) {
        const std::string_view trimmedHost = optiontext::trimmed(*host, Blanks::whitespace);
        if (!trimmedHost.empty()) kept.host = std::string(trimmedHost);
    }
    if (mode == Mode::http && uri) {
        const std::string_view path = optiontext::trimmed(*uri, Blanks::whitespace);
        // The path is not empty here, which front() requires. " a/b " becomes "/a/b", while "/a/b"
        // stays as it is.
        if (!path.empty()) kept.uri = path.front() == '/' ? std::string(path) : "/" + std::string(path);
    }
    return kept;
}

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
