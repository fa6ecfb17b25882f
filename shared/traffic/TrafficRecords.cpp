/*
 * Turns the traffic records into JSON and back, and hashes the ones that can be compared with ==.
 * Each record has a writer and a reader that must use the same key strings, since only the
 * spelling ties the two together. Records that hold other records pass them on whole, so a
 * collection goes through its batches and rows down to the counts, and each level names its own
 * keys only. The hashes mix the fields that == compares into a running seed, one after another. A
 * new field therefore belongs in the struct, in both JSON functions and in the hash where there is
 * one.
 */
#include "shared/traffic/TrafficRecords.h"

#include "shared/json/Coding.h"
#include "shared/traffic/TrafficHashing.h"

namespace muvelo {

// nlohmann finds these pairs by argument-dependent lookup, so they must stay in the namespace of
// the records and keep the names to_json and from_json.
void to_json(nlohmann::json& json, const TrafficCounts& value) {
    json::Writer w(json);
    w.set("up", value.up);
    w.set("down", value.down);
    w.set("connections", value.connections);
}

void from_json(const nlohmann::json& json, TrafficCounts& value) {
    json::Reader r(json);
    value.up = r.required<uint64_t>("up");
    value.down = r.required<uint64_t>("down");
    value.connections = r.required<uint64_t>("connections");
}

void to_json(nlohmann::json& json, const TrafficRow& value) {
    json::Writer w(json);
    w.set("hour", value.hour);
    w.set("attribution", value.attribution);
    w.set("counts", value.counts);
}

void from_json(const nlohmann::json& json, TrafficRow& value) {
    json::Reader r(json);
    // Hours are read as signed numbers, unlike the counters, so an hour before 1970 keeps its
    // sign.
    value.hour = r.required<int64_t>("hour");
    value.attribution = r.required<TrafficAttribution>("attribution");
    value.counts = r.required<TrafficCounts>("counts");
}

void to_json(nlohmann::json& json, const TrafficHostRow& value) {
    json::Writer w(json);
    w.set("hour", value.hour);
    w.set("process", value.process);
    w.set("ruleID", value.ruleID);
    w.set("exitID", value.exitID);
    w.set("host", value.host);
    w.set("counts", value.counts);
}

void from_json(const nlohmann::json& json, TrafficHostRow& value) {
    json::Reader r(json);
    value.hour = r.required<int64_t>("hour");
    value.process = r.required<std::string>("process");
    // Traffic may have matched no rule or used no exit, so both IDs can be none and are read as
    // optional; the process and the host are required.
    value.ruleID = r.optional<UUID>("ruleID");
    value.exitID = r.optional<UUID>("exitID");
    value.host = r.required<std::string>("host");
    value.counts = r.required<TrafficCounts>("counts");
}

void to_json(nlohmann::json& json, const TrafficDropped& value) {
    json::Writer w(json);
    w.set("up", value.up);
    w.set("down", value.down);
    w.set("sinceHour", value.sinceHour);
}

void from_json(const nlohmann::json& json, TrafficDropped& value) {
    json::Reader r(json);
    value.up = r.required<uint64_t>("up");
    value.down = r.required<uint64_t>("down");
    value.sinceHour = r.required<int64_t>("sinceHour");
}

void to_json(nlohmann::json& json, const TrafficBatch& value) {
    json::Writer w(json);
    w.set("seq", value.seq);
    w.set("rows", value.rows);
    w.set("hosts", value.hosts);
    // Set only when the ledger discarded traffic, so the reader below must accept a batch without
    // it.
    w.set("dropped", value.dropped);
}

void from_json(const nlohmann::json& json, TrafficBatch& value) {
    json::Reader r(json);
    value.seq = r.required<uint64_t>("seq");
    value.rows = r.list<TrafficRow>("rows");
    value.hosts = r.list<TrafficHostRow>("hosts");
    value.dropped = r.optional<TrafficDropped>("dropped");
}

// The epoch has to travel with the number: seq starts again from 1 in each epoch, so seq 5 alone
// could acknowledge batches of another ledger.
void to_json(nlohmann::json& json, const TrafficCursor& value) {
    json::Writer w(json);
    w.set("epoch", value.epoch);
    w.set("seq", value.seq);
}

void from_json(const nlohmann::json& json, TrafficCursor& value) {
    json::Reader r(json);
    value.epoch = r.required<UUID>("epoch");
    value.seq = r.required<uint64_t>("seq");
}

void to_json(nlohmann::json& json, const TrafficRequest& value) {
    json::Writer w(json);
    w.set("cursor", value.cursor);
}

void from_json(const nlohmann::json& json, TrafficRequest& value) {
    json::Reader r(json);
    // A request without a cursor is valid and acknowledges nothing.
    value.cursor = r.optional<TrafficCursor>("cursor");
}

void to_json(nlohmann::json& json, const TrafficCollection& value) {
    json::Writer w(json);
    // Written once for the whole reply, as batches carry no epoch of their own; a reader joins it
    // with the seq of the last batch it stored to form the next cursor.
    w.set("epoch", value.epoch);
    w.set("batches", value.batches);
    w.set("hasMore", value.hasMore);
}

void from_json(const nlohmann::json& json, TrafficCollection& value) {
    json::Reader r(json);
    value.epoch = r.required<UUID>("epoch");
    value.batches = r.list<TrafficBatch>("batches");
    value.hasMore = r.required<bool>("hasMore");
}

void to_json(nlohmann::json& json, const TrafficLiveExit& value) {
    json::Writer w(json);
    w.set("outcome", value.outcome);
    w.set("exitID", value.exitID);
    w.set("up", value.up);
    w.set("down", value.down);
}

void from_json(const nlohmann::json& json, TrafficLiveExit& value) {
    json::Reader r(json);
    // The outcome is required even when there is no exit ID, because the two together tell one
    // entry from another.
    value.outcome = r.required<TrafficOutcome>("outcome");
    value.exitID = r.optional<UUID>("exitID");
    value.up = r.required<uint64_t>("up");
    value.down = r.required<uint64_t>("down");
}

void to_json(nlohmann::json& json, const TrafficLive& value) {
    json::Writer w(json);
    w.set("epoch", value.epoch);
    w.set("takenAt", value.takenAt);
    w.set("up", value.up);
    w.set("down", value.down);
    w.set("activeFlows", value.activeFlows);
    w.set("exits", value.exits);
}

void from_json(const nlohmann::json& json, TrafficLive& value) {
    json::Reader r(json);
    value.epoch = r.required<UUID>("epoch");
    value.takenAt = r.required<Date>("takenAt");
    value.up = r.required<uint64_t>("up");
    value.down = r.required<uint64_t>("down");
    value.activeFlows = r.required<int64_t>("activeFlows");
    value.exits = r.list<TrafficLiveExit>("exits");
}

} // namespace muvelo

