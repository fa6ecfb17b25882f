// The archive of automatic backups: which files a write adds and keeps, in the snapshots' own time, the
// restore search, and that every file and folder it makes is the user's alone.
#include "app/backup/ConfigBackupArchive.h"
#include "app/snapshot/SnapshotSealing.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace muvelo {
namespace {

// Checks the folder of dated backup files on a real file system: what a write adds, what it
// prunes, which file a restore is offered and which modes the files get. Each snapshot carries its
// own exportedAt, and file names and retention days follow from that time, so the results do not
// hang on the machine's clock. archiveWrite seals a snapshot into bytes and a fingerprint first
// and then hands both to the archive with the snapshot itself.
Date archiveTestDate(const char* text) { return *snapshotDateFromText(text); }

// The proxy's identifier and dates are fixed, so two snapshots made here differ only in exportedAt
// and in the proxy's name. The test for new content relies on that. The one proxy also keeps the
// snapshot from counting as empty.
ConfigSnapshot archiveTestSnapshot(Date exportedAt, const std::string& name = "Tokyo") {
    ConfigSnapshot s;
    s.exportedAt = exportedAt;
    s.appVersion = "2.0";
    ConfigSnapshot::Proxy proxy;
    proxy.id = *UUID::fromString("10000000-0000-0000-0000-000000000001");
    proxy.name = name;
    proxy.host = "tokyo.example.net";
    proxy.port = 1080;
    proxy.createdAt = proxy.updatedAt = archiveTestDate("2024-01-01T00:00:00Z");
    s.proxies = {proxy};
    return s;
}

void archiveWrite(const ConfigBackupArchive& archive, const ConfigSnapshot& s) {
    const SnapshotSealing::Written written = SnapshotSealing::write(s, archive.sealer().get());
    archive.write(s, written.bytes, written.fingerprint);
}

std::vector<std::string> archiveListing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits,
// so a private file compares equal to 0600.
mode_t archiveMode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(ConfigBackupArchive, KeepsTheFiveNewestAndTheNewestOfEachOfTheLastSevenUTCDays) {
    testsupport::TempDir dir;
    const ConfigBackupArchive archive(dir.path());
    const Date today = archiveTestDate("2025-06-20T00:30:00Z");
    // Twelve hourly files today, one on each of the ten days before, and a file that is no archive file.
    for (int hour = 0; hour < 12; ++hour) {
        dir.write(ConfigBackupArchive::fileName(today.addingTimeInterval(hour * 3600.0)), "{}");
    }
    for (int day = 1; day <= 10; ++day) dir.write(ConfigBackupArchive::fileName(today.addingTimeInterval(-day * 86400.0)), "{}");
    // Has the prefix and the extension of an archive file but no date, so pruning leaves it and
    // the count of eleven below does not include it.
    dir.write("config-notes.json", "mine");
    dir.write("backup.json", "mine");

    archiveWrite(archive, archiveTestSnapshot(archiveTestDate("2025-06-20T12:45:10Z")));
    // The five newest are 12:45:10, 11:30, 10:30, 09:30 and 08:30 on the 20th. The seven days run
    // from the 14th to the 20th, and the 20th's newest is already among the five, so six files are
    // added: 5 + 6 = 11. The hours 00:30 to 07:30 and the days from the 10th to the 13th go.
    std::vector<std::string> expected = {"backup.json", "config-notes.json", "config-20250620-124510.json"};
    for (int hour = 8; hour < 12; ++hour) expected.push_back("config-20250620-" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + "3000.json");
    for (int day = 14; day <= 19; ++day) expected.push_back("config-202506" + std::to_string(day) + "-003000.json");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(archiveListing(dir.path()), expected);
    EXPECT_EQ(archive.archiveFileNames().size(), 11u);
    // The list runs from the newest to the oldest.
    EXPECT_EQ(archive.sortedArchiveURLs().front(), dir.file("config-20250620-124510.json"));
}

TEST(ConfigBackupArchive, RetentionWorksOnNamesAndUTCDaysAlone) {
    // Day boundaries are UTC midnight; a file dated after the reference day is kept as its own day's newest.
    const std::vector<std::string> names = {"config-20250614-235959.json", "config-20250613-235959.json",
                                            "config-20250621-000000.json", "config-2025061-0000000.json",
                                            "config-20250230-000000.json", "notes.txt"};
    // Only three of these names are archive files. The one of the 13th lies outside the seven
    // days, which begin on the 14th, and stays because it is among the five newest. One of the
    // other names has its dash a digit too early, and another gives the 30th of February.
    const std::set<std::string> kept = ConfigBackupArchive::retainedNames(names, archiveTestDate("2025-06-20T00:00:00Z"));
    EXPECT_EQ(kept, (std::set<std::string>{"config-20250614-235959.json", "config-20250613-235959.json", "config-20250621-000000.json",
                                           "config-2025061-0000000.json", "config-20250230-000000.json", "notes.txt"}))
        << "fewer than five archive files are all kept; names that do not read as dates are never archive files";
    std::vector<std::string> many;
    for (int day = 1; day <= 9; ++day) many.push_back("config-2025060" + std::to_string(day) + "-120000.json");
    // The five newest, from the 5th to the 9th, already lie within the seven days, so the two
    // rules overlap and seven files remain, not twelve.
    const std::set<std::string> keptOfMany = ConfigBackupArchive::retainedNames(many, archiveTestDate("2025-06-09T23:00:00Z"));
    EXPECT_EQ(keptOfMany.size(), 7u) << "the seven days from the 3rd to the 9th";
    EXPECT_FALSE(keptOfMany.contains("config-20250602-120000.json"));
    EXPECT_TRUE(keptOfMany.contains("config-20250603-120000.json"));

    // The number is 77410 seconds past midnight UTC on 20 June 2025, which is 21:30:10.
    EXPECT_EQ(ConfigBackupArchive::fileName(Date::fromTimeIntervalSince1970(1750455010)), "config-20250620-213010.json")
        << "the name carries UTC, whatever the local zone";
    EXPECT_FALSE(ConfigBackupArchive::archiveDate("config-.json"));
    // The whole name has to fit, so a file with something after .json is not taken for a backup.
    EXPECT_FALSE(ConfigBackupArchive::archiveDate("config-20250620-213010.json.tmp"));
}

TEST(ConfigBackupArchive, AddsAFileOnlyForNewContent) {
    testsupport::TempDir dir;
    // The folder does not exist yet; the first write that has something to store makes it.
    const ConfigBackupArchive archive(dir.file("Backups"));
    const Date first = archiveTestDate("2025-06-20T10:00:00Z");

    ConfigSnapshot empty;
    empty.exportedAt = first;
    // A single default configuration still counts as empty, so the snapshot needs more than that
    // before a file is written.
    empty.configurations.resize(1);
    archiveWrite(archive, empty);
    EXPECT_FALSE(std::filesystem::exists(dir.file("Backups"))) << "an empty snapshot writes nothing";

    archiveWrite(archive, archiveTestSnapshot(first));
    archiveWrite(archive, archiveTestSnapshot(first.addingTimeInterval(60)));
    EXPECT_EQ(archive.archiveFileNames().size(), 1u) << "equal content but for the time adds no file";
    archiveWrite(archive, archiveTestSnapshot(first.addingTimeInterval(120), "Osaka"));
    EXPECT_EQ(archive.archiveFileNames().size(), 2u);

    // A damaged newest file does not block the next write; the same second replaces a file.
    std::ofstream(dir.file("Backups/config-20250620-110000.json")) << "{ damaged";
    // The 10:02 file already holds this Osaka content, yet a file is added, because the newest
    // file is now the damaged one of 11:00 and it does not match.
    archiveWrite(archive, archiveTestSnapshot(first.addingTimeInterval(7200), "Osaka"));
    EXPECT_EQ(ConfigSnapshot::read(dir.file("Backups/config-20250620-120000.json"))->proxies[0].name, "Osaka");
    // Names carry whole seconds, so 12:00:00.5 gets the name of 12:00:00 and replaces that file.
    // Four remain: 10:00, 10:02, the damaged 11:00 and 12:00.
    archiveWrite(archive, archiveTestSnapshot(first.addingTimeInterval(7200.5), "Nagoya"));
    EXPECT_EQ(ConfigSnapshot::read(dir.file("Backups/config-20250620-120000.json"))->proxies[0].name, "Nagoya");
    EXPECT_EQ(archive.archiveFileNames().size(), 4u);

    // Empty snapshots never prune either.
    empty.exportedAt = first.addingTimeInterval(30 * 86400.0);
    archiveWrite(archive, empty);
    EXPECT_EQ(archive.archiveFileNames().size(), 4u);
}

TEST(ConfigBackupArchive, FilesAndFoldersItMakesAreTheUsersAlone) {
    testsupport::TempDir dir;
    // Fixes the mask for the test. Under 022 folders and files made with the usual modes would
    // come out as 0755 and 0644, so the 0700 and 0600 below show that the archive asks for them.
    // The mask belongs to the whole process and is put back after the write.
    const mode_t previous = ::umask(022);
    const std::string own = dir.file("share");
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    const ConfigBackupArchive archive(own + "/com.ravik.Muvelo/Backups");
    archiveWrite(archive, archiveTestSnapshot(archiveTestDate("2025-06-20T10:00:00Z")));
    ::umask(previous);
    EXPECT_EQ(archiveMode(own + "/com.ravik.Muvelo"), 0700u) << "a folder made on the way is private too";
    EXPECT_EQ(archiveMode(own + "/com.ravik.Muvelo/Backups"), 0700u);
    EXPECT_EQ(archiveMode(own + "/com.ravik.Muvelo/Backups/config-20250620-100000.json"), 0600u);
    EXPECT_EQ(archiveMode(own), 0755u) << "a folder that was there keeps its mode";

    // Something in the folder's way is logged and nothing is written.
    platform::log::testing::LogCapture logs("default");
    // The path leads through a regular file, so the folder cannot be made. The write still returns
    // normally, and the log line is what tells of it.
    const ConfigBackupArchive blocked(own + "/com.ravik.Muvelo/Backups/config-20250620-100000.json/inner");
    archiveWrite(blocked, archiveTestSnapshot(archiveTestDate("2025-06-21T10:00:00Z")));
    ASSERT_EQ(logs.texts().size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the reason after it open.
    EXPECT_EQ(logs.texts()[0].rfind("Configuration backup not written in " + own, 0), 0u) << logs.texts()[0];
}

TEST(ConfigBackupArchive, OffersTheNewestNonEmptySnapshotForRestore) {
    testsupport::TempDir dir;
    const ConfigBackupArchive archive(dir.file("Backups"));
    // The folder is not there yet, and the search finds nothing instead of failing.
    EXPECT_FALSE(archive.restoreCandidate(std::nullopt));
    archiveWrite(archive, archiveTestSnapshot(archiveTestDate("2025-06-18T10:00:00Z")));
    const std::string good = dir.file("Backups/config-20250618-100000.json");
    // Newer files that are damaged or empty are skipped.
    std::ofstream(dir.file("Backups/config-20250619-100000.json")) << "[]";
    ConfigSnapshot empty;
    empty.exportedAt = archiveTestDate("2025-06-20T10:00:00Z");
    std::ofstream(dir.file("Backups/config-20250620-100000.json")) << ConfigSnapshot::encode(empty);
    ASSERT_TRUE(archive.newestRestorableArchive());
    // The file of the 19th is no snapshot and the one of the 20th is well formed but empty, so the
    // search goes back to the 18th.
    EXPECT_EQ(archive.newestRestorableArchive()->location, good);

    struct Row {
        const char* preserved; // exportedAt of the preserved snapshot, or empty for an empty snapshot
        bool preservedWins;
    };
    // The archive's best file is from 10:00:00. A preserved snapshot of the same second wins, one
    // a second older loses and one a second newer wins. An empty one loses although its
    // exportedAt, on the 20th, is later.
    for (const Row& row : {Row{"2025-06-18T10:00:00Z", true}, Row{"2025-06-18T09:59:59Z", false},
                           Row{"2025-06-18T10:00:01Z", true}, Row{"", false}}) {
        // The date in this name is later than every archive file and stays the same for all rows,
        // so it is the exportedAt inside the file that decides.
        const std::string preserved = dir.file("config-snapshot.json.before-recovery-20250621-000000");
        ConfigSnapshot s = *row.preserved ? archiveTestSnapshot(archiveTestDate(row.preserved)) : empty;
        std::ofstream(preserved, std::ios::trunc) << ConfigSnapshot::encode(s);
        EXPECT_EQ(archive.restoreCandidate(preserved), row.preservedWins ? preserved : good) << row.preserved;
    }
    // A preserved path that cannot be read falls back to the archive's own file.
    EXPECT_EQ(archive.restoreCandidate(dir.file("missing.json")), good);

    const ConfigBackupArchive emptyArchive(dir.file("Nothing"));
    std::ofstream(dir.file("empty.json")) << ConfigSnapshot::encode(empty);
    EXPECT_FALSE(emptyArchive.restoreCandidate(dir.file("empty.json")));

    dir.write("Backups/config-notes.json", "mine");
    // Removes the folder with everything in it, the foreign notes file included. The second call
    // finds no folder and must simply return.
    archive.removeAll();
    EXPECT_FALSE(std::filesystem::exists(dir.file("Backups")));
    archive.removeAll();
    // An archive without a folder lists nothing, offers nothing and ignores a write; the last line
    // only has to return.
    const ConfigBackupArchive none(std::nullopt);
    EXPECT_TRUE(none.archiveFileNames().empty());
    EXPECT_FALSE(none.restoreCandidate(std::nullopt));
    none.write(archiveTestSnapshot(archiveTestDate("2025-06-18T10:00:00Z")), "{}", "");
}

} // namespace
} // namespace muvelo
