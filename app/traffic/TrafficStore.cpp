/*
 * Keeps traffic counts in the store and reads them back as reports and totals. TrafficStoreCore
 * does the work on one lazily made context, so whatever its methods change is saved or rolled back
 * together. A reply goes through ingest, which adds rows to records found by ids hashed from their
 * key texts, moves the cursor and updates subjects; the caller then saves. Compaction later folds
 * old hour records into day records. TrafficStore wraps the core as an actor and runs each
 * operation as one isolated body.
 */
#include "app/traffic/TrafficStore.h"

#include "app/traffic/TrafficBreakdown.h"
#include "app/traffic/TrafficSchema.h"
#include "platform/store/Predicate.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelObject;
using platform::store::Predicate;
using platform::store::Value;

namespace {

constexpr char unitSeparator = '\x1f';
// Counters are stored signed, so additions here stop at this value instead of wrapping to a
// negative one.
constexpr std::int64_t largestCounter = std::numeric_limits<std::int64_t>::max();
// Ids per fetch: the predicate is a chain of comparisons, kept well inside SQLite's expression depth.
constexpr std::size_t idsPerFetch = 200;

// A balanced tree of comparisons, so the statement's nesting grows with the logarithm of the count.
Predicate anyIDOf(const std::vector<UUID>& ids, std::size_t begin, std::size_t end) {
    // The range must hold at least one id: an empty one would split into itself without end. The
    // loop in fetchByIDs never passes an empty range.
    if (end - begin == 1) return Predicate::equal("id", ids[begin]);
    // Halving 200 ids takes eight levels to reach single comparisons, where a plain chain would
    // nest about 200 deep.
    std::size_t middle = begin + (end - begin) / 2;
    return anyIDOf(ids, begin, middle) || anyIDOf(ids, middle, end);
}

std::string optionalUUIDText(const std::optional<UUID>& id) { return id ? id->uuidString() : std::string(); }

// The fraction is cut toward zero, so 36000.9 gives 36000 and -1.5 gives -1. Values outside the
// bounds are clamped before the cast, which would be undefined for them; NaN fails both
// comparisons and ends up as the largest value.
std::int64_t wholeSeconds(Date date) {
    double seconds = std::trunc(date.timeIntervalSince1970());
    if (!(seconds > -9.2e18 && seconds < 9.2e18)) return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : largestCounter;
    return static_cast<std::int64_t>(seconds);
}

// The date of an hour number, or none when its seconds would not fit a key.
std::optional<Date> hourDate(std::int64_t hour) {
    // Dividing first keeps the product below within 64 bits. Hour 10 becomes 36000 seconds after
    // 1970.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 3600;
    if (hour > limit || hour < -limit) return std::nullopt;
    return Date::fromTimeIntervalSince1970(static_cast<double>(hour) * 3600.0);
}

// A value that is absent or of another type reads as zero, so a damaged record still takes part in
// sums.
std::int64_t storedInteger(const ModelObject& record, const char* property) {
    const Value& value = record.value(property);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    return 0;
}
// A negative stored number reads as zero; cast directly, -1 would become the largest unsigned
// value.
uint64_t storedCounter(const ModelObject& record, const char* property) {
    return static_cast<uint64_t>(std::max<std::int64_t>(storedInteger(record, property), 0));
}
std::optional<UUID> uuidIn(const Value& value) {
    if (const auto* id = std::get_if<UUID>(&value)) return *id;
    return std::nullopt;
}
std::optional<Date> dateIn(const Value& value) {
    if (const auto* date = std::get_if<Date>(&value)) return *date;
    return std::nullopt;
}
std::string textIn(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return {};
}
std::optional<UUID> storedUUID(const ModelObject& record, const char* property) { return uuidIn(record.value(property)); }
std::optional<Date> storedDate(const ModelObject& record, const char* property) { return dateIn(record.value(property)); }
std::string storedText(const ModelObject& record, const char* property) { return textIn(record.value(property)); }
// The record's key where it is; empty for a damaged one without.
std::string_view keyOf(const ModelObject& record) {
    // The view points into the record's own text, so the record has to stay alive, with its key
    // unchanged, for as long as the view is used.
    if (const auto* text = std::get_if<std::string>(&record.value("key"))) return *text;
    return {};
}
Value uuidValue(const std::optional<UUID>& id) { return id ? Value(*id) : Value(); }

std::int64_t storableCount(uint64_t amount) {
    return amount > static_cast<uint64_t>(largestCounter) ? largestCounter : static_cast<std::int64_t>(amount);
}

// Adds an unsigned count to a stored signed counter, stopping at the largest signed value.
void addToCounter(ModelObject& record, const char* property, uint64_t amount) {
    std::int64_t add = storableCount(amount);
    std::int64_t sum = 0;
    // The added amount is never negative, so the sum can only overflow upward, and the largest
    // value is the right place to stop.
    if (__builtin_add_overflow(storedInteger(record, property), add, &sum)) sum = largestCounter;
    record.setValue(property, sum);
}

void addCounts(ModelObject& record, const TrafficCounts& counts) {
    addToCounter(record, "up", counts.up);
    addToCounter(record, "down", counts.down);
    addToCounter(record, "connections", counts.connections);
}

// A new record's counters: its first counts, as adding them to zero would give.
void startCounters(ModelObject& record, const TrafficCounts& counts) {
    record.setValue("up", storableCount(counts.up));
    record.setValue("down", storableCount(counts.down));
    record.setValue("connections", storableCount(counts.connections));
}

// The key must be the one whose hash gave the record its id, or later lookups would miss it. The
// attribution is also written out property by property, because sums, filters and
// recordAttribution work on the properties and never take the key apart.
void fillCountRecord(ModelObject& record, const std::string& key, Date periodStart, bool isDay,
                     const TrafficAttribution& a, const TrafficCounts& counts) {
    record.setValue("key", key);
    record.setValue("periodStart", periodStart);
    record.setValue("isDay", isDay);
    record.setValue("configurationID", uuidValue(a.configurationID));
    record.setValue("ruleID", uuidValue(a.ruleID));
    record.setValue("ruleKind", std::string(rawValue(a.ruleKind)));
    record.setValue("filterMissRuleID", uuidValue(a.filterMissRuleID));
    record.setValue("process", a.process);
    record.setValue("parentProcess", a.parentProcess ? Value(*a.parentProcess) : Value());
    record.setValue("outcome", std::string(rawValue(a.outcome)));
    record.setValue("targetID", uuidValue(a.targetID));
    record.setValue("groupPath", groupPathText(a.groupPath));
    record.setValue("exitID", uuidValue(a.exitID));
    startCounters(record, counts);
}

} // namespace

