/*
 * Sums counted traffic into groups two levels deep and flattens them into sorted report rows. For
 * each item, rows picks a parent and perhaps a child label by the dimension, and hostRows takes
 * the domain and the process. Both pass these to addToGroup, which adds the counts at each level,
 * and end in rowsOfGroups, which turns the maps into rows ordered by precedes. The groups live for
 * one call only, so nothing is shared between reports.
 */
#include "app/traffic/TrafficBreakdown.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace muvelo {

namespace {

// A map key compared by key, then kind, then name: items fall into one group only when all three
// agree.
struct BreakdownLabel {
    std::string key;
    std::string kind;
    std::optional<std::string> name;
    friend auto operator<=>(const BreakdownLabel&, const BreakdownLabel&) = default;
};

struct BreakdownGroup {
    TrafficCounts counts;
    std::map<BreakdownLabel, TrafficCounts> children;
};

using BreakdownGroups = std::map<BreakdownLabel, BreakdownGroup>;

// An ID that the subjects don't list still gets a row of its own, with the UUID as its key, the
// fallback kind and no name.
BreakdownLabel subjectLabel(const UUID& id, const char* fallbackKind, const TrafficSubjects& subjects) {
    if (auto found = subjects.find(id); found != subjects.end()) {
        return {id.uuidString(), std::string(rawValue(found->second.kind)), found->second.name};
    }
    return {id.uuidString(), fallbackKind, std::nullopt};
}

BreakdownLabel ruleLabel(const TrafficAttribution& attribution, const TrafficSubjects& subjects) {
    if (attribution.ruleID) return subjectLabel(*attribution.ruleID, "rule", subjects);
    // Without a rule ID, the discovery fallback has its own row and every other rule kind shares
    // "default"; the word serves as both key and kind.
    std::string key = attribution.ruleKind == TrafficRuleKind::discoveryFallback ? "discovery" : "default";
    return {key, key, std::nullopt};
}

BreakdownLabel outcomeLabel(TrafficOutcome outcome) { return {std::string(rawValue(outcome)), "outcome", std::nullopt}; }

// Both levels are created on first use. The group's own counts are added apart from the child's,
// so they are complete even for items without a child.
void addToGroup(BreakdownGroups& groups, const BreakdownLabel& label, const std::optional<BreakdownLabel>& child,
                const TrafficCounts& counts) {
    BreakdownGroup& group = groups[label];
    if (child) addSaturating(group.children[*child], counts);
    addSaturating(group.counts, counts);
}

std::vector<TrafficReportRow> rowsOfGroups(const BreakdownGroups& groups) {
    std::vector<TrafficReportRow> rows;
    rows.reserve(groups.size());
    for (const auto& [label, group] : groups) {
        std::vector<TrafficReportRow> children;
        for (const auto& [childLabel, counts] : group.children) {
            children.push_back({childLabel.key, childLabel.kind, childLabel.name, counts, {}});
        }
        // A lone child with its parent's key would only repeat the row: an app whose single
        // process is the app itself, or a proxy row where target and exit both fell back to the
        // same outcome.
        if (children.size() == 1 && children.front().key == label.key) children.clear();
        // The map yields children in label order, so they need sorting by traffic.
        std::sort(children.begin(), children.end(), TrafficBreakdown::precedes);
        rows.push_back({label.key, label.kind, label.name, group.counts, std::move(children)});
    }
    std::sort(rows.begin(), rows.end(), TrafficBreakdown::precedes);
    return rows;
}

} // namespace

bool TrafficBreakdown::precedes(const TrafficReportRow& a, const TrafficReportRow& b) {
    // Rows are ranked by both directions together; the sum goes through saturatingAdd so that a
    // huge total can't wrap round and rank as a small one.
    uint64_t totalA = saturatingAdd(a.counts.up, a.counts.down);
    uint64_t totalB = saturatingAdd(b.counts.up, b.counts.down);
    if (totalA != totalB) return totalA > totalB;
    if (a.counts.connections != b.counts.connections) return a.counts.connections > b.counts.connections;
    return a.key < b.key;
}

std::vector<TrafficReportRow> TrafficBreakdown::rows(const std::vector<Counted>& items, TrafficDimension dimension,
                                                     const TrafficSubjects& subjects) {
    BreakdownGroups groups;
    for (const Counted& item : items) {
        const TrafficAttribution& a = item.attribution;
        BreakdownLabel process{a.process, "process", std::nullopt};
        switch (dimension) {
        case TrafficDimension::rule:
            addToGroup(groups, ruleLabel(a, subjects), process, item.counts);
            break;
        case TrafficDimension::proxy: {
            // Target and exit fall back to the outcome separately, so an item with a target but no
            // exit shows its outcome as the child below that target.
            BreakdownLabel target = a.targetID ? subjectLabel(*a.targetID, "target", subjects) : outcomeLabel(a.outcome);
            BreakdownLabel exit = a.exitID ? subjectLabel(*a.exitID, "exit", subjects) : outcomeLabel(a.outcome);
            addToGroup(groups, target, exit, item.counts);
            break;
        }
        case TrafficDimension::app:
            // A process with a parent is counted under that parent and appears as its child; one
            // without a parent forms its own group.
            addToGroup(groups, {a.parentProcess.value_or(a.process), "app", std::nullopt}, process, item.counts);
            break;
        case TrafficDimension::host:
            break;
        case TrafficDimension::outcome:
            addToGroup(groups, outcomeLabel(a.outcome), std::nullopt, item.counts);
            break;
        }
    }
    return rowsOfGroups(groups);
}

std::vector<TrafficReportRow> TrafficBreakdown::hostRows(const std::vector<HostCounted>& items) {
    BreakdownGroups groups;
    for (const HostCounted& item : items) {
        addToGroup(groups, {item.domain, "domain", std::nullopt}, BreakdownLabel{item.process, "process", std::nullopt},
                   item.counts);
    }
    return rowsOfGroups(groups);
}

} // namespace muvelo
