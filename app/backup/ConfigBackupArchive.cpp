/*
 * Keeps dated copies of configuration snapshots in one folder and names the file a recovery should
 * use. A write seals older clear files, compares the new content with the newest file, holds back
 * when that file has secrets the new bytes lack, and prunes only once the new file is in place.
 * File names carry the time stamp, so listing, sorting and pruning work without opening a file.
 * Reading goes through SnapshotSealing with the sealer given at construction, and the only state
 * that changes afterwards is the flag that ends the search for clear files.
 */
#include "app/backup/ConfigBackupArchive.h"

#include "app/shell/AppLog.h"
#include "app/snapshot/SnapshotSealing.h"
#include "platform/system/FileManager.h"
#include "platform/system/FileRead.h"
#include "platform/system/PrivateFiles.h"
#include "platform/system/UserFolders.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>

namespace muvelo {

namespace {

constexpr std::size_t archiveNewestKept = 5;
// With the reference's own day this makes seven UTC days, while the count above is one of files
// whatever their day.
constexpr int archiveDaysBack = 6;

// Start of the UTC day holding `date`, in seconds since 1970.
std::int64_t archiveDayStart(Date date) {
    const auto seconds = static_cast<std::int64_t>(std::floor(date.timeIntervalSince1970()));
    const std::int64_t day = 86400;
    // Integer division cuts toward zero, so negative seconds are shifted first: -1 gives -86400 /
    // 86400 = -1 and the day start -86400, while 90000 gives day 1 and 86400.
    return (seconds >= 0 ? seconds / day : (seconds - day + 1) / day) * day;
}

bool archiveFileExists(const std::string& path) { return platform::system::isRegularFile(path); }

std::string archiveJoin(const std::string& folder, const std::string& name) {
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the name.
std::string archiveName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The file read as a recovery would read it; a damaged one is named in the log and passed over.
std::optional<SnapshotSealing::Read> archiveRead(const std::string& path, platform::store::ValueSealer* sealer) {
    std::optional<std::string> damage;
    std::optional<SnapshotSealing::Read> read = SnapshotSealing::read(path, sealer, &damage);
    if (damage) {
        AppLog::data().error("The configuration backup " + archiveName(path) + " is damaged (" + *damage +
                             "): it is not read, and an older one is offered instead");
    }
    return read;
}

// What the newest file holds that `bytes` says it could not carry: a file written while a secret cannot
// be read must not take the place of the one that holds it.
std::vector<SnapshotSealing::NotCarried> archiveWithheld(const std::string& newest, std::string_view bytes) {
    std::vector<SnapshotSealing::NotCarried> withheld;
    const std::optional<SnapshotSealing::Inventory> written = SnapshotSealing::inventory(bytes);
    if (!written || written->notCarried.empty()) return withheld;
    // One byte more than the limit is asked for, so that the size test can tell a file of exactly
    // the limit, which is accepted, from a longer one.
    auto file = platform::system::readFile(newest, ConfigSnapshot::maximumFileSize + 1);
    if (!file || file.value->size() > ConfigSnapshot::maximumFileSize) return withheld;
    const std::optional<SnapshotSealing::Inventory> kept = SnapshotSealing::inventory(*file.value);
    if (!kept) return withheld;
    for (const SnapshotSealing::NotCarried& item : written->notCarried) {
        // A secret that the newest file lacks as well does not hold the write back.
        if (kept->held.contains(item)) withheld.push_back(item);
    }
    return withheld;
}

} // namespace

std::optional<std::string> ConfigBackupArchive::defaultDirectory() {
    const std::string data = platform::system::userDataFolder();
    if (data.empty()) return std::nullopt;
    return archiveJoin(archiveJoin(data, "com.ravik.Muvelo"), "Backups");
}

std::string ConfigBackupArchive::fileName(Date exportedAt) {
    return "config-" + platform::system::fileStamp(exportedAt) + ".json";
}

std::optional<Date> ConfigBackupArchive::archiveDate(std::string_view name) {
    constexpr std::string_view prefix = "config-", suffix = ".json";
    // The length test keeps the subtraction below from wrapping; "config-.json" has just the 12
    // characters needed and leaves an empty stamp for fileStampDate to judge.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    return platform::system::fileStampDate(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::vector<std::string> ConfigBackupArchive::archiveFileNames() const {
    std::vector<std::string> names;
    if (!directory_) return names;
    auto listed = platform::system::listFolder(*directory_);
    if (!listed) return names;
    for (std::string& name : *listed.value) {
        // Names that do not parse are dropped here, so other files in the folder are not sorted,
        // sealed or pruned.
        if (archiveDate(name)) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> ConfigBackupArchive::sortedArchiveURLs() const {
    std::vector<std::string> names = archiveFileNames();
    // Descending text order serves as newest first, which holds only while stamps sort as text the
    // way they sort in time.
    std::sort(names.begin(), names.end(), std::greater<>());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(archiveJoin(*directory_, name));
    return paths;
}

std::set<std::string> ConfigBackupArchive::retainedNames(const std::vector<std::string>& names, Date reference) {
    std::set<std::string> kept;
    std::vector<std::pair<Date, std::string>> dated;
    for (const std::string& name : names) {
        if (std::optional<Date> date = archiveDate(name)) dated.emplace_back(*date, name);
        else kept.insert(name);
    }
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
        return a.first.timeIntervalSinceReferenceDate > b.first.timeIntervalSinceReferenceDate;
    });
    for (std::size_t i = 0; i < dated.size() && i < archiveNewestKept; ++i) kept.insert(dated[i].second);
    // For a reference within the tenth day of 1970 the day start is 777600 and the cutoff 777600 -
    // 518400 = 259200, the start of the fourth day: days four to ten.
    const std::int64_t cutoff = archiveDayStart(reference) - std::int64_t(archiveDaysBack) * 86400;
    std::set<std::int64_t> daysKept;
    for (const auto& [date, name] : dated) {
        const std::int64_t day = archiveDayStart(date);
        // The list runs from newest to oldest, so the first file to enter its day in daysKept is
        // that day's newest. Files already kept by the count may be inserted again; the set
        // absorbs them.
        if (day >= cutoff && daysKept.insert(day).second) kept.insert(name);
    }
    return kept;
}

bool ConfigBackupArchive::sealClearFiles() const {
    if (!directory_ || clearFilesSealed_) return clearFilesSealed_;
    if (!sealer_) return false;
    bool allSealed = true;
    for (const std::string& path : sortedArchiveURLs()) {
        // A file that does not read, damaged ones among them, is never sealed: that would make its damage its content.
        std::optional<SnapshotSealing::Read> read = archiveRead(path, sealer_.get());
        if (!read || read->wasSealed) continue;
        SnapshotSealing::Written sealed;
        try {
            sealed = SnapshotSealing::write(read->snapshot, sealer_.get());
        } catch (const std::exception&) {
            continue;
        }
        // Without the key the clear file is the only copy of its secrets: it stays until the rotation takes it.
        if (!sealed.leftOut.empty()) {
            allSealed = false;
            // The flag stays false, so the next write starts the pass again from the newest file.
            break;
        }
        // The file keeps its name and with it its date, so sealing does not change its place in
        // the sorting or the pruning.
        if (const int error = platform::system::writePrivateFile(path, sealed.bytes); error != 0) {
            allSealed = false;
            AppLog::data().error("Could not seal the old configuration backup " + archiveName(path) + ": " +
                                 platform::system::errorText(error));
        }
    }
    clearFilesSealed_ = allSealed;
    return allSealed;
}

void ConfigBackupArchive::write(const ConfigSnapshot& snapshot, std::string_view bytes, std::string_view fingerprint) const {
    if (!directory_ || snapshot.isEmpty()) return;
    sealClearFiles();
    const std::vector<std::string> sorted = sortedArchiveURLs();
    if (!sorted.empty()) {
        // Only the newest file is compared: content that goes from A to B and back to A gives
        // three files. A newest file that cannot be read does not count as equal.
        if (std::optional<SnapshotSealing::Read> newest = SnapshotSealing::read(sorted.front(), sealer_.get())) {
            std::optional<std::string> archived;
            try {
                archived = newest->fingerprint();
            } catch (const std::exception&) {
            }
            // When the fingerprint could not be made, archived is empty and equals nothing, so the
            // write goes on.
            if (archived == fingerprint) return;
        }
        if (const auto withheld = archiveWithheld(sorted.front(), bytes); !withheld.empty()) {
            AppLog::data().error("Configuration backup not written: " + std::to_string(withheld.size()) +
                                 " passwords, keys and links cannot be read now (" + withheld.front().reason + "), and " +
                                 archiveName(sorted.front()) + " holds them; it stays the newest");
            return;
        }
    }
    const std::string path = archiveJoin(*directory_, fileName(snapshot.exportedAt));
    if (const int error = platform::system::writePrivateFile(path, bytes); error != 0) {
        AppLog::data().error("Configuration backup not written in " + *directory_ + ": " +
                             platform::system::errorText(error));
        // Leaving before the pruning means that a failed write costs no older copy.
        return;
    }
    // The folder is listed again so that the file just written counts among the newest.
    const std::vector<std::string> names = archiveFileNames();
    const std::set<std::string> kept = retainedNames(names, snapshot.exportedAt);
    for (const std::string& name : names) {
        if (kept.contains(name)) continue;
        if (const int error = platform::system::removeItem(archiveJoin(*directory_, name)); error != 0) {
            AppLog::data().error("Could not remove the old configuration backup " + name + ": " +
                                 platform::system::errorText(error));
        }
    }
}

std::optional<ConfigBackupArchive::Restorable> ConfigBackupArchive::newestRestorableArchive() const {
    for (const std::string& path : sortedArchiveURLs()) {
        // A folder that bears an archive name, or a file removed since the listing, is skipped
        // here.
        if (!archiveFileExists(path)) continue;
        std::optional<SnapshotSealing::Read> read = archiveRead(path, sealer_.get());
        if (read && !read->snapshot.isEmpty()) return Restorable{path, std::move(read->snapshot)};
    }
    return std::nullopt;
}

std::optional<std::string> ConfigBackupArchive::restoreCandidate(const std::optional<std::string>& snapshotFile) const {
    std::optional<Restorable> best;
    if (snapshotFile && archiveFileExists(*snapshotFile)) {
        if (std::optional<SnapshotSealing::Read> read = archiveRead(*snapshotFile, sealer_.get()); read && !read->snapshot.isEmpty()) {
            best = Restorable{*snapshotFile, std::move(read->snapshot)};
        }
    }
    if (std::optional<Restorable> archived = newestRestorableArchive()) {
        // The times compared are those inside the snapshots, not those in the file names.
        if (!best || archived->snapshot.exportedAt.timeIntervalSinceReferenceDate >
                         best->snapshot.exportedAt.timeIntervalSinceReferenceDate) {
            best = std::move(archived);
        }
    }
    if (!best) return std::nullopt;
    return best->location;
}

void ConfigBackupArchive::removeAll() const {
    if (!directory_) return;
    // A folder that does not exist is already the wanted result, so ENOENT is not logged.
    if (const int error = platform::system::removeItem(*directory_); error != 0 && error != ENOENT) {
        AppLog::data().error("Could not remove the configuration backups: " + platform::system::errorText(error));
    }
}

} // namespace muvelo
