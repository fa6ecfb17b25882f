// A content filter saved enabled before the host starts: switched on under transparent capture, left
// off under the local proxy, where it would hold nothing (as an enabled save is refused there).
#include "platform/host/ExtensionHost.h"
#include "platform/host/HostFlowSource.h"
#include "platform/provider/SavedConfiguration.h"
#include "platform/provider/Frames.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace muvelo::platform::host {
namespace {

namespace fs = std::filesystem;

class StartCountingFilter final : public provider::FilterDataProviderBase {
public:
    explicit StartCountingFilter(std::atomic<int>& starts) : starts_(starts) {}
    void startFilter(provider::ErrorCompletion completion) override {
        ++starts_;
        completion(std::nullopt);
    }
    void stopFilter(int, std::function<void()> completion) override { completion(); }
    provider::FilterNewFlowVerdict handleNewFlow(const provider::FilterSocketFlow&) override {
        return provider::FilterNewFlowVerdict::allowVerdict();
    }

private:
    std::atomic<int>& starts_;
};

// The filter's "isEnabled" in config.load's reply; none when no reply came.
std::optional<bool> loadedFilterEnabled(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::optional<bool> enabled;
    std::string frame;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        provider::wire::writeFrame(fd, R"({"id":1,"op":"config.load"})") &&
        provider::wire::readFrame(fd, frame) == provider::wire::FrameRead::frame) {
        const auto reply = nlohmann::json::parse(frame, nullptr, false);
        const auto filter = reply.is_object() ? reply.value("/configurations/filter"_json_pointer, nlohmann::json())
                                              : nlohmann::json();
        if (filter.is_object() && filter.contains("isEnabled")) enabled = filter["isEnabled"].get<bool>();
    }
    ::close(fd);
    return enabled;
}

TEST(ExtensionHostSavedFilter, ASavedEnabledFilterStartsOnlyUnderTransparentCapture) {
    struct Row {
        FlowSourceKind source;
        const char* name;
        bool started;
    };
    for (const Row row : {Row{FlowSourceKind::transparent, "transparent", true}, Row{FlowSourceKind::local, "local", false}}) {
        SCOPED_TRACE(row.name);
        const fs::path dir = fs::temp_directory_path() / ("muvelo-saved-filter-" + std::string(row.name) + "-" +
                                                          std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "run");
        fs::permissions(dir / "run", fs::perms::owner_all);
        HostOptions options = HostOptions::forMode(provider::HostMode::user);
        options.paths = {(dir / "run" / "control").string(), (dir / "state" / "configuration.json").string()};
        options.peers.ownerUID = ::getuid();
        options.flowSource = row.source;
        provider::SavedConfigurations saved;
        saved.filter = provider::SavedFilterConfiguration{"filter", true, provider::FilterProviderConfiguration{}};
        provider::ConfigurationFile(options.paths.configurationFile).save(saved);
        std::atomic<int> starts{0};
        ProviderFactory factory;
        factory.makeFilterDataProvider = [&starts] { return std::make_shared<StartCountingFilter>(starts); };
        {
            ExtensionHost host(options, factory);
            host.start();
            EXPECT_EQ(host.filterDataProvider() != nullptr, row.started);
            // The start runs on the shared executor; a filter that is never made is never started.
            if (row.started) EXPECT_TRUE(testsupport::eventually([&] { return starts.load() == 1; }));
            else EXPECT_EQ(starts.load(), 0);
            // The app reads the filter's state from config.load: it says what runs.
            EXPECT_EQ(loadedFilterEnabled(options.paths.controlSocket), row.started);
            host.shutdown();
        }
        // What was saved stays as saved: the same file switches the filter on under transparent capture.
        EXPECT_TRUE(provider::ConfigurationFile(options.paths.configurationFile).load().filter->isEnabled);
        fs::remove_all(dir);
    }
}

} // namespace
} // namespace muvelo::platform::host
