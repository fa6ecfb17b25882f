/*
 * Builds new events and maps them to and from a JSON object. The level and category pass through
 * as plain text in both directions, without a check against a fixed set of words.
 */
#include "shared/model/ExtensionEventDTO.h"

#include "shared/json/Coding.h"

namespace muvelo {

ExtensionEventDTO ExtensionEventDTO::make(std::string level, std::string category, std::string title,
                                          std::optional<std::string> details, std::optional<std::string> bundleID,
                                          std::optional<std::string> proxyName) {
    // The initialisers go by position, so they must follow the member order of the struct. Several
    // neighbours are strings, and two swapped ones would still compile.
    return ExtensionEventDTO{UUID::random(),      Date::now(),         std::move(level),
                             std::move(category), std::move(title),    std::move(details),
                             std::move(bundleID), std::move(proxyName)};
}

void to_json(nlohmann::json& j, const ExtensionEventDTO& v) {
    json::Writer w(j);
    w.set("id", v.id);
    w.set("timestamp", v.timestamp);
    w.set("level", v.level);
    w.set("category", v.category);
    w.set("title", v.title);
    w.set("details", v.details);
    w.set("bundleID", v.bundleID);
    w.set("proxyName", v.proxyName);
}

void from_json(const nlohmann::json& j, ExtensionEventDTO& v) {
    json::Reader r(j);
    v.id = r.required<UUID>("id");
    v.timestamp = r.required<Date>("timestamp");
    v.level = r.required<std::string>("level");
    v.category = r.required<std::string>("category");
    v.title = r.required<std::string>("title");
    // These three may be absent from an event, unlike the five above, which are read as required.
    v.details = r.optional<std::string>("details");
    v.bundleID = r.optional<std::string>("bundleID");
    v.proxyName = r.optional<std::string>("proxyName");
}

} // namespace muvelo
