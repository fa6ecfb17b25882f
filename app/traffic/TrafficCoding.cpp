/*
 * Converts the traffic report values to and from JSON through pairs of to_json and from_json,
 * which the JSON library finds by overload in this namespace. Coding a TrafficReport drives most
 * of the others: its rows, series and dropped summary are each coded by their own pair, and a row
 * codes its children the same way. The two functions of a pair share their keys only as repeated
 * string literals, so a key changed in one must change in the other.
 */
#include "app/traffic/TrafficCoding.h"

#include "shared/json/Coding.h"

namespace muvelo {

// The text is the coded form, so an enumerator can be renamed freely, but a changed text no longer
// matches data already written. Some texts differ from their enumerators: last24Hours is "24h" and
// lastMonth is "last-month".
MUVELO_JSON_ENUM(TrafficDimension, {TrafficDimension::rule, "rule"}, {TrafficDimension::proxy, "proxy"},
                 {TrafficDimension::app, "app"}, {TrafficDimension::host, "host"}, {TrafficDimension::outcome, "outcome"})
MUVELO_JSON_ENUM(TrafficRange, {TrafficRange::today, "today"}, {TrafficRange::yesterday, "yesterday"},
                 {TrafficRange::last24Hours, "24h"}, {TrafficRange::thisMonth, "month"},
                 {TrafficRange::lastMonth, "last-month"}, {TrafficRange::last30Days, "30d"})
MUVELO_JSON_ENUM(TrafficSeriesStep, {TrafficSeriesStep::hour, "hour"}, {TrafficSeriesStep::day, "day"})
MUVELO_JSON_ENUM(TrafficSubject::Kind, {TrafficSubject::Kind::rule, "rule"}, {TrafficSubject::Kind::proxy, "proxy"},
                 {TrafficSubject::Kind::directEntry, "directEntry"}, {TrafficSubject::Kind::group, "group"},
                 {TrafficSubject::Kind::subscription, "subscription"}, {TrafficSubject::Kind::node, "node"},
                 {TrafficSubject::Kind::configuration, "configuration"})

void to_json(nlohmann::json& json, const TrafficSeriesPoint& value) {
    json::Writer w(json);
    w.set("start", value.start);
    w.set("up", value.up);
    w.set("down", value.down);
}
void from_json(const nlohmann::json& json, TrafficSeriesPoint& value) {
    json::Reader r(json);
    // Fields are assigned one by one, so if a later read throws, value keeps the ones already set.
    value.start = r.required<Date>("start");
    value.up = r.required<uint64_t>("up");
    value.down = r.required<uint64_t>("down");
}

void to_json(nlohmann::json& json, const TrafficReportRow& value) {
    json::Writer w(json);
    w.set("key", value.key);
    w.set("kind", value.kind);
    w.set("name", value.name);
    w.set("counts", value.counts);
    w.set("children", value.children);
}
void from_json(const nlohmann::json& json, TrafficReportRow& value) {
    json::Reader r(json);
    value.key = r.required<std::string>("key");
    // Unlike the kind of a TrafficSubject, this one is plain text and is not checked against an
    // enumeration here.
    value.kind = r.required<std::string>("kind");
    value.name = r.optional<std::string>("name");
    value.counts = r.required<TrafficCounts>("counts");
    // Reads rows inside rows by coming back to this function, so the depth of the recursion
    // follows the nesting of the JSON.
    value.children = r.list<TrafficReportRow>("children");
}

void to_json(nlohmann::json& json, const TrafficSubject& value) {
    json::Writer w(json);
    w.set("id", value.id);
    w.set("kind", value.kind);
    w.set("name", value.name);
    w.set("parentID", value.parentID);
}
void from_json(const nlohmann::json& json, TrafficSubject& value) {
    json::Reader r(json);
    value.id = r.required<UUID>("id");
    value.kind = r.required<TrafficSubject::Kind>("kind");
    value.name = r.required<std::string>("name");
    // A subject may have no parent, while its id, kind and name must be there.
    value.parentID = r.optional<UUID>("parentID");
}

void to_json(nlohmann::json& json, const TrafficDroppedSummary& value) {
    json::Writer w(json);
    w.set("up", value.up);
    w.set("down", value.down);
    w.set("since", value.since);
}
void from_json(const nlohmann::json& json, TrafficDroppedSummary& value) {
    json::Reader r(json);
    value.up = r.required<uint64_t>("up");
    value.down = r.required<uint64_t>("down");
    value.since = r.optional<Date>("since");
}

void to_json(nlohmann::json& json, const TrafficReport& value) {
    json::Writer w(json);
    w.set("from", value.from);
    w.set("to", value.to);
    w.set("dimension", value.dimension);
    w.set("configurationID", value.configurationID);
    w.set("total", value.total);
    w.set("rows", value.rows);
    w.set("series", value.series);
    w.set("lastCollectedAt", value.lastCollectedAt);
    w.set("dropped", value.dropped);
}
void from_json(const nlohmann::json& json, TrafficReport& value) {
    json::Reader r(json);
    value.from = r.required<Date>("from");
    value.to = r.required<Date>("to");
    value.dimension = r.required<TrafficDimension>("dimension");
    value.configurationID = r.optional<UUID>("configurationID");
    value.total = r.required<TrafficCounts>("total");
    value.rows = r.list<TrafficReportRow>("rows");
    value.series = r.list<TrafficSeriesPoint>("series");
    value.lastCollectedAt = r.optional<Date>("lastCollectedAt");
    // None and a summary of zero bytes are different values: only the second has an object under
    // this key.
    value.dropped = r.optional<TrafficDroppedSummary>("dropped");
}

} // namespace muvelo
