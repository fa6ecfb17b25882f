#include "app/store/ConfigurationStoreLaunch.h"

#include "app/shell/AppLog.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/ConfigurationStoreGate.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreOpening.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/PrivateFiles.h"

namespace muvelo {

using platform::store::StoreError;
using platform::store::StoreOpening;

std::string LaunchBlock::detail() const {
    switch (kind) {
    case savedByNewerVersion:
        return "the configuration store records version " + recorded.text() + ", newer than this build's " +
               ConfigurationSchemaV11::versionIdentifier().text();
    case moveFailed: return "the move out of default.store failed: " + moveError;
    case notInApplications: return "not running from an Applications folder";
    }
    return "";
}

// Secrets an earlier build wrote in the clear get their protected form now rather than at their next
// save, which may never come. The log counts them and never shows one.
void ConfigurationStoreLaunch::sealClearSecrets(ModelContainer& container) {
    try {
        if (const std::size_t sealed = container.sealClearValues(); sealed > 0) {
            AppLog::data().info("Protected " + std::to_string(sealed) + " secrets an earlier build kept in the clear");
        }
    } catch (const StoreError& error) {
        AppLog::data().error("The configuration store's secrets could not be protected yet: " + error.localizedDescription() +
                             " — they stay as they are until the key is there");
    }
}

std::optional<bool> ConfigurationStoreLaunch::storeIsEmpty(platform::store::ModelContext& context) {
    bool failed = false;
    bool empty = true;
    // Every count is taken, even after one failed.
    for (const char* model : ConfigurationModel::all()) {
        try {
            const std::int64_t count = context.fetchCount(platform::store::FetchDescriptor(model));
            if (count < 0) failed = true;
            else if (count > 0) empty = false;
        } catch (const StoreError&) {
            failed = true;
        }
    }
    if (failed) return std::nullopt;
    return empty;
}

ConfigurationStoreLaunch::Result ConfigurationStoreLaunch::open(const std::optional<std::string>& storeRoot,
                                                                const std::optional<StoreContinuityRecord>& lastRecord,
                                                                bool onboardingCompleted, Date launchDate,
                                                                std::shared_ptr<platform::store::ValueSealer> sealer) {
    const platform::store::MigrationPlan plan = ConfigurationMigrationPlan::plan();
    if (!storeRoot) {
        AppLog::data().error("The App Group container is not available — running the configuration in memory");
        return Opened{{PersistenceStack::inMemoryContainer(plan),
                       PersistenceStack::Outcome::memory("The App Group container is not available.")},
                      std::nullopt};
    }
    const std::string directory = *storeRoot + "/" + directoryName;
    const std::string storeFile = ConfigurationStoreLaunch::storeFile(*storeRoot);
    const PersistenceStack::StoreLocation location{storeFile,
                                                   [storeFile, sealer] { return PersistenceStack::fileStoreConfiguration(storeFile, sealer); }};

    // The gate: a newer build's store is left exactly as it is.
    auto gate = ConfigurationStoreGate::verdict(*location.storeURL, ConfigurationSchemaV11::versionIdentifier());
    if (!gate.mayOpen()) return LaunchBlock::newerVersion(*gate.refuse);

    const bool storeExists = platform::system::pathExists(storeFile);
    const bool legacyExists = platform::system::pathExists(*storeRoot + "/" + LegacyStoreMove::legacyStoreName);
    StoreContinuity::Verdict verdict = StoreContinuity::verdict(lastRecord, storeExists, legacyExists, onboardingCompleted);

    std::optional<LegacyStoreMove::Summary> moved;
    std::optional<PersistenceStack::Outcome> unreadableLegacy;
    if (!lastRecord) {
        LegacyStoreMove::Outcome move = LegacyStoreMove::perform(*storeRoot, launchDate, 30.0);
        switch (move.kind) {
        case LegacyStoreMove::Outcome::moved: moved = move.summary; break;
        case LegacyStoreMove::Outcome::legacyUnreadable:
            unreadableLegacy = PersistenceStack::Outcome::recovered(move.setAside, move.error);
            break;
        case LegacyStoreMove::Outcome::failed: return LaunchBlock::failedMove(move.error);
        case LegacyStoreMove::Outcome::nothingToMove: break;
        }
    } else if (!storeExists && legacyExists) {
        AppLog::data().error(std::string(directoryName) + "/ is gone and " + LegacyStoreMove::legacyStoreName +
                             " is there: not moved again — it holds what the first move found, not the configuration the "
                             "last run left");
    }

    if (const int error = platform::store::prepareStoreFolder(directory); error != 0) {
        AppLog::data().error(std::string("Could not create ") + directoryName + "/: " + platform::system::errorText(error));
    }

    // Damage is set aside rather than deleted: the user's configuration may still be read from it.
    std::optional<std::string> backup;
    StoreOpening opening;
    try {
        opening = StoreOpening::open(plan, location.makeConfiguration(), [&](const std::string&, const StoreError& first) {
            AppLog::data().error("Configuration store failed to open: " + first.localizedDescription() +
                                 " — setting it aside and starting fresh");
            backup = PersistenceStack::setAside(storeFile, launchDate);
            return std::vector<std::string>{};
        });
    } catch (const StoreError& first) {
        // A defect of the build: nothing on disk is to blame.
        return Opened{{PersistenceStack::inMemoryContainer(plan), PersistenceStack::Outcome::memory(first.description())},
                      moved};
    }
    std::shared_ptr<ModelContainer> container(std::move(opening.container));
    // A store that reads but takes no write would lose every change without a word: it is left untouched
    // for a launch that can write it, and this one works on a copy in memory, so that the user's
    // configuration is shown and routed by. That holds too for one a read-only folder keeps from opening
    // (its log's index cannot be made there). One that cannot even be copied gives an empty configuration.
    const bool readOnly = opening.outcome == StoreOpening::Outcome::opened
                              ? container->isReadOnly()
                              : opening.firstError && (opening.firstError->isReadOnly() ||
                                                       (opening.firstError->isUnopenable() && platform::system::isRegularFile(storeFile)));
    if (readOnly) {
        container.reset();
        const std::string cause = "its folder or file is read-only";
        try {
            auto copy = std::make_shared<ModelContainer>(
                plan, platform::store::ModelConfiguration::inMemoryCopyOf(storeFile, sealer));
            AppLog::data().error("Configuration store is read-only — left in place; running on a copy in memory for "
                                 "this launch");
            return Opened{{copy, PersistenceStack::Outcome::memoryCopyingStore(cause)}, moved};
        } catch (const StoreError& error) {
            AppLog::data().error("Configuration store is read-only and could not be copied: " +
                                 error.localizedDescription() + " — left in place; running in memory for this launch");
        }
        // One that could not be opened, nor read for a copy, is told by why it could not be opened.
        const bool unopened = opening.outcome != StoreOpening::Outcome::opened && !opening.firstError->isReadOnly();
        return Opened{{PersistenceStack::inMemoryContainer(plan),
                       PersistenceStack::Outcome::memoryKeepingStore(unopened ? opening.firstError->localizedDescription() : cause)},
                      moved};
    }
    if (opening.outcome == StoreOpening::Outcome::opened) sealClearSecrets(*container);
    if (opening.outcome != StoreOpening::Outcome::opened) {
        const std::string first = opening.firstError->localizedDescription();
        if (!opening.firstError->isCorruption()) {
            // Busy, full or unreadable: the file may well open next time, so it stays where it is.
            AppLog::data().error("Configuration store failed to open: " + first +
                                 " — left in place; running in memory for this launch");
            return Opened{{container, PersistenceStack::Outcome::memoryKeepingStore(first)}, moved};
        }
        if (opening.outcome == StoreOpening::Outcome::recreated)
            return Opened{{container, PersistenceStack::Outcome::recovered(backup, first)}, moved};
        const std::string second = opening.error->localizedDescription();
        AppLog::data().error("Fresh configuration store failed too: " + second + " — running in memory");
        return Opened{{container, PersistenceStack::Outcome::memory(second)}, moved};
    }

    if (unreadableLegacy) return Opened{{container, *unreadableLegacy}, std::nullopt};
    if (verdict.isContinuous()) {
        const std::optional<bool> empty = storeIsEmpty(container->mainContext());
        verdict = StoreContinuity::emptinessVerdict(lastRecord, empty.value_or(false));
    }
    if (verdict.replaced) {
        AppLog::data().error("The configuration store is not the one the last run left: " + verdict.replaced->description() +
                             " — offering the newest backup");
        return Opened{{container, PersistenceStack::Outcome::replaced(*verdict.replaced)}, moved};
    }
    return Opened{{container, PersistenceStack::Outcome{}}, moved};
}

} // namespace muvelo
