#include "shared/options/Hysteria2Options.h"

#include "shared/json/Coding.h"

namespace muvelo {

MUVELO_JSON_ENUM(Hysteria2Obfuscation::Kind, {Hysteria2Obfuscation::Kind::salamander, "salamander"},
                 {Hysteria2Obfuscation::Kind::gecko, "gecko"})

std::string_view rawValue(Hysteria2Obfuscation::Kind value) {
    return *muveloJSONEnumTexts(static_cast<const Hysteria2Obfuscation::Kind*>(nullptr)).text(value);
}

bool Hysteria2Obfuscation::isUsable() const {
    if (password.size() < 4) return false;
    if (kind == Kind::salamander) return true;
    const int64_t minimum = minimumPacketSize.value_or(512);
    const int64_t maximum = maximumPacketSize.value_or(1200);
    return 0 < minimum && minimum <= maximum && maximum <= 2048;
}

void to_json(nlohmann::json& j, const Hysteria2Obfuscation& v) {
    json::Writer w(j);
    w.set("kind", v.kind);
    w.set("password", v.password);
    w.set("minimumPacketSize", v.minimumPacketSize);
    w.set("maximumPacketSize", v.maximumPacketSize);
}

void from_json(const nlohmann::json& j, Hysteria2Obfuscation& v) {
    json::Reader r(j);
    v.kind = r.required<Hysteria2Obfuscation::Kind>("kind");
    v.password = r.required<std::string>("password");
    v.minimumPacketSize = r.optional<int64_t>("minimumPacketSize");
    v.maximumPacketSize = r.optional<int64_t>("maximumPacketSize");
}

void to_json(nlohmann::json& j, const Hysteria2Options& v) {
    json::Writer w(j);
    w.set("ports", v.ports);
    w.set("hopInterval", v.hopInterval);
    w.set("obfuscation", v.obfuscation);
    w.set("downloadMbps", v.downloadMbps);
}

void from_json(const nlohmann::json& j, Hysteria2Options& v) {
    json::Reader r(j);
    v.ports = r.optional<HopPortSet>("ports");
    v.hopInterval = r.optional<HopInterval>("hopInterval");
    v.obfuscation = r.optional<Hysteria2Obfuscation>("obfuscation");
    v.downloadMbps = r.optional<int64_t>("downloadMbps");
}

} // namespace muvelo