// The order of the path is kept, so the groups A,B and B,A give different texts and therefore
// different records. An empty path gives an empty text. attributionFrom splits the text at the
// commas again.
std::string groupPathText(const std::vector<UUID>& path) {
    std::string text;
    for (const UUID& id : path) {
        if (!text.empty()) text += ',';
        text += id.uuidString();
    }
    return text;
}

// The order and spelling of these fields decide a record's id. Changing either would give the same
// traffic a new id, and counts already stored under the old one would no longer be found. An
// absent field still leaves its separator, so a lone rule id cannot be mistaken for a lone
// configuration id. An absent parent process and an empty one give the same key.
std::string countRecordKey(Date periodStart, bool isDay, const TrafficAttribution& a) {
    std::string key;
    auto field = [&key](std::string_view text) {
        key += text;
        key += unitSeparator;
    };
    // A day and its first hour start at the same second; this letter keeps their records apart.
    field(isDay ? "d" : "h");
    field(std::to_string(wholeSeconds(periodStart)));
    field(optionalUUIDText(a.configurationID));
    field(optionalUUIDText(a.ruleID));
    field(rawValue(a.ruleKind));
    field(optionalUUIDText(a.filterMissRuleID));
    field(a.process);
    field(a.parentProcess.value_or(""));
    field(rawValue(a.outcome));
    field(optionalUUIDText(a.targetID));
    field(groupPathText(a.groupPath));
    key += optionalUUIDText(a.exitID);
    return key;
}

namespace {

// A host record's key up to its domain: the same for every host of one app, rule and exit on a day.
std::string hostKeyPrefix(Date dayStart, const std::string& process, const std::optional<UUID>& ruleID,
                          const std::optional<UUID>& exitID) {
    // The parts are the day's seconds, the process, the rule and the exit, with a separator after
    // each one. The domain comes last in the full key, so addHostRows can reuse this text for many
    // hosts.
    std::string key = std::to_string(wholeSeconds(dayStart));
    for (const std::string& part : {process, optionalUUIDText(ruleID), optionalUUIDText(exitID)}) {
        key += unitSeparator;
        key += part;
    }
    key += unitSeparator;
    return key;
}

} // namespace

std::string hostRecordKey(Date dayStart, const std::string& process, const std::optional<UUID>& ruleID,
                          const std::optional<UUID>& exitID, const std::string& domain) {
    return hostKeyPrefix(dayStart, process, ruleID, exitID) + domain;
}

