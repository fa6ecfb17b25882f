/*
 * Translates each reply record to and from a JSON object, with one pair of functions per type
 * under the names nlohmann::json looks up. The keys are spelled out in both the writer and the
 * reader, so a key must change in both at once. A reader assigns straight into the object it is
 * given, field by field, so a failure midway leaves the earlier fields already replaced.
 */
#include "shared/ipc/ReplyPayloads.h"

#include "shared/json/Coding.h"

namespace muvelo {

void to_json(nlohmann::json& json, const StatsPayload& value) {
    json::Writer w(json);
    w.set("activeConnections", value.activeConnections);
    w.set("activeAppsCount", value.activeAppsCount);
    w.set("uptime", value.uptime);
    w.set("ruleMatchCounts", value.ruleMatchCounts);
    w.set("proxyDeliveryHealth", value.proxyDeliveryHealth);
    w.set("proxyGroups", value.proxyGroups);
    w.set("trafficVersion", value.trafficVersion);
}

// Only activeConnections, uptime and ruleMatchCounts must be present. A reply with just these
// three still reads, and the other four fields end up unset, even if the object held values
// before.
void from_json(const nlohmann::json& json, StatsPayload& value) {
    json::Reader r(json);
    value.activeConnections = r.required<int64_t>("activeConnections");
    value.activeAppsCount = r.optional<int64_t>("activeAppsCount");
    value.uptime = r.required<double>("uptime");
    value.ruleMatchCounts = r.required<std::map<std::string, int64_t>>("ruleMatchCounts");
    value.proxyDeliveryHealth = r.optional<std::map<std::string, ProxyDeliveryHealth>>("proxyDeliveryHealth");
    value.proxyGroups = r.optional<std::map<std::string, ProxyGroupStatus>>("proxyGroups");
    value.trafficVersion = r.optional<int64_t>("trafficVersion");
}

void to_json(nlohmann::json& json, const LogsPayload& value) {
    json::Writer(json).set("logs", value.logs);
}

void from_json(const nlohmann::json& json, LogsPayload& value) {
    // The callback below only adds, so without this reset an object read twice would carry the
    // count of its first reading into the second.
    value.undecodableCount = 0;
    // Called for a row that fails to decode; returning nullopt drops that row and lets the rest be
    // read. Of three rows with one unreadable, logs gets two and undecodableCount becomes 1.
    value.logs = json::Reader(json).lenientList<ConnectionLogDTO>(
        "logs", [&](const json::ElementFailure&) -> std::optional<ConnectionLogDTO> {
            ++value.undecodableCount;
            return std::nullopt;
        });
}

void to_json(nlohmann::json& json, const ExtensionEventsPayload& value) {
    json::Writer(json).set("events", value.events);
}

void from_json(const nlohmann::json& json, ExtensionEventsPayload& value) {
    value.events = json::Reader(json).list<ExtensionEventDTO>("events");
}

void to_json(nlohmann::json& json, const ExtensionStopRecord& value) {
    json::Writer w(json);
    w.set("reason", value.reason);
    w.set("stoppedAt", value.stoppedAt);
}

void from_json(const nlohmann::json& json, ExtensionStopRecord& value) {
    json::Reader r(json);
    value.reason = r.required<std::string>("reason");
    value.stoppedAt = r.required<Date>("stoppedAt");
}

void to_json(nlohmann::json& json, const LastStopReasonPayload& value) {
    json::Writer(json).set("record", value.record);
}

// A reply without a record is valid: it leaves the field empty and clears what an earlier reading
// put there.
void from_json(const nlohmann::json& json, LastStopReasonPayload& value) {
    value.record = json::Reader(json).optional<ExtensionStopRecord>("record");
}

void to_json(nlohmann::json& json, const OwnConnectionProbeResult& value) {
    json::Writer w(json);
    w.set("label", value.label);
    w.set("host", value.host);
    w.set("port", value.port);
    w.set("reachable", value.reachable);
    w.set("milliseconds", value.milliseconds);
}

// All five fields are required, so a probe with reachable false must still carry its milliseconds.
void from_json(const nlohmann::json& json, OwnConnectionProbeResult& value) {
    json::Reader r(json);
    value.label = r.required<std::string>("label");
    value.host = r.required<std::string>("host");
    value.port = r.required<uint16_t>("port");
    value.reachable = r.required<bool>("reachable");
    value.milliseconds = r.required<int64_t>("milliseconds");
}

void to_json(nlohmann::json& json, const OwnConnectionsProbePayload& value) {
    json::Writer(json).set("results", value.results);
}

void from_json(const nlohmann::json& json, OwnConnectionsProbePayload& value) {
    value.results = json::Reader(json).list<OwnConnectionProbeResult>("results");
}

void to_json(nlohmann::json& json, const PacketFilterPayload& value) {
    json::Writer(json).set("lines", value.lines);
}

void from_json(const nlohmann::json& json, PacketFilterPayload& value) {
    value.lines = json::Reader(json).list<std::string>("lines");
}

} // namespace muvelo
