/*
 * Checks which folders follow the XDG variables and HOME, that the app group container ends up
 * private, and that the home folder ignores the environment. ScopedVariable swaps a variable for
 * the length of a block. Nested ones unwind in reverse order, which puts the first value back.
 */
#include "platform/system/PrivateFolders.h"
#include "platform/system/UserFolders.h"
#include "tests/support/TempDir.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace muvelo::platform::system {
namespace {

// Sets an environment variable for the scope; an empty value unsets it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before the change, since setenv may invalidate what getenv
        // returned. An absent variable leaves previous_ without a value, so the destructor unsets
        // it rather than setting it to an empty string.
        if (const char* old = ::getenv(name)) previous_ = old;
        if (value.empty()) ::unsetenv(name);
        else ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(UserFoldersTest, XDGFoldersFallBackBelowHomeAndTheAppGroupContainerIsMadePrivate) {
    testsupport::TempDir dir;
    ScopedVariable home("HOME", dir.path());
    {
        ScopedVariable data("XDG_DATA_HOME", "relative/ignored");
        ScopedVariable config("XDG_CONFIG_HOME", "");
        EXPECT_EQ(userDataFolder(), dir.path() + "/.local/share");
        EXPECT_EQ(userConfigFolder(), dir.path() + "/.config");
    }
    {
        ScopedVariable relativeHome("HOME", "relative/home");
        EXPECT_EQ(userConfigFolder(), "/.config") << "never relative to the working folder";
    }
    ScopedVariable data("XDG_DATA_HOME", dir.file("data"));
    EXPECT_EQ(appGroupContainer(), dir.file("data/muvelo"));
    EXPECT_FALSE(containerForAppGroup("group.other.app"));
    // With this mask a folder made with mode 0777 would come out as 0755, so the 0700 below has to
    // come from the call itself and not from a stricter mask.
    const mode_t previousMask = ::umask(022);
    EXPECT_EQ(containerForAppGroup(appGroupIdentifier), dir.file("data/muvelo"));
    ::umask(previousMask);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("data/muvelo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(dir.file("data/muvelo").c_str(), 0755);
    // An existing container loosened to 0755 is tightened again.
    EXPECT_TRUE(containerForAppGroup(appGroupIdentifier));
    ASSERT_EQ(::stat(dir.file("data/muvelo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A plain file stands where the data folder should be, so no container can be made below it.
    dir.write("blocked", "");
    ScopedVariable blocked("XDG_DATA_HOME", dir.file("blocked"));
    EXPECT_FALSE(containerForAppGroup(appGroupIdentifier));
}

TEST(UserFoldersTest, TheHomeFolderComesFromTheAccountNotTheEnvironment) {
    if (!::getpwuid(::getuid())) GTEST_SKIP() << "this account has no entry in the password database";
    const std::string home = userHomeFolder();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    ScopedVariable unset("HOME", "");
    EXPECT_EQ(userHomeFolder(), home) << "an unset HOME changes nothing";
    ScopedVariable elsewhere("HOME", "/nonexistent-home-for-test");
    EXPECT_EQ(userHomeFolder(), home);
}

} // namespace
} // namespace muvelo::platform::system
