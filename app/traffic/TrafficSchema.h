#pragma once

// The traffic-statistics store's schema history and plan: one version with four records: hourly and
// daily counts, daily host counts, the names of counted subjects, and the collection's bookkeeping.
//
// Each record's identity is its `id`. For counts and hosts it is derived from the record's key text
// (keyedRecordID), so the store's uniqueness of `id` keeps one record per key.

#include "platform/foundation/UUID.h"
#include "platform/store/Schema.h"

#include <string_view>

namespace muvelo {

struct TrafficSchemaV1 {
    static constexpr const char* countRecord = "TrafficCountRecord";
    static constexpr const char* hostRecord = "TrafficHostRecord";
    static constexpr const char* subjectRecord = "TrafficSubjectRecord";
    static constexpr const char* collectionRecord = "TrafficCollectionRecord";

    static const platform::store::VersionedSchema& schema();
};

struct TrafficMigrationPlan {
    static platform::store::MigrationPlan plan() { return {{TrafficSchemaV1::schema()}}; }
};

// The identity of the record with `key`: the first 16 bytes of its SHA-256, marked as a name-based UUID.
UUID keyedRecordID(std::string_view key);
// The one collection record's identity, from its singleton text "collection".
UUID collectionRecordID();

} // namespace muvelo
