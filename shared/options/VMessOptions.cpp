/*
 * Ties each security value to its text in one table, which JSON coding and both raw-value
 * functions share, and codes the VMess options around it.
 */
#include "shared/options/VMessOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(VMessSecurity, {VMessSecurity::auto_, "auto"}, {VMessSecurity::aes128GCM, "aes-128-gcm"},
                 {VMessSecurity::chacha20Poly1305, "chacha20-poly1305"}, {VMessSecurity::none, "none"},
                 {VMessSecurity::zero, "zero"})

std::string_view rawValue(VMessSecurity value) {
    return *muveloJSONEnumTexts(static_cast<const VMessSecurity*>(nullptr)).text(value);
}

std::optional<VMessSecurity> vmessSecurityFromRawValue(std::string_view text) {
    // A text that is not in the table gives none.
    return muveloJSONEnumTexts(static_cast<const VMessSecurity*>(nullptr)).value(text);
}

void to_json(nlohmann::json& j, const VMessOptions& v) {
    json::Writer w(j);
    w.set("security", v.security);
}

void from_json(const nlohmann::json& j, VMessOptions& v) {
    json::Reader r(j);
    // A missing security is an error when decoding; the auto_ default serves only objects built in
    // code.
    v.security = r.required<VMessSecurity>("security");
}

} // namespace muvelo
