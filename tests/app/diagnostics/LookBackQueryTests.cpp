// The look-back query's arguments and its results from stand-in tools: text, nothing, bytes that are
// not UTF-8, and a tool that does not exist.
#include "app/diagnostics/LogCapture.h"
#include "app/diagnostics/LookBackQuery.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <deque>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace muvelo {
namespace {

// A virtual-time executor that outlives the test: the query's work on the background executor lets go
// of the task it answered (and that task's strand over this executor) only after the answer arrived.
platform::runtime::testing::VirtualTimeExecutor& lastingVirtualTime() {
    // A deque, because adding at its end leaves the earlier elements where they are, so references
    // given out before stay valid. A vector would move them. Each call adds a fresh executor, kept
    // until the process ends.
    static std::deque<platform::runtime::testing::VirtualTimeExecutor> executors;
    return executors.emplace_back();
}

TEST(LookBackQuery, AsksTheJournalForTheWindowInSecondsSince1970) {
    // The fraction checks the rounding: .75 is cut off at both ends, giving 1738326909 and
    // 1738328709.
    const Date start = Date::fromTimeIntervalSince1970(1738328709.75);
    // The journal takes two matches on the same field as alternatives, and "+" adds the unit's
    // lines as one more, whatever their identifier.
    const std::vector<std::string> expected{"--no-pager", "--output=short-iso-precise", "--priority=info", "--lines=20000",
                                            "--since=@1738326909", "--until=@1738328709",
                                            "SYSLOG_IDENTIFIER=com.ravik.Muvelo",
                                            "SYSLOG_IDENTIFIER=com.ravik.Muvelo.MuveloCore", "+",
                                            "_SYSTEMD_UNIT=muvelo-core.service"};
    EXPECT_EQ(lookBackArguments(start.addingTimeInterval(-1800), start), expected);
    const std::vector<std::string> follow = logStreamArguments();
    ASSERT_GE(follow.size(), 4u);
    EXPECT_EQ(follow[0], "--follow");
    // Starts with no older lines, so a capture holds only what is logged while it runs.
    EXPECT_EQ(follow[1], "--lines=0");
}

TEST(LookBackQuery, GivesTheToolsTextOrNothing) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        const char* body; // of a shell script; none: the tool does not exist
        std::optional<std::string> result;
    };
    // The first script prints its third and fifth arguments, which shows that the query's list
    // arrives in order. Octal 377 is the byte 0xFF, which cannot occur in UTF-8, so that output
    // counts as none.
    const Case cases[] = {
        {"text", "echo \"$3 $5\"", std::string("--priority=info --since=@1738326909\n")},
        {"nothing", "exit 0", std::nullopt},
        {"not UTF-8", "printf 'a\\377'", std::nullopt},
        {"missing", nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string tool = dir.file(c.name);
        if (c.body) {
            // The temporary stream closes at the end of the statement. A file still open for
            // writing could not be executed.
            std::ofstream(tool) << "#!/bin/sh\n" << c.body << "\n";
            ::chmod(tool.c_str(), 0700);
        }
        platform::runtime::testing::VirtualTimeExecutor& vt = lastingVirtualTime();
        LookBackQuery query(platform::runtime::Executor::background().executor(), tool);
        // The outer optional says whether the query has answered, the inner one what it answered,
        // so "no text" differs from "not yet".
        std::optional<std::optional<std::string>> got;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&query, &got]() -> asio::awaitable<void> {
            got = co_await query.lookBack(Date::fromTimeIntervalSince1970(1738328709));
        });
        // The tool runs in real time on the background executor, so virtual time alone cannot
        // finish this. Each turn delivers what has arrived; the limit is 3000 waits of 10 ms,
        // about 30 seconds.
        for (int i = 0; i < 3000 && !got; ++i) {
            vt.runUntilIdle();
            if (!got) ::usleep(10000);
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.result) << c.name;
    }
}

// A root MuveloCore's journal, which the user's query cannot read, follows the user's own lines.
struct StoredHostJournal final : HostJournalReading {
    std::optional<std::string> text;
    // The windows asked for, in seconds since 1970, one pair per call.
    std::vector<std::pair<double, double>> asked;
    asio::awaitable<std::optional<std::string>> read(Date from, Date to) override {
        asked.emplace_back(from.timeIntervalSince1970(), to.timeIntervalSince1970());
        co_return text;
    }
};

