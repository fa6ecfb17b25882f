#pragma once

// The small payload records of the extension's replies.

#include "platform/foundation/Date.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/ConnectionLogDTO.h"
#include "shared/model/ExtensionEventDTO.h"
#include "shared/traffic/ProxyDeliveryHealth.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct StatsPayload {
    int64_t activeConnections = 0;  // TCP connections plus UDP sessions
    std::optional<int64_t> activeAppsCount;
    double uptime = 0;  // seconds
    // By rule id text: matches since the previous statistics reply.
    std::map<std::string, int64_t> ruleMatchCounts;
    // By proxy id text.
    std::optional<std::map<std::string, ProxyDeliveryHealth>> proxyDeliveryHealth;
    // By group id text.
    std::optional<std::map<std::string, ProxyGroupStatus>> proxyGroups;
    // The version of the traffic exchange the extension speaks.
    std::optional<int64_t> trafficVersion;
};

// The rows are drained from the extension as they are sent, so a row this build cannot read (written by an
// extension of another version) is skipped and counted instead of losing the whole batch.
struct LogsPayload {
    std::vector<ConnectionLogDTO> logs;
    // Rows skipped while reading; never written.
    std::size_t undecodableCount = 0;
};

struct ExtensionEventsPayload {
    std::vector<ExtensionEventDTO> events;
};

struct ExtensionStopRecord {
    std::string reason;
    Date stoppedAt;

    friend bool operator==(const ExtensionStopRecord&, const ExtensionStopRecord&) = default;
};

struct LastStopReasonPayload {
    std::optional<ExtensionStopRecord> record;
};

struct OwnConnectionProbeResult {
    std::string label;
    std::string host;
    uint16_t port = 0;
    bool reachable = false;
    int64_t milliseconds = 0;

    friend bool operator==(const OwnConnectionProbeResult&, const OwnConnectionProbeResult&) = default;
};

struct OwnConnectionsProbePayload {
    std::vector<OwnConnectionProbeResult> results;
};

// The packet filter's status, main ruleset and anchors, one text per line.
struct PacketFilterPayload {
    std::vector<std::string> lines;

    friend bool operator==(const PacketFilterPayload&, const PacketFilterPayload&) = default;
};

void to_json(nlohmann::json& json, const StatsPayload& value);
void from_json(const nlohmann::json& json, StatsPayload& value);
void to_json(nlohmann::json& json, const LogsPayload& value);
void from_json(const nlohmann::json& json, LogsPayload& value);
void to_json(nlohmann::json& json, const ExtensionEventsPayload& value);
void from_json(const nlohmann::json& json, ExtensionEventsPayload& value);
void to_json(nlohmann::json& json, const ExtensionStopRecord& value);
void from_json(const nlohmann::json& json, ExtensionStopRecord& value);
void to_json(nlohmann::json& json, const LastStopReasonPayload& value);
void from_json(const nlohmann::json& json, LastStopReasonPayload& value);
void to_json(nlohmann::json& json, const OwnConnectionProbeResult& value);
void from_json(const nlohmann::json& json, OwnConnectionProbeResult& value);
void to_json(nlohmann::json& json, const OwnConnectionsProbePayload& value);
void from_json(const nlohmann::json& json, OwnConnectionsProbePayload& value);
void to_json(nlohmann::json& json, const PacketFilterPayload& value);
void from_json(const nlohmann::json& json, PacketFilterPayload& value);

} // namespace muvelo
