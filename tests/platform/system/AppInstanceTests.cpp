#include "platform/system/AppInstance.h"

#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace muvelo::platform::system {
namespace {

namespace appInstanceFs = std::filesystem;

class AppFolders : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (appInstanceFs::temp_directory_path() / "muvelo-appinstance-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    void TearDown() override { appInstanceFs::remove_all(root); }
    static unsigned modeOf(const std::string& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status.st_mode & 0777;
    }
    std::string root;
};

TEST_F(AppFolders, APrivateFolderIsMadeOrNarrowedTo0700AndNeverFollowsALink) {
    EXPECT_EQ(ownPrivateFolder(root + "/fresh"), root + "/fresh");
    EXPECT_EQ(modeOf(root + "/fresh"), 0700u);

    appInstanceFs::create_directory(root + "/loose");
    ::chmod((root + "/loose").c_str(), 0755);
    EXPECT_EQ(ownPrivateFolder(root + "/loose"), root + "/loose");
    EXPECT_EQ(modeOf(root + "/loose"), 0700u) << "a folder an install made readable to all is narrowed";

    appInstanceFs::create_directory_symlink(root + "/fresh", root + "/link");
    EXPECT_FALSE(ownPrivateFolder(root + "/link").has_value());
    std::ofstream(root + "/file") << "x";
    EXPECT_FALSE(ownPrivateFolder(root + "/file").has_value());
    EXPECT_FALSE(ownPrivateFolder(root + "/no/such/parent").has_value());
}

TEST_F(AppFolders, TheInstanceLockIsHeldOnceAndNamesItsHolder) {
    std::string path = root + "/app.lock";
    EXPECT_FALSE(InstanceLock::holder(path).has_value()) << "no file, no holder";
    {
        std::optional<InstanceLock> first = InstanceLock::acquire(path);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(modeOf(path), 0600u);
        int error = -1;
        EXPECT_FALSE(InstanceLock::acquire(path, &error).has_value());
        EXPECT_EQ(error, 0) << "held by another is no error";
        EXPECT_EQ(InstanceLock::holder(path), ownProcessID());
    }
    EXPECT_FALSE(InstanceLock::holder(path).has_value()) << "a released lock has no holder, whatever the file says";
    EXPECT_TRUE(InstanceLock::acquire(path).has_value());
    int error = 0;
    EXPECT_FALSE(InstanceLock::acquire(root + "/missing/app.lock", &error).has_value());
    EXPECT_EQ(error, ENOENT);
}

// A package update puts a new file where the running program was: the process's link then names the
// old file as deleted, and the path is where the new one stands.
TEST_F(AppFolders, AReplacedProgramsPathIsWhereItsReplacementStands) {
    appInstanceFs::create_directories(root + "/prefix/bin");
    const std::string program = root + "/prefix/bin/Muvelo";
    appInstanceFs::copy_file("/bin/sleep", program);
    ::chmod(program.c_str(), 0755);
    char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ), 0);
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    const std::string link = "/proc/" + std::to_string(child) + "/exe";
    ASSERT_TRUE(testsupport::eventually([&] { return executablePathOf(link) == program; })) << "the child's own program";

    const std::string next = root + "/prefix/bin/.Muvelo.new";
    std::ofstream(next) << "#!/bin/sh\n";
    ::chmod(next.c_str(), 0755);
    ASSERT_EQ(std::rename(next.c_str(), program.c_str()), 0);
    EXPECT_EQ(executablePathOf(link), program) << "the replacement's path, not none";

    ASSERT_EQ(::unlink(program.c_str()), 0);
    EXPECT_EQ(executablePathOf(link), "") << "removed, with nothing in its place";
    EXPECT_EQ(executablePathOf(root + "/no-such-link"), "");
}

} // namespace
} // namespace muvelo::platform::system
