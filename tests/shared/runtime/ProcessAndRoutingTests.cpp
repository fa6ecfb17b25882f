#include "platform/system/ChildProcess.h"
#include "shared/runtime/InterpreterNames.h"
#include "shared/runtime/RoutingGeneration.h"
#include "shared/runtime/ToolRunner.h"

#include <chrono>
#include <gtest/gtest.h>
#include <vector>

namespace muvelo {
namespace {

TEST(InterpreterNames, NormalisesProgramNames) {
    const struct {
        const char* name;
        std::optional<std::string> normalized;
        bool isInterpreter;
    } cases[] = {
        {"Ruby", "ruby", true},
        {"python", "python3", true},
        {"PYTHON3.12", "python3", true},
        {"python3", "python3", true},
        {"pythonw", std::nullopt, false},
        {"python2.7", std::nullopt, false},
        {"ts-node", "ts-node", true},
        {"bun-canary", std::nullopt, true},
        {"node-18", std::nullopt, true},
        {"Python3-config", "python3", true},
        {"nodejs", std::nullopt, false},
        {"-node", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizedInterpreterName(c.name), c.normalized);
        EXPECT_EQ(isInterpreterName(c.name), c.isInterpreter);
    }
    EXPECT_EQ(interpreterNames().size(), 9u);
    EXPECT_EQ(interpreterBundleIdentifiers(), (std::unordered_set<std::string>{"org.python.python"}));
}

TEST(ToolRunner, ReturnsTheCapturedStreamAsTextOrNone) {
    const struct {
        const char* script;
        bool standardError;
        std::optional<std::string> expected;
    } cases[] = {
        {"printf 'table inet x {}\\n'", false, "table inet x {}\n"},
        {"printf warn >&2", true, "warn"},
        {"printf warn >&2", false, std::nullopt},
        {"printf out", true, std::nullopt},
        {"printf '\\377\\376'", false, std::nullopt},
        {"printf failing; exit 1", false, "failing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(runToolCapturingOutput("/bin/sh", {"-c", c.script}, c.standardError, 20), c.expected);
    }
}

TEST(ToolRunner, StopsAToolAtTheTimeLimitAndKeepsItsOutput) {
    const auto start = std::chrono::steady_clock::now();
    // The limit leaves a loaded machine time to start the shell and run its printf; the sleep
    // outlasts the bound below, so a runner held by the tool shows.
    EXPECT_EQ(runToolCapturingOutput("/bin/sh", {"-c", "printf early; exec sleep 300"}, false, 5), "early");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ToolRunner, APathThatDoesNotExistThrowsTheLaunchError) {
    EXPECT_THROW(runToolCapturingOutput("/nonexistent/pfctl", {"-s", "rules"}, false, 2),
                 platform::system::ChildProcessLaunchError);
}

TEST(RoutingGeneration, CountsAdvancesFromZero) {
    RoutingGeneration generation;
    EXPECT_EQ(generation.current(), 0);
    for (int i = 0; i < 3; ++i) {
        generation.advance();
    }
    EXPECT_EQ(generation.current(), 3);
}

} // namespace
} // namespace muvelo
