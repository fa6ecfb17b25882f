// The crash record writer in a child process that dies of the signal: the record lands in a private
// folder as a file only its owner can read, whatever the umask, and the signal still ends the process.
// The system host's folder, handed to the user it runs for: where files can be given away (root) and
// where they cannot (a user namespace that maps this user alone, or an ordinary user).
#include "platform/system/CrashRecords.h"

#include "platform/runtime/EventLoop.h"

#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sched.h>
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
            if (!folder || !installCrashRecordWriter(*folder, "com.ravik.Muvelo.MuveloCore-", "1.2.3")) ::_exit(3);
            if (installCrashRecordWriter(*folder, "again-", "1.2.3")) ::_exit(4);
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
        EXPECT_NE(text.str().find("\nBuild: 1.2.3\nCall stack:\n"), std::string::npos) << text.str();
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

// Deep enough to pass the end of any thread's stack; what each frame adds after its call keeps the
// compiler from making a loop of it.
[[gnu::noinline]] int crashRecurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return crashRecurse(depth + 1) + frame[0];
}

// The kernel runs a handler after a stack overflow only on the thread's own signal stack, and keeps
// one per thread: a loop thread that overflows still leaves its record.
TEST(CrashRecordThreads, AStackOverflowOnALoopThreadLeavesARecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again from its start: it takes the folder made here.
    std::string root;
    if (const char* made = std::getenv("MUVELO_TEST_CRASH_ROOT")) {
        root = made;
    } else {
        std::string pattern = (crashFs::temp_directory_path() / "muvelo-crash-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        ::setenv("MUVELO_TEST_CRASH_ROOT", root.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            ::setenv("XDG_STATE_HOME", root.c_str(), 1);
            const auto folder = crashRecordFolder();
            if (!folder || !installCrashRecordWriter(*folder, "com.ravik.Muvelo.MuveloCore-", "1.2.3")) ::_exit(3);
            asio::post(runtime::EventLoop::next(), [] { (void)crashRecurse(0); });
            for (;;) ::pause();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    ::unsetenv("MUVELO_TEST_CRASH_ROOT");
    std::string texts;
    std::size_t records = 0;
    for (const auto& entry : crashFs::directory_iterator(root + "/muvelo/crash")) {
        ++records;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        texts += text.str();
    }
    crashFs::remove_all(root);
    EXPECT_EQ(records, 1u);
    EXPECT_NE(texts.find("Signal: SIGSEGV (11)\n"), std::string::npos) << texts;
}

uid_t crashOwnerOf(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_uid;
}

// Users no test machine has: the system host's owner, and someone else.
constexpr uid_t crashOwner = 64101;
constexpr uid_t crashStranger = 64102;

// Whether this process may give a file to another user; where it may not, the system folder for
// another owner is refused rather than left unreadable to them.
bool crashCanGiveAway(const std::string& root) {
    const std::string probe = root + "/probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool given = fd >= 0 && ::fchown(fd, crashOwner, static_cast<gid_t>(-1)) == 0;
    if (fd >= 0) ::close(fd);
    ::unlink(probe.c_str());
    return given;
}

void crashWriteMap(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// The exit status of `body` run in a child inside a new user namespace that maps only this user (as
// its root), where no file can be given to anyone else; none where such namespaces are not allowed.
std::optional<int> crashInUserNamespace(int (*body)(const std::string&), const std::string& root) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const char entered = ::unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &entered, 1);
        if (entered != 'y') ::_exit(100);
        crashWriteMap("/proc/self/setgroups", "deny");
        crashWriteMap("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        crashWriteMap("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        ::_exit(body(root));
    }
    ::close(ready[1]);
    char entered = 'n';
    (void)!::read(ready[0], &entered, 1);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (entered != 'y') return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class SystemCrashFolder : public CrashRecordFolder {
protected:
    std::string parent() const { return root + "/lib"; }
    std::string folder() const { return root + "/lib/crash"; }
};

TEST_F(SystemCrashFolder, ForTheHostsOwnUserTheFolderIsMadePrivateAndWhatCouldBeSwappedIsRefused) {
    const uid_t self = ::geteuid();
    struct Case {
        const char* name;
        void (*prepare)(const std::string& root);
        bool accepted;
    };
    const Case cases[] = {
        {"nothing there yet", [](const std::string&) {}, true},
        {"a folder left readable to all", [](const std::string& r) {
             crashFs::create_directories(r + "/lib/crash");
             ::chmod((r + "/lib/crash").c_str(), 0755);
         }, true},
        {"a link in the folder's place", [](const std::string& r) {
             crashFs::create_directories(r + "/lib");
             crashFs::create_directories(r + "/elsewhere");
             crashFs::create_directory_symlink(r + "/elsewhere", r + "/lib/crash");
         }, false},
        {"a file in the folder's place", [](const std::string& r) {
             crashFs::create_directories(r + "/lib");
             std::ofstream(r + "/lib/crash") << "x";
         }, false},
        {"a parent anyone may write to", [](const std::string& r) {
             crashFs::create_directories(r + "/lib");
             ::chmod((r + "/lib").c_str(), 0777);
         }, false},
        {"a parent its group may write to", [](const std::string& r) {
             crashFs::create_directories(r + "/lib");
             ::chmod((r + "/lib").c_str(), 0770);
         }, false},
        {"a parent that is a link", [](const std::string& r) {
             crashFs::create_directories(r + "/elsewhere");
             crashFs::create_directory_symlink(r + "/elsewhere", r + "/lib");
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crashFs::remove_all(root);
        crashFs::create_directories(root);
        c.prepare(root);
        const auto made = systemCrashRecordFolder(folder(), self);
        EXPECT_EQ(made.has_value(), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(made, folder());
        EXPECT_EQ(crashModeOf(folder()), 0700u);
        EXPECT_EQ(crashOwnerOf(folder()), self);
        EXPECT_EQ(crashModeOf(parent()) & 022, 0u);
    }
}

TEST_F(SystemCrashFolder, TheFolderAndEachRecordGoToTheOwnerAndAnotherUsersFolderIsRefused) {
    if (!crashCanGiveAway(root)) GTEST_SKIP() << "this process may not give files to another user (not root)";
    // A parent made private by an earlier save gains search permission alone, so the owner can reach it.
    crashFs::create_directories(parent());
    ::chmod(parent().c_str(), 0700);
    ASSERT_EQ(systemCrashRecordFolder(folder(), crashOwner), folder());
    EXPECT_EQ(crashModeOf(parent()), 0711u);
    EXPECT_EQ(crashOwnerOf(folder()), crashOwner);
    EXPECT_EQ(crashModeOf(folder()), 0700u);

    // The owner's own folder, loosened since, is narrowed and stays theirs.
    ::chmod(folder().c_str(), 0750);
    EXPECT_EQ(systemCrashRecordFolder(folder(), crashOwner), folder());
    EXPECT_EQ(crashModeOf(folder()), 0700u);
    EXPECT_EQ(crashOwnerOf(folder()), crashOwner);
    // Another owner now: the earlier one's records are not handed on.
    EXPECT_FALSE(systemCrashRecordFolder(folder(), crashStranger));
    EXPECT_EQ(crashOwnerOf(folder()), crashOwner);

    const pid_t child = ::fork();
    if (child == 0) {
        ::umask(0);
        if (!installCrashRecordWriter(folder(), "com.ravik.Muvelo.MuveloCore-", "1.2.3", crashOwner)) ::_exit(3);
        ::raise(SIGSEGV);
        ::_exit(5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    std::vector<std::string> records;
    for (const auto& entry : crashFs::directory_iterator(folder())) records.push_back(entry.path().string());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(crashOwnerOf(records[0]), crashOwner);
    EXPECT_EQ(crashModeOf(records[0]), 0600u);
}

// In the namespace: 0 when the folder for another owner is refused and no folder was given away.
int crashRefusedWithoutGivingAway(const std::string& root) {
    if (systemCrashRecordFolder(root + "/lib/crash", crashOwner)) return 1;
    struct stat status {};
    if (::lstat((root + "/lib/crash").c_str(), &status) == 0 && status.st_uid != ::geteuid()) return 2;
    // The host's own user still gets its folder.
    return systemCrashRecordFolder(root + "/lib/crash", ::geteuid()) == root + "/lib/crash" ? 0 : 3;
}

TEST_F(SystemCrashFolder, WhereFilesCannotBeGivenAwayTheFolderForAnotherOwnerIsRefused) {
    bool ran = false;
    if (!crashCanGiveAway(root)) {
        EXPECT_EQ(crashRefusedWithoutGivingAway(root), 0);
        ran = true;
    }
    crashFs::remove_all(root + "/lib");
    if (const auto status = crashInUserNamespace(crashRefusedWithoutGivingAway, root)) {
        EXPECT_EQ(*status, 0) << "in a user namespace that maps this user alone";
        ran = true;
    }
    if (!ran) GTEST_SKIP() << "files can be given away here and user namespaces are not allowed";
}

TEST_F(SystemCrashFolder, TheAppReadsTheSystemFolderOnlyWhenItIsPrivatelyItsOwn) {
    const std::string own = root + "/state/muvelo/crash";
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    struct Case {
        const char* name;
        void (*prepare)(const std::string& root);
        bool system;
    };
    const Case cases[] = {
        {"no system folder", [](const std::string&) {}, false},
        {"its own and private", [](const std::string& r) { crashFs::create_directories(r + "/lib/crash"); ::chmod((r + "/lib/crash").c_str(), 0700); }, true},
        {"its own but readable by its group", [](const std::string& r) { crashFs::create_directories(r + "/lib/crash"); ::chmod((r + "/lib/crash").c_str(), 0750); }, false},
        {"a link to a private folder", [](const std::string& r) {
             crashFs::create_directories(r + "/private");
             ::chmod((r + "/private").c_str(), 0700);
             crashFs::create_directories(r + "/lib");
             crashFs::create_directory_symlink(r + "/private", r + "/lib/crash");
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        crashFs::remove_all(root + "/lib");
        crashFs::remove_all(root + "/private");
        c.prepare(root);
        EXPECT_EQ(readableCrashRecordFolder(folder()), c.system ? folder() : own);
    }
    if (crashCanGiveAway(root)) {
        SCOPED_TRACE("another user's private folder");
        ::chown(folder().c_str(), crashStranger, static_cast<gid_t>(-1));
        ::chmod(folder().c_str(), 0700);
        EXPECT_EQ(readableCrashRecordFolder(folder()), own);
    }
    ::unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace muvelo::platform::system
