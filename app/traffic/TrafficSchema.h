#pragma once

// The traffic-statistics store's schema history and plan.
// Least version: version 1.0.0 without its four records (counts, hosts, subjects, the collection's
// bookkeeping), which the traffic statistics store adds to this same version.

#include "platform/store/Schema.h"

namespace muvelo {

struct TrafficSchemaV1 {
    static const platform::store::VersionedSchema& schema() {
        static const platform::store::VersionedSchema version{{1, 0, 0}, {}};
        return version;
    }
};

struct TrafficMigrationPlan {
    static platform::store::MigrationPlan plan() { return {{TrafficSchemaV1::schema()}}; }
};

} // namespace muvelo
