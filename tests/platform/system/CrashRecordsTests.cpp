// The crash record writer in a child process that dies of the signal: the record lands in a private
// folder as a file only its owner can read, whatever the umask, and the signal still ends the process.
#include "platform/system/CrashRecords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace muvelo::platform::system {
namespace {

namespace crashFs = std::filesystem;

unsigned crashModeOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 0777;
}

class CrashRecordFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (crashFs::temp_directory_path() / "muvelo-crash-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    void TearDown() override { crashFs::remove_all(root); }

    // The status of a child that points its state folder at `root`, installs the writer there with
    // a permissive umask, and dies of `signal`.
    int crashChild(int signal) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::umask(0);
            ::setenv("XDG_STATE_HOME", root.c_str(), 1);
            const auto folder = crashRecordFolder();
            if (!folder || !installCrashRecordWriter(*folder, "com.ravik.Muvelo.MuveloCore-")) ::_exit(3);
            if (installCrashRecordWriter(*folder, "again-")) ::_exit(4);
            ::raise(signal);
            ::_exit(5);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return status;
    }
    std::string root;
};

TEST_F(CrashRecordFolder, AFatalSignalLeavesAnOwnerOnlyRecordAndStillEndsTheProcess) {
    // An earlier folder made readable to all is narrowed before anything is written into it.
    crashFs::create_directories(root + "/muvelo/crash");
    ::chmod((root + "/muvelo/crash").c_str(), 0755);
    for (const int signal : {SIGABRT, SIGBUS}) {
        SCOPED_TRACE(signal);
        const int status = crashChild(signal);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal);
    }
    const std::string folder = root + "/muvelo/crash";
    EXPECT_EQ(crashModeOf(folder), 0700u);
    std::vector<std::string> records;
    for (const auto& entry : crashFs::directory_iterator(folder)) records.push_back(entry.path().filename().string());
    ASSERT_EQ(records.size(), 2u);
    std::sort(records.begin(), records.end());
    std::string texts;
    for (const std::string& name : records) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(name.starts_with("com.ravik.Muvelo.MuveloCore-20")) << "the prefix, then the year";
        EXPECT_TRUE(name.ends_with(".ips"));
        EXPECT_EQ(crashModeOf(folder + "/" + name), 0600u) << "umask 0 widens nothing";
        std::ifstream in(folder + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("Call stack:\n"), std::string::npos);
        texts += text.str();
    }
    EXPECT_NE(texts.find("Signal: SIGABRT (6)\n"), std::string::npos);
    EXPECT_NE(texts.find("Signal: SIGBUS (7)\n"), std::string::npos);
}

TEST_F(CrashRecordFolder, AFolderThatIsALinkOrAnotherKindIsRefused) {
    crashFs::create_directories(root + "/elsewhere");
    crashFs::create_directories(root + "/muvelo");
    crashFs::create_directory_symlink(root + "/elsewhere", root + "/muvelo/crash");
    ::setenv("XDG_STATE_HOME", root.c_str(), 1);
    EXPECT_FALSE(crashRecordFolder());
    crashFs::remove(root + "/muvelo/crash");
    std::ofstream(root + "/muvelo/crash") << "x";
    EXPECT_FALSE(crashRecordFolder());
    crashFs::remove(root + "/muvelo/crash");
    EXPECT_EQ(crashRecordFolder(), root + "/muvelo/crash");
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace muvelo::platform::system
