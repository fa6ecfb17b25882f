/*
 * Runs short shell scripts through the process runner and checks the result: captured bytes, exit
 * status or signal, and the flags that tell how the run ended. A run ends in one of several ways
 * here: the child exits by itself, is asked to terminate at its time limit, or is killed when the
 * grace period has passed too. Output written before the end is kept in each of these cases. A
 * program that cannot be started gives an exception instead of a result.
 */
#include "platform/system/ProcessRunner.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace muvelo::platform::system {
namespace {

using Seconds = ProcessRunner::Seconds;
using SteadyClock = std::chrono::steady_clock;

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The script follows "-c" as a single argument, and the argument list leaves out the program's own
// name. The limit of 20 seconds is a backstop for scripts that end by themselves.
ChildProcessResult shell(const std::string& script, CapturedStream captured = CapturedStream::standardOutput,
                         Seconds limit = Seconds(20), Seconds grace = Seconds(1)) {
    return ProcessRunner::run("/bin/sh", {"-c", script}, captured, limit, grace);
}

Seconds elapsedSince(SteadyClock::time_point start) {
    return SteadyClock::now() - start;
}

// A time limit the shell is sure to outlive only after it ran its first commands, even on a loaded
// machine; the children below would outlast `childOutlives`, so a caller held by them shows.
constexpr Seconds firstCommandsRun{5};
// Lies well above the 5 second limit plus a grace period, and well below the 300 seconds the
// children sleep, so a slow machine passes while a caller held by a child fails.
constexpr Seconds childOutlives{60};

TEST(ProcessRunner, CapturesTheChosenStreamAndReportsTheExitStatus) {
    struct Case {
        const char* script;
        CapturedStream captured;
        const char* output;
        int exitCode;
    };
    // Both streams are written in the first two cases, so text from the wrong one would show. The
    // last case prints $0, which shows that the program's path is handed over as its argument
    // zero.
    const Case cases[] = {
        {"printf out; printf err >&2", CapturedStream::standardOutput, "out", 0},
        {"printf out; printf err >&2", CapturedStream::standardError, "err", 0},
        {"printf 'partial'; exit 3", CapturedStream::standardOutput, "partial", 3},
        {"printf err >&2", CapturedStream::standardOutput, "", 0},
        {"printf '%s' \"$0\"", CapturedStream::standardOutput, "/bin/sh", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = shell(c.script, c.captured);
        EXPECT_EQ(text(result.output), c.output);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_FALSE(result.terminationSignal);
        EXPECT_FALSE(result.terminationRequested);
        EXPECT_FALSE(result.killed);
        EXPECT_FALSE(result.outputCutShort);
    }
}

// A Linux pipe holds 64 KiB by default, so head blocks long before 300000 bytes. The output has to
// be read while the child runs; waiting for its exit first would last until the time limit.
TEST(ProcessRunner, ReadsOutputLargerThanThePipeBuffer) {
    const auto result = shell("head -c 300000 /dev/zero");
    EXPECT_EQ(result.output.size(), 300000u);
    EXPECT_EQ(result.exitCode, 0);
}

TEST(ProcessRunner, AChildPastTheTimeLimitIsAskedToTerminateAndKeepsWhatItWrote) {
    const auto start = SteadyClock::now();
    // With exec the sleep takes the shell's place, so SIGTERM reaches it directly and no second
    // process is left holding the pipe.
    const auto result = shell("printf before; exec sleep 300", CapturedStream::standardOutput, firstCommandsRun);
    EXPECT_LT(elapsedSince(start), childOutlives);
    EXPECT_EQ(text(result.output), "before");
    EXPECT_TRUE(result.terminationRequested);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.terminationSignal, SIGTERM);
    EXPECT_FALSE(result.exitCode);
}

// An ignored signal stays ignored across fork and exec, so the sleeps do not react to SIGTERM
// either. The run takes about 5 seconds of limit and 0.3 of grace before SIGKILL ends it.
TEST(ProcessRunner, AChildThatIgnoresTheRequestIsKilledAfterTheGracePeriod) {
    const auto start = SteadyClock::now();
    // The shell ignores SIGTERM and its sleeping children hold the pipe too.
    const auto result = shell("trap '' TERM; printf stubborn; while :; do sleep 1; done",
                              CapturedStream::standardOutput, firstCommandsRun, Seconds(0.3));
    EXPECT_LT(elapsedSince(start), childOutlives);
    EXPECT_EQ(text(result.output), "stubborn");
    EXPECT_TRUE(result.terminationRequested);
    EXPECT_TRUE(result.killed);
    EXPECT_EQ(result.terminationSignal, SIGKILL);
}

TEST(ProcessRunner, ADescendantHoldingThePipeCannotKeepTheCallerPastTheDeadline) {
    const auto start = SteadyClock::now();
    // The shell exits at once; its background sleep keeps the pipe open. It writes the sleep's pid.
    const auto result =
        shell("sleep 300 & printf '%s' $!", CapturedStream::standardOutput, firstCommandsRun, Seconds(0.2));
    EXPECT_LT(elapsedSince(start), childOutlives);
    // Has to stop the test here, because stol throws on empty text.
    ASSERT_FALSE(result.output.empty());
    const pid_t descendant = static_cast<pid_t>(std::stol(text(result.output)));
    ::kill(descendant, SIGKILL);
    // The shell ended by itself within the limit, so its status counts and nobody was asked to
    // terminate. Only the reading was cut off, as the sleep kept the pipe from reaching its end.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.terminationRequested);
    EXPECT_TRUE(result.outputCutShort);
}

TEST(ProcessRunner, TheChildGetsNoDescriptorOfOursBeyondTheStandardStreams) {
    const int inheritable = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    // Numbers 0 to 2 are the standard streams, which the child does have, so a lower number would
    // prove nothing.
    ASSERT_GE(inheritable, 3);
    const std::string probe =
        "if [ -e /proc/self/fd/" + std::to_string(inheritable) + " ]; then printf open; else printf closed; fi";
    // The descriptor stays open in the parent for the whole run, otherwise "closed" would be
    // printed in any case.
    const auto result = shell(probe);
    ::close(inheritable);
    EXPECT_EQ(text(result.output), "closed");
}

TEST(ProcessRunner, ThrowsTheLaunchErrorForAPathThatCannotBeRun) {
    char notExecutable[] = "/tmp/muvelo-not-executable-XXXXXX";
    const int fd = ::mkstemp(notExecutable); // mode 0600: not executable, even for root
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        std::string path;
        int errnoValue;
    } cases[] = {{"/nonexistent/tool", ENOENT}, {notExecutable, EACCES}};
    // The error must arrive as an exception with the system's errno, not as an exit status that a
    // program could also have returned itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ProcessRunner::run(c.path, {}, CapturedStream::standardOutput, Seconds(1));
            ADD_FAILURE() << "launched";
        } catch (const ChildProcessLaunchError& error) {
            EXPECT_EQ(error.errnoValue, c.errnoValue);
        }
    }
    ::unlink(notExecutable);
}

} // namespace
} // namespace muvelo::platform::system
