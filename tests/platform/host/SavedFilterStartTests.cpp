// A content filter saved enabled before the host starts: switched on under transparent capture, left
// off under the local proxy, where it would hold nothing (as an enabled save is refused there).
#include "platform/host/ExtensionHost.h"
#include "platform/host/HostFlowSource.h"
#include "platform/provider/SavedConfiguration.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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
            host.shutdown();
        }
        // What was saved stays as saved: the same file switches the filter on under transparent capture.
        EXPECT_TRUE(provider::ConfigurationFile(options.paths.configurationFile).load().filter->isEnabled);
        fs::remove_all(dir);
    }
}

} // namespace
} // namespace muvelo::platform::host
