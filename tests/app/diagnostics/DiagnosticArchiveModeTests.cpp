#include "app/diagnostics/DiagnosticArchive.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>

namespace muvelo {
namespace {

mode_t archiveModeOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 07777;
    return info.st_mode & 07777;
}

// The archive holds the user's redacted report and is theirs alone, whatever the umask lets a new
// file be and whatever mode the archive it replaces had.
TEST(DiagnosticArchive, IsReadableByItsOwnerOnly) {
    testsupport::TempDir dir;
    const mode_t before = ::umask(022);
    const std::string fresh = writeDiagnosticArchive("report\n", "Muvelo-diagnostics-20250131-140509", dir.path());
    EXPECT_EQ(archiveModeOf(fresh), 0600u);
    ::chmod(fresh.c_str(), 0644);
    const std::string replaced = writeDiagnosticArchive("again\n", "Muvelo-diagnostics-20250131-140509", dir.path());
    ::umask(before);
    EXPECT_EQ(replaced, fresh);
    EXPECT_EQ(archiveModeOf(replaced), 0600u);
}

// What an unzip makes of the archive: its folder 0755 and its report 0644, never writable by others.
TEST(DiagnosticArchive, ItsEntriesCarryUnixModesThatNobodyElseMayWrite) {
    testsupport::TempDir dir;
    const std::string name = "Muvelo-diagnostics-20250131-140509";
    const std::string archive = writeDiagnosticArchive("report\n", name, dir.path());
    int error = 0;
    zip_t* opened = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(opened, nullptr) << error;
    struct Expected {
        std::string entry;
        mode_t mode;
    };
    const Expected expected[] = {{name + "/", S_IFDIR | 0755}, {name + "/" + name + ".log", S_IFREG | 0644}};
    ASSERT_EQ(zip_get_num_entries(opened, 0), 2);
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.entry);
        const zip_int64_t index = zip_name_locate(opened, e.entry.c_str(), 0);
        ASSERT_GE(index, 0);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        ASSERT_EQ(zip_file_get_external_attributes(opened, static_cast<zip_uint64_t>(index), 0, &system, &attributes), 0);
        EXPECT_EQ(system, ZIP_OPSYS_UNIX);
        EXPECT_EQ(attributes >> 16, static_cast<zip_uint32_t>(e.mode));
    }
    zip_close(opened);

    // And the tool itself, where it is installed, with a umask that keeps nothing back.
    if (::access("/usr/bin/unzip", X_OK) != 0) GTEST_SKIP() << "unzip is not installed; the entries' modes were read above";
    const mode_t before = ::umask(0);
    const int status = std::system(("/usr/bin/unzip -q '" + archive + "' -d '" + dir.file("out") + "'").c_str());
    ::umask(before);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(archiveModeOf(dir.file("out/" + name)), 0755u);
    EXPECT_EQ(archiveModeOf(dir.file("out/" + name + "/" + name + ".log")), 0644u);
}

} // namespace
} // namespace muvelo
