/*
 * Tests the PubLog class itself: its five shared loggers, the event format, the generic writers
 * and the rule for when a line is written. Most tests set up a LogCapture with a level setting,
 * write through a logger and compare what was captured. The capture has to exist before the write,
 * and worker threads must be joined before it is read.
 */
#include "shared/logging/PubLog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/MemoryLogSink.h"

namespace muvelo {
namespace {

using platform::log::testing::LogCapture;
using platform::log::testing::LogEntry;

constexpr const char* core = "com.ravik.Muvelo.MuveloCore";

TEST(PubLog, FiveCategoryLoggersOfTheExtension) {
    const std::pair<const PubLog*, const char*> loggers[] = {
        {&PubLog::flow(), "flow"}, {&PubLog::proxy(), "proxy"}, {&PubLog::ipc(), "ipc"},
        {&PubLog::lifecycle(), "lifecycle"}, {&PubLog::filter(), "filter"}};
    for (auto [log, category] : loggers) {
        EXPECT_EQ(log->logger().subsystem(), core);
        EXPECT_EQ(log->logger().category(), category);
    }
    // Repeated calls must give the same object, so a caller may keep the reference.
    EXPECT_EQ(&PubLog::flow(), &PubLog::flow());
}

// The details follow after one space, and without details that space is dropped too. An empty
// event name is still written, as "[event=]".
TEST(PubLog, FormatEvent) {
    EXPECT_EQ(PubLog::formatEvent("identity-invalid-pid", "pid=-1"), "[event=identity-invalid-pid] pid=-1");
    EXPECT_EQ(PubLog::formatEvent("pending-flow-identity-unresolved", ""), "[event=pending-flow-identity-unresolved]");
    EXPECT_EQ(PubLog::formatEvent("", ""), "[event=]");
}

TEST(PubLog, GenericWritersLevelsAndGates) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing; the
        // logger comes in as the argument.
        void (*write)(const PubLog&);
        LogLevel level;
        const char* text;
        bool gated; // written only when its level is enabled
    };
    // A warning has no level of its own and is captured as an error. The log() rows show that
    // gating follows the level passed in: info and debug are gated, error is not.
    const Case cases[] = {
        {"warning", [](const PubLog& l) { l.warning("w"); }, LogLevel::error, "w", false},
        {"error", [](const PubLog& l) { l.error("e"); }, LogLevel::error, "e", false},
        {"notice", [](const PubLog& l) { l.notice("n"); }, LogLevel::notice, "n", false},
        {"errorEvent", [](const PubLog& l) { l.errorEvent("x", "d"); }, LogLevel::error, "[event=x] d", false},
        {"errorEvent empty", [](const PubLog& l) { l.errorEvent("x", ""); }, LogLevel::error, "[event=x]", false},
        {"info", [](const PubLog& l) { l.info("i"); }, LogLevel::info, "i", true},
        {"debug", [](const PubLog& l) { l.debug("d"); }, LogLevel::debug, "d", true},
        {"log info", [](const PubLog& l) { l.log("li", LogLevel::info); }, LogLevel::info, "li", true},
        {"log debug", [](const PubLog& l) { l.log("ld", LogLevel::debug); }, LogLevel::debug, "ld", true},
        {"log error", [](const PubLog& l) { l.log("le", LogLevel::error); }, LogLevel::error, "le", false},
        {"infoDeferred", [](const PubLog& l) { l.infoDeferred([] { return std::string("id"); }); }, LogLevel::info, "id", true},
        {"debugDeferred", [](const PubLog& l) { l.debugDeferred([] { return std::string("dd"); }); }, LogLevel::debug, "dd", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends this capture before the second one starts, so the count taken
            // later covers one write only.
            LogCapture capture("debug");
            c.write(PubLog::proxy());
            EXPECT_EQ(capture.entries(), (std::vector<LogEntry>{{core, "proxy", c.level, c.text}}));
        }
        LogCapture capture("");
        c.write(PubLog::proxy());
        // With no level enabled, a gated writer leaves nothing, and an ungated one still leaves
        // its one line.
        EXPECT_EQ(capture.entries().size(), c.gated ? 0u : 1u);
    }
}

TEST(PubLog, DeferredWritersCallTheirClosureOnlyWhenEnabled) {
    // Enables info for the proxy category alone: debug on proxy and info on flow both stay off, so
    // neither of the first two closures may run.
    LogCapture capture("proxy=info");
    int calls = 0;
    PubLog::proxy().debugDeferred([&] { ++calls; return std::string("d"); });
    PubLog::flow().infoDeferred([&] { ++calls; return std::string("i"); });
    EXPECT_EQ(calls, 0);
    PubLog::proxy().infoDeferred([&] { ++calls; return std::string("i"); });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"i"});
}

TEST(PubLog, LongTextsAreWrittenWhole) {
    LogCapture capture("debug");
    const std::string text(100'000, 'x');
    PubLog::proxy().notice(text);
    PubLog::flow().debug(text);
    auto texts = capture.texts();
    // Stops the test on a wrong count, since the next lines index both entries.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], text);
    EXPECT_EQ(texts[1], text);
}

TEST(PubLog, LinesFromManyThreadsStayWhole) {
    LogCapture capture("debug");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread repeats its own letter, 'a' to 'd', 50 times, so two lines mixed
            // together would contain different letters.
            for (int i = 0; i < 100; ++i) PubLog::proxy().info(std::string(50, static_cast<char>('a' + t)));
        });
    for (auto& t : threads) t.join();
    auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 400u);
    // The order of the threads is not fixed, so a line is compared with its own first letter
    // repeated; the total is 4 * 100 = 400.
    for (const auto& text : texts) EXPECT_EQ(text, std::string(50, text[0]));
}

TEST(PubLog, OtherSubsystems) {
    LogCapture capture("");
    // A logger can also be built directly, with its own subsystem and category, and its ungated
    // writers behave the same.
    PubLog app("com.ravik.Muvelo", "general");
    app.warning("w");
    EXPECT_EQ(capture.entries(), (std::vector<LogEntry>{{"com.ravik.Muvelo", "general", LogLevel::error, "w"}}));
}

} // namespace
} // namespace muvelo
