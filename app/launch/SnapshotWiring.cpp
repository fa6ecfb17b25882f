/*
 * Assembles the snapshot service once a store container is available, choosing its archive,
 * continuity records and write gate according to how the store is kept and watched.
 */
#include "app/launch/SnapshotWiring.h"

#include "app/shell/MainActor.h"
#include "app/store/StoreBreakWatch.h"
#include "platform/store/ModelContainer.h"

namespace muvelo {

class SnapshotWiring::WatchGate final : public SnapshotWriteGate {
public:
    explicit WatchGate(StoreBreakWatch& watch) : watch_(watch) {}
    bool check(Date now) override { return watch_.check(now); }

private:
    StoreBreakWatch& watch_;
};

SnapshotWiring::SnapshotWiring(ConfigBackupArchive archive) : archive_(std::move(archive)) {}
SnapshotWiring::~SnapshotWiring() = default;

void SnapshotWiring::configure(const std::shared_ptr<platform::store::ModelContainer>& container, const std::string& fileURL,
                               StoreBreakWatch* watch, const std::string& appVersion, bool storeInMemory) {
    // A call without a container leaves everything unset, so a later call can still configure;
    // once the service exists, further calls return here.
    if (service_ || !container) return;
    container_ = container;
    if (watch) gate_ = std::make_unique<WatchGate>(*watch);
    // A store kept in memory has no history worth archiving or recording.
    const bool inFiles = container->configuration().path.has_value();
    // The snapshot and the archive seal their secrets with the store's own sealer.
    archive_ = ConfigBackupArchive(archive_.directory(), container->configuration().sealer);
    // The service receives raw pointers to the gate, archive and records, so these are final
    // before this point and must outlive it. For a container without a path, archive and records
    // are null.
    ConfigSnapshotService::Parts parts{&container->mainContext(), fileURL, gate_.get(), inFiles ? &archive_ : nullptr,
                                       inFiles ? &records_ : nullptr, appVersion, container->configuration().sealer,
                                       storeInMemory};
    service_ = std::make_unique<ConfigSnapshotService>(std::move(parts), MainActor::current());
}

} // namespace muvelo