TEST(LookBackQuery, ARootHostsJournalFollowsTheUsersOwnLines) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        const char* own; // the user's tool's output; none: it prints nothing
        std::optional<std::string> host;
        std::optional<std::string> result;
    };
    // The last case answers with an empty string, not with nothing; the result must still be
    // absent.
    const Case cases[] = {
        {"both", "app line", std::string("core line\n"), std::string("app line\ncore line\n")},
        {"own only", "app line", std::nullopt, std::string("app line\n")},
        {"host only", nullptr, std::string("core line\n"), std::string("core line\n")},
        {"neither", nullptr, std::string(), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string tool = dir.file("journal");
        std::ofstream(tool) << "#!/bin/sh\n" << (c.own ? std::string("echo '") + c.own + "'" : std::string("exit 0")) << "\n";
        ::chmod(tool.c_str(), 0700);
        StoredHostJournal host;
        host.text = c.host;
        platform::runtime::testing::VirtualTimeExecutor& vt = lastingVirtualTime();
        LookBackQuery query(platform::runtime::Executor::background().executor(), tool, &host);
        std::optional<std::optional<std::string>> got;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&query, &got]() -> asio::awaitable<void> {
            got = co_await query.lookBack(Date::fromTimeIntervalSince1970(1738328709));
        });
        for (int i = 0; i < 3000 && !got; ++i) {
            vt.runUntilIdle();
            if (!got) ::usleep(10000);
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.result) << c.name;
        // The host is asked once in each case, even when the user's tool printed nothing.
        ASSERT_EQ(host.asked.size(), 1u) << c.name;
        EXPECT_EQ(host.asked[0], (std::pair<double, double>(1738326909, 1738328709))) << c.name;
    }
}

// The recording's span of a root MuveloCore's journal follows the follower's own lines in the capture
// file, once the follower has exited; an abandoned capture asks for nothing.
TEST(LookBackQuery, TheCaptureFileGetsARootHostsLinesOfTheRecordingsSpanAtTheStop) {
    testsupport::TempDir dir;
    const std::string tool = dir.file("follower");
    // After its line the script stays alive until it is stopped. With exec, sleep takes over the
    // shell's process, so ending that one process leaves no child behind.
    std::ofstream(tool) << "#!/bin/sh\necho 'app line'\nexec sleep 600\n";
    ::chmod(tool.c_str(), 0700);
    StoredHostJournal host;
    host.text = std::string("core line\n");
    platform::runtime::testing::VirtualTimeExecutor vt;
    LogStreamProcess process(platform::runtime::Executor::background().executor(), tool, {}, nullptr, &host, &vt.clock());
    const std::string file = dir.file("capture.log");
    const double begun = vt.clock().wallNow().timeIntervalSince1970();
    process.start(file);
    // Opens the file anew on each call, so it sees what was written since the last one.
    auto text = [&file] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Waits for the follower's line first; a stop before it was written would leave only the
    // host's.
    for (int i = 0; i < 3000 && text().empty(); ++i) ::usleep(10000);
    // Moves only the virtual clock, so the span asked for is exactly five seconds however long the
    // real waits take.
    vt.advance(platform::runtime::Seconds(5));
    bool stopped = false;
    auto stop = platform::runtime::Task<void>::spawn(vt.executor(), [&process, &stopped]() -> asio::awaitable<void> {
        co_await process.stop();
        stopped = true;
    });
    for (int i = 0; i < 3000 && !stopped; ++i) {
        vt.runUntilIdle();
        if (!stopped) ::usleep(10000);
    }
    ASSERT_TRUE(stopped);
    EXPECT_EQ(text(), "app line\ncore line\n");
    ASSERT_EQ(host.asked.size(), 1u);
    EXPECT_EQ(host.asked[0].first, begun);
    EXPECT_EQ(host.asked[0].second, begun + 5);

    process.start(dir.file("abandoned.log"));
    process.terminate();
    // Still the one request of the first recording.
    EXPECT_EQ(host.asked.size(), 1u);
}

} // namespace
} // namespace muvelo
