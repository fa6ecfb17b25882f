#pragma once

// Counted traffic grouped into a report's rows: one top-level row per rule, proxy, app, site or
// outcome, children one level down, all sorted by traffic.

#include "app/traffic/TrafficTypes.h"
#include "shared/traffic/TrafficAttribution.h"

#include <string>
#include <vector>

namespace muvelo {

struct TrafficBreakdown {
    struct Counted {
        TrafficAttribution attribution;
        TrafficCounts counts;
    };
    struct HostCounted {
        std::string domain;
        std::string process;
        TrafficCounts counts;
    };

    // The host dimension gives no rows here: host traffic is grouped by hostRows.
    static std::vector<TrafficReportRow> rows(const std::vector<Counted>& items, TrafficDimension dimension,
                                              const TrafficSubjects& subjects);
    static std::vector<TrafficReportRow> hostRows(const std::vector<HostCounted>& items);
    // Larger total first, then more connections, then the smaller key.
    static bool precedes(const TrafficReportRow& a, const TrafficReportRow& b);
};

} // namespace muvelo
