/*
 * Maps a direct entry to a JSON object and back, one key per member. The two functions share no
 * key table, so a key added or renamed in one must change in the other.
 */
#include "shared/model/DirectEntryDTO.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& j, const DirectEntryDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("name", v.name);
    w.set("isEnabled", v.isEnabled);
    w.set("outboundInterface", v.outboundInterface);
    w.set("dnsFollowsInterface", v.dnsFollowsInterface);
    w.set("routesPrivateNetworks", v.routesPrivateNetworks);
}

void from_json(const nlohmann::json& j, DirectEntryDTO& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.name = r.required<std::string>("name");
    // The three flags have fallbacks equal to the struct's own member defaults; the other keys are
    // required.
    v.isEnabled = r.value("isEnabled", true);
    v.outboundInterface = r.required<OutboundInterface>("outboundInterface");
    v.dnsFollowsInterface = r.value("dnsFollowsInterface", true);
    v.routesPrivateNetworks = r.value("routesPrivateNetworks", false);
}

} // namespace muvelo
