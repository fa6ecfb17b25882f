/*
 * Turns a traffic report into a tree of table rows, and that tree into the flat list of lines to
 * draw. makeTrafficTableRows builds the tree, joining each row's key to its parent's id, and adds
 * rows for rules or proxies the report lacks. flattenTrafficRows then walks the tree with a set of
 * open ids, so an opened row stays open over a reload as long as its id comes back the same.
 * trafficTotals stands apart from the tree and sums report rows by outcome.
 */
#include "app/traffic/TrafficTableRows.h"

#include <initializer_list>
#include <unordered_set>
#include <utility>

namespace muvelo {
namespace {

// None, empty and whitespace-only text all count as blank; find_first_not_of answers npos for the
// last two.
bool blankText(const std::optional<std::string>& text) {
    if (!text) return true;
    return text->find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

// Goes depth first, so children come right after their parent: A (with child A1) and B, with A
// open, give A at 0, A1 at 1, B at 0. An open id below a closed parent adds nothing until that
// parent opens.
void appendVisible(const std::vector<TrafficTableRow>& rows, const std::unordered_set<std::string>& open, int depth,
                   std::vector<TrafficVisibleRow>& out) {
    for (const TrafficTableRow& row : rows) {
        out.push_back({&row, depth});
        if (row.children && !open.empty() && open.count(row.id)) appendVisible(*row.children, open, depth + 1, out);
    }
}

TrafficCounts sumOf(const std::vector<TrafficReportRow>& rows, std::initializer_list<TrafficOutcome> outcomes) {
    TrafficCounts sum;
    for (const TrafficReportRow& row : rows) {
        bool member = false;
        for (TrafficOutcome outcome : outcomes) member = member || row.key == rawValue(outcome);
        if (!member) continue;
        // Wrapping, not saturating: the store's totals never come near it, and the figure is shown only.
        sum.up += row.counts.up;
        sum.down += row.counts.down;
        sum.connections += row.counts.connections;
    }
    return sum;
}

} // namespace

TrafficTableRow::TrafficTableRow(std::string id_, Title title_, std::optional<TrafficCounts> counts_,
                                 std::optional<std::vector<TrafficTableRow>> children_)
    : id(std::move(id_)), title(std::move(title_)), counts(counts_), children(std::move(children_)) {}

// Children are built from this row's finished id: key "k" under "/p" becomes "/p/k", and a top
// row, whose parent id is empty, becomes "/k".
TrafficTableRow::TrafficTableRow(const TrafficReportRow& reportRow, const std::string& parentID)
    : id(parentID + "/" + reportRow.key), title(titleOf(reportRow)), counts(reportRow.counts) {
    // Children stay none, not an empty vector, because the view offers a disclosure wherever they
    // hold a value.
    if (reportRow.children.empty()) return;
    std::vector<TrafficTableRow> made;
    made.reserve(reportRow.children.size());
    for (const TrafficReportRow& child : reportRow.children) made.emplace_back(child, id);
    children = std::move(made);
}

TrafficTableRow::Title TrafficTableRow::titleOf(const TrafficReportRow& reportRow) {
    const std::string& kind = reportRow.kind;
    if (kind == "default") return DefaultRoute{};
    if (kind == "discovery") return Discovery{};
    if (kind == "process" || kind == "app") return Process{reportRow.key};
    if (kind == "domain") return Domain{reportRow.key};
    if (kind == "outcome") {
        if (auto outcome = trafficOutcomeFromRawValue(reportRow.key)) return Outcome{*outcome};
        return Named{reportRow.key};
    }
    if (reportRow.name) return Named{*reportRow.name};
    // A nameless key that parses as a UUID would tell the reader nothing, so the row is titled as
    // removed.
    if (UUID::fromString(reportRow.key)) return Removed{};
    return Named{reportRow.key};
}

std::vector<TrafficTableRow> makeTrafficTableRows(const TrafficReport& report,
                                                  const std::optional<std::vector<TrafficRuleSummary>>& rules,
                                                  const std::vector<TrafficProxySummary>& proxies) {
    std::unordered_set<std::string> keys;
    std::vector<TrafficTableRow> rows;
    rows.reserve(report.rows.size());
    for (const TrafficReportRow& row : report.rows) {
        keys.insert(row.key);
        rows.emplace_back(row, "");
    }
    if (report.dimension == TrafficDimension::rule && rules) {
        for (const TrafficRuleSummary& rule : *rules) {
            const std::string key = rule.id.uuidString();
            if (keys.count(key)) continue;
            // Both target fields have to be blank: an enabled direct rule with hosts " " and no
            // ports gets no counts, while the same rule disabled, or with hosts "a.com", gets
            // zeros.
            const bool notCounted = rule.isEnabled && rule.mode == ProxyMode::direct && blankText(rule.targetHosts) &&
                                    blankText(rule.targetPorts);
            rows.emplace_back("/" + key, TrafficTableRow::Named{rule.name},
                              notCounted ? std::nullopt : std::optional<TrafficCounts>(TrafficCounts{}));
        }
        if (!keys.count("default")) rows.emplace_back("/default", TrafficTableRow::DefaultRoute{}, TrafficCounts{});
    } else if (report.dimension == TrafficDimension::proxy) {
        for (const TrafficProxySummary& proxy : proxies) {
            const std::string key = proxy.id.uuidString();
            if (keys.count(key)) continue;
            rows.emplace_back("/" + key, TrafficTableRow::Named{proxy.name}, TrafficCounts{});
        }
    }
    return rows;
}

// The result points into `rows`, so that vector has to outlive it and stay unchanged meanwhile.
std::vector<TrafficVisibleRow> flattenTrafficRows(const std::vector<TrafficTableRow>& rows,
                                                  const std::unordered_set<std::string>& open, int depth) {
    std::vector<TrafficVisibleRow> out;
    appendVisible(rows, open, depth, out);
    return out;
}

bool TrafficTotals::showsDirectFallback() const {
    return directFallback.up != 0 || directFallback.down != 0 || directFallback.connections != 0;
}

// Only the rows passed in are matched by key, not their children: 5 up for direct and 3 up for
// directEntry give direct.up = 8.
TrafficTotals trafficTotals(const std::vector<TrafficReportRow>& rows) {
    TrafficTotals totals;
    totals.throughProxy = sumOf(rows, {TrafficOutcome::proxied});
    totals.direct = sumOf(rows, {TrafficOutcome::direct, TrafficOutcome::directEntry});
    totals.directFallback = sumOf(rows, {TrafficOutcome::directFallback});
    totals.blocked = sumOf(rows, {TrafficOutcome::blocked});
    return totals;
}

} // namespace muvelo
