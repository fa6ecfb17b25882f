#include "app/diagnostics/DiagnosticArchive.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

} // namespace
} // namespace muvelo
