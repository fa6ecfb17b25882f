// A MuveloCore that refuses to start is told at once, in its own words, rather than after the start's
// time limit as a host that "did not come up": the app starts it with a log file, and a start that
// ends before it serves is read back from there.

#include "platform/provider/HostPaths.h"
#include "platform/provider/SystemExtension.h"
#include "platform/provider/TunnelManager.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

namespace muvelo {
namespace {

namespace pp = platform::provider;
namespace fs = std::filesystem;

// The one answer of a request.
class OneAnswer final : public pp::SystemExtensionRequestDelegate {
public:
    pp::ReplacementAction actionForReplacingExtension(const pp::SystemExtensionRequest&, const pp::ExtensionProperties&,
                                                      const pp::ExtensionProperties&) override {
        return pp::ReplacementAction::cancel;
    }
    void requestNeedsUserApproval(const pp::SystemExtensionRequest&) override { answer.set_value(std::nullopt); }
    void requestDidFinish(const pp::SystemExtensionRequest&, pp::RequestResult) override { answer.set_value(std::nullopt); }
    void requestDidFail(const pp::SystemExtensionRequest&, const pp::ProviderError& error) override { answer.set_value(error); }
    std::promise<std::optional<pp::ProviderError>> answer;
};

TEST(CoreStartRefused, ALocalPortInUseIsToldAtOnceWithWhatToDo) {
    // The requests answer on the main queue.
    static platform::runtime::SerialQueue* main = new platform::runtime::SerialQueue("test.main.start-refused");
    platform::runtime::MainQueue::install([](std::function<void()> work) { main->async(std::move(work)); });
    const fs::path root = fs::temp_directory_path() / ("muvelo-start-refused-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // Another program holds the port the user set.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fs::create_directories(root / "config" / "muvelo");
    std::ofstream(root / "config" / "muvelo" / "core.conf")
        << "local_addresses = 127.0.0.1\nlocal_port = " << ntohs(address.sin_port) << "\n";
    pp::connectToHost(pp::HostMode::user);

    pp::SystemExtensionConfiguration configuration;
    configuration.coreExecutable = MUVELO_CORE_PATH;
    configuration.coreArguments = {"--source=local"};
    configuration.userServiceName = "muvelo-core-test-absent.service";
    // Far longer than this test waits: only a start seen to end answers in time.
    configuration.startTimeLimit = std::chrono::seconds(600);
    configuration.coreLogFile = (root / "state" / "muvelo" / "MuveloCore.log").string();
    pp::SystemExtensionManager::shared().configure(configuration);
    auto delegate = std::make_shared<OneAnswer>();
    auto answered = delegate->answer.get_future();
    auto request = pp::SystemExtensionRequest::activationRequest("com.ravik.Muvelo.MuveloCore");
    request->delegate = delegate;
    pp::SystemExtensionManager::shared().submitRequest(request);
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the start's end went unseen";
    const auto error = answered.get();
    ASSERT_TRUE(error) << "MuveloCore started on a port in use";
    EXPECT_TRUE(error->is(pp::errorDomain::systemExtension, static_cast<std::int64_t>(pp::SystemExtensionErrorCode::validationFailed)))
        << error->description();
    const std::string said = error->description();
    EXPECT_EQ(said.rfind("MuveloCore could not start: ", 0), 0u) << said;
    EXPECT_NE(said.find("is in use"), std::string::npos) << said;
    EXPECT_NE(said.find("set local_port"), std::string::npos) << "it says what to do: " << said;
    struct stat st {};
    ASSERT_EQ(::stat(configuration.coreLogFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the log is the user's only";
    ::close(holder);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root);
}

} // namespace
} // namespace muvelo
