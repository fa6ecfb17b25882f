#pragma once

// The traffic statistics store: ingest of the extension's sealed batches, daily compaction, and the
// queries the Traffic page reads. TrafficStoreCore does the work on one context of its own and is used
// from one thread or strand at a time; TrafficStore runs it on the store's serial queue.

#include "app/traffic/SiteDomain.h"
#include "app/traffic/TrafficTypes.h"
#include "platform/runtime/Actor.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"
#include "shared/traffic/TrafficRecords.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

using TrafficRecord = std::shared_ptr<platform::store::ModelObject>;

// The texts that identify count and host records (fields joined with U+001F).
std::string countRecordKey(Date periodStart, bool isDay, const TrafficAttribution& attribution);
std::string hostRecordKey(Date dayStart, const std::string& process, const std::optional<UUID>& ruleID,
                          const std::optional<UUID>& exitID, const std::string& domain);
std::string groupPathText(const std::vector<UUID>& path);

// A count record's values; stored counters below 0 read as 0, unknown case names as their defaults.
TrafficCounts recordCounts(const platform::store::ModelObject& record);
TrafficAttribution recordAttribution(const platform::store::ModelObject& record);

class TrafficStoreCore {
public:
    static constexpr int hostsPerAppDay = 200;
    static constexpr int compactionChunk = 1000;
    static constexpr const char* otherDomain = "(other)";

    TrafficStoreCore(platform::store::ModelContainer& container, const PublicSuffixRules& rules);

    // Reads.
    std::optional<TrafficCursor> cursor();
    TrafficReport report(const TrafficQuery& query);
    std::unordered_map<UUID, TrafficCounts> totals(Date from, Date to);
    TrafficSubjects subjects();
    TrafficRecord collectionRecord();
    std::vector<TrafficRecord> periodRecords(Date from, Date to, const std::optional<UUID>& configurationID);

    // Writes; only compact and deleteAll save.
    void ingest(const TrafficCollection& collection, const TrafficCalendar& calendar, Date now,
                const std::vector<TrafficSubject>& subjects);
    void addRows(const std::vector<TrafficRow>& rows);
    void addHostRows(const std::vector<TrafficHostRow>& rows, const TrafficCalendar& calendar);
    void upsertSubjects(const std::vector<TrafficSubject>& subjects, Date now);
    std::unordered_map<std::string, TrafficRecord> countRecords(const std::vector<std::string>& keys);
    TrafficRecord hostRecord(const std::string& key);
    void compact(Date now, const TrafficCalendar& calendar);
    void deleteAll();

    bool hasChanges();
    void save();
    // After a failed write: the pending changes are dropped with the context; the next operation makes a new one.
    void discardContext();
    bool hasContext() const noexcept { return context_ != nullptr; }
    // Rows whose hour lies outside any date the store can key; skipped, never failing the batch.
    std::uint64_t skippedRows() const noexcept { return skippedRows_; }

private:
    platform::store::ModelContext& context();
    std::vector<TrafficRecord> fetchByIDs(const char* entity, const std::vector<UUID>& ids);
    bool compactChunk(Date cutoff, const TrafficCalendar& calendar);

    platform::store::ModelContainer& container_;
    const PublicSuffixRules& rules_;
    std::unique_ptr<platform::store::ModelContext> context_;
    std::uint64_t skippedRows_ = 0;
    // Host records per (day start, app), counted once from the store and then kept up to date: counting
    // them again for every batch scans the whole day. Forgotten whenever host records are removed or the
    // context's changes are dropped.
    std::map<std::pair<double, std::string>, std::int64_t> hostRecordsPerAppDay_;
};

// The store on its serial queue ("com.ravik.Muvelo.traffic-store", over the background executor).
// Every operation runs there to its end without suspending; callers await it.
class TrafficStore : public platform::runtime::Actor {
public:
    // The container and a copy of the rules stay as long as work on the queue needs them: at the app's
    // exit a compaction may still run there after the store's owners have gone.
    TrafficStore(std::shared_ptr<platform::store::ModelContainer> container, const PublicSuffixRules& rules,
                 asio::any_io_executor target = platform::runtime::Executor::background().executor());

    asio::awaitable<std::optional<TrafficCursor>> cursor();
    asio::awaitable<TrafficReport> report(TrafficQuery query);
    asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(Date from, Date to);
    asio::awaitable<std::optional<Date>> lastCompactedAt();
    // Takes in one reply and saves it; on failure the context is rolled back and dropped, then the error
    // is thrown. Answers the cursor after it.
    asio::awaitable<std::optional<TrafficCursor>> ingestAndSave(TrafficCollection collection, TrafficCalendar calendar,
                                                                Date now, std::vector<TrafficSubject> subjects);
    // Failures roll back and drop the context before they are thrown.
    asio::awaitable<void> compact(Date now, TrafficCalendar calendar);
    asio::awaitable<void> deleteAll();

private:
    std::shared_ptr<TrafficStoreCore> core_;
};

} // namespace muvelo
