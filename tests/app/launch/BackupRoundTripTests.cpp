// A backup carries the settings the running services hold: exported from one profile, imported into a
// fresh one, they are what that profile's services hold at once and after the next launch.
#include "app/automation/WiFiMonitorService.h"
#include "app/backup/ConfigBackupService.h"
#include "app/configuration/StoredActiveRouting.h"
#include "app/launch/AppGraph.h"
#include "app/launch/BackupWiring.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/SettingsWiring.h"
#include "app/settings/AppearanceMode.h"
#include "app/settings/LaunchAtLoginService.h"
#include "app/settings/SettingsEditingService.h"
#include "app/testing/ProxyLatencyTester.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/system/UserFolders.h"
#include "tests/support/Eventually.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QPalette>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace muvelo {
namespace {

constexpr const char* roundTripStartKey = "autoStartExtension";

// The settings a user sets on the running services, and reads back from them.
struct CarriedSettings {
    bool launchAtLogin = false;
    bool switchesAutomatically = false;
    AppearanceMode appearance = AppearanceMode::system;
    bool startsProxy = false;
    std::string testURL;
};

// The round trip measures nothing.
struct RoundTripUnmeasuredProbe final : ProxyLatencyTester::Probe {
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        co_return ProxyLatencyTester::LatencyResult{};
    }
};

// One launch of the app over the test's user folders: a graph, the launched app over it (its store in
// memory), its latency tester and the backups over them. Made once the last one is gone, it is the next launch over what
// that one left.
class RoundTripLaunch {
public:
    RoundTripLaunch(testsupport::TestConfiguration& configuration, platform::runtime::testing::VirtualTimeExecutor& vt,
                    MainActor actor)
        : vt_(vt), graph_(configuration.make(actor)), app_(std::make_unique<MuveloApp>(services_, graph_)),
          latency_(std::make_shared<RoundTripUnmeasuredProbe>(), platform::defaults::UserDefaults::standard(), actor.clock()),
          backups_(graph_, graph_.automation().wifi(), latency_, platform::defaults::UserDefaults::standard(), std::nullopt,
                   actor) {
        QObject::connect(&latency_, &ProxyLatencyTester::changed, [this] { ++testerChanges_; });
    }

    // Runs `body` on the test's actor until it ends. The import's push reads the kill switch's filter
    // from a MuveloCore that is not there: the answer comes through Qt's events, and the read's bound
    // passes on the actor's clock, which runs on while the test waits.
    template <class Body>
    void run(Body body) {
        bool done = false;
        platform::runtime::Task<void>::spawn(vt_.executor(), [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        });
        vt_.runUntilIdle();
        ASSERT_TRUE(testsupport::eventually([&] {
            QCoreApplication::processEvents();
            if (!done) vt_.advance(platform::runtime::Seconds(0.1));
            return done;
        }));
    }

    // As the user sets them: the Launch at Login switch, the Automation page's switch, the look, the
    // start switch and the latency test URL.
    void set(const CarriedSettings& settings) {
        LaunchAtLoginService& login = graph_.settings().launchAtLogin();
        run([&]() -> asio::awaitable<void> { co_await login.setEnabled(settings.launchAtLogin); });
        graph_.automation().wifi().setAutoActivateEnabled(settings.switchesAutomatically);
        setAppearance(settings.appearance);
        platform::defaults::UserDefaults::standard().set(roundTripStartKey, settings.startsProxy);
        latency_.setTestURL(settings.testURL);
    }

    void setAppearance(AppearanceMode mode) { graph_.settings().environment().setAppearance(mode); }

    CarriedSettings read() {
        CarriedSettings read;
        run([&]() -> asio::awaitable<void> { co_await graph_.settings().launchAtLogin().refresh(); });
        read.launchAtLogin = graph_.settings().launchAtLogin().isEnabled();
        read.switchesAutomatically = graph_.automation().wifi().autoActivateEnabled();
        read.appearance = graph_.settings().environment().appearance();
        read.startsProxy = platform::defaults::UserDefaults::standard().boolForKey(roundTripStartKey);
        read.testURL = latency_.testURL();
        EXPECT_EQ(platform::defaults::UserDefaults::standard()
                      .string(StoredActiveRouting::testURLDefaultsKey)
                      .value_or(StoredActiveRouting::defaultConnectivityCheckURL),
                  read.testURL)
            << "the running tester's URL is the stored one";
        return read;
    }
    // How often the running tester told its pages to draw again.
    int testerChanges() const { return testerChanges_; }

    ConfigBackupService& service() {
        ConfigBackupService* service = backups_.service();
        if (!service) throw std::runtime_error("the launched app has no store open");
        return *service;
    }

private:
    platform::runtime::testing::VirtualTimeExecutor& vt_;
    testsupport::QuietLaunchServices services_;
    AppGraph& graph_;
    std::unique_ptr<MuveloApp> app_;
    ProxyLatencyTester latency_;
    BackupWiring backups_;
    int testerChanges_ = 0;
};

