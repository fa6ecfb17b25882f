#pragma once

// The "## Configuration Storage" section: the files in the app-group container, whether the store files
// are still the ones opened at launch, what the last run recorded, and the backups kept outside.

#include "app/store/StoreContinuity.h"
#include "platform/foundation/Date.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::storagesnapshot {

struct Entry {
    std::string name; // relative to the listed folder; a folder's ends with "/"
    std::optional<std::int64_t> size;
    std::optional<Date> modified;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The folder's entries sorted by name; with depth 2 a subfolder's entries follow it, prefixed with its
// name. An unreadable folder gives no entries.
std::vector<Entry> list(const std::string& folder, int depth);

std::string render(const std::optional<std::vector<Entry>>& appGroup, bool storeFilesAsOpened,
                   const std::optional<StoreContinuityRecord>& continuity, const std::vector<Entry>& backups);

struct Inputs {
    std::optional<std::string> appGroupFolder; // the container's Application Support folder
    std::optional<std::string> backupsFolder;
    bool storeFilesAsOpened = true;
    std::optional<StoreContinuityRecord> continuity;
};
std::string collect(const Inputs& inputs);

} // namespace muvelo::storagesnapshot
