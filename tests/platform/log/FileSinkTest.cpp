#include "platform/log/FileLogSink.h"
#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace muvelo::platform::log {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

Record line(const std::string& text) { return Record{"com.ravik.Muvelo.MuveloCore", "lifecycle", Level::error, text}; }

// The file is the owner's only, goes on where a run before left it, and turns into ".1" once a line
// takes it past its limit, so it and its one older copy stay near the limit whatever is logged.
TEST(FileLogSink, AppendsPrivatelyAndTurnsPastItsLimit) {
    testsupport::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "MuveloCore.log";
    std::ofstream(path) << "an earlier run\n";
    {
        FileLogSink sink(path.string(), 200);
        ASSERT_TRUE(sink.isOpen());
        sink.write(line("first"));
        EXPECT_NE(contentOf(path).find("an earlier run\n"), std::string::npos);
        EXPECT_NE(contentOf(path).find("[lifecycle] error: first\n"), std::string::npos);
        for (int i = 0; i < 20; ++i) sink.write(line("line " + std::to_string(i)));
    }
    ASSERT_TRUE(fs::exists(path.string() + ".1"));
    EXPECT_LE(fs::file_size(path), 200u + 120u) << "at most one line past the limit";
    EXPECT_LE(fs::file_size(path.string() + ".1"), 200u + 120u);
    EXPECT_NE((contentOf(path) + contentOf(path.string() + ".1")).find("line 19"), std::string::npos) << "the newest line is kept";
    EXPECT_EQ(contentOf(path.string() + ".1").find("an earlier run"), std::string::npos) << "only one older copy is kept";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link in the log's place is not followed: the lines go nowhere rather than into its target.
TEST(FileLogSink, NeverWritesThroughALink) {
    testsupport::TempDir dir;
    const fs::path target = fs::path(dir.path()) / "elsewhere";
    std::ofstream(target) << "kept\n";
    const fs::path path = fs::path(dir.path()) / "MuveloCore.log";
    fs::create_symlink(target, path);
    FileLogSink sink(path.string());
    EXPECT_FALSE(sink.isOpen());
    sink.write(line("not here"));
    EXPECT_EQ(contentOf(target), "kept\n");
}

} // namespace
} // namespace muvelo::platform::log

namespace muvelo::platform::log {
namespace {

// What stands at the log's path: a regular file of this user's is written (and narrowed to 0600); a
// FIFO, with a reader or without, a link, a folder or another user's file is refused at once with its
// reason, and nothing is written to it.
TEST(FileLogSink, OnlyARegularFileOfItsOwnIsUsedAndNothingElseHoldsItsOpening) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string refusal;  // empty: written
    };
    std::vector<Case> cases{
        {"a new file", [](const fs::path&) {}, ""},
        {"a file others may read", [](const fs::path& p) { std::ofstream(p) << "earlier\n"; ::chmod(p.c_str(), 0644); }, ""},
        {"a FIFO nobody reads", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is a FIFO, not a regular file"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
        {"a link to a file", [](const fs::path& p) { std::ofstream(p.string() + ".target") << "kept\n"; fs::create_symlink(p.string() + ".target", p); },
         "it is a symbolic link"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's file", [](const fs::path& p) { std::ofstream(p) << "theirs\n"; ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
                         "it belongs to another user (uid 65534)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path path = fs::path(dir.path()) / "MuveloCore.log";
        c.make(path);
        const auto before = fs::exists(fs::symlink_status(path)) && fs::is_regular_file(fs::symlink_status(path)) ? contentOf(path) : std::string();
        FileLogSink sink(path.string());
        EXPECT_EQ(sink.isOpen(), c.refusal.empty());
        EXPECT_EQ(sink.refusal(), c.refusal);
        EXPECT_EQ(sink.write(line("a line")), c.refusal.empty());
        if (c.refusal.empty()) {
            EXPECT_EQ(contentOf(path), before + contentOf(path).substr(before.size())) << "appended";
            EXPECT_NE(contentOf(path).find("a line"), std::string::npos);
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(contentOf(path), before) << "left as it was";
        }
    }
}

// A FIFO someone reads is no log file either: it is refused, and the reader gets nothing.
TEST(FileLogSink, AFIFOWithAReaderIsRefusedToo) {
    testsupport::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "MuveloCore.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    FileLogSink sink(path.string());
    EXPECT_FALSE(sink.isOpen());
    EXPECT_EQ(sink.refusal(), "it is a FIFO, not a regular file");
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "no writer is left and nothing was written";
    ::close(reader);
}

} // namespace
} // namespace muvelo::platform::log
