#include "shared/options/AnyTLSOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

std::size_t AnyTLSOptions::maximumClientLength() {
    // The settings text with a name: "v=2\nclient=<name>\npadding-md5=<32 digits>" in one frame's payload.
    static const std::size_t length = [] {
        const std::string withoutName = "v=2\nclient=\npadding-md5=" + std::string(32, '0');
        return std::size_t{65535} - withoutName.size();
    }();
    return length;
}

std::optional<std::string> AnyTLSOptions::acceptedClient(std::string_view name) {
    if (name.size() > maximumClientLength()) return std::nullopt;
    for (const char c : name) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return std::string(name);
}

void to_json(nlohmann::json& j, const AnyTLSOptions& v) {
    json::Writer w(j);
    w.set("client", v.client);
}

void from_json(const nlohmann::json& j, AnyTLSOptions& v) {
    json::Reader r(j);
    v.client = r.optional<std::string>("client");
}

} // namespace muvelo
