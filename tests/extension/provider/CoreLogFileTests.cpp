// MuveloCore started with a log file whose path holds something other than a file of its own: a FIFO
// nobody reads, a link, a file others may read. Its start is never held: the control socket answers,
// stderr says why the path is not used, and a file others may read is narrowed to 0600 and written.

#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

TEST(CoreLogFile, NothingAtTheLogPathHoldsTheStartAndWhatIsRefusedIsSaid) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string said;  // empty: the file is used
    };
    const Case cases[] = {
        {"a FIFO nobody reads", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "(it is a FIFO, not a regular file)"},
        {"a link", [](const fs::path& p) { std::ofstream(p.string() + ".target") << "kept\n"; fs::create_symlink(p.string() + ".target", p); },
         "(it is a symbolic link)"},
        {"a file others may read", [](const fs::path& p) { std::ofstream(p) << "earlier\n"; ::chmod(p.c_str(), 0644); }, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const fs::path log = fs::path(dir.path()) / "MuveloCore.log";
        c.make(log);
        corehost::Launch how;
        how.output = dir.file("stderr");
        how.arguments = {"--log-file=" + log.string()};
        corehost::Run run;
        corehost::launch(run, "logfile" + std::to_string(n++), how);
        const std::string stderrText = testsupport::readWholeFile(how.output);
        if (c.said.empty()) {
            EXPECT_EQ(stderrText.find("is not used"), std::string::npos) << stderrText;
            struct stat st {};
            ASSERT_EQ(::stat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_NE(testsupport::readWholeFile(log.string()).find("earlier\n"), std::string::npos);
            // The log is written by a thread of its own: its first lines come when they come.
            EXPECT_TRUE(testsupport::eventually([&] { return fs::file_size(log) > std::string("earlier\n").size(); }))
                << "its lines went on after the earlier run's";
        } else {
            EXPECT_NE(stderrText.find("MuveloCore: the log file " + log.string() + " is not used " + c.said + ": logging to stderr"),
                      std::string::npos)
                << stderrText;
        }
        if (fs::is_symlink(log)) EXPECT_EQ(testsupport::readWholeFile(log.string() + ".target"), "kept\n");
        corehost::stop(run);
    }
}

} // namespace
} // namespace muvelo
