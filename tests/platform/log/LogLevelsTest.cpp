/*
 * Checks how level texts become a LevelConfig, which holds one level for everything plus levels
 * for named categories. The first tests feed single texts to parseLevelText and look categories up
 * with minimumFor. The later ones go through readLevels, which takes files in order, then an
 * environment text and a value that decides whether private values are shown. Entries that cannot
 * be used come back as a list of problems, and the entries around them still count.
 */
#include "platform/log/LogLevels.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace muvelo::platform::log {
namespace {

// The state expected after parsing into a fresh config: categories holds just the named entries
// that were accepted, and problems is how many entries were refused.
struct TextCase {
    const char* levels;
    Level everything;
    std::map<std::string, Level, std::less<>> categories;
    std::size_t problems;
};

TEST(LogLevels, ParsesLevelTexts) {
    const TextCase cases[] = {
        {"", Level::notice, {}, 0},
        {"info", Level::info, {}, 0},
        {"debug", Level::debug, {}, 0},
        {"default", Level::notice, {}, 0},
        {"notice", Level::notice, {}, 0},
        {"proxy=debug,flow=info", Level::notice, {{"proxy", Level::debug}, {"flow", Level::info}}, 0},
        {"proxy=debug,info", Level::info, {{"proxy", Level::debug}}, 0}, // named entries win wherever they stand
        {"info,debug", Level::debug, {}, 0},                              // last bare level wins
        {"proxy=info,proxy=debug", Level::notice, {{"proxy", Level::debug}}, 0},
        {" proxy=debug , flow=info ", Level::notice, {{"proxy", Level::debug}, {"flow", Level::info}}, 0},
        {"# comment\ninfo  # trailing\n\nipc=debug\n", Level::info, {{"ipc", Level::debug}}, 0},
        {"verbose", Level::notice, {}, 1},
        {"proxy=error", Level::notice, {}, 1}, // default and above cannot be hidden
        {"proxy=", Level::notice, {}, 1},
        {"=debug", Level::notice, {}, 1},
        {"INFO", Level::notice, {}, 1},
        {"proxy=loud,flow=debug", Level::notice, {{"flow", Level::debug}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        // Both are new for each case because the parser writes into them: a category left by one
        // case would fail the next comparison.
        LevelConfig config;
        std::vector<std::string> problems;
        parseLevelText(c.levels, "MUVELO_LOG", config, problems);
        EXPECT_EQ(config.everything, c.everything);
        EXPECT_EQ(config.categories, c.categories);
        EXPECT_EQ(problems.size(), c.problems);
        // rfind with position 0 can match only at the start, so this checks that each problem
        // begins with the source name passed in above.
        for (const auto& p : problems) EXPECT_EQ(p.rfind("MUVELO_LOG: ", 0), 0u) << p;
    }
}

// Info differs from the notice a fresh config starts with, so the answer for "flow" can come only
// from the level set here.
TEST(LogLevels, MinimumForFallsBackToEverything) {
    LevelConfig config;
    config.everything = Level::info;
    config.categories["proxy"] = Level::debug;
    EXPECT_EQ(config.minimumFor("proxy"), Level::debug);
    EXPECT_EQ(config.minimumFor("flow"), Level::info);
}

class TempFile {
public:
    explicit TempFile(const std::string& content) {
        // mkstemp writes the name it chose over the X's, so this has to be a writable array rather
        // than a pointer to a literal.
        char name[] = "/tmp/muvelo-log-conf-XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // content is on file before a test reads it.
        std::ofstream(path_) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Each source changes only what it names: "proxy=info" turns proxy from debug to info, while flow
// keeps the user file's debug and everything keeps the system file's info.
TEST(LogLevels, LaterSourcesLayerOverEarlierOnes) {
    TempFile system("info\nproxy=debug\n");
    TempFile user("flow=debug\n");

    struct Case {
        const char* environment;
        Level everything;
        std::map<std::string, Level, std::less<>> categories;
    };
    const Case cases[] = {
        {nullptr, Level::info, {{"proxy", Level::debug}, {"flow", Level::debug}}},
        {"ipc=info", Level::info, {{"proxy", Level::debug}, {"flow", Level::debug}, {"ipc", Level::info}}},
        {"proxy=info", Level::info, {{"proxy", Level::info}, {"flow", Level::debug}}},
        {"default", Level::notice, {}}, // a bare level replaces what the files said
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment ? c.environment : "(unset)");
        // The path in the middle does not exist, which must neither count as a problem nor keep
        // the user file after it from being read.
        auto reading = readLevels({system.path(), "/nonexistent/muvelo/log.conf", user.path()}, c.environment, nullptr);
        EXPECT_TRUE(reading.problems.empty());
        EXPECT_EQ(reading.config.everything, c.everything);
        EXPECT_EQ(reading.config.categories, c.categories);
    }
}

TEST(LogLevels, ProblemsNameTheirFile) {
    TempFile file("proxy=chatty\n");
    auto reading = readLevels({file.path()}, nullptr, nullptr);
    // An assertion that ends the test, since the next line indexes the list.
    ASSERT_EQ(reading.problems.size(), 1u);
    EXPECT_EQ(reading.problems[0], file.path() + ": \"proxy=chatty\": the level must be debug, info or default");
}

TEST(LogLevels, PrivateValuesShownOnlyForOne) {
    EXPECT_FALSE(readLevels({}, nullptr, nullptr).config.showPrivate);
    EXPECT_FALSE(readLevels({}, nullptr, "0").config.showPrivate);
    EXPECT_FALSE(readLevels({}, nullptr, "yes").config.showPrivate);
    EXPECT_TRUE(readLevels({}, nullptr, "1").config.showPrivate);
}

} // namespace
} // namespace muvelo::platform::log
