#include "platform/log/LogWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogLevels.h"
#include "platform/log/Logger.h"
#include "platform/log/StderrLogSink.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace muvelo::platform::log {
namespace {

using std::chrono::system_clock;

// Keeps what it is given, on whichever thread, and can be held shut to stand for a sink that
// stopped taking lines. Its reads do not wait for the writer: the tests say when they do.
class GateSink final : public LogSink {
public:
    struct Line {
        std::string category;
        Level level;
        std::string text;
        system_clock::time_point time;
        std::thread::id thread;
    };

    bool write(const Record& record) noexcept override {
        try {
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            if (refusing_) return false;
            lines_.push_back({std::string(record.category), record.level, std::string(record.text), record.time,
                              std::this_thread::get_id()});
            return true;
        } catch (...) {
            return false;
        }
    }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    void refuse(bool refusing) {
        std::lock_guard lock(mutex_);
        refusing_ = refusing;
    }
    bool awaitEntered(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testsupport::eventuallyLimit, [&] { return entered_ >= count; });
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) out.push_back(line.text);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool refusing_ = false;
    std::size_t entered_ = 0;
    std::vector<Line> lines_;
};

struct InstalledGate {
    std::shared_ptr<GateSink> sink = std::make_shared<GateSink>();
    testing::ScopedLogSink installed{sink};
    testing::ScopedLogLevels levels{""};
};

const Logger& writerTestLogger() {
    static const Logger logger("com.ravik.test", "writer");
    return logger;
}

std::string dropped(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " line was" : " lines were") + " dropped: the log could not keep up";
}

// Each thread's lines reach the sink in the order it logged them, none lost, written by the writer
// rather than the logging thread; a fault is written by the logging thread before log() returns,
// after every line queued before it.
TEST(LogWriter, KeepsEachThreadsOrderAndWritesFaultsBeforeReturning) {
    InstalledGate gate;
    constexpr int threads = 4, perThread = 500;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) writerTestLogger().log(Level::notice, std::to_string(t) + " " + std::to_string(i));
        });
    for (auto& thread : loggers) thread.join();
    writerTestLogger().log(Level::fault, "the last word");

    const auto lines = gate.sink->lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread + 1));
    EXPECT_EQ(lines.back().text, "the last word");
    EXPECT_EQ(lines.back().level, Level::fault);
    EXPECT_EQ(lines.back().thread, std::this_thread::get_id());
    std::vector<int> next(threads, 0);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        std::istringstream words(lines[i].text);
        int t = -1, n = -1;
        words >> t >> n;
        ASSERT_TRUE(t >= 0 && t < threads) << lines[i].text;
        EXPECT_EQ(n, next[static_cast<std::size_t>(t)]++) << lines[i].text;
        EXPECT_NE(lines[i].thread, std::this_thread::get_id());
    }
}

TEST(LogWriter, FlushAndReplacingTheSinkWriteWhatWasQueued) {
    InstalledGate gate;
    for (int i = 0; i < 100; ++i) writerTestLogger().log(Level::error, "before flush " + std::to_string(i));
    flush();
    EXPECT_EQ(gate.sink->lines().size(), 100u);

    auto next = std::make_shared<GateSink>();
    for (int i = 0; i < 100; ++i) writerTestLogger().log(Level::notice, "before the swap " + std::to_string(i));
    setSink(next);
    EXPECT_EQ(gate.sink->lines().size(), 200u) << "the old sink gets its lines before it is let go";
    writerTestLogger().log(Level::notice, "after the swap");
    flush();
    EXPECT_EQ(next->texts(), std::vector<std::string>{"after the swap"});
}

// A sink that stops taking lines holds only the writer: every log() call returns, the lines the
// queue cannot hold are dropped, and once lines flow again one notice counts them. A line keeps the
// time it was logged at, however late it is written.
TEST(LogWriter, StuckSinkHoldsOnlyTheWriterAndDropsAreCounted) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
        std::size_t kept;
    };
    const std::string longest(queuedTextByteLimit, 'l');
    const Case cases[] = {
        {"short lines: the line limit", "short", queuedLineLimit + 25, queuedLineLimit},
        {"long lines: the byte limit", longest, queuedByteLimit / queuedTextByteLimit + 36,
         queuedByteLimit / queuedTextByteLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstalledGate gate;
        gate.sink->hold();
        writerTestLogger().log(Level::notice, "first");
        const auto firstLogged = system_clock::now();
        ASSERT_TRUE(gate.sink->awaitEntered(1)) << "the writer is held on the first line";
        for (std::size_t i = 0; i < c.count; ++i) writerTestLogger().log(Level::notice, c.text);
        gate.sink->release();
        flush();
        writerTestLogger().log(Level::notice, "after");
        flush();

        const auto lines = gate.sink->lines();
        const std::size_t droppedCount = c.count - c.kept;
        ASSERT_EQ(lines.size(), 1 + c.kept + (droppedCount > 0 ? 1 : 0) + 1);
        EXPECT_EQ(lines.front().text, "first");
        EXPECT_LE(lines.front().time, firstLogged);
        for (std::size_t i = 1; i <= c.kept; ++i) ASSERT_EQ(lines[i].text, c.text);
        if (droppedCount > 0) {
            EXPECT_EQ(lines[c.kept + 1].text, dropped(droppedCount));
            EXPECT_EQ(lines[c.kept + 1].category, "log");
            EXPECT_EQ(lines[c.kept + 1].level, Level::notice);
        }
        EXPECT_EQ(lines.back().text, "after");
    }
}

