/*
 * Moves traffic counts from the extension into the traffic store and answers queries about them. A
 * collection asks the store for its cursor, fetches from there, saves the reply with the subjects
 * it mentions, and goes on from the cursor the save returns. The store is created on first need
 * from the attached container, so attach has to come before anything but live rates. Failures
 * while collecting or compacting are logged, and collecting reports them as an Outcome, whereas
 * the queries and clearing throw.
 */
#include "app/traffic/TrafficCollector.h"

#include "app/shell/AppLog.h"
#include "app/shell/FirstResult.h"
#include "shared/ipc/IPCError.h"

#include <exception>

namespace muvelo {

namespace {

std::string collectorErrorText(TrafficCollectorError::Case errorCase) {
    switch (errorCase) {
    case TrafficCollectorError::Case::notRunning:
        return "The proxy is not running";
    case TrafficCollectorError::Case::unsupported:
        return "The extension serves no traffic statistics";
    case TrafficCollectorError::Case::storeUnavailable:
        return "The traffic store is not open";
    }
    // The switch has no default, so a compiler can warn about a case without a text; this line
    // only serves values outside the enumeration.
    return {};
}

// Rethrows the stored exception to find its type, so the pointer must not be null. Error is caught
// first so that its own description is used rather than what().
std::string describedError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

TrafficCollectorError::TrafficCollectorError(Case errorCase) : Error(collectorErrorText(errorCase)), case_(errorCase) {}

TrafficCollector::TrafficCollector(Extension& extension, Surroundings& surroundings, MainActor actor,
                                   const PublicSuffixRules& rules, asio::any_io_executor storeTarget)
    : extension_(extension),
      surroundings_(surroundings),
      actor_(actor),
      rules_(rules),
      storeTarget_(std::move(storeTarget)),
      running_(actor) {}

void TrafficCollector::attach(std::shared_ptr<platform::store::ModelContainer> container) {
    container_ = std::move(container);
    // This only writes to the log: collect does not look at the setting and still works when
    // called.
    if (!surroundings_.collectsOnPoll()) {
        AppLog::data().warning("Traffic: stats polls do not collect in this launch (-MuveloTrafficCollectionOff YES)");
    }
}

TrafficStore* TrafficCollector::store() {
    // Returns null until a container is attached. Once made, the store is kept, so attaching
    // another container later does not replace it.
    if (!store_ && container_) store_ = std::make_unique<TrafficStore>(container_, rules_, storeTarget_);
    return store_.get();
}

// Gathers the IDs whose subjects are to be saved along with the batches. The set merges repeats: a
// rule named by ten rows and a host is looked up once.
std::set<UUID> TrafficCollector::referencedIDs(const TrafficCollection& collection) {
    std::set<UUID> ids;
    auto add = [&ids](const std::optional<UUID>& id) {
        if (id) ids.insert(*id);
    };
    for (const TrafficBatch& batch : collection.batches) {
        for (const TrafficRow& row : batch.rows) {
            const TrafficAttribution& a = row.attribution;
            add(a.configurationID);
            add(a.ruleID);
            add(a.filterMissRuleID);
            add(a.targetID);
            add(a.exitID);
            ids.insert(a.groupPath.begin(), a.groupPath.end());
        }
        for (const TrafficHostRow& host : batch.hosts) {
            add(host.ruleID);
            add(host.exitID);
        }
    }
    return ids;
}

asio::awaitable<TrafficCollector::Outcome> TrafficCollector::collect(bool beforeStop) {
    // The coroutine of a lambda reads its captures through the lambda object, so that object is a
    // named local, which lives in this frame for the whole await.
    auto operation = [this, beforeStop]() -> asio::awaitable<Outcome> { co_return co_await collectOnce(beforeStop); };
    co_return co_await running_.run(operation);
}

asio::awaitable<TrafficCollector::Outcome> TrafficCollector::collectOnce(bool beforeStop) {
    // Before a stop these checks are skipped and the fetch is tried in any case. Otherwise running
    // is tested first, so a stopped extension gives notRunning and not unsupported.
    if (!beforeStop) {
        if (!extension_.isRunning()) co_return Outcome{.kind = Outcome::Kind::notRunning};
        if (!extension_.trafficVersion()) co_return Outcome{.kind = Outcome::Kind::unsupported};
    }
    TrafficStore* opened = store();
    if (!opened) co_return Outcome{Outcome::Kind::failed, 0, collectorErrorText(TrafficCollectorError::Case::storeUnavailable)};
    uint64_t batches = 0;
    std::exception_ptr failure;
    try {
        std::optional<TrafficCursor> cursor = co_await opened->cursor();
        for (int pass = 0;;) {
            TrafficCollection reply = co_await extension_.fetch(cursor, beforeStop);
            std::vector<TrafficSubject> subjects = surroundings_.subjects(referencedIDs(reply));
            TrafficCalendar calendar = surroundings_.calendar();
            Date now = surroundings_.now();
            // hasMore and the number of batches are read now because the reply is moved into the
            // store below.
            bool hasMore = reply.hasMore;
            uint64_t count = reply.batches.size();
            cursor = co_await opened->ingestAndSave(std::move(reply), std::move(calendar), now, std::move(subjects));
            batches += count;
            // At least one pass is made. After maximumPasses the loop ends even if more is
            // waiting, and the next collection resumes from the store's cursor.
            if (!hasMore || ++pass >= maximumPasses) break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string text = describedError(failure);
        AppLog::data().error("Traffic collection failed: " + text);
        // The count is 0 even when earlier passes went through: if the first saved 3 batches and
        // the second threw, those 3 are not reported.
        co_return Outcome{Outcome::Kind::failed, 0, text};
    }
    // Compaction is left out before a stop, so that it takes none of the limited time. Its errors
    // stay inside compactIfDue and do not turn a finished collection into a failed one.
    if (!beforeStop) co_await compactIfDue();
    co_return Outcome{.kind = Outcome::Kind::collected, .batches = batches};
}

asio::awaitable<void> TrafficCollector::collectBeforeStop() {
    auto operation = [this]() -> asio::awaitable<Outcome> { co_return co_await collect(true); };
    try {
        co_await firstResult<Outcome>(platform::runtime::Seconds(stopDeadlineSeconds), operation, actor_);
    } catch (const IPCError&) {
        AppLog::data().warning("Traffic: the collection before the stop did not finish within 2 s — the extension keeps its counts");
    }
}

asio::awaitable<void> TrafficCollector::compactIfDue() {
    TrafficStore* opened = store();
    if (!opened) co_return;
    std::exception_ptr failure;
    try {
        Date now = surroundings_.now();
        std::optional<Date> last = co_await opened->lastCompactedAt();
        // Due when never done before or when exactly the interval or more has passed. If the clock
        // was set back, the difference is negative and compaction waits.
        if (!last || now.timeIntervalSince(*last) >= compactionInterval) {
            co_await opened->compact(now, surroundings_.calendar());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) AppLog::data().error("Traffic compaction failed: " + describedError(failure));
}

asio::awaitable<TrafficReport> TrafficCollector::report(TrafficQuery query) {
    TrafficStore* opened = store();
    if (!opened) throw TrafficCollectorError(TrafficCollectorError::Case::storeUnavailable);
    co_return co_await opened->report(std::move(query));
}

// Asks the extension directly and needs no store, so it works before attach.
asio::awaitable<TrafficLive> TrafficCollector::live() {
    if (!extension_.isRunning()) throw TrafficCollectorError(TrafficCollectorError::Case::notRunning);
    if (!extension_.trafficVersion()) throw TrafficCollectorError(TrafficCollectorError::Case::unsupported);
    co_return co_await extension_.live();
}

asio::awaitable<std::unordered_map<UUID, TrafficCounts>> TrafficCollector::totals(DateInterval interval) {
    TrafficStore* opened = store();
    if (!opened) throw TrafficCollectorError(TrafficCollectorError::Case::storeUnavailable);
    co_return co_await opened->totals(interval.start, interval.end);
}

asio::awaitable<void> TrafficCollector::clearAll(std::string details) {
    TrafficStore* opened = store();
    if (!opened) throw TrafficCollectorError(TrafficCollectorError::Case::storeUnavailable);
    co_await opened->deleteAll();
    AppLog::data().info("Traffic statistics cleared");
    // Reached only when deleteAll did not throw, so a failed clearing leaves no activity entry.
    surroundings_.recordActivity("Traffic Statistics Cleared", details, surroundings_.now());
}

} // namespace muvelo
