/*
 * Defines the plain values that carry traffic from the ledger to its reader, with their JSON
 * functions and hashes. Two exchanges use them: a request with a cursor is answered by a
 * collection of numbered batches, and a live reading gives running totals by exit. A reader stores
 * the batches, then sends the epoch and the last stored seq as its next cursor, which lets the
 * ledger drop them. The epoch ties all this to one ledger, so numbers and totals from different
 * epochs must not be mixed.
 */
#pragma once

// The records in which traffic statistics leave the extension: sealed hourly batches collected with a
// cursor, and the live reading.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/TrafficAttribution.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct TrafficCounts {
    uint64_t up = 0;    // towards the server
    uint64_t down = 0;  // from the server
    // Can be above zero while both byte counts are 0, as a blocked or refused flow is recorded as
    // a connection without bytes.
    uint64_t connections = 0;

    friend bool operator==(const TrafficCounts&, const TrafficCounts&) = default;
};

// An hour number is floor(Unix time / 3600).
struct TrafficRow {
    // Rounded down: Unix time 7199 gives hour 1, 7200 gives hour 2, and -1 gives hour -1.
    int64_t hour = 0;
    TrafficAttribution attribution;
    TrafficCounts counts;

    friend bool operator==(const TrafficRow&, const TrafficRow&) = default;
};

// A second view of traffic that the attribution rows count too, so adding the bytes of both kinds
// would count them twice.
struct TrafficHostRow {
    int64_t hour = 0;
    std::string process;
    std::optional<UUID> ruleID;
    std::optional<UUID> exitID;
    std::string host;  // "(other)" once the hour has admitted its share of hosts
    TrafficCounts counts;

    friend bool operator==(const TrafficHostRow&, const TrafficHostRow&) = default;
};

// Traffic the ledger discarded before the app collected it.
struct TrafficDropped {
    // Byte sums only: the connections, attributions and hosts of the discarded hours cannot be
    // recovered from this.
    uint64_t up = 0;
    uint64_t down = 0;
    int64_t sinceHour = 0;

    friend bool operator==(const TrafficDropped&, const TrafficDropped&) = default;
};

struct TrafficBatch {
    uint64_t seq = 0;  // from 1 within an epoch
    std::vector<TrafficRow> rows;
    std::vector<TrafficHostRow> hosts;
    std::optional<TrafficDropped> dropped;

    friend bool operator==(const TrafficBatch&, const TrafficBatch&) = default;
};

// Every batch of `epoch` up to `seq` has been stored by the reader.
struct TrafficCursor {
    UUID epoch;
    // With batches 4, 5 and 6 held, seq 5 acknowledges 4 and 5 and leaves 6. As batches count from
    // 1, seq 0 acknowledges none.
    uint64_t seq = 0;

    friend bool operator==(const TrafficCursor&, const TrafficCursor&) = default;
};

struct TrafficRequest {
    std::optional<TrafficCursor> cursor;
};

// Holds whole batches up to the ledger's item limit. With a limit of 500 and batches of 300, 150
// and 200 items, the first reply carries 450 items and the third batch waits for a later request.
struct TrafficCollection {
    UUID epoch;
    std::vector<TrafficBatch> batches;  // ascending seq
    bool hasMore = false;
};

struct TrafficLiveExit {
    TrafficOutcome outcome = TrafficOutcome::direct;
    std::optional<UUID> exitID;
    uint64_t up = 0;
    uint64_t down = 0;

    friend bool operator==(const TrafficLiveExit&, const TrafficLiveExit&) = default;
};

struct TrafficLive {
    UUID epoch;
    Date takenAt;
    // Totals since the ledger was made, not since the last reading; a rate comes from the
    // difference of two readings with the same epoch.
    uint64_t up = 0;
    uint64_t down = 0;
    int64_t activeFlows = 0;
    std::vector<TrafficLiveExit> exits;  // largest up + down first
};

// Declared against the forward header only, so files that include this one do not pull in the
// whole JSON library.
void to_json(nlohmann::json& json, const TrafficCounts& value);
void from_json(const nlohmann::json& json, TrafficCounts& value);
void to_json(nlohmann::json& json, const TrafficRow& value);
void from_json(const nlohmann::json& json, TrafficRow& value);
void to_json(nlohmann::json& json, const TrafficHostRow& value);
void from_json(const nlohmann::json& json, TrafficHostRow& value);
void to_json(nlohmann::json& json, const TrafficDropped& value);
void from_json(const nlohmann::json& json, TrafficDropped& value);
void to_json(nlohmann::json& json, const TrafficBatch& value);
void from_json(const nlohmann::json& json, TrafficBatch& value);
void to_json(nlohmann::json& json, const TrafficCursor& value);
void from_json(const nlohmann::json& json, TrafficCursor& value);
void to_json(nlohmann::json& json, const TrafficRequest& value);
void from_json(const nlohmann::json& json, TrafficRequest& value);
void to_json(nlohmann::json& json, const TrafficCollection& value);
void from_json(const nlohmann::json& json, TrafficCollection& value);
void to_json(nlohmann::json& json, const TrafficLiveExit& value);
void from_json(const nlohmann::json& json, TrafficLiveExit& value);
void to_json(nlohmann::json& json, const TrafficLive& value);
void from_json(const nlohmann::json& json, TrafficLive& value);

} // namespace muvelo

// These specialisations must be seen before a hashed container of the record is first used, so
// they stay beside the structs.
template <>
struct std::hash<muvelo::TrafficCounts> {
    std::size_t operator()(const muvelo::TrafficCounts& value) const noexcept;
};
template <>
struct std::hash<muvelo::TrafficRow> {
    std::size_t operator()(const muvelo::TrafficRow& value) const noexcept;
};
template <>
struct std::hash<muvelo::TrafficHostRow> {
    std::size_t operator()(const muvelo::TrafficHostRow& value) const noexcept;
};
template <>
struct std::hash<muvelo::TrafficDropped> {
    std::size_t operator()(const muvelo::TrafficDropped& value) const noexcept;
};
template <>
struct std::hash<muvelo::TrafficBatch> {
    std::size_t operator()(const muvelo::TrafficBatch& value) const noexcept;
};
template <>
struct std::hash<muvelo::TrafficCursor> {
    std::size_t operator()(const muvelo::TrafficCursor& value) const noexcept;
};
template <>
struct std::hash<muvelo::TrafficLiveExit> {
    std::size_t operator()(const muvelo::TrafficLiveExit& value) const noexcept;
};
