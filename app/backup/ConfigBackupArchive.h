#pragma once

// The automatic backups: a dated copy of every changed configuration snapshot in a folder outside the
// app-group container, pruned after each new file to the five newest plus the newest of each of the
// last seven UTC days. It also names the newest non-empty snapshot a recovery can restore. The files
// hold the secrets sealed, as the snapshot service wrote them; files an earlier build wrote in clear are
// rewritten sealed, under their own names, by the first write that can seal.

#include "app/snapshot/ConfigSnapshot.h"
#include "app/snapshot/SnapshotOutlets.h"
#include "platform/store/ValueSealer.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class ConfigBackupArchive : public SnapshotArchive {
public:
    // None: every operation does nothing. `sealer` opens the files' secrets (the store's sealer); without
    // it they read as not carried.
    explicit ConfigBackupArchive(std::optional<std::string> directory,
                                 std::shared_ptr<platform::store::ValueSealer> sealer = nullptr)
        : directory_(std::move(directory)), sealer_(std::move(sealer)) {}

    // <user data folder>/com.ravik.Muvelo/Backups; nothing is created here.
    static std::optional<std::string> defaultDirectory();

    const std::optional<std::string>& directory() const { return directory_; }

    // Adds "config-<exportedAt stamp>.json" holding `bytes` unless the snapshot is empty, the content
    // `fingerprint` tells of equals the newest file's, or `bytes` says it could not carry a secret the
    // newest file holds (that file stays the newest); then prunes. Never throws; failures are logged.
    void write(const ConfigSnapshot& snapshot, std::string_view bytes, std::string_view fingerprint) const override;
    // Rewrites every archive file an earlier build wrote in clear with its secrets sealed; a file whose
    // secrets cannot be sealed now stays as it is. Whether none is left in clear. Never throws.
    bool sealClearFiles() const;

    // "config-" + a stamp that reads back as a date + ".json".
    static std::string fileName(Date exportedAt);
    static std::optional<Date> archiveDate(std::string_view name);

    // The archive files' names as the folder lists them; empty when it cannot be listed.
    std::vector<std::string> archiveFileNames() const;
    // Their full paths, newest name first.
    std::vector<std::string> sortedArchiveURLs() const;
    // The names of `names` to keep when the newest file is dated `reference`: every name that is no
    // archive file, the five newest, and the newest of each UTC day from six days before `reference`'s.
    static std::set<std::string> retainedNames(const std::vector<std::string>& names, Date reference);

    struct Restorable {
        std::string location;
        ConfigSnapshot snapshot;
    };
    // The newest archive file that reads, decodes and is not empty; a damaged one is named in the log
    // and passed over.
    std::optional<Restorable> newestRestorableArchive() const;
    // Of the snapshot at `snapshotFile` (when it reads and is not empty) and the newest restorable
    // archive file, the location of the later one; on equal times the given file.
    std::optional<std::string> restoreCandidate(const std::optional<std::string>& snapshotFile) const;

    // Deletes the whole folder.
    void removeAll() const;

    const std::shared_ptr<platform::store::ValueSealer>& sealer() const { return sealer_; }

private:
    std::optional<std::string> directory_;
    std::shared_ptr<platform::store::ValueSealer> sealer_;
    // Set once no file in clear is left: later writes do not read the folder for them again.
    mutable bool clearFilesSealed_ = false;
};

} // namespace muvelo
