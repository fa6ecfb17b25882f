// MuveloCore started where another program (another user's MuveloCore, say) already listens on the
// local proxy's port: in a network namespace of the test's own, where the default port is free
// unless the test holds it.

#include "platform/capture/CoreSettings.h"
#include "platform/host/LocalProxyPort.h"
#include "platform/provider/TunnelManager.h"
#include "tests/extension/provider/CoreHostRun.h"
#include "tests/support/Commands.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace muvelo {
namespace {

using testsupport::readWholeFile;
using testsupport::runShell;

// A TCP socket in the named namespace (made on a thread that enters it), listening on
// 127.0.0.1:port when `listening`, else connected to it; -1 when that failed.
int corePortSocketIn(const std::string& ns, std::uint16_t port, bool listening) {
    int result = -1;
    // setns moves only the calling thread, so the test itself stays in its own namespace. The
    // socket keeps the namespace it was made in after the thread ends, and the join makes `result`
    // ready to read.
    std::thread([&] {
        const int space = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0 || ::setns(space, CLONE_NEWNET) != 0) return;
        ::close(space);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool done = listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                                          ::listen(fd, 4) == 0
                                    : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (done) result = fd;
        else ::close(fd);
    }).join();
    return result;
}

// Gives each test a namespace where `holder` already listens on the default proxy port. TearDown
// runs after a skipped or failed SetUp too, so it undoes only what the fields say was done.
class CoreLocalPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !testsupport::haveTool("ip")) GTEST_SKIP() << "needs root and ip for a network namespace";
        ns = "mvport" + std::to_string(::getpid());
        ASSERT_EQ(runShell("ip netns add " + ns + " && ip -n " + ns + " link set lo up"), 0);
        made = true;
        holder = corePortSocketIn(ns, platform::capture::defaultLocalProxyPort, true);
        ASSERT_GE(holder, 0) << "the default port could not be held";
        output = (std::filesystem::temp_directory_path() / ("mvport-" + std::to_string(::getpid()) + ".log")).string();
        // The path depends only on the pid, so text left from an earlier run could satisfy the
        // searches in the tests.
        std::filesystem::remove(output);
    }
    void TearDown() override {
        if (holder >= 0) ::close(holder);
        // Deleting the name does not end the processes inside, so a MuveloCore left by a failed
        // assertion is killed first.
        if (made) runShell("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done; ip netns del " + ns);
        if (!output.empty()) std::filesystem::remove(output);
    }
    // The prefix runs MuveloCore inside `ns`. With -1 it moves to another port when the default is
    // busy; the busy port given explicitly makes it refuse to start.
    corehost::Launch launchIn(int localPort) const {
        corehost::Launch how;
        how.prefix = {"ip", "netns", "exec", ns};
        how.output = output;
        how.localPort = localPort;
        return how;
    }

    std::string ns, output;
    bool made = false;
    int holder = -1;
};

TEST_F(CoreLocalPort, WithTheDefaultInUseItListensOnItsUsersOwnPortAndSaysSo) {
    corehost::Run run;
    corehost::launch(run, "port-moved", launchIn(-1));
    ASSERT_FALSE(HasFatalFailure()) << readWholeFile(output);
    // SetUp demands root and the process runs as the same user, so both sides derive the port from
    // the same uid.
    const std::uint16_t own = platform::host::userLocalProxyPort(::geteuid());
    // MuveloCore's log is written off the thread that starts the proxy: its lines may follow the start.
    const std::string listening = "local proxy (SOCKS5 and HTTP) on 127.0.0.1:" + std::to_string(own);
    // Only the listening line is waited for. The message about the move is searched in the read
    // that follows, so it has to be written no later than this line.
    EXPECT_TRUE(testsupport::eventually([&] { return readWholeFile(output).find(listening) != std::string::npos; }));
    const std::string log = readWholeFile(output);
    EXPECT_NE(log.find("The local proxy's port 24180 is in use (another user's MuveloCore or another program listens "
                       "there): this one listens on port " + std::to_string(own) + ", this user's own; set local_port in " +
                       (run.root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf").string() + " to choose another"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(listening), std::string::npos) << log;
    // The log only claims a listener; connecting from inside `ns` proves it, since each namespace
    // has a loopback of its own.
    const int client = corePortSocketIn(ns, own, false);
    EXPECT_GE(client, 0) << "nothing listens on " << own;
    if (client >= 0) ::close(client);
    // What the app is told on the control socket is where it listens: the moved port, not the default.
    std::promise<std::vector<platform::provider::HostEndpoint>> told;
    platform::provider::fetchLocalProxyEndpoints(
        [&told](std::vector<platform::provider::HostEndpoint> endpoints, std::optional<platform::provider::ProviderError>) {
            told.set_value(std::move(endpoints));
        });
    auto answer = told.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), (std::vector<platform::provider::HostEndpoint>{{"127.0.0.1", std::to_string(own)}}));
    corehost::stop(run);
}

TEST_F(CoreLocalPort, APortSetInTheSettingsAndInUseStopsTheStartNamingAFreeOne) {
    corehost::Run run;
    // Called directly because corehost::launch asserts an empty error, and here one is expected.
    // The port is the same 24180 that the other test finds busy, but as a setting it is not
    // swapped for another.
    EXPECT_NE(run.launch(launchIn(platform::capture::defaultLocalProxyPort), "port-set"), "");
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    // The process is reaped, so -1 makes corehost::stop skip its exit checks, which would demand
    // status 0 where this run ended with 1.
    run.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string log = readWholeFile(output);
    EXPECT_NE(log.find("MuveloCore cannot start: The local proxy's port 24180 (local_port in " +
                       (run.root / "XDG_CONFIG_HOME" / "muvelo" / "core.conf").string() +
                       ") is in use by another program: set local_port there to a free port, such as 24181"),
              std::string::npos)
        << log;
    corehost::stop(run);
}

} // namespace
} // namespace muvelo
