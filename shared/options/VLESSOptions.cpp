/*
 * Ties each flow to its text in one table shared by JSON and the raw-value functions, and codes
 * the VLESS options.
 */
#include "shared/options/VLESSOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(VLESSFlow, {VLESSFlow::none, "none"}, {VLESSFlow::vision, "xtls-rprx-vision"})

std::string_view rawValue(VLESSFlow value) {
    return *muveloJSONEnumTexts(static_cast<const VLESSFlow*>(nullptr)).text(value);
}

std::optional<VLESSFlow> vlessFlowFromRawValue(std::string_view text) {
    return muveloJSONEnumTexts(static_cast<const VLESSFlow*>(nullptr)).value(text);
}

void to_json(nlohmann::json& j, const VLESSOptions& v) {
    json::Writer w(j);
    w.set("flow", v.flow);
    w.set("encryption", v.encryption);
}

void from_json(const nlohmann::json& j, VLESSOptions& v) {
    json::Reader r(j);
    v.flow = r.required<VLESSFlow>("flow");
    // The flow must be present, but the encryption text may be missing and is taken over
    // unchecked.
    v.encryption = r.optional<std::string>("encryption");
}

} // namespace muvelo
