#pragma once

// The automatic backups: a dated copy of every changed configuration snapshot in a folder outside the
// app-group container, pruned after each new file to the five newest plus the newest of each of the
// last seven UTC days. It also names the newest non-empty snapshot a recovery can restore.

#include "app/snapshot/ConfigSnapshot.h"
#include "app/snapshot/SnapshotOutlets.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class ConfigBackupArchive : public SnapshotArchive {
public:
    // None: every operation does nothing.
    explicit ConfigBackupArchive(std::optional<std::string> directory) : directory_(std::move(directory)) {}

    // <user data folder>/com.ravik.Muvelo/Backups; nothing is created here.
    static std::optional<std::string> defaultDirectory();

    const std::optional<std::string>& directory() const { return directory_; }

    // Adds "config-<exportedAt stamp>.json" holding `bytes` unless the snapshot is empty or its content
    // equals the newest file's, then prunes. Never throws; failures are logged.
    void write(const ConfigSnapshot& snapshot, std::string_view bytes) const override;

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
    // The newest archive file that reads, decodes and is not empty.
    std::optional<Restorable> newestRestorableArchive() const;
    // Of the snapshot at `snapshotFile` (when it reads and is not empty) and the newest restorable
    // archive file, the location of the later one; on equal times the given file.
    std::optional<std::string> restoreCandidate(const std::optional<std::string>& snapshotFile) const;

    // Deletes the whole folder.
    void removeAll() const;

private:
    std::optional<std::string> directory_;
};

} // namespace muvelo
