/*
 * Writes events to the activity log through one main context, and prunes and reads back that log.
 * An event's texts are cut and scrubbed first, then compared with the newest stored entry, and it
 * either raises that entry's count or becomes a new one. Enough new entries trigger a prune by age
 * and then by number. Until configure supplies a container, recording and pruning do nothing and
 * the readers return nothing or an empty list. Recording, pruning and the export catch storage
 * exceptions here.
 */
#include "app/activity/ActivityLogger.h"
#include "app/shell/SecretScrub.h"

#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/shell/MainActorClock.h"
#include "app/store/PersistenceStack.h"
#include "platform/store/ModelContext.h"
#include "platform/store/Predicate.h"

#include <QDateTime>

#include <cmath>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::Predicate;

namespace {

// The longest prefix of `text` of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string cutUTF8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
    // back, so a character is kept whole or dropped whole: "aé" is three bytes, and a limit of 2
    // leaves "a".
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

std::optional<ActivityLogMetadata> boundedMetadata(std::optional<ActivityLogMetadata> metadata) {
    if (!metadata) return metadata;
    ActivityLogMetadata kept;
    for (auto& [key, value] : *metadata) {
        // The map is walked in key order, so with more than 16 keys the first 16 in that order
        // stay. Keys that become equal once cut keep the first value, as emplace does not
        // overwrite.
        if (kept.size() == ActivityLogger::maximumMetadataKeys) break;
        kept.emplace(cutUTF8(key, ActivityLogger::maximumMetadataBytes),
                     cutUTF8(withoutSecrets(cutUTF8(value, ActivityLogger::maximumMetadataBytes)),
                             ActivityLogger::maximumMetadataBytes));
    }
    return kept;
}

// Floor puts 10.2 and 10.9 both in second 10, and also rounds down for times before 1970.
double wholeSecond(Date date) { return std::floor(date.timeIntervalSince1970()); }

FetchDescriptor newestFirst(std::optional<Predicate> predicate = std::nullopt, std::optional<std::int64_t> limit = std::nullopt,
                            std::optional<std::int64_t> offset = std::nullopt) {
    return FetchDescriptor(LogSchemaV1::activityLog, std::move(predicate), {{"timestamp", false}}, limit, offset);
}

// Now minus `days` calendar days in the user's calendar; now when that date cannot be formed.
Date cutOff(Date now, std::int64_t days) {
    const auto milliseconds = static_cast<qint64>(now.timeIntervalSince1970() * 1000.0);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds);
    // Calendar days keep the local time of day across a clock change, where subtracting multiples
    // of 24 hours would shift it by an hour.
    const QDateTime earlier = local.addDays(-days);
    if (!earlier.isValid()) return now;
    return Date::fromTimeIntervalSince1970(static_cast<double>(earlier.toMSecsSinceEpoch()) / 1000.0);
}

} // namespace

// Each kind of failure has its own throttle, so frequent save failures do not silence a report of
// a failed cleanup.
ActivityLogger::ActivityLogger()
    : saveFailureThrottle_(platform::runtime::Seconds(30), mainActorClock()),
      cleanupFailureThrottle_(platform::runtime::Seconds(60), mainActorClock()) {}

void ActivityLogger::configure(std::shared_ptr<ModelContainer> container, Limits limits) {
    // The shared container is held beside the raw context pointer taken from it, so that the
    // pointer stays usable. A null container returns the logger to its unconfigured state.
    container_ = std::move(container);
    mainContext_ = container_ ? &container_->mainContext() : nullptr;
    limits_ = limits;
    insertsSinceCleanup_ = 0;
}

