#include "platform/log/FileLogSink.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