// A line too long for the queue is written whole by the logging thread, after the lines before it.
TEST(LogWriter, ALineTooLongForTheQueueIsWrittenWholeInPlace) {
    InstalledGate gate;
    const std::string longer(queuedTextByteLimit + 1, 'x');
    for (int i = 0; i < 10; ++i) writerTestLogger().log(Level::notice, "before");
    writerTestLogger().log(Level::notice, longer);
    const auto lines = gate.sink->lines();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.back().text, longer);
    EXPECT_EQ(lines.back().thread, std::this_thread::get_id());
}

// While the sink refuses, the notice is tried again before each line; the first that gets through
// counts every line lost.
TEST(LogWriter, LinesTheSinkRefusedAreCountedInTheNextNotice) {
    InstalledGate gate;
    gate.sink->refuse(true);
    for (int i = 0; i < 3; ++i) writerTestLogger().log(Level::notice, "refused");
    flush();
    gate.sink->refuse(false);
    writerTestLogger().log(Level::notice, "taken");
    writerTestLogger().log(Level::notice, "taken too");
    flush();
    EXPECT_EQ(gate.sink->texts(), (std::vector<std::string>{dropped(3), "taken", "taken too"}));
}

std::string readAvailable(int fd) {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// Stderr as a pipe nobody drains: the lines are dropped on the writer, and once the reader drains
// it again, the notice and the next line arrive.
TEST(LogWriter, UndrainedPipeDropsOnTheWriterThenSaysHowMany) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'f');
    while (write(ends[1], fill.data(), fill.size()) > 0) {
    }
    while (write(ends[1], "f", 1) > 0) {
    }
    fcntl(ends[1], F_SETFL, 0);
    {
        testing::ScopedLogSink installed(std::make_shared<StderrLogSink>(ends[1]));
        testing::ScopedLogLevels levels("");
        for (int i = 0; i < 20; ++i) writerTestLogger().log(Level::notice, "dropped");
        flush();
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        (void)readAvailable(ends[0]);
        writerTestLogger().log(Level::notice, "after");
    }
    const std::string got = readAvailable(ends[0]);
    EXPECT_NE(got.find(" com.ravik.test [log] default: " + dropped(20) + "\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with(" com.ravik.test [writer] default: after\n")) << got;
    close(ends[0]);
    close(ends[1]);
}

enum class Ending { exitCall, faultThenImmediateExit, fatalSignal };

[[noreturn]] void logThenEnd(const std::string& path, Ending ending) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) _exit(2);
    setSink(std::make_shared<StderrLogSink>(fd));
    for (int i = 0; i < 2000; ++i) writerTestLogger().log(Level::notice, "line " + std::to_string(i));
    switch (ending) {
    case Ending::exitCall: std::exit(0);
    case Ending::faultThenImmediateExit:
        writerTestLogger().log(Level::fault, "line 2000");
        _exit(0);
    case Ending::fatalSignal: {
        // As the crash handler does before the signal takes its course.
        struct sigaction action {};
        action.sa_handler = [](int) {
            awaitQueuedLinesInSignalHandler();
            _exit(0);
        };
        sigaction(SIGUSR1, &action, nullptr);
        raise(SIGUSR1);
        _exit(1);
    }
    }
    _exit(1);
}

// However the process ends, the lines it logged before are written, in order.
TEST(LogWriter, EveryLineIsWrittenBeforeTheProcessEnds) {
    // A fresh process: a forked copy of this one would end in the test harness's own threads' locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        Ending ending;
        int lines;
    };
    const Case cases[] = {
        {"exit", Ending::exitCall, 2000},
        {"a fault line, then _exit", Ending::faultThenImmediateExit, 2001},
        {"a fatal signal's handler", Ending::fatalSignal, 2000},
    };
    // The child runs this body again up to the statement: it writes where the parent reads, and makes
    // no folder of its own, which its end would leave behind.
    constexpr const char* folderVariable = "MUVELO_LOG_WRITER_TEST_FOLDER";
    const bool child = std::getenv(folderVariable) != nullptr;
    std::optional<testsupport::TempDir> dir;
    if (!child) setenv(folderVariable, dir.emplace().path().c_str(), 1);
    const std::string folder = std::getenv(folderVariable);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + std::to_string(static_cast<int>(c.ending));
        EXPECT_EXIT(logThenEnd(path, c.ending), ::testing::ExitedWithCode(0), "");
        std::ifstream file(path);
        int count = 0;
        for (std::string line; std::getline(file, line); ++count)
            ASSERT_TRUE(line.ends_with("] " + std::string(count == 2000 ? "fault" : "default") + ": line " +
                                       std::to_string(count)))
                << line;
        EXPECT_EQ(count, c.lines);
    }
    unsetenv(folderVariable);
}

} // namespace
} // namespace muvelo::platform::log
