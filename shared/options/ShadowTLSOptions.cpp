/*
 * Codes the ShadowTLS version as a bare number and the options as a JSON object in which all three
 * fields are required when reading.
 */
#include "shared/options/ShadowTLSOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& j, const ShadowTLSVersion& v) { j = static_cast<int64_t>(v); }

void from_json(const nlohmann::json& j, ShadowTLSVersion& v) {
    const auto number = json::decode<int64_t>(j);
    // Checked before the cast, because static_cast would also turn 1 or 4 into an enum value that
    // has no enumerator.
    if (number != 2 && number != 3) {
        json::detail::throwDataCorrupted("Cannot initialize ShadowTLSVersion from invalid Int value " +
                                         std::to_string(number));
    }
    // The enumerators are numbered 2 and 3, so the number converts directly.
    v = static_cast<ShadowTLSVersion>(number);
}

void to_json(nlohmann::json& j, const ShadowTLSOptions& v) {
    json::Writer w(j);
    w.set("version", v.version);
    w.set("serverName", v.serverName);
    w.set("password", v.password);
}

void from_json(const nlohmann::json& j, ShadowTLSOptions& v) {
    json::Reader r(j);
    v.version = r.required<ShadowTLSVersion>("version");
    v.serverName = r.required<std::string>("serverName");
    v.password = r.required<std::string>("password");
}

} // namespace muvelo
