#pragma once

// The only writer of the activity log. It folds a burst of identical events into one entry with a
// repeat count, keeps the log within an age and a size limit (pruned at launch and every so many new
// entries, never on every write), and never lets a storage failure reach its caller: a failure is
// rolled back and reported, rate-limited, to the system log. It also answers the diagnostics report's
// look-back. Main actor only.

#include "app/activity/ActivityLog.h"
#include "app/activity/ActivityLogExport.h"
#include "app/store/ModelContainer.h"
#include "platform/foundation/Date.h"
#include "shared/runtime/LogThrottle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace muvelo {

class ActivityLogger {
public:
    struct Limits {
        std::int64_t keepDays = 30;
        std::int64_t maxCount = 5000;
        std::int64_t cleanupEveryInserts = 200;
    };

    // What one entry may hold: texts from outside (extension events, error descriptions) are cut to
    // these sizes, and metadata beyond so many keys is dropped, so that no event can grow the log.
    static constexpr std::size_t maximumTitleBytes = 512;
    static constexpr std::size_t maximumDetailsBytes = 8192;
    static constexpr std::size_t maximumMetadataKeys = 16;
    static constexpr std::size_t maximumMetadataBytes = 512;

    // Unconfigured: stores nothing until configure. The launch makes the app's one and hands it down.
    ActivityLogger();
    ActivityLogger(const ActivityLogger&) = delete;
    ActivityLogger& operator=(const ActivityLogger&) = delete;

    // Takes the container's main context for every later operation; does not prune.
    void configure(std::shared_ptr<ModelContainer> container, Limits limits);
    // The container's main context; none until configure.
    platform::store::ModelContext* mainContext() const noexcept { return mainContext_; }
    const std::shared_ptr<ModelContainer>& container() const noexcept { return container_; }
    const Limits& limits() const noexcept { return limits_; }

    // Stores the event (or counts it into the newest entry when that is the same event in the same
    // second). Before configure it stores nothing.
    void record(ActivityLogLevel level, ActivityLogCategory category, std::string title,
                std::optional<std::string> details = std::nullopt, Date timestamp = Date::now(),
                std::optional<ActivityLogMetadata> metadata = std::nullopt);
    // Deletes entries older than the day count, then all but the newest entry count; absent counts
    // are the configured limits.
    void cleanup(std::optional<std::int64_t> keepDays = std::nullopt, std::optional<std::int64_t> maxCount = std::nullopt);
    // The entries at or after `start`, newest first, at most `limit`, and how many more matched; none
    // when unconfigured or when the store cannot answer.
    std::optional<std::pair<std::vector<ActivityLogExportEntry>, std::int64_t>> exportEntries(Date start,
                                                                                              std::int64_t limit);

    // Every entry in the order it was stored (for tests and the launch's checks); empty when unconfigured.
    std::vector<ActivityLogExportEntry> entries() const;
    // Forgets the container and the counters, as a new process would (for tests).
    void reset();

private:
    void fail(const std::exception& error);
    void failCleanup(const std::exception& error);

    std::shared_ptr<ModelContainer> container_;
    platform::store::ModelContext* mainContext_ = nullptr;
    LogThrottle saveFailureThrottle_;
    LogThrottle cleanupFailureThrottle_;
    Limits limits_;
    std::int64_t insertsSinceCleanup_ = 0;
};

} // namespace muvelo
