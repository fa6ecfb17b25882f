#pragma once

// The launch recovery's restore in the running app: a snapshot's missing entries written into the open
// configuration store, the host lists it moves out of older rules kept in the user defaults and told
// to the activity log.

#include "app/snapshot/ConfigSnapshot.h"

#include <memory>

namespace muvelo {

class AppGraph;

class LiveSnapshotRestore {
public:
    // `configuration` outlives the restore.
    explicit LiveSnapshotRestore(AppGraph& configuration);
    ~LiveSnapshotRestore();

    // Only while the configuration store is open.
    bool canRestore();
    // Throws when no store is open or the restore fails (the store is then rolled back).
    ConfigRestoreService::Restored restore(const ConfigSnapshot& snapshot);

private:
    class HostLists;
    AppGraph& configuration_;
    std::unique_ptr<HostLists> hostLists_;
};

} // namespace muvelo
