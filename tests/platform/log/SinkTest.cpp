/*
 * Checks the text form of a log line and how StderrLogSink delivers it to files, pipes and
 * sockets. Most sink tests call write() directly, so the line has been written or dropped when the
 * call returns; one goes through a Logger and the installed sink instead. Descriptors that nobody
 * drains must cost lines rather than block the caller, while drained ones must get every line
 * whole. The last tests cover recognising a journal stream and going back to the default sink.
 * Several tests change state of the whole process (TZ, descriptor 2, the installed sink) and put
 * it back.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogSink.h"
#include "platform/log/Logger.h"
#include "platform/log/StderrLogSink.h"
#include "platform/log/testing/MemoryLogSink.h"

namespace muvelo::platform::log {
namespace {

using namespace std::chrono;

// Sets the process's time zone for one scope. An empty saved_ stands for a TZ that was not set,
// and is answered with unsetenv.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", tz, 1);
        // The C library need not look at TZ again on each conversion to local time, so it is told
        // of the change here and again in the destructor.
        tzset();
    }
    ~TimeZone() {
        if (saved_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved_.c_str(), 1);
        tzset();
    }

private:
    std::string saved_;
};

// Reads from the start whatever the current offset is, so the descriptor must be seekable: this
// serves the temporary files, not the pipes or sockets.
std::string readAll(int fd) {
    std::string out;
    lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

int tempFd() {
    char name[] = "/tmp/muvelo-log-XXXXXX";
    int fd = mkstemp(name);
    // With its name gone, the file lasts only as long as a descriptor to it is open, so closing is
    // all the cleanup a test needs. A failed mkstemp gives -1, which the callers assert against.
    unlink(name);
    return fd;
}

TEST(StderrLine, HasTimeLevelSubsystemAndCategory) {
    // 2025-01-02 03:04:05.678901 UTC
    const auto time = system_clock::time_point(seconds(1735787045) + microseconds(678901));
    struct Case {
        const char* tz;
        Level level;
        const char* expected;
    };
    // POSIX zone texts count hours west of UTC as positive, so "<+0530>-5:30" lies 5:30 east:
    // 03:04 UTC becomes 08:34, and the offset is printed as +0530.
    const Case cases[] = {
        {"UTC", Level::notice, "2025-01-02 03:04:05.678901+0000 com.ravik.Muvelo.MuveloCore [proxy] default: a → b\n"},
        {"UTC", Level::debug, "2025-01-02 03:04:05.678901+0000 com.ravik.Muvelo.MuveloCore [proxy] debug: a → b\n"},
        {"<+0530>-5:30", Level::fault, "2025-01-02 08:34:05.678901+0530 com.ravik.Muvelo.MuveloCore [proxy] fault: a → b\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        TimeZone zone(c.tz);
        EXPECT_EQ(formatStderrLine({"com.ravik.Muvelo.MuveloCore", "proxy", c.level, "a → b"}, time), c.expected);
    }
}

// 42 microseconds must come out as .000042, since without the zeros it would read as .42 of a
// second. An empty text still gives a complete line with its newline.
TEST(StderrLine, PadsSmallFractions) {
    TimeZone zone("UTC");
    const auto time = system_clock::time_point(seconds(1735787045) + microseconds(42));
    EXPECT_EQ(formatStderrLine({"s", "c", Level::info, ""}, time), "2025-01-02 03:04:05.000042+0000 s [c] info: \n");
}

TEST(StderrLogSink, LoggerWritesOneLineToStderr) {
    int capture = tempFd();
    ASSERT_GE(capture, 0);
    // Keeps the real stderr open while descriptor 2 points at the file. Until it is put back,
    // whatever else writes to stderr lands in the file too, so the checks wait until then.
    int saved = dup(2);
    dup2(capture, 2);
    {
        // These end with the inner scope, before descriptor 2 is put back: lines may be queued for
        // a writer thread, and they have to be written while 2 is still the file.
        testing::ScopedLogSink installed(std::make_shared<StderrLogSink>());
        testing::ScopedLogLevels levels("");
        Logger logger("com.ravik.Muvelo.MuveloCore", "lifecycle");
        logger.log(Level::info, "not written");
        logger.log(Level::error, "Starting — 🌐");
    }
    dup2(saved, 2);
    close(saved);
    const std::string written = readAll(capture);
    close(capture);
    // The time part is checked digit by digit: "2025-01-02 03:04:05.678901+0000".
    const std::string pattern = "dddd-dd-dd dd:dd:dd.dddddd+dddd";
    // Ends the test on a short line, so the loop below never indexes past what was written.
    ASSERT_GT(written.size(), pattern.size()) << written;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == 'd')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(written[i]))) << written;
        else if (pattern[i] == '+')
            EXPECT_TRUE(written[i] == '+' || written[i] == '-') << written;
        else
            EXPECT_EQ(written[i], pattern[i]) << written;
    }
    // Compares everything to the end of the file, so a second line, such as the info one, would
    // fail here.
    EXPECT_EQ(written.substr(pattern.size()), " com.ravik.Muvelo.MuveloCore [lifecycle] error: Starting — 🌐\n");
}

TEST(StderrLogSink, LinesFromManyThreadsStayWhole) {
    int fd = tempFd();
    ASSERT_GE(fd, 0);
    // One sink shared by all the threads and called without a Logger, so their writes really meet
    // in the sink. Lines mixed into each other would fail the ends_with check or change the count
    // of 4 × 200 = 800.
    StderrLogSink sink(fd);
    const std::string text(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) sink.write({"s", "c", Level::error, text});
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(readAll(fd));
    close(fd);
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) ASSERT_TRUE(l.ends_with(" s [c] error: " + text)) << l;
    EXPECT_EQ(count, 800);
}

// `writer`, filled in pieces of `fillPiece` bytes and then made blocking with nobody reading
// `reader`, as stderr may be: the sink's lines to it are dropped within a short wait each, and once
// `reader` is drained the next line arrives whole.
void expectUndrainedDropsLinesThenWritesAgain(int reader, int writer, std::size_t fillPiece) {
    // Non-blocking only for the filling, so that the write to a full descriptor fails and ends the
    // loop instead of waiting for a reader.
    fcntl(writer, F_SETFL, O_NONBLOCK);
    const std::string fill(fillPiece, 'f');
    while (write(writer, fill.data(), fill.size()) > 0) {
    }
    // Blocking again, so a sink that simply called write() would hang here.
    fcntl(writer, F_SETFL, 0);

    StderrLogSink sink(writer);
    const auto start = steady_clock::now();
    for (int i = 0; i < 20; ++i) sink.write({"s", "c", Level::error, "dropped"});
    // 20 lines in under 2 seconds leaves less than 100 ms on average for each dropped line.
    EXPECT_LT(steady_clock::now() - start, seconds(2));

    // Lets the draining loop end once nothing is left, and makes the read after the next line fail
    // rather than hang if that line was dropped.
    fcntl(reader, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    while (read(reader, buffer, sizeof buffer) > 0) {
    }
    sink.write({"s", "c", Level::error, "after"});
    const ssize_t n = read(reader, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    EXPECT_TRUE(std::string(buffer, static_cast<std::size_t>(n)).ends_with(" s [c] error: after\n"));
}

TEST(StderrLogSink, UndrainedPipeDropsLinesInsteadOfBlocking) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // On Linux a pipe takes a write of up to 4096 bytes whole or not at all, so the filling leaves
    // no partly written piece.
    expectUndrainedDropsLinesThenWritesAgain(p[0], p[1], 4096);
    close(p[0]);
    close(p[1]);
}

// Whatever the descriptor is, each line arrives whole and in order; the reader is drained as the
// lines come, so none may be dropped.
TEST(StderrLogSink, EachKindOfDescriptorGetsEveryLineWhole) {
    // The same descriptor as reader and writer marks the file case, which is read back once at the
    // end rather than line by line.
    struct Case {
        const char* name;
        int reader;
        int writer;
    };
    int pipeEnds[2], socketEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socketEnds), 0);
    const int file = tempFd();
    ASSERT_GE(file, 0);
    const Case cases[] = {{"file", file, file}, {"pipe", pipeEnds[0], pipeEnds[1]}, {"socket", socketEnds[0], socketEnds[1]}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StderrLogSink sink(c.writer);
        std::string got;
        char buffer[4096];
        for (int i = 0; i < 50; ++i) {
            sink.write({"s", "c", Level::error, "line " + std::to_string(i)});
            // The file's one offset stands behind the line just written, so a read here would find
            // nothing.
            if (c.reader == c.writer) continue;
            // Emptied after each short line, so neither the pipe nor the socket can fill up and
            // give the sink a reason to drop one.
            const ssize_t n = read(c.reader, buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            got.append(buffer, static_cast<std::size_t>(n));
        }
        if (c.reader == c.writer) got = readAll(c.reader);
        std::istringstream lines(got);
        int count = 0;
        for (std::string l; std::getline(lines, l); ++count)
            ASSERT_TRUE(l.ends_with(" s [c] error: line " + std::to_string(count))) << l;
        EXPECT_EQ(count, 50);
    }
    for (const int fd : {pipeEnds[0], pipeEnds[1], socketEnds[0], socketEnds[1], file}) close(fd);
}

TEST(StderrLogSink, UndrainedSocketDropsLinesInsteadOfBlocking) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const int small = 4096;
    // A small send buffer fills after few writes; the pieces are smaller than for the pipe to suit
    // it.
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    expectUndrainedDropsLinesThenWritesAgain(ends[0], ends[1], 1024);
    close(ends[0]);
    close(ends[1]);
}

// The text has the form systemd gives JOURNAL_STREAM, device and inode in decimal: device 66 and
// inode 1200 make "66:1200". The whole text must match, so "66:1200x" is refused, as are an empty
// and a null one.
TEST(JournalStream, MatchesOnlyTheDescriptorsDeviceAndInode) {
    int fd = tempFd();
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string otherInode = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const std::string trailing = same + "x";
    EXPECT_TRUE(isJournalStream(same.c_str(), fd));
    EXPECT_FALSE(isJournalStream(otherInode.c_str(), fd));
    EXPECT_FALSE(isJournalStream(trailing.c_str(), fd));
    EXPECT_FALSE(isJournalStream("", fd));
    EXPECT_FALSE(isJournalStream(nullptr, fd));
    close(fd);
    // The text is still the one that matched above, but a closed descriptor has no device or inode
    // to compare it with.
    EXPECT_FALSE(isJournalStream(same.c_str(), fd)); // closed descriptor
}

// Compares pointers, so the default must come back as the same object, not a new one like it. This
// relies on the default being installed when the test starts, so other tests must put it back.
TEST(Sink, NullRestoresTheDefault) {
    auto original = currentSink();
    auto memory = std::make_shared<testing::MemoryLogSink>();
    setSink(memory);
    EXPECT_EQ(currentSink(), memory);
    setSink(nullptr);
    EXPECT_EQ(currentSink(), original);
}

} // namespace
} // namespace muvelo::platform::log