void ActivityLogger::record(ActivityLogLevel level, ActivityLogCategory category, std::string title,
                            std::optional<std::string> details, Date timestamp,
                            std::optional<ActivityLogMetadata> metadata) {
    if (!mainContext_) return;
    platform::store::ModelContext& context = *mainContext_;
    // Bounded first, so that the scrub reads at most the kept bytes; a cut secret is still a secret.
    title = cutUTF8(withoutSecrets(cutUTF8(std::move(title), maximumTitleBytes)), maximumTitleBytes);
    // The first cut limits what the scrub has to read, and the second holds the size limit
    // whatever length the scrub returns.
    if (details) details = cutUTF8(withoutSecrets(cutUTF8(std::move(*details), maximumDetailsBytes)), maximumDetailsBytes);
    metadata = boundedMetadata(std::move(metadata));
    try {
        // Only the newest entry by timestamp is compared, so an equal event further back is not
        // counted up.
        auto newest = context.fetch(newestFirst(std::nullopt, 1));
        if (!newest.empty()) {
            const ActivityLog last(newest.front());
            // Both sides have been cut and scrubbed by the same steps. Comparing the incoming raw
            // text would miss a match for a title over the limit or one the scrub changes.
            if (wholeSecond(last.timestamp()) == wholeSecond(timestamp) && last.level() == level &&
                last.category() == category && last.title() == title && last.details() == details &&
                last.metadata() == metadata) {
                // The entry keeps the time of its first event. The early return also skips the
                // insert counter, since a repeat adds no entry.
                last.setRepeatCount(last.repeatCount() + 1);
                context.save();
                return;
            }
        }
        ActivityLog::insert(context, level, category, title, details, metadata, timestamp);
        context.save();
    } catch (const std::exception& error) {
        fail(error);
        return;
    }
    // Counts only inserts that were saved. At a setting of 200 the 200th one prunes, so the log
    // can exceed its maximum count between prunes.
    if (++insertsSinceCleanup_ >= limits_.cleanupEveryInserts) {
        insertsSinceCleanup_ = 0;
        cleanup();
    }
}

void ActivityLogger::fail(const std::exception& error) {
    // Drops the pending insert or raised count, so that a later save does not write it after all.
    // Only record calls this, after its own check that the context is set.
    mainContext_->rollback();
    if (saveFailureThrottle_.shouldLog("")) AppLog::data().errorEvent("activity-log-save-failed", error.what());
}

void ActivityLogger::cleanup(std::optional<std::int64_t> keepDays, std::optional<std::int64_t> maxCount) {
    if (!mainContext_) return;
    platform::store::ModelContext& context = *mainContext_;
    const std::int64_t days = keepDays.value_or(limits_.keepDays);
    const std::int64_t count = maxCount.value_or(limits_.maxCount);
    // Age is measured against the main actor's clock, so a clock set there also governs what is
    // pruned.
    const Date limit = cutOff(MainActor::current().clock().wallNow(), days);
    try {
        context.remove(LogSchemaV1::activityLog, Predicate::less("timestamp", limit));
        // The count is used as an offset: at 5000 the newest 5000 entries are skipped and the rest
        // removed. A negative count acts as 0, which skips none and so empties the log.
        for (const auto& surplus : context.fetch(newestFirst(std::nullopt, std::nullopt, std::max<std::int64_t>(count, 0)))) {
            context.remove(surplus);
        }
        // One save covers both the age and the count removals.
        context.save();
    } catch (const std::exception& error) {
        failCleanup(error);
    }
}

void ActivityLogger::failCleanup(const std::exception& error) {
    if (cleanupFailureThrottle_.shouldLog("")) AppLog::data().errorEvent("activity-log-cleanup-failed", error.what());
}

std::optional<std::pair<std::vector<ActivityLogExportEntry>, std::int64_t>> ActivityLogger::exportEntries(Date start,
                                                                                                         std::int64_t limit) {
    if (!mainContext_) return std::nullopt;
    try {
        const Predicate since = Predicate::greaterOrEqual("timestamp", start);
        // Counted without the limit so that the remainder can be told: 120 matches with a limit of
        // 100 give 100 entries and 20 left out.
        const std::int64_t matching = mainContext_->fetchCount(newestFirst(since));
        std::vector<ActivityLogExportEntry> entries;
        for (const auto& object : mainContext_->fetch(newestFirst(since, std::max<std::int64_t>(limit, 0)))) {
            entries.push_back(ActivityLogExportEntry::of(ActivityLog(object)));
        }
        const std::int64_t leftOut = std::max<std::int64_t>(matching - static_cast<std::int64_t>(entries.size()), 0);
        return std::make_pair(std::move(entries), leftOut);
    } catch (const std::exception&) {
        // Gives no result rather than an empty list, so the caller can tell a store that failed
        // from a period without entries.
        return std::nullopt;
    }
}

std::vector<ActivityLogExportEntry> ActivityLogger::entries() const {
    std::vector<ActivityLogExportEntry> entries;
    if (!mainContext_) return entries;
    for (const auto& object : mainContext_->fetch(FetchDescriptor(LogSchemaV1::activityLog))) {
        entries.push_back(ActivityLogExportEntry::of(ActivityLog(object)));
    }
    return entries;
}

void ActivityLogger::reset() {
    container_.reset();
    // Cleared together with the container, as the context came from it and may not outlive it.
    mainContext_ = nullptr;
    limits_ = Limits{};
    insertsSinceCleanup_ = 0;
}

} // namespace muvelo
