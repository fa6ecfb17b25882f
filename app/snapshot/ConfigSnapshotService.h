#pragma once

// Keeps "config-snapshot.json" current: two seconds after the last of a burst of configuration saves it
// builds the snapshot and, when its content fingerprint changed, hands it to the archive, updates the
// continuity record and replaces the file (0600 in 0700 folders). The file's secrets are sealed with the
// store's sealer; without a key they are left out, never written in clear, and said in the file to be
// not carried, with why; so are those the store itself cannot open now. A write that cannot carry a
// secret the file holds leaves the file (and the archive and record) as they are until the key comes. Copies an earlier build
// preserved in clear are sealed by the first write that can seal. Once the store's files are found
// broken it writes nothing more in this run. Before a recovery it moves the old file aside, never over
// an earlier copy. While the launch runs the store in memory (on a copy of its file, which only reads, or
// empty, its file left for a later launch) it writes and moves nothing: no change of that launch is kept,
// and the snapshot of the store on disk stays in its place. Main actor only.

#include "app/shell/MainActor.h"
#include "app/snapshot/ConfigSnapshot.h"
#include "app/snapshot/SnapshotOutlets.h"
#include "app/snapshot/SnapshotSealing.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"
#include "platform/store/ModelContext.h"
#include "platform/store/ValueSealer.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class StoreContinuityRecordStore;

class ConfigSnapshotService {
public:
    static constexpr double delaySeconds = 2;

    struct Parts {
        platform::store::ModelContext* context = nullptr; // the store's main context; none: never writes
        std::optional<std::string> fileURL;
        SnapshotWriteGate* storeWatch = nullptr;         // for a store in files at a known place
        const SnapshotArchive* archive = nullptr;        // for a store opened from its files
        const StoreContinuityRecordStore* records = nullptr;
        std::string appVersion = "unknown";
        // The store's sealer, for the secrets of the file and the archive; none leaves them all out.
        std::shared_ptr<platform::store::ValueSealer> sealer;
        // What the launch found: the configuration runs in memory, whatever the store on disk holds.
        bool storeInMemory = false;
    };

    ConfigSnapshotService(Parts parts, MainActor actor,
                          platform::runtime::NotificationCenter& center = platform::runtime::NotificationCenter::defaultCenter());
    ~ConfigSnapshotService();
    ConfigSnapshotService(const ConfigSnapshotService&) = delete;
    ConfigSnapshotService& operator=(const ConfigSnapshotService&) = delete;

    // Once: writes at once, then follows the configuration's saves, and the arrival of the store's key
    // after a write that had to leave secrets out.
    void start();
    // Builds the snapshot and writes it when its content changed: true when the file was written.
    // Throws what building, encoding, the folder or the file write throws.
    bool writeNow();
    // writeNow, a failure logged.
    void writeNowLogged();
    // Replaces the pending delayed write with one `delaySeconds` from now.
    void scheduleWrite();
    // Rewrites the copies preserveSnapshot made that an earlier build wrote in clear with their secrets
    // sealed; one whose secrets cannot be sealed now stays as it is. Whether none is left in clear.
    bool sealPreservedCopies();
    // Moves the snapshot to its path + ".before-recovery-" + the UTC stamp of `at`; its new place, or
    // none when there is no file or the move failed (an earlier copy of that name is never replaced).
    std::optional<std::string> preserveSnapshot(Date at);

    bool isStarted() const { return saves_.has_value(); }
    // The store's main context is a copy in memory of a store file that is only read.
    bool runsOnCopyInMemory() const;
    // Nothing beside the store is written or moved: the launch runs it in memory, a copy or empty.
    bool leavesFilesAsTheyAre() const { return parts_.storeInMemory || runsOnCopyInMemory(); }
    const std::optional<std::string>& lastFingerprint() const { return lastFingerprint_; }

private:
    // How many of `leftOut` the file written last holds.
    std::size_t withheldFromFile(const std::vector<SnapshotSealing::NotCarried>& leftOut) const;

    Parts parts_;
    MainActor actor_;
    platform::runtime::NotificationCenter& center_;
    std::optional<std::string> lastFingerprint_;
    // Whether the last write left secrets out, or was held back, for want of a key: said once until a
    // write carries them again, and the key's arrival writes again while it is set.
    bool saidSecretsLeftOut_ = false;
    bool preservedCopiesSealed_ = false;
    // Whether the log says the snapshot is left alone while the store runs in memory: once a run.
    bool saidInMemory_ = false;
    std::optional<platform::runtime::NotificationCenter::Observation> saves_;
    std::shared_ptr<void> keyArrival_;
    std::optional<platform::runtime::Task<void>> pendingWrite_;
    // What the subscription and the delayed task hold: they do nothing once it is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
