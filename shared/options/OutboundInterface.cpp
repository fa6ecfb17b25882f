#include "shared/options/OutboundInterface.h"

#include "shared/json/Coding.h"

namespace muvelo {

bool isInterfaceName(std::string_view name) {
    // The kernel also refuses the two folder names.
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

void to_json(nlohmann::json& j, const OutboundInterface& v) {
    json::Writer w(j);
    w.set("name", v.name);
    w.set("displayName", v.displayName);
    w.set("fallsBackToDefault", v.fallsBackToDefault);
}

void from_json(const nlohmann::json& j, OutboundInterface& v) {
    json::Reader r(j);
    v.name = r.required<std::string>("name");
    v.displayName = r.value<std::string>("displayName", v.name);
    v.fallsBackToDefault = r.value("fallsBackToDefault", false);
}

} // namespace muvelo
