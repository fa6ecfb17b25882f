// The live tests' MuveloCore and peers started through the test support end with the test program,
// however it ends: a program killed at its time limit leaves no child running to answer the next run.
// The test starts this program again as the parent to kill; that parent starts the child.
#include "tests/support/CoreProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

constexpr const char* parentRunVariable = "MUVELO_TEST_CHILD_PID_FILE";

// Run only as the parent: starts the child from a thread that ends at once (the death signal must
// follow the program, not that thread), tells its pid and waits to be killed.
TEST(TestChildParent, StartsTheChildAndWaitsToBeKilled) {
    const char* pidFile = std::getenv(parentRunVariable);
    if (pidFile == nullptr) return;
    std::optional<pid_t> child;
    std::thread([&child] { child = testsupport::spawnEndingWithThisProgram({"sleep", "600"}); }).join();
    ASSERT_TRUE(child);
    const std::string written = std::string(pidFile) + ".new";
    std::ofstream(written) << *child;
    fs::rename(written, pidFile);
    EXPECT_FALSE(testsupport::eventually([] { return false; }, std::chrono::seconds(120))) << "not killed";
}

TEST(TestChildProcess, EndsWhenTheProgramThatStartedItIsKilled) {
    if (std::getenv(parentRunVariable) != nullptr) return;
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> words{self, "--gtest_filter=TestChildParent.*"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables{std::string(parentRunVariable) + "=" + pidFile};
    for (char** at = environ; *at != nullptr; ++at) variables.emplace_back(*at);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t parent = -1;
    ASSERT_EQ(::posix_spawn(&parent, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(pidFile); })) << "the parent told no child";
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    EXPECT_FALSE(testsupport::processGone(child)) << "the child outlives the thread that asked for it";
    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    const bool ended = testsupport::eventually([&] { return testsupport::processGone(child); });
    EXPECT_TRUE(ended) << "the child ends with the program that started it";
    if (!ended) ::kill(child, SIGKILL);
}

} // namespace
} // namespace muvelo
