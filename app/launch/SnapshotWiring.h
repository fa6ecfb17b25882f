#pragma once

// The running app's configuration snapshot: the service over the store's main context, writing into
// the app group's container, fed to the archive of automatic backups and the continuity record when
// the store lives in files, and stopped by the store-break watch when the launch armed it.

#include "app/backup/ConfigBackupArchive.h"
#include "app/snapshot/ConfigSnapshotService.h"
#include "app/store/StoreContinuity.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class StoreBreakWatch;

class SnapshotWiring {
public:
    // `archive` is where automatic backups go; it also answers the restore search at launch.
    explicit SnapshotWiring(ConfigBackupArchive archive);
    ~SnapshotWiring();

    // Sets the service up over `container` (none: never configured) and the snapshot's `fileURL`;
    // `watch` when the store's files are watched; `storeInMemory` when the launch runs the configuration
    // in memory, which leaves the snapshot and the files beside the store as they are. Later calls
    // change nothing.
    void configure(const std::shared_ptr<platform::store::ModelContainer>& container, const std::string& fileURL,
                   StoreBreakWatch* watch, const std::string& appVersion, bool storeInMemory);

    ConfigSnapshotService* service() noexcept { return service_.get(); }
    const ConfigBackupArchive& archive() const noexcept { return archive_; }

private:
    class WatchGate;
    ConfigBackupArchive archive_;
    StoreContinuityRecordStore records_;
    std::shared_ptr<platform::store::ModelContainer> container_;
    std::unique_ptr<WatchGate> gate_;
    std::unique_ptr<ConfigSnapshotService> service_;
};

} // namespace muvelo