std::string autostartEntryPath() {
    return platform::system::userConfigFolder() + "/autostart/" + XdgAutostartLoginItem::fileName;
}

// What a first launch finds: no autostart entry and none of the carried defaults.
void forgetCarriedSettings() {
    auto& defaults = platform::defaults::UserDefaults::standard();
    for (const char* key : {AppearanceDefaults::key, WiFiMonitorService::autoActivateKey,
                            WiFiMonitorService::legacyAutoActivateKey, roundTripStartKey,
                            StoredActiveRouting::testURLDefaultsKey}) {
        defaults.removeObject(key);
    }
    std::error_code ignored;
    std::filesystem::remove(autostartEntryPath(), ignored);
}

bool roundTripWindowIsDark() { return QApplication::palette().color(QPalette::Window).lightness() < 128; }

TEST(BackupRoundTrip, TheSettingsOfTheRunningServicesComeBackInAFreshProfileAndHoldAfterARelaunch) {
    testsupport::isolateUserFolders();
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor actor(vt.executor(), vt.clock());
    // The graph's own tasks and bounds run on the test's actor too, as on the app's main actor.
    struct Installed {
        MainActor previous = MainActor::current();
        explicit Installed(MainActor actor) { MainActor::install(std::move(actor)); }
        ~Installed() { MainActor::install(previous); }
    } installed(actor);
    testsupport::TestConfiguration configuration;
    // The graph's tasks that still sleep wake to find it gone, before the actor goes.
    struct Ending {
        testsupport::TestConfiguration& configuration;
        platform::runtime::testing::VirtualTimeExecutor& vt;
        ~Ending() {
            forgetCarriedSettings();
            configuration.reset();
            vt.advance(platform::runtime::Seconds(600));
        }
    } ending{configuration, vt};
    testsupport::TempDir folder;
    const std::string autostartEntry = autostartEntryPath();

    // A fresh profile turns automatic switching on and the rest off: each row differs from it somewhere.
    const struct {
        const char* name;
        CarriedSettings settings;
    } rows[] = {
        {"all on", {true, true, AppearanceMode::dark, true, "http://example.com/all-on"}},
        {"all off", {false, false, AppearanceMode::light, false, "http://example.com/all-off"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        forgetCarriedSettings();
        const std::string file = folder.file(std::string("backup-") + row.name + ".json");
        {
            RoundTripLaunch exporting(configuration, vt, actor);
            exporting.set(row.settings);
            exporting.run([&]() -> asio::awaitable<void> { co_await exporting.service().exportBackup(file); });
            // The other look once exported, which the windows keep until a look is applied again.
            exporting.setAppearance(row.settings.appearance == AppearanceMode::dark ? AppearanceMode::light
                                                                                    : AppearanceMode::dark);
        }

        forgetCarriedSettings();
        {
            RoundTripLaunch importing(configuration, vt, actor);
            ASSERT_FALSE(importing.read().launchAtLogin) << "a fresh profile";
            ASSERT_NE(roundTripWindowIsDark(), row.settings.appearance == AppearanceMode::dark) << "the look before the import";
            std::ifstream in(file, std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            ASSERT_FALSE(text.empty());
            ConfigBackupService& service = importing.service();
            const BackupImportPlan plan = service.makePlan(service.decodeValidated(text));
            const int changesBefore = importing.testerChanges();
            importing.run([&]() -> asio::awaitable<void> { (void)co_await service.importBackup(plan, {}); });
            const CarriedSettings now = importing.read();
            EXPECT_EQ(now.testURL, row.settings.testURL) << "the running tester's, at once";
            EXPECT_GT(importing.testerChanges(), changesBefore) << "and its pages are told";
            EXPECT_EQ(now.launchAtLogin, row.settings.launchAtLogin) << "the login item itself";
            EXPECT_EQ(now.switchesAutomatically, row.settings.switchesAutomatically) << "the running monitor";
            EXPECT_EQ(roundTripWindowIsDark(), row.settings.appearance == AppearanceMode::dark) << "the look applies at once";
        }

        RoundTripLaunch relaunched(configuration, vt, actor);
        const CarriedSettings after = relaunched.read();
        EXPECT_EQ(after.launchAtLogin, row.settings.launchAtLogin);
        EXPECT_EQ(std::filesystem::exists(autostartEntry), row.settings.launchAtLogin);
        EXPECT_EQ(after.switchesAutomatically, row.settings.switchesAutomatically);
        EXPECT_EQ(after.appearance, row.settings.appearance);
        EXPECT_EQ(roundTripWindowIsDark(), row.settings.appearance == AppearanceMode::dark) << "the stored look at launch";
        EXPECT_EQ(after.startsProxy, row.settings.startsProxy);
        EXPECT_EQ(after.testURL, row.settings.testURL);
    }
}

} // namespace
} // namespace muvelo
