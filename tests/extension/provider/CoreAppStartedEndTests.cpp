// The app's "Stop Proxy & Quit" ends MuveloCore only where the app brought it up as the user's own
// process: a host of another program is left running; one of this program ends, and is gone as a
// process once the answer comes.

#include "platform/provider/HostPaths.h"
#include "platform/provider/SystemExtension.h"
#include "platform/provider/detail/HostClient.h"
#include "tests/extension/provider/CoreHostRun.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <string>

namespace muvelo {
namespace {

namespace pp = platform::provider;

// The answer of endAppStartedHost with MuveloCore's program taken to be `program`.
std::optional<bool> endedWith(const std::string& program) {
    pp::SystemExtensionConfiguration configuration;
    configuration.coreExecutable = program;
    configuration.startTimeLimit = std::chrono::seconds(30);
    pp::SystemExtensionManager::shared().configure(configuration);
    std::promise<bool> answered;
    pp::SystemExtensionManager::shared().endAppStartedHost([&answered](bool ended) { answered.set_value(ended); });
    auto answer = answered.get_future();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

TEST(CoreAppStartedEnd, AHostOfAnotherProgramIsLeftRunningAndOneOfThisProgramEnds) {
    corehost::Run run;
    corehost::launch(run, "app-started-end");
    ASSERT_FALSE(HasFatalFailure());
    pp::detail::setSystemExtensionSocket(pp::HostPaths::forMode(pp::HostMode::user).controlSocket, pp::HostMode::user);

    EXPECT_EQ(endedWith("/bin/true"), false) << "not this copy's MuveloCore";
    EXPECT_EQ(::kill(run.pid, 0), 0) << "left running";

    EXPECT_EQ(endedWith(MUVELO_CORE_PATH), true);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, run.pid) << "the process has ended by the time the answer comes";
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    run.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.manager.reset();
    run.stop();
}

} // namespace
} // namespace muvelo
