#pragma once

// The coded forms of the traffic report values: keyed objects whose keys are the field names, in field
// order; absent fields left out; enumerations as their raw texts.

#include "app/traffic/TrafficTypes.h"

#include <nlohmann/json_fwd.hpp>

namespace muvelo {

void to_json(nlohmann::json& json, const TrafficDimension& value);
void from_json(const nlohmann::json& json, TrafficDimension& value);
void to_json(nlohmann::json& json, const TrafficRange& value);
void from_json(const nlohmann::json& json, TrafficRange& value);
void to_json(nlohmann::json& json, const TrafficSeriesStep& value);
void from_json(const nlohmann::json& json, TrafficSeriesStep& value);
void to_json(nlohmann::json& json, const TrafficSubject::Kind& value);
void from_json(const nlohmann::json& json, TrafficSubject::Kind& value);
void to_json(nlohmann::json& json, const TrafficSeriesPoint& value);
void from_json(const nlohmann::json& json, TrafficSeriesPoint& value);
void to_json(nlohmann::json& json, const TrafficReportRow& value);
void from_json(const nlohmann::json& json, TrafficReportRow& value);
void to_json(nlohmann::json& json, const TrafficSubject& value);
void from_json(const nlohmann::json& json, TrafficSubject& value);
void to_json(nlohmann::json& json, const TrafficDroppedSummary& value);
void from_json(const nlohmann::json& json, TrafficDroppedSummary& value);
void to_json(nlohmann::json& json, const TrafficReport& value);
void from_json(const nlohmann::json& json, TrafficReport& value);

} // namespace muvelo