namespace {

// An attribution from a count record's values, as `value` gives them by property name (absent where
// it has none); a record and a line of sums over records read alike.
template <class Read>
TrafficAttribution attributionFrom(Read value) {
    // The reader has to return a reference, since the address of its result is taken below for the
    // parent process.
    TrafficAttribution a;
    a.configurationID = uuidIn(value("configurationID"));
    a.ruleID = uuidIn(value("ruleID"));
    // An unknown rule kind reads as the default rule and, further down, an unknown outcome as
    // direct. A property left out of the grouping takes the same fallbacks, so only grouped
    // properties mean anything in the result.
    a.ruleKind = trafficRuleKindFromRawValue(textIn(value("ruleKind"))).value_or(TrafficRuleKind::defaultRule);
    a.filterMissRuleID = uuidIn(value("filterMissRuleID"));
    a.process = textIn(value("process"));
    if (const auto* parent = std::get_if<std::string>(&value("parentProcess"))) a.parentProcess = *parent;
    a.outcome = trafficOutcomeFromRawValue(textIn(value("outcome"))).value_or(TrafficOutcome::direct);
    a.targetID = uuidIn(value("targetID"));
    std::string path = textIn(value("groupPath"));
    std::size_t start = 0;
    // Walks the pieces between commas. The last piece has no comma after it and ends the loop; a
    // piece that does not parse as a UUID is skipped and the rest of the path is kept.
    while (start <= path.size()) {
        std::size_t comma = path.find(',', start);
        std::string_view piece = std::string_view(path).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (auto id = UUID::fromString(piece)) a.groupPath.push_back(*id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    a.exitID = uuidIn(value("exitID"));
    return a;
}

// sumsCounts reads the sums by position, so this order has to match the fields it fills: up, down,
// connections.
const std::vector<std::string>& trafficCounters() {
    static const std::vector<std::string> counters{"up", "down", "connections"};
    return counters;
}

TrafficCounts sumsCounts(const platform::store::GroupedSums& line) { return {line.sums[0], line.sums[1], line.sums[2]}; }

// The properties the records are summed by for the rows of a dimension: what its rows and their
// children are labelled with, and nothing else.
std::vector<std::string> rowGrouping(TrafficDimension dimension) {
    switch (dimension) {
    case TrafficDimension::rule: return {"ruleID", "ruleKind", "process"};
    case TrafficDimension::proxy: return {"targetID", "exitID", "outcome"};
    case TrafficDimension::app: return {"parentProcess", "process"};
    // The host branch of report reads these by position, the domain first and the process second,
    // so the order must stay.
    case TrafficDimension::host: return {"domain", "process"};
    case TrafficDimension::outcome: return {"outcome"};
    }
    return {};
}

// A line's value of a grouping property; absent for one it was not grouped by.
const Value& groupedValue(const std::vector<std::string>& groupBy, const platform::store::GroupedSums& line,
                          std::string_view property) {
    // Static because a reference to it is returned; a local value would be gone by the time the
    // caller looked at it.
    static const Value absent;
    for (std::size_t i = 0; i < groupBy.size(); ++i) {
        if (groupBy[i] == property) return line.group[i];
    }
    return absent;
}

} // namespace

TrafficCounts recordCounts(const ModelObject& record) {
    return {storedCounter(record, "up"), storedCounter(record, "down"), storedCounter(record, "connections")};
}

TrafficAttribution recordAttribution(const ModelObject& record) {
    // The explicit return type matters: without it the lambda would return a copy, and
    // attributionFrom could not take its address.
    return attributionFrom([&record](const char* property) -> const Value& { return record.value(property); });
}

TrafficStoreCore::TrafficStoreCore(platform::store::ModelContainer& container, const PublicSuffixRules& rules)
    : container_(container), rules_(rules) {}

platform::store::ModelContext& TrafficStoreCore::context() {
    // The context is made on first use and kept until discardContext, which lets addRows,
    // addHostRows and upsertSubjects contribute to a single save.
    if (!context_) context_ = container_.makeContext();
    return *context_;
}

// Asking does not create a context; without one there is nothing to save.
bool TrafficStoreCore::hasChanges() { return context_ && context_->hasChanges(); }
void TrafficStoreCore::save() { context().save(); }

void TrafficStoreCore::discardContext() {
    if (context_) context_->rollback();
    context_.reset();
    // The cached counts may include records that were just rolled back. Kept, they would make an
    // app reach its daily host limit too early.
    hostRecordsPerAppDay_.clear();
}

std::vector<TrafficRecord> TrafficStoreCore::fetchByIDs(const char* entity, const std::vector<UUID>& ids) {
    std::vector<TrafficRecord> found;
    // 450 ids are fetched as 0 to 200, 200 to 400 and 400 to 450; an empty list fetches nothing.
    // Ids without a record are simply missing from the result, so callers match what comes back by
    // its key or id and not by position.
    for (std::size_t begin = 0; begin < ids.size(); begin += idsPerFetch) {
        std::size_t end = std::min(ids.size(), begin + idsPerFetch);
        auto chunk = context().fetch(FetchDescriptor(entity, anyIDOf(ids, begin, end)));
        found.insert(found.end(), chunk.begin(), chunk.end());
    }
    return found;
}

TrafficRecord TrafficStoreCore::collectionRecord() {
    auto found = context().fetch(
        FetchDescriptor(TrafficSchemaV1::collectionRecord, Predicate::equal("singleton", std::string("collection")), {}, 1));
    if (!found.empty()) return found.front();
    // Made on first need with zero counters and no epoch, which cursor() reports as none. Readers
    // such as cursor() and report() can get here too; they do not save, so the new record then
    // stays pending in the context.
    TrafficRecord record = context().insert(TrafficSchemaV1::collectionRecord, collectionRecordID());
    record->setValue("singleton", std::string("collection"));
    record->setValue("seq", std::int64_t{0});
    record->setValue("droppedUp", std::int64_t{0});
    record->setValue("droppedDown", std::int64_t{0});
    return record;
}

std::optional<TrafficCursor> TrafficStoreCore::cursor() {
    TrafficRecord record = collectionRecord();
    auto epoch = storedUUID(*record, "epoch");
    // The sequence number only has meaning within its epoch, so without an epoch there is no
    // cursor, even though seq is already zero.
    if (!epoch) return std::nullopt;
    return TrafficCursor{*epoch, storedCounter(*record, "seq")};
}

namespace {

Predicate periodPredicate(Date from, Date to, const std::optional<UUID>& configurationID) {
    // The end is exclusive: with a period from 10:00 to 12:00, the record that starts at 12:00
    // belongs to the next period, so adjacent periods count nothing twice.
    Predicate predicate = Predicate::greaterOrEqual("periodStart", from) && Predicate::less("periodStart", to);
    // A record without a configuration never matches a given one.
    if (configurationID) predicate = predicate && Predicate::equal("configurationID", *configurationID);
    return predicate;
}

} // namespace

std::vector<TrafficRecord> TrafficStoreCore::periodRecords(Date from, Date to, const std::optional<UUID>& configurationID) {
    return context().fetch(FetchDescriptor(TrafficSchemaV1::countRecord, periodPredicate(from, to, configurationID)));
}

TrafficSubjects TrafficStoreCore::subjects() {
    TrafficSubjects subjects;
    for (const TrafficRecord& record : context().fetch(FetchDescriptor(TrafficSchemaV1::subjectRecord))) {
        auto id = storedUUID(*record, "id");
        // Without an id nothing could refer to the subject, so it is left out. An unknown kind, in
        // contrast, is kept and read as a proxy.
        if (!id) continue;
        TrafficSubject subject{*id,
                               trafficSubjectKindFromRawValue(storedText(*record, "kind")).value_or(TrafficSubject::Kind::proxy),
                               storedText(*record, "name"), storedUUID(*record, "parentID")};
        subjects.emplace(*id, std::move(subject));
    }
    return subjects;
}

TrafficReport TrafficStoreCore::report(const TrafficQuery& query) {
    TrafficReport report;
    report.from = query.interval.start;
    report.to = query.interval.end;
    report.dimension = query.dimension;
    report.configurationID = query.configurationID;
    TrafficSubjects known = subjects();
    TrafficRecord collection = collectionRecord();
    // droppedSince decides whether a summary is given at all. ingest sets it along with the
    // dropped amounts and deleteAll clears it.
    if (auto since = storedDate(*collection, "droppedSince")) {
        report.dropped = TrafficDroppedSummary{storedCounter(*collection, "droppedUp"),
                                               storedCounter(*collection, "droppedDown"), since};
    }
    report.lastCollectedAt = storedDate(*collection, "lastCollectedAt");

    // The store sums the records into one line per row label (and per period where the series needs
    // it); only those lines are read.
    const Predicate period = periodPredicate(report.from, report.to, query.configurationID);
    std::optional<std::vector<platform::store::GroupedSums>> byPeriod;
    std::vector<std::string> groupBy = rowGrouping(query.dimension);
    if (query.dimension != TrafficDimension::host) {
        // The overview's few outcomes and its periods come from one pass.
        const bool withPeriods = query.series && query.dimension == TrafficDimension::outcome;
        // The lines are then one per outcome and period: two outcomes over three hours give up to
        // six. An outcome therefore occurs in several items, and a period in several lines.
        if (withPeriods) groupBy.push_back("periodStart");
        auto lines = context().fetchSums({TrafficSchemaV1::countRecord, period, groupBy, trafficCounters()});
        std::vector<TrafficBreakdown::Counted> items;
        items.reserve(lines.size());
        for (const auto& line : lines) {
            auto value = [&](const char* property) -> const Value& { return groupedValue(groupBy, line, property); };
            items.push_back({attributionFrom(value), sumsCounts(line)});
            // The total is added up from the lines themselves, so it does not depend on how the
            // breakdown arranges them into rows.
            addSaturating(report.total, items.back().counts);
        }
        report.rows = TrafficBreakdown::rows(items, query.dimension, known);
        // The items hold their own values by now, so the lines can be handed on to the series
        // without a copy.
        if (withPeriods) byPeriod = std::move(lines);
    } else {
        // Host records hold no configuration, so only the days narrow this query; a configuration
        // in the query has no effect on these rows. Here the total is taken from the finished
        // rows.
        Predicate days = Predicate::greaterOrEqual("dayStart", report.from) && Predicate::less("dayStart", report.to);
        std::vector<TrafficBreakdown::HostCounted> items;
        for (const auto& line : context().fetchSums({TrafficSchemaV1::hostRecord, days, groupBy, trafficCounters()})) {
            items.push_back({textIn(line.group[0]), textIn(line.group[1]), sumsCounts(line)});
        }
        report.rows = TrafficBreakdown::hostRows(items);
        for (const TrafficReportRow& row : report.rows) addSaturating(report.total, row.counts);
    }
    if (query.series) {
        // For the other dimensions the periods need a pass of their own. groupBy is replaced as
        // well, because groupedValue below finds the period by its position in that list. For
        // hosts, too, the series comes from the count records, which do follow the query's
        // configuration.
        if (!byPeriod) {
            groupBy = {"periodStart"};
            byPeriod = context().fetchSums({TrafficSchemaV1::countRecord, period, groupBy, trafficCounters()});
        }
        std::vector<std::pair<Date, TrafficCounts>> pairs;
        pairs.reserve(byPeriod->size());
        for (const auto& line : *byPeriod) {
            // A period may appear in several pairs, once for each outcome, when the lines came
            // from the shared pass.
            pairs.emplace_back(dateIn(groupedValue(groupBy, line, "periodStart")).value_or(Date{}), sumsCounts(line));
        }
        report.series = TrafficSeriesPoint::series(pairs, query.interval, query.series->step, query.series->calendar);
    }
    return report;
}

std::unordered_map<UUID, TrafficCounts> TrafficStoreCore::totals(Date from, Date to) {
    TrafficSubjects known = subjects();
    std::unordered_map<UUID, TrafficCounts> totals;
    // Summed in the store by what names the receivers, as the report's rows are.
    const std::vector<std::string> groupBy{"groupPath", "targetID", "exitID"};
    for (const auto& line : context().fetchSums({TrafficSchemaV1::countRecord, periodPredicate(from, to, std::nullopt), groupBy,
                                                 trafficCounters()})) {
        auto value = [&](const char* property) -> const Value& { return groupedValue(groupBy, line, property); };
        TrafficAttribution a = attributionFrom(value);
        // A set, so that an id which is both in the group path and the target is credited once per
        // line. With path G, target G and an exit node whose parent is P, G and P each get the
        // full counts. Totals of different ids therefore overlap and must not be added together.
        std::set<UUID> receivers(a.groupPath.begin(), a.groupPath.end());
        if (a.targetID) receivers.insert(*a.targetID);
        if (a.exitID) {
            auto exit = known.find(*a.exitID);
            // The exit adds a receiver only when it is a known node with a parent, and then it is
            // the parent that is credited, not the node.
            if (exit != known.end() && exit->second.kind == TrafficSubject::Kind::node && exit->second.parentID) {
                receivers.insert(*exit->second.parentID);
            }
        }
        TrafficCounts counts = sumsCounts(line);
        for (const UUID& id : receivers) addSaturating(totals[id], counts);
    }
    return totals;
}

void TrafficStoreCore::deleteAll() {
    try {
        auto& ctx = context();
        ctx.remove(TrafficSchemaV1::countRecord, Predicate::always());
        ctx.remove(TrafficSchemaV1::hostRecord, Predicate::always());
        // With the host records gone, the cached counts per app and day would be too high.
        hostRecordsPerAppDay_.clear();
        ctx.remove(TrafficSchemaV1::subjectRecord, Predicate::always());
        TrafficRecord collection = collectionRecord();
        // The collection record itself stays, with its epoch and sequence number. ingest can then
        // still tell which batches were already counted, and does not bring the deleted traffic
        // back from them. Only the dropped amounts are reset.
        collection->setValue("droppedUp", std::int64_t{0});
        collection->setValue("droppedDown", std::int64_t{0});
        collection->setValue("droppedSince", Value());
        if (ctx.hasChanges()) ctx.save();
    } catch (...) {
        // Undoes the removals still pending, so that a later save for something else cannot carry
        // out half of a deletion.
        discardContext();
        throw;
    }
}

std::unordered_map<std::string, TrafficRecord> TrafficStoreCore::countRecords(const std::vector<std::string>& keys) {
    std::vector<UUID> ids;
    ids.reserve(keys.size());
    for (const std::string& key : keys) ids.push_back(keyedRecordID(key));
    std::unordered_map<std::string, TrafficRecord> byKey;
    for (TrafficRecord& record : fetchByIDs(TrafficSchemaV1::countRecord, ids)) {
        // Filed under the key text the record holds, not the one asked for: a record with a
        // matching id but another key is not found by the caller's key.
        byKey.try_emplace(storedText(*record, "key"), std::move(record));
    }
    return byKey;
}

TrafficRecord TrafficStoreCore::hostRecord(const std::string& key) {
    auto found = fetchByIDs(TrafficSchemaV1::hostRecord, {keyedRecordID(key)});
    if (found.empty()) return nullptr;
    return found.front();
}

void TrafficStoreCore::addRows(const std::vector<TrafficRow>& rows) {
    // Each distinct key once, with its id; rows point at their key's entry, which stays where it is.
    std::unordered_map<std::string, UUID> distinct;
    // Ties a row to its hour and to its entry in the map of distinct keys. The pointer stays valid
    // while that map grows, because unordered_map does not move its elements when it rehashes.
    struct Keyed {
        const TrafficRow* row;
        Date hour;
        const std::pair<const std::string, UUID>* key;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    std::vector<UUID> ids;
    for (const TrafficRow& row : rows) {
        auto hour = hourDate(row.hour);
        // Such a row is counted and passed over, so that one impossible hour does not cost the
        // rest of the reply.
        if (!hour) {
            ++skippedRows_;
            continue;
        }
        auto [entry, added] = distinct.try_emplace(countRecordKey(*hour, false, row.attribution));
        if (added) {
            entry->second = keyedRecordID(entry->first);
            ids.push_back(entry->second);
        }
        keyed.push_back({&row, *hour, &*entry});
    }
    // The keys are views, either into a fetched record's own text or into the distinct map. Both
    // outlive this map's use, and no key text is copied for the lookups.
    std::unordered_map<std::string_view, TrafficRecord> records;
    for (TrafficRecord& record : fetchByIDs(TrafficSchemaV1::countRecord, ids)) {
        const std::string_view key = keyOf(*record);
        records.try_emplace(key, std::move(record));
    }
    for (const Keyed& item : keyed) {
        // The first row of a key that is not stored finds an empty slot and fills it with a new
        // record; later rows of that key find the record there. Two such rows with 100 and 50
        // bytes up leave one record with 150.
        TrafficRecord& record = records[item.key->first];
        if (record) {
            addCounts(*record, item.row->counts);
            continue;
        }
        record = context().insert(TrafficSchemaV1::countRecord, item.key->second);
        fillCountRecord(*record, item.key->first, item.hour, false, item.row->attribution, item.row->counts);
    }
}

// Works in passes: rows are turned into day and site keys, stored records are fetched, the apps'
// record counts are read, and only then are counts added or records made. The split keeps the
// store's answers about existing records apart from the ones created here.
void TrafficStoreCore::addHostRows(const std::vector<TrafficHostRow>& rows, const TrafficCalendar& calendar) {
    // Each distinct key once, with its id; rows point at their key's entry, which stays where it is.
    struct KeyEntry {
        UUID id;
        const std::string* domain;
    };
    std::unordered_map<std::string, KeyEntry> distinct;
    struct Keyed {
        const TrafficHostRow* row;
        Date day;
        const std::pair<const std::string, KeyEntry>* key;
        // The app's count of host records that day, where the row may need a new record.
        std::int64_t* recordsThatDay = nullptr;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(rows.size());
    std::vector<UUID> ids;
    // Rows share few distinct hours, so the calendar is asked once per hour and not once per row.
    std::map<double, Date> dayOfHour;
    // Many apps reach the same hosts: each host is reduced to its site once per reply.
    std::unordered_map<std::string, std::string> siteOfHost;
    // Rows come grouped by app: the key's part before the domain is made again only when it changes.
    std::string prefix;
    const TrafficHostRow* prefixRow = nullptr;
    Date prefixDay;
    std::string key;
    for (const TrafficHostRow& row : rows) {
        auto hour = hourDate(row.hour);
        if (!hour) {
            ++skippedRows_;
            continue;
        }
        auto day = dayOfHour.find(hour->timeIntervalSinceReferenceDate);
        if (day == dayOfHour.end()) day = dayOfHour.emplace(hour->timeIntervalSinceReferenceDate, calendar.startOfDay(*hour)).first;
        auto site = siteOfHost.find(row.host);
        if (site == siteOfHost.end())
            site = siteOfHost.emplace(row.host, row.host == otherDomain ? row.host : siteDomain(row.host, rules_)).first;
        // Compares every part that goes into the prefix. A part missing here would let a row be
        // counted under the previous row's key. Rows in another order still get right keys, only
        // with more rebuilding.
        if (!prefixRow || prefixDay != day->second || prefixRow->process != row.process || prefixRow->ruleID != row.ruleID ||
            prefixRow->exitID != row.exitID) {
            prefix = hostKeyPrefix(day->second, row.process, row.ruleID, row.exitID);
            prefixRow = &row;
            prefixDay = day->second;
        }
        key.assign(prefix).append(site->second);
        // The domain pointer refers to the text in siteOfHost, whose elements also stay in place
        // as the map grows.
        auto [entry, added] = distinct.try_emplace(key, KeyEntry{UUID{}, &site->second});
        if (added) {
            entry->second.id = keyedRecordID(entry->first);
            ids.push_back(entry->second.id);
        }
        keyed.push_back({&row, day->second, &*entry});
    }
    // By the key each record holds, so that one holding an id under another key is not taken for it.
    std::unordered_map<std::string_view, TrafficRecord> records;
    for (TrafficRecord& record : fetchByIDs(TrafficSchemaV1::hostRecord, ids)) {
        const std::string_view key = keyOf(*record);
        records.try_emplace(key, std::move(record));
    }
    std::deque<std::string> otherKeys;
    // The counts are read before any record is made here, so that none of this reply's new records
    // is pending while the store counts.
    for (Keyed& item : keyed) {
        // A row whose record exists adds no record, so it needs no count and its pointer stays
        // null.
        if (records.contains(item.key->first)) continue;
        std::pair<double, std::string> app{item.day.timeIntervalSinceReferenceDate, item.row->process};
        auto slot = hostRecordsPerAppDay_.find(app);
        // The count is kept between calls and raised as records are made, so the store is asked
        // once per app and day until the cache is cleared.
        if (slot == hostRecordsPerAppDay_.end()) {
            Predicate predicate = Predicate::equal("dayStart", item.day) && Predicate::equal("process", item.row->process);
            std::int64_t stored = context().fetchCount(FetchDescriptor(TrafficSchemaV1::hostRecord, predicate));
            slot = hostRecordsPerAppDay_.emplace(std::move(app), stored).first;
        }
        item.recordsThatDay = &slot->second;
    }
    auto makeRecord = [&](const Keyed& item, const std::string& key, const UUID& id, const std::string& domain) {
        TrafficRecord record = context().insert(TrafficSchemaV1::hostRecord, id);
        record->setValue("key", key);
        record->setValue("dayStart", item.day);
        record->setValue("process", item.row->process);
        record->setValue("ruleID", uuidValue(item.row->ruleID));
        record->setValue("exitID", uuidValue(item.row->exitID));
        record->setValue("domain", domain);
        startCounters(*record, item.row->counts);
        return record;
    };
    for (const Keyed& item : keyed) {
        if (auto found = records.find(item.key->first); found != records.end()) {
            addCounts(*found->second, item.row->counts);
        } else {
            // Never null here: records only gains entries, so a key missing now was also missing
            // in the pass above, which set the pointer.
            std::int64_t& count = *item.recordsThatDay;
            const std::string& domain = *item.key->second.domain;
            // Below the limit a new site gets its own record. Once the count reaches
            // hostsPerAppDay, further new sites of that app and day are added to a shared record
            // under otherDomain, while sites that already have a record go on counting in it. A
            // row that is itself for otherDomain is let through at the limit.
            if (count < hostsPerAppDay || domain == otherDomain) {
                records.emplace(item.key->first, makeRecord(item, item.key->first, item.key->second.id, domain));
                ++count;
            } else {
                // The map holds views of these texts, and a deque does not move its elements when
                // one is added at the end.
                const std::string& otherKey = otherKeys.emplace_back(
                    hostRecordKey(item.day, item.row->process, item.row->ruleID, item.row->exitID, otherDomain));
                if (auto other = records.find(otherKey); other != records.end()) {
                    addCounts(*other->second, item.row->counts);
                    // The entry found already has its own key text, so the one just made is not
                    // referred to and can go.
                    otherKeys.pop_back();
                } else if (TrafficRecord stored = hostRecord(otherKey)) {
                    addCounts(*stored, item.row->counts);
                    // Remembered under its key, so the next row over the limit finds it here
                    // without another fetch.
                    records.emplace(otherKey, std::move(stored));
                } else {
                    records.emplace(otherKey, makeRecord(item, otherKey, keyedRecordID(otherKey), otherDomain));
                    // The shared record counts as well, so the count can pass the limit, by one
                    // for each rule and exit that needs such a record.
                    ++count;
                }
            }
        }
    }
}

void TrafficStoreCore::upsertSubjects(const std::vector<TrafficSubject>& list, Date now) {
    if (list.empty()) return;
    std::vector<UUID> ids;
    for (const TrafficSubject& subject : list) ids.push_back(subject.id);
    std::unordered_map<UUID, TrafficRecord> byID;
    for (TrafficRecord& record : fetchByIDs(TrafficSchemaV1::subjectRecord, ids)) {
        if (auto id = storedUUID(*record, "id")) byID.try_emplace(*id, std::move(record));
    }
    for (const TrafficSubject& subject : list) {
        // An id listed twice is inserted once: the second entry finds the record in the map, and
        // its name, kind and parent replace the first one's.
        TrafficRecord& record = byID[subject.id];
        if (!record) record = context().insert(TrafficSchemaV1::subjectRecord, subject.id);
        record->setValue("kind", std::string(rawValue(subject.kind)));
        record->setValue("name", subject.name);
        record->setValue("parentID", uuidValue(subject.parentID));
        record->setValue("lastSeen", now);
    }
}

// Applies a reply in memory only; ingestAndSave does the saving. Counts and the new cursor thus
// reach the store in the same save.
void TrafficStoreCore::ingest(const TrafficCollection& collection, const TrafficCalendar& calendar, Date now,
                              const std::vector<TrafficSubject>& subjectList) {
    TrafficRecord record = collectionRecord();
    auto epoch = storedUUID(*record, "epoch");
    bool epochChanged = !epoch || *epoch != collection.epoch;
    uint64_t floor = storedCounter(*record, "seq");
    std::vector<const TrafficBatch*> fresh;
    for (const TrafficBatch& batch : collection.batches) {
        // Within the same epoch only higher sequence numbers are new: with 7 stored, batches 6, 7
        // and 8 leave just 8. After a change of epoch the stored number says nothing about the new
        // ones, so all three would be taken.
        if (epochChanged || batch.seq > floor) fresh.push_back(&batch);
    }
    // With nothing new, the cursor and lastCollectedAt stay as they were; the subjects below are
    // updated all the same.
    if (!fresh.empty()) {
        // One fresh batch, the usual reply, is read where it is rather than copied into one list.
        if (fresh.size() == 1) {
            addRows(fresh.front()->rows);
            addHostRows(fresh.front()->hosts, calendar);
        } else {
            // Joined so that each helper looks up its records once for the whole reply and sees
            // equal keys from different batches together.
            std::vector<TrafficRow> rows;
            std::vector<TrafficHostRow> hosts;
            for (const TrafficBatch* batch : fresh) {
                rows.insert(rows.end(), batch->rows.begin(), batch->rows.end());
                hosts.insert(hosts.end(), batch->hosts.begin(), batch->hosts.end());
            }
            addRows(rows);
            addHostRows(hosts, calendar);
        }
        uint64_t largest = 0;
        for (const TrafficBatch* batch : fresh) {
            largest = std::max(largest, batch->seq);
            if (!batch->dropped) continue;
            addToCounter(*record, "droppedUp", batch->dropped->up);
            addToCounter(*record, "droppedDown", batch->dropped->down);
            if (auto since = hourDate(batch->dropped->sinceHour)) {
                auto stored = storedDate(*record, "droppedSince");
                // Keeps the earliest hour, whatever order the batches come in.
                if (!stored || *since < *stored) record->setValue("droppedSince", *since);
            }
        }
        record->setValue("epoch", collection.epoch);
        // The largest number is taken, so the batches need not be sorted. After a change of epoch
        // it may be lower than the one stored before.
        record->setValue("seq", largest > static_cast<uint64_t>(largestCounter) ? largestCounter
                                                                                 : static_cast<std::int64_t>(largest));
        record->setValue("lastCollectedAt", now);
    }
    upsertSubjects(subjectList, now);
}

bool TrafficStoreCore::compactChunk(Date cutoff, const TrafficCalendar& calendar) {
    Predicate predicate = Predicate::equal("isDay", false) && Predicate::less("periodStart", cutoff);
    auto hours = context().fetch(FetchDescriptor(TrafficSchemaV1::countRecord, predicate, {}, compactionChunk));
    // False tells compact that no hour record before the cutoff is left. Day records are made with
    // isDay set and so never match this query, which is what lets the loop end.
    if (hours.empty()) return false;
    struct DayTotal {
        Date day;
        TrafficAttribution attribution;
        TrafficCounts counts;
    };
    // Grouped by the day key, so the hours 10 and 11 of one day with the same attribution, 100 and
    // 50 bytes up, become one total of 150.
    std::map<std::string, DayTotal> totals;
    std::map<double, Date> dayOf;
    for (const TrafficRecord& record : hours) {
        TrafficAttribution a = recordAttribution(*record);
        Date start = storedDate(*record, "periodStart").value_or(Date{});
        auto day = dayOf.find(start.timeIntervalSinceReferenceDate);
        if (day == dayOf.end()) day = dayOf.emplace(start.timeIntervalSinceReferenceDate, calendar.startOfDay(start)).first;
        std::string key = countRecordKey(day->second, true, a);
        auto [slot, made] = totals.try_emplace(key, DayTotal{day->second, a, {}});
        addSaturating(slot->second.counts, recordCounts(*record));
        // Its counts are in the total by now. The removal and the day record that replaces it are
        // saved together, so the traffic is neither lost nor counted twice.
        context().remove(record);
    }
    std::vector<std::string> keys;
    for (const auto& [key, total] : totals) keys.push_back(key);
    auto records = countRecords(keys);
    for (const auto& [key, total] : totals) {
        TrafficRecord& record = records[key];
        // The day record may already exist, for instance when the chunk limit split a day's hours
        // between two calls. The new total is then added to it.
        if (record) {
            addCounts(*record, total.counts);
            continue;
        }
        record = context().insert(TrafficSchemaV1::countRecord, keyedRecordID(key));
        fillCountRecord(*record, key, total.day, true, total.attribution, total.counts);
    }
    return true;
}

void TrafficStoreCore::compact(Date now, const TrafficCalendar& calendar) {
    try {
        Date today = calendar.startOfDay(now);
        // Counted from the start of today: at noon on the 15th the cutoff is the start of the 8th,
        // so hours from the 8th on stay hourly. If the calendar gives no such date, the start of
        // today is used.
        Date cutoff = calendar.addingDays(today, -7).value_or(today);
        while (compactChunk(cutoff, calendar)) {
            // Saved after each chunk, so a failure in a later one rolls back only that chunk and
            // leaves the earlier days compacted.
            if (context().hasChanges()) context().save();
        }
        Date retention = earliestStart(now, calendar);
        context().remove(TrafficSchemaV1::countRecord, Predicate::less("periodStart", retention));
        context().remove(TrafficSchemaV1::hostRecord, Predicate::less("dayStart", retention));
        // Host records may just have been removed, so the counts are read again when next needed.
        hostRecordsPerAppDay_.clear();
        collectionRecord()->setValue("lastCompactedAt", now);
        if (context().hasChanges()) context().save();
    } catch (...) {
        discardContext();
        throw;
    }
    // Runs after the save and outside the try: if it throws, the compaction is already stored. It
    // covers history older than 86400 seconds, one day.
    context().deleteHistory(now.addingTimeInterval(-86400));
}

namespace {

// The core is built from references to the container and the rules, so both are declared before
// it: members are initialised in this order and destroyed in reverse. The rules are a copy, so the
// caller's need not live on.
struct KeptTrafficStoreCore {
    KeptTrafficStoreCore(std::shared_ptr<platform::store::ModelContainer> kept, const PublicSuffixRules& suffixes)
        : container(std::move(kept)), rules(suffixes), core(*container, rules) {}
    std::shared_ptr<platform::store::ModelContainer> container;
    PublicSuffixRules rules;
    TrafficStoreCore core;
};

std::shared_ptr<TrafficStoreCore> keptTrafficStoreCore(std::shared_ptr<platform::store::ModelContainer> container,
                                                       const PublicSuffixRules& rules) {
    auto kept = std::make_shared<KeptTrafficStoreCore>(std::move(container), rules);
    // This shared pointer points at the core but owns the whole holder, so the container and the
    // rules live as long as anyone holds the core.
    return std::shared_ptr<TrafficStoreCore>(kept, &kept->core);
}

} // namespace

TrafficStore::TrafficStore(std::shared_ptr<platform::store::ModelContainer> container, const PublicSuffixRules& rules,
                           asio::any_io_executor target)
    : Actor("com.ravik.Muvelo.traffic-store", std::move(target)),
      core_(keptTrafficStoreCore(std::move(container), rules)) {}

asio::awaitable<std::optional<TrafficCursor>> TrafficStore::cursor() {
    // The body holds the core itself and not the store object, so the core stays alive until the
    // body has finished. The other operations below do the same.
    auto body = [core = core_] { return core->cursor(); };
    co_return co_await isolated(body);
}

asio::awaitable<TrafficReport> TrafficStore::report(TrafficQuery query) {
    auto body = [core = core_, query = std::move(query)] { return core->report(query); };
    co_return co_await isolated(body);
}

asio::awaitable<std::unordered_map<UUID, TrafficCounts>> TrafficStore::totals(Date from, Date to) {
    auto body = [core = core_, from, to] { return core->totals(from, to); };
    co_return co_await isolated(body);
}

asio::awaitable<std::optional<Date>> TrafficStore::lastCompactedAt() {
    // Only the date leaves the body; the record belongs to the core's context and is not handed
    // out.
    auto body = [core = core_] { return storedDate(*core->collectionRecord(), "lastCompactedAt"); };
    co_return co_await isolated(body);
}

asio::awaitable<std::optional<TrafficCursor>> TrafficStore::ingestAndSave(TrafficCollection collection,
                                                                          TrafficCalendar calendar, Date now,
                                                                          std::vector<TrafficSubject> subjects) {
    auto body = [core = core_, collection = std::move(collection), calendar = std::move(calendar), now,
                 subjects = std::move(subjects)] {
        // Applying and saving form one body, so no other operation's body is started by this code
        // between them. If either step throws, everything is rolled back, including the sequence
        // number, and the same batches count as new when they are delivered again.
        try {
            core->ingest(collection, calendar, now, subjects);
            if (core->hasChanges()) core->save();
        } catch (...) {
            core->discardContext();
            throw;
        }
        // Read after the save, so the cursor returned covers only what was stored.
        return core->cursor();
    };
    co_return co_await isolated(body);
}

asio::awaitable<void> TrafficStore::compact(Date now, TrafficCalendar calendar) {
    // The core saves and rolls back by itself here, as it does for deleteAll, so no handler is
    // needed around the call.
    auto body = [core = core_, now, calendar = std::move(calendar)] { core->compact(now, calendar); };
    co_await isolated(body);
}

asio::awaitable<void> TrafficStore::deleteAll() {
    auto body = [core = core_] { core->deleteAll(); };
    co_await isolated(body);
}

} // namespace muvelo
