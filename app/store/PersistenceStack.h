#pragma once

// How the app's three stores are put on disk and survive a store that will not open: where each lives
// in the app-group container, moving a broken configuration store aside, recreating a damaged
// secondary store, the fall-back to memory, how each store opened, and the recovery the user still has
// to answer.

#include "app/store/ModelContainer.h"
#include "app/store/StoreContinuity.h"
#include "platform/foundation/Date.h"
#include "platform/store/ModelConfiguration.h"
#include "platform/store/ValueSealer.h"
#include "platform/store/Schema.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

// The activity-log store's one model and its schema history (one version).
struct LogSchemaV1 {
    static constexpr const char* activityLog = "ActivityLog";
    static const platform::store::VersionedSchema& schema();
};
struct LogMigrationPlan {
    static platform::store::MigrationPlan plan() { return {{LogSchemaV1::schema()}}; }
};

struct PersistenceStack {
    // How the configuration store opened.
    struct Outcome {
        enum Kind { recoveredWithFreshStore, inMemory, replacedUnexpectedly, opened };
        Kind kind = opened;
        std::optional<std::string> backup;  // recoveredWithFreshStore
        std::string error;                  // recoveredWithFreshStore, inMemory
        StoreContinuity::Reason reason;     // replacedUnexpectedly
        // inMemory: the store on disk is there and untouched (busy, read-only, full), for a later launch.
        bool storeKept = false;
        // inMemory with the store kept: the memory holds a copy of what the store holds (it reads, but
        // no change can be written to it), rather than an empty configuration.
        bool storeCopied = false;

        static Outcome recovered(std::optional<std::string> backup, std::string error);
        static Outcome memory(std::string error);
        static Outcome memoryKeepingStore(std::string error);
        static Outcome memoryCopyingStore(std::string error);
        static Outcome replaced(StoreContinuity::Reason reason);

        // The case name, with its payload in parentheses when it has one.
        std::string description() const;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    struct Opened {
        std::shared_ptr<ModelContainer> container;
        Outcome outcome;
    };

    // Where a store lives and how its configuration is made.
    struct StoreLocation {
        // The store's main file; none when the app-group container is not available.
        std::optional<std::string> storeURL;
        std::function<platform::store::ModelConfiguration()> makeConfiguration;
    };

    // How a secondary store (activity log, traffic statistics) opened.
    struct LogStoreOutcome {
        enum Kind { reset, inMemory, opened };
        Kind kind = opened;
        std::string error;
        friend bool operator==(const LogStoreOutcome&, const LogStoreOutcome&) = default;
    };

    struct OpenedLogStore {
        std::shared_ptr<ModelContainer> container;
        LogStoreOutcome outcome;
    };

    // A store recovery the user still has to answer at launch.
    struct PendingRecovery {
        Outcome outcome;
        std::optional<std::string> preservedSnapshotURL;
        std::optional<std::string> restoreSnapshotURL;
        friend bool operator==(const PendingRecovery&, const PendingRecovery&) = default;
    };

    // The entity names of the newest configuration schema's six models, for followers of its saves.
    static const std::set<std::string>& configurationEntityNames();

    // The process-wide recovery the root view offers; none until the launch records one. Main actor only.
    static std::optional<PendingRecovery>& pendingRecovery();

    // "yyyyMMdd-HHmmss" of `date` in GMT, whatever the time zone and locale: the stamp of set-aside
    // files and of a snapshot preserved before a recovery.
    static std::string setAsideStamp(Date date);

    // The store root directory of the app group ("Library/Application Support" in its container, not
    // created here); none when the group has no container.
    static std::optional<std::string> appGroupBaseURL(std::string_view group);
    // A secondary store's place: its name plus ".store" (or "default.store" without a name) in the
    // store root directory.
    static StoreLocation storeLocation(std::string_view group, std::optional<std::string_view> storeName);
    // The configuration of the store in the file at `path`: on disk, saving allowed, its sealed
    // properties protected by `sealer` (none: a store whose properties hold no secret).
    static platform::store::ModelConfiguration fileStoreConfiguration(
        const std::string& path, std::shared_ptr<platform::store::ValueSealer> sealer = nullptr);

    // Moves the store file and its "-shm" and "-wal" companions to their names plus ".broken-" and the
    // stamp of `date`; the main file's new place, or none when it did not exist or could not be moved.
    static std::optional<std::string> setAside(const std::string& storeURL, Date date);
    // Removes the store file and its companions where they exist; a failure is logged and the next
    // file still removed.
    static void removeStoreFiles(const std::string& storeURL);
    // A store in memory; a failure means the schema itself is invalid, and stops the process.
    static std::shared_ptr<ModelContainer> inMemoryContainer(const platform::store::MigrationPlan& plan);
    // Opens a secondary store. A damaged file is deleted and made afresh (`reset`); any other failure
    // (busy, read-only, full, unreadable, written by a newer build) leaves the file in place for the
    // next launch and runs in memory (`inMemory`), as does a fresh file that fails too.
    static OpenedLogStore openStore(std::string_view displayName, const platform::store::MigrationPlan& plan,
                                    const StoreLocation& location);
    // Removes the store's history of saves older than a day before `now`.
    static void pruneHistory(platform::store::ModelContext& context, Date now);
};

} // namespace muvelo
