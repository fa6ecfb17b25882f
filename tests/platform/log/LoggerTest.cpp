/*
 * Checks which lines a Logger lets through under given level settings, and what reaches the sink.
 * Levels apply to the whole process rather than to one logger, so the tests that log put a
 * LogCapture in place first, which applies a level text and collects the entries written. The last
 * tests cover the level names and the redaction of private values, which depends on the same
 * shared levels.
 */
#include "platform/log/Logger.h"

#include <gtest/gtest.h>

#include "platform/log/LogLevels.h"
#include "platform/log/testing/MemoryLogSink.h"

namespace muvelo::platform::log {
namespace {

using testing::LogCapture;
using testing::LogEntry;

// The test below both logs and builds its expectation from this list, so a new level is covered
// there only once it is added here.
constexpr Level allLevels[] = {Level::debug, Level::info, Level::notice, Level::error, Level::fault};

// A named entry can also make a category quieter: with "debug,flow=default", flow starts at
// notice, so its debug and info are off although the bare level allows both.
TEST(Logger, LevelTestFollowsTheCategorysMinimum) {
    struct Case {
        const char* levels;
        const char* category;
        bool debug, info; // default, error and fault are always on
    };
    const Case cases[] = {
        {"", "proxy", false, false},
        {"info", "proxy", false, true},
        {"debug", "proxy", true, true},
        {"proxy=debug", "proxy", true, true},
        {"proxy=debug", "flow", false, false},
        {"debug,flow=default", "flow", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.levels) + " / " + c.category);
        LogCapture capture(c.levels);
        Logger logger("com.ravik.test", c.category);
        EXPECT_EQ(logger.isEnabled(Level::debug), c.debug);
        EXPECT_EQ(logger.isEnabled(Level::info), c.info);
        EXPECT_TRUE(logger.isEnabled(Level::notice));
        EXPECT_TRUE(logger.isEnabled(Level::error));
        EXPECT_TRUE(logger.isEnabled(Level::fault));
    }
}

TEST(Logger, ExistingLoggersFollowAppliedLevels) {
    // Built before either capture, so it passes only if levels are not fixed when a logger is
    // constructed.
    Logger logger("com.ravik.test", "later");
    {
        LogCapture capture("later=debug");
        EXPECT_TRUE(logger.isEnabled(Level::debug));
    }
    LogCapture capture("");
    EXPECT_FALSE(logger.isEnabled(Level::debug));
}

TEST(Logger, WritesEachLevelOnceWithItsNames) {
    LogCapture capture("debug");
    Logger logger("com.ravik.Muvelo.MuveloCore", "proxy");
    for (Level level : allLevels) logger.log(level, std::string(levelName(level)) + " line — →");
    std::vector<LogEntry> expected;
    for (Level level : allLevels)
        expected.push_back({"com.ravik.Muvelo.MuveloCore", "proxy", level, std::string(levelName(level)) + " line — →"});
    // Comparing the whole list also catches a line written twice or out of order, and the dash and
    // arrow show that UTF-8 text arrives unchanged.
    EXPECT_EQ(capture.entries(), expected);
}

TEST(Logger, DisabledLevelsWriteNothingAndBuildNothing) {
    LogCapture capture("");
    Logger logger("com.ravik.test", "quiet");
    int built = 0;
    logger.log(Level::debug, "d");
    logger.log(Level::info, "i");
    // Info is off here, so the callable must not run at all; only the notice below raises built,
    // to 1.
    logger.logLazy(Level::info, [&] { ++built; return std::string("lazy"); });
    logger.logLazy(Level::notice, [&] { ++built; return std::string("shown"); });
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"shown"});
}

// Info is enabled, so the callable does run: its exception must not leave logLazy, and no
// half-made entry may be written.
TEST(Logger, LazyTextThatThrowsIsLost) {
    LogCapture capture("debug");
    Logger logger("com.ravik.test", "throws");
    logger.logLazy(Level::info, []() -> std::string { throw std::runtime_error("no"); });
    EXPECT_TRUE(capture.entries().empty());
}

TEST(Logger, LevelNames) {
    const std::pair<Level, const char*> names[] = {
        {Level::debug, "debug"}, {Level::info, "info"}, {Level::notice, "default"}, {Level::error, "error"}, {Level::fault, "fault"}};
    for (auto [level, name] : names) EXPECT_EQ(levelName(level), name);
}

TEST(Logger, PrivateValuesAreRedactedUnlessShown) {
    // The levels are shared with the other tests in the process, so they are kept here and put
    // back at the end.
    LevelConfig saved = currentLevels();
    LevelConfig config;
    applyLevels(config);
    EXPECT_EQ(privateValue("proxy-id"), "<private>");
    config.showPrivate = true;
    applyLevels(config);
    EXPECT_EQ(privateValue("proxy-id"), "proxy-id");
    applyLevels(saved);
}

} // namespace
} // namespace muvelo::platform::log
