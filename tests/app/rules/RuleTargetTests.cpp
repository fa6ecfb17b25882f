// The rule target resolver over real files the test makes and a scripted component scan.
#include "app/rules/RuleTargetResolver.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>

namespace muvelo {
namespace {

namespace fs = std::filesystem;

// Gives an empty answer for any path, so identifiers in these tests come from the files and not
// from a signing tool.
struct NoToolIdentities final : ToolIdentitySource {
    asio::awaitable<Answer> signingIdentifier(std::string) override { co_return Answer{}; }
};
// Finds no installed application, which keeps the results independent of the machine the test runs
// on.
struct NoLocator final : InstalledAppLocator {
    std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }
};
// Answers one main app and one helper, after the main actor runs again.
struct ScriptedScan final : RuleComponentScan {
    std::vector<std::string> scanned;
    asio::awaitable<std::vector<ComponentScanner::ScannedComponent>> scan(std::string path) override {
        scanned.push_back(path);
        // Suspends once, so the resolver has to wait for the scan and continue in a later turn of
        // the executor instead of getting the result at once.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // The same two components come back for any path. A component count of 2 therefore means
        // "was scanned" and 0 means "was not".
        co_return std::vector<ComponentScanner::ScannedComponent>{
            {"1", "org.example.viewer", "Viewer", path, ComponentScanner::ComponentType::mainApp, {}},
            {"2", "org.example.viewer.helper", "Helper", path + "/Contents/Helper", ComponentScanner::ComponentType::helperApp, {}}};
    }
};

TEST(RuleTargets, ResolvedKindsAndOnlyAnAppAsGivenIsScanned) {
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    // Puts the main actor on virtual time for this test. The last line of the test installs the
    // real one again, so that later tests in the process do not use an executor that is gone.
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    NoToolIdentities identities;
    NoLocator locator;
    AppResolver resolver(identities, locator, vt.clock());
    ScriptedScan scan;
    testsupport::TempDir dir;
    fs::create_directories(dir.file("Viewer.app/Contents"));
    dir.write("Viewer.app/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>org.example.viewer</string>"
              "<key>CFBundleName</key><string>Viewer</string></dict></plist>");
    fs::create_directories(dir.file("bin"));
    // A copy of a real system program, with its permissions, so the resolver sees a true
    // executable and not a text file. The same copy is used below in a folder of its own.
    fs::copy_file("/bin/true", dir.file("bin/tool"));
    fs::create_directories(dir.file("Editor"));
    fs::copy_file("/bin/true", dir.file("Editor/editor"));
    fs::create_directories(dir.file("folder"));
    // Its Exec names the tool in the shared bin folder, which by itself resolves to a command-line
    // tool. Through the entry it must still come out as an app.
    dir.write("viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=" + dir.file("bin/tool") + "\n");

    // Runs one resolution to its end and folds the outcome into one value: a target, or the case
    // of the ResolveFailure that was thrown.
    const auto resolve = [&](const std::string& path) -> std::variant<RuleTargetResolver::Target, ResolveFailure::Case> {
        // Stays empty if the coroutine never finishes, which the check after the run reports. The
        // notFound at the end just gives the helper something to return then.
        std::optional<std::variant<RuleTargetResolver::Target, ResolveFailure::Case>> result;
        auto task = platform::runtime::Task<void>::spawn(vt.executor(), [&]() -> asio::awaitable<void> {
            try {
                result = co_await RuleTargetResolver::resolve(path, resolver, scan);
            } catch (const ResolveFailure& failure) {
                result = failure.failureCase();
            }
        });
        vt.runUntilIdle();
        EXPECT_TRUE(result) << "the resolution did not end";
        return result.value_or(ResolveFailure::Case::notFound);
    };

    // A components value of 0 also says that no scan is expected. Those rows leave the identifier
    // empty and it is not compared.
    struct Case {
        const char* what;
        std::string path;
        AppType type;
        std::size_t components;
        std::string bundleID;
    };
    // Both bundle rows name the same folder and both resolve to an app, but the path with the
    // slash is not the app's path as given, so it gets no scan. The desktop entry has no
    // identifier inside and takes its file name, "viewer".
    const std::vector<Case> cases{
        {"an app bundle", dir.file("Viewer.app"), AppType::app, 2, "org.example.viewer"},
        {"a desktop entry", dir.file("viewer.desktop"), AppType::app, 2, "viewer"},
        {"a bundle with a trailing slash", dir.file("Viewer.app") + "/", AppType::app, 0},
        {"a tool in a shared bin folder", dir.file("bin/tool"), AppType::cli, 0},
        {"a program by its file outside an installer's folder", dir.file("Editor/editor"), AppType::cli, 0},
        {"a folder", dir.file("folder"), AppType::directory, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scan object is shared by the rows, so its list is emptied before each one or the
        // size check would count earlier paths.
        scan.scanned.clear();
        const auto outcome = resolve(c.path);
        ASSERT_TRUE(std::holds_alternative<RuleTargetResolver::Target>(outcome));
        const auto& target = std::get<RuleTargetResolver::Target>(outcome);
        EXPECT_EQ(target.appType, c.type);
        EXPECT_EQ(target.components.size(), c.components);
        // One scan for a target with components, none otherwise: this catches a scan whose result
        // was thrown away as well as one that is missing.
        EXPECT_EQ(scan.scanned.size(), c.components ? 1u : 0u);
        if (c.components) {
            EXPECT_EQ(target.components.front().type, ComponentScanner::ComponentType::mainApp) << "the main app first";
            EXPECT_EQ(target.bundleID, c.bundleID);
        }
    }
    scan.scanned.clear();
    const auto missing = resolve(dir.file("Gone.app"));
    ASSERT_TRUE(std::holds_alternative<ResolveFailure::Case>(missing));
    EXPECT_EQ(std::get<ResolveFailure::Case>(missing), ResolveFailure::Case::notFound);
    EXPECT_TRUE(scan.scanned.empty()) << "nothing is scanned for a failure";
    // Checked directly on the mapping, because none of the files above resolves to an XPC service
    // or an app extension.
    EXPECT_EQ(RuleTargetResolver::appType(ResolvedApp::Type::xpc), AppType::xpcService);
    EXPECT_EQ(RuleTargetResolver::appType(ResolvedApp::Type::appex), AppType::appExtension);
    MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
}

} // namespace
} // namespace muvelo
