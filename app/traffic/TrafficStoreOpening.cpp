#include "app/traffic/TrafficStoreOpening.h"

#include "app/shell/AppLog.h"
#include "app/traffic/TrafficSchema.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreMetadata.h"


namespace muvelo {

namespace {

// The description of a newer schema recorded in the file, or none (also when the file cannot be read:
// the opener judges that; reading opens read-only, so a missing file stays missing).
std::optional<std::string> newerTrafficSchema(const std::string& path, const platform::store::MigrationPlan& plan) {
    try {
        const auto newest = plan.schemas.back().version;
        for (const std::string& text : platform::store::StoreMetadata::read(path).versionIdentifiers) {
            auto version = platform::store::SchemaVersion::parse(text);
            if (version && newest < *version) {
                return "The store was written by version " + version->text() + ", newer than the newest this build knows (" +
                       newest.text() + ").";
            }
        }
    } catch (const platform::store::StoreError&) {
    }
    return std::nullopt;
}

} // namespace

PersistenceStack::OpenedLogStore openTrafficStatisticsStore(const PersistenceStack::StoreLocation& location) {
    const auto plan = TrafficMigrationPlan::plan();
    std::optional<std::string> newer;
    if (location.storeURL) newer = newerTrafficSchema(*location.storeURL, plan);
    if (newer) {
        AppLog::data().warning("Traffic statistics store failed to open: " + *newer + " — deleting and recreating it");
        PersistenceStack::removeStoreFiles(*location.storeURL);
    }
    auto opened = PersistenceStack::openStore("Traffic statistics", plan, location);
    if (newer && opened.outcome.kind == PersistenceStack::LogStoreOutcome::opened) {
        opened.outcome = {PersistenceStack::LogStoreOutcome::reset, *newer};
    }
    return opened;
}

} // namespace muvelo