using namespace muvelo::traffic_hash;

std::size_t std::hash<muvelo::TrafficCounts>::operator()(const muvelo::TrafficCounts& v) const noexcept {
    std::size_t seed = 0;
    combineValue(seed, v.up);
    combineValue(seed, v.down);
    combineValue(seed, v.connections);
    return seed;
}

// Takes in the counts as well as the hour and attribution, so it stands for the whole row. Two
// rows of the same hour and attribution with different counts are different values here, which
// makes this unfit for grouping by key.
std::size_t std::hash<muvelo::TrafficRow>::operator()(const muvelo::TrafficRow& v) const noexcept {
    std::size_t seed = 0;
    combineValue(seed, v.hour);
    combineValue(seed, v.attribution);
    combineValue(seed, v.counts);
    return seed;
}

std::size_t std::hash<muvelo::TrafficHostRow>::operator()(const muvelo::TrafficHostRow& v) const noexcept {
    std::size_t seed = 0;
    combineValue(seed, v.hour);
    combineValue(seed, v.process);
    combineValue(seed, v.ruleID);
    combineValue(seed, v.exitID);
    combineValue(seed, v.host);
    combineValue(seed, v.counts);
    return seed;
}

std::size_t std::hash<muvelo::TrafficDropped>::operator()(const muvelo::TrafficDropped& v) const noexcept {
    std::size_t seed = 0;
    combineValue(seed, v.up);
    combineValue(seed, v.down);
    combineValue(seed, v.sinceHour);
    return seed;
}

// Follows the order of the vectors, as == does: batches with the same rows in another order are
// unequal.
std::size_t std::hash<muvelo::TrafficBatch>::operator()(const muvelo::TrafficBatch& v) const noexcept {
    std::size_t seed = 0;
    combineValue(seed, v.seq);
    for (const auto& row : v.rows) combineValue(seed, row);
    // The size marks where the rows end and the hosts begin, so the element hashes of both vectors
    // do not form one unbroken run. An empty vector still mixes in its 0.
    combine(seed, v.rows.size());
    for (const auto& host : v.hosts) combineValue(seed, host);
    combine(seed, v.hosts.size());
    combineValue(seed, v.dropped);
    return seed;
}

std::size_t std::hash<muvelo::TrafficCursor>::operator()(const muvelo::TrafficCursor& v) const noexcept {
    std::size_t seed = 0;
    combineValue(seed, v.epoch);
    combineValue(seed, v.seq);
    return seed;
}

std::size_t std::hash<muvelo::TrafficLiveExit>::operator()(const muvelo::TrafficLiveExit& v) const noexcept {
    std::size_t seed = 0;
    // The enum goes in as its plain number.
    combine(seed, static_cast<std::size_t>(v.outcome));
    combineValue(seed, v.exitID);
    combineValue(seed, v.up);
    combineValue(seed, v.down);
    return seed;
}
