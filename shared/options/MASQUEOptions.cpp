#include "shared/options/MASQUEOptions.h"

#include "shared/json/Coding.h"

namespace muvelo {

std::optional<MASQUEOptions> MASQUEOptions::make(std::optional<HopPortSet> ports, std::optional<HopInterval> hopInterval) {
    if (!ports || ports->count() <= 1) return std::nullopt;
    if (hopInterval && hopInterval->bounds.lower == 30 && hopInterval->bounds.upper == 30) hopInterval.reset();
    return MASQUEOptions{std::move(ports), std::move(hopInterval)};
}

void to_json(nlohmann::json& j, const MASQUEOptions& v) {
    json::Writer w(j);
    w.set("ports", v.ports);
    w.set("hopInterval", v.hopInterval);
}

void from_json(const nlohmann::json& j, MASQUEOptions& v) {
    json::Reader r(j);
    v.ports = r.optional<HopPortSet>("ports");
    v.hopInterval = r.optional<HopInterval>("hopInterval");
}

} // namespace muvelo
