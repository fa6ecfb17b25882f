#pragma once

// The Traffic page's table as values: report rows become table rows (with what each row's name cell
// shows), rules and outbounds that carried nothing get zero rows, and the open rows' children are
// flattened into the lines drawn. Also the overview's totals by outcome.

#include "app/traffic/TrafficTypes.h"
#include "shared/model/ProxyMode.h"
#include "shared/traffic/TrafficAttribution.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace muvelo {

struct TrafficTableRow {
    struct Named { std::string name; friend bool operator==(const Named&, const Named&) = default; };
    struct Removed { friend bool operator==(const Removed&, const Removed&) = default; };
    struct DefaultRoute { friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default; };
    struct Discovery { friend bool operator==(const Discovery&, const Discovery&) = default; };
    struct Process { std::string key; friend bool operator==(const Process&, const Process&) = default; };
    struct Domain { std::string key; friend bool operator==(const Domain&, const Domain&) = default; };
    struct Outcome { TrafficOutcome outcome; friend bool operator==(const Outcome&, const Outcome&) = default; };
    using Title = std::variant<Named, Removed, DefaultRoute, Discovery, Process, Domain, Outcome>;

    std::string id;
    Title title;
    // None: the rule's traffic leaves without passing through MuveloCore, so nothing is counted.
    std::optional<TrafficCounts> counts;
    std::optional<std::vector<TrafficTableRow>> children;

    TrafficTableRow(std::string id, Title title, std::optional<TrafficCounts> counts,
                    std::optional<std::vector<TrafficTableRow>> children = std::nullopt);
    TrafficTableRow(const TrafficReportRow& reportRow, const std::string& parentID);
    static Title titleOf(const TrafficReportRow& reportRow);
    friend bool operator==(const TrafficTableRow&, const TrafficTableRow&) = default;
};

struct TrafficRuleSummary {
    UUID id;
    std::string name;
    bool isEnabled = true;
    ProxyMode mode = ProxyMode::direct;
    std::optional<std::string> targetHosts;
    std::optional<std::string> targetPorts;
    friend bool operator==(const TrafficRuleSummary&, const TrafficRuleSummary&) = default;
};

struct TrafficProxySummary {
    UUID id;
    std::string name;
    friend bool operator==(const TrafficProxySummary&, const TrafficProxySummary&) = default;
};

struct TrafficVisibleRow {
    const TrafficTableRow* row = nullptr;
    int depth = 0;
};

// `rules` is none when the page shows every configuration together: then no zero rows are added.
std::vector<TrafficTableRow> makeTrafficTableRows(const TrafficReport& report,
                                                  const std::optional<std::vector<TrafficRuleSummary>>& rules,
                                                  const std::vector<TrafficProxySummary>& proxies);
std::vector<TrafficVisibleRow> flattenTrafficRows(const std::vector<TrafficTableRow>& rows,
                                                  const std::unordered_set<std::string>& open, int depth = 0);

// The overview's figures: through a proxy, direct (with direct entries), direct in place of a failing
// proxy, and blocked. The last two are shown only when they hold something.
struct TrafficTotals {
    TrafficCounts throughProxy;
    TrafficCounts direct;
    TrafficCounts directFallback;
    TrafficCounts blocked;
    bool showsDirectFallback() const;
    bool showsBlocked() const { return blocked.connections != 0; }
};
TrafficTotals trafficTotals(const std::vector<TrafficReportRow>& rows);

} // namespace muvelo
