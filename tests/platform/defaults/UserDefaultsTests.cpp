#include "platform/defaults/UserDefaults.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace muvelo::platform::defaults {
namespace {

using testsupport::TempDir;

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(UserDefaultsTest, TypedValuesSurviveARestartAndReadAsNothingUnderAnotherType) {
    TempDir dir;
    const auto path = dir.file("muvelo/defaults.json");
    const Bytes binary{0x00, 0xff, 0x10, 0x80};
    {
        UserDefaults defaults(path);
        defaults.set("HasLaunched", true);
        defaults.set("Language", "zh-Hans");
        defaults.set("Token", binary);
        defaults.set("Empty", Bytes{});
        defaults.set("Recent", std::vector<std::string>{"a", "b"});
        defaults.set("None", std::vector<std::string>{});
        defaults.set("Widths", std::map<std::string, double>{{"name", 132.5}, {"server", 160}});
        defaults.set("NoWidths", std::map<std::string, double>{});
        defaults.set("Gone", "soon");
        defaults.removeObject("Gone");
        EXPECT_EQ(defaults.lastWriteError(), 0);
    }
    UserDefaults again(path);
    EXPECT_EQ(again.boolValue("HasLaunched"), true);
    EXPECT_EQ(again.string("Language"), "zh-Hans");
    EXPECT_EQ(again.data("Token"), binary);
    EXPECT_EQ(again.data("Empty"), Bytes{});
    EXPECT_EQ(again.stringArray("Recent"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(again.stringArray("None"), std::vector<std::string>{});
    EXPECT_EQ(again.numberDictionary("Widths"), (std::map<std::string, double>{{"name", 132.5}, {"server", 160}}));
    EXPECT_EQ(again.numberDictionary("NoWidths"), (std::map<std::string, double>{}));
    EXPECT_FALSE(again.string("Gone"));
    EXPECT_FALSE(again.boolForKey("Missing"));
    // Another type reads as nothing, not as a conversion.
    EXPECT_FALSE(again.string("HasLaunched"));
    EXPECT_FALSE(again.boolValue("Language"));
    EXPECT_FALSE(again.data("Language"));
    EXPECT_FALSE(again.stringArray("Token"));
    EXPECT_FALSE(again.numberDictionary("Token")) << "Data is an object, but not a dictionary of numbers";
    EXPECT_FALSE(again.numberDictionary("Recent"));
    EXPECT_TRUE(again.loadError().empty());
}

TEST(UserDefaultsTest, LaunchArgumentsWinAndAreNeverWritten) {
    TempDir dir;
    const auto path = dir.file("defaults.json");
    UserDefaults({path}).set("Language", "en");
    UserDefaults defaults(path, {"/usr/bin/Muvelo", "-Language", "zh-Hans", "-SkipChecks", "YES", "--verbose",
                                 "-Off", "NO", "-Dangling"});
    EXPECT_EQ(defaults.string("Language"), "zh-Hans");
    EXPECT_EQ(defaults.boolValue("SkipChecks"), true);
    EXPECT_EQ(defaults.boolValue("Off"), false);
    EXPECT_FALSE(defaults.string("-verbose"));
    EXPECT_FALSE(defaults.string("Dangling"));
    EXPECT_FALSE(defaults.boolValue("Language"));
    defaults.set("Language", "de");
    EXPECT_EQ(defaults.string("Language"), "zh-Hans");
    const auto text = contents(path);
    EXPECT_NE(text.find("\"de\""), std::string::npos);
    EXPECT_EQ(text.find("SkipChecks"), std::string::npos);
}

TEST(UserDefaultsTest, RewritesAreAtomicPrivateAndLeaveNoTemporaryFiles) {
    TempDir dir;
    const auto folder = dir.file("muvelo");
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const auto path = folder + "/defaults.json";
    UserDefaults defaults(path);
    defaults.set("Old", "value");
    const std::string before = contents(path);
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    defaults.set("New", std::string(100000, 'n'));
    // A reader of the old file still sees all of it: the new one replaced it by rename.
    std::string seen(before.size() + 10, '\0');
    EXPECT_EQ(::pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(before.size()));
    ::close(reader);
    EXPECT_EQ(seen.substr(0, before.size()), before);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(UserDefaultsTest, ADamagedFileIsKeptAsideAndAFailedWriteKeepsTheValue) {
    TempDir dir;
    const auto path = dir.file("defaults.json");
    for (const std::string& damaged : std::vector<std::string>{"{\"a\": tru", "[1, 2]", std::string(200, '[')}) {
        SCOPED_TRACE(damaged);
        std::ofstream(path) << damaged;
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.loadError().empty());
        EXPECT_EQ(contents(path), damaged);
        defaults.set("Fresh", true);
        EXPECT_EQ(contents(path + ".damaged"), damaged);
        EXPECT_EQ(UserDefaults(path).boolValue("Fresh"), true);
    }

    dir.write("blocker", "a file where the folder should be");
    UserDefaults unwritable(dir.file("blocker/defaults.json"));
    unwritable.set("Kept", "in memory");
    EXPECT_NE(unwritable.lastWriteError(), 0);
    EXPECT_EQ(unwritable.string("Kept"), "in memory");
}

TEST(UserDefaultsTest, WritersOnSeveralThreadsLoseNothing) {
    TempDir dir;
    const auto path = dir.file("defaults.json");
    {
        UserDefaults defaults(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) defaults.set("k" + std::to_string(t) + "_" + std::to_string(i), i % 2 == 0);
            });
        }
        for (auto& thread : threads) thread.join();
    }
    UserDefaults again(path);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(again.boolValue("k" + std::to_string(t) + "_" + std::to_string(i)), i % 2 == 0);
    }
}

} // namespace
} // namespace muvelo::platform::defaults
