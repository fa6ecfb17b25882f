// The system host's state folder holds the saved configurations and the crash records its owner reads:
// saving the configurations keeps the folder passable (never listable) for that owner, and the file
// itself stays root's alone.
#include "platform/provider/SavedConfiguration.h"
#include "platform/system/CrashRecords.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace muvelo::platform {
namespace {

unsigned stateModeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(SystemStateFolder, SavingTheConfigurationsKeepsTheCrashFolderReachable) {
    testsupport::TempDir dir;
    const std::string state = dir.file("lib");
    struct Case {
        const char* name;
        mode_t folderMode;
        unsigned expected;
    };
    for (const Case& c : {Case{"the user host's", 0700, 0700u}, Case{"the system host's", 0711, 0711u}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(state);
        ASSERT_TRUE(system::systemCrashRecordFolder(state + "/crash", ::geteuid()));
        ::chmod(state.c_str(), 0755);
        provider::ConfigurationFile(state + "/configuration.json", c.folderMode).save({});
        EXPECT_EQ(stateModeOf(state), c.expected);
        EXPECT_EQ(stateModeOf(state + "/configuration.json"), 0600u);
        EXPECT_EQ(system::systemCrashRecordFolder(state + "/crash", ::geteuid()), state + "/crash");
    }
}

} // namespace
} // namespace muvelo::platform
