#pragma once

// The one-time move out of the store earlier builds kept everything in ("default.store", beside the
// current store directory "Configuration"). The legacy files are only ever read by copying: the copy
// is opened with the legacy plan in a staging directory, its rows are written into a new store there,
// and the move commits by renaming the staging directory to "Configuration". Until that rename an
// interruption leaves no "Configuration", so the next launch starts over from the untouched files.

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ModelObject.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct LegacyStoreMove {
    static constexpr const char* legacyStoreName = "default.store";
    static constexpr const char* currentDirectoryName = "Configuration";
    static constexpr const char* stagingDirectoryName = "Configuration.moving";

    // What the move carried over; the counts are raised as rows are written.
    struct Summary {
        // The model version identifiers the legacy store recorded before any migration.
        std::string legacyVersion;
        std::int64_t proxies = 0;
        std::int64_t directEntries = 0;
        std::int64_t groups = 0;
        std::int64_t subscriptions = 0;
        std::int64_t rules = 0;
        std::int64_t configurations = 0;
        // Rows of an entry kind this build does not know, left behind.
        std::int64_t unrecognized = 0;
        // Proxy passwords the legacy rows held, carried into the new store.
        std::int64_t passwords = 0;
        std::int64_t milliseconds = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    struct Outcome {
        enum Kind { moved, legacyUnreadable, failed, nothingToMove };
        Kind kind = nothingToMove;
        Summary summary;                  // moved
        std::optional<std::string> setAside; // legacyUnreadable: where the legacy main file went
        std::string error;                // legacyUnreadable, failed

        static Outcome movedWith(Summary summary) { return {moved, std::move(summary), {}, {}}; }
        static Outcome unreadable(std::optional<std::string> setAside, std::string error) {
            return {legacyUnreadable, {}, std::move(setAside), std::move(error)};
        }
        static Outcome failure(std::string error) { return {failed, {}, {}, std::move(error)}; }
        static Outcome nothing() { return {}; }
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // A file step that failed: its text names the file and the system's reason.
    class FileFailure : public Error {
    public:
        using Error::Error;
    };

    // Moves the legacy store in `storeRoot` once, under the store move lock (waiting up to
    // `lockTimeoutSeconds`). Never throws; blocks the caller while it waits and copies.
    static Outcome perform(const std::string& storeRoot, Date launchDate, double lockTimeoutSeconds);

    // Copies the store file and the companions that exist into `directory`; the copy's main file.
    // Throws FileFailure at the first copy that fails.
    static std::string copyStoreFiles(const std::string& storeURL, const std::string& directory);
    // The recorded identifiers joined by ", "; "none" without any, "metadata unreadable" when the
    // metadata cannot be read.
    static std::string readLegacyVersion(const std::string& storeURL);
    // Logs why the move stopped, removes the staging directory, and gives `failed`.
    static Outcome abandon(const std::string& error, const std::string& stagingDirectory);
    // The outbound order of two legacy entry rows.
    static bool isOrderedBefore(const platform::store::ModelObject& a, const platform::store::ModelObject& b);

    // Writes the legacy rows as a new store of the configuration schema's version 1 at `newStoreURL`,
    // raising the summary's counts; the store is closed when this returns. Throws the store's error.
    static void copyRecords(std::vector<std::shared_ptr<platform::store::ModelObject>> proxies,
                            const std::vector<std::shared_ptr<platform::store::ModelObject>>& rules,
                            const std::vector<std::shared_ptr<platform::store::ModelObject>>& configurations,
                            const std::string& newStoreURL, Summary& summary);

    // One record each, built from a legacy row by its kind's mapping and inserted into `into`.
    static std::shared_ptr<platform::store::ModelObject> copyProxy(platform::store::ModelContext& into,
                                                                   const platform::store::ModelObject& row,
                                                                   std::int64_t position);
    static std::shared_ptr<platform::store::ModelObject> copyDirectEntry(platform::store::ModelContext& into,
                                                                         const platform::store::ModelObject& row,
                                                                         std::int64_t position);
    static std::shared_ptr<platform::store::ModelObject> copyGroup(platform::store::ModelContext& into,
                                                                   const platform::store::ModelObject& row,
                                                                   std::int64_t position);
    static std::shared_ptr<platform::store::ModelObject> copySubscription(platform::store::ModelContext& into,
                                                                          const platform::store::ModelObject& row,
                                                                          std::int64_t position);
    static std::shared_ptr<platform::store::ModelObject> copyRule(platform::store::ModelContext& into,
                                                                  const platform::store::ModelObject& row);
    static std::shared_ptr<platform::store::ModelObject> copyConfiguration(platform::store::ModelContext& into,
                                                                           const platform::store::ModelObject& row);
};

} // namespace muvelo
