#pragma once

// The configuration store's launch: one call that gets the store ready before any service reads it.
// It refuses a store a newer build wrote, carries the legacy store over once, judges whether the store
// is the one the last run left, and opens it, falling back to a fresh store and then to memory.

#include "app/store/LegacyStoreMove.h"
#include "app/store/PersistenceStack.h"
#include "app/store/StoreContinuity.h"
#include "platform/foundation/Date.h"
#include "platform/store/Schema.h"
#include "platform/store/ValueSealer.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

// Why a launch stops before the configuration is used.
struct LaunchBlock {
    enum Kind { savedByNewerVersion, moveFailed, notInApplications };
    Kind kind = notInApplications;
    platform::store::SchemaVersion recorded; // savedByNewerVersion: the store's schema version
    std::string moveError;                   // moveFailed

    static LaunchBlock newerVersion(platform::store::SchemaVersion recorded) { return {savedByNewerVersion, recorded, {}}; }
    static LaunchBlock failedMove(std::string error) { return {moveFailed, {}, std::move(error)}; }
    static LaunchBlock notInstalled() { return {notInApplications, {}, {}}; }

    std::string detail() const;
    friend bool operator==(const LaunchBlock&, const LaunchBlock&) = default;
};

struct ConfigurationStoreLaunch {
    static constexpr const char* directoryName = "Configuration";
    static constexpr const char* storeFileName = "Configuration.store";

    struct Opened {
        PersistenceStack::Opened opened;
        // Present only when this launch committed a move of the legacy store.
        std::optional<LegacyStoreMove::Summary> moved;
    };
    using Result = std::variant<Opened, LaunchBlock>;

    // The store's file under `storeRoot`.
    static std::string storeFile(const std::string& storeRoot) {
        return storeRoot + "/" + directoryName + "/" + storeFileName;
    }

    // Never throws. Runs on the main thread and blocks it while the legacy move waits for its lock (up
    // to 30 s) and copies, and while the store opens and migrates. The store's secrets are protected
    // by `sealer`; those an earlier build left in the clear are sealed as it opens (when the key is not
    // available they stay readable and are sealed at a later launch).
    static Result open(const std::optional<std::string>& storeRoot, const std::optional<StoreContinuityRecord>& lastRecord,
                       bool onboardingCompleted, Date launchDate, std::shared_ptr<platform::store::ValueSealer> sealer);

    // None when a count fails; true when the store holds no record of any of its six models.
    static std::optional<bool> storeIsEmpty(platform::store::ModelContext& context);
    // Seals the secrets an earlier build kept in the clear in the store's file, a failure logged (they
    // stay as they are for a later try). The open does it; a key that comes only later calls for it again.
    static void sealClearSecrets(ModelContainer& container);
};

} // namespace muvelo
