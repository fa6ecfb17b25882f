#pragma once

// Header-only; include as "tests/support/QuietLaunchServices.h". The launch's services all in memory,
// opening the configuration store as expected: for tests that need a launched app to show its window,
// answer its notices or carry the whole app flow. Also the app's notifier recorded, and a launched app
// kept off the user's session.

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LaunchServices.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/store/StoreBreakWatch.h"
#include "app/window/DesktopNotificationCenter.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/LocalProbeTargets.h"
#include "tests/support/PrivateUserFolders.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace muvelo::testsupport {

// A launched app's live configuration of the test's own on `actor`: over an activity log, a recovery
// hold and an extension manager of its own (whose state check runs on the actor current when it is
// made), and the notifier given, else a desktop one of its own. Keep it while the app over it lives. A
// fixture makes it in its set-up, once its actor is in place.
//
// The tasks of the manager and of the services over it run on the actor current when they begin; on the
// process's own main actor they may still wait when the case ends, as the app's do when it quits. Such a
// case keeps what it made for the process (`Lifetime::process`), as the app keeps its own until it exits;
// the next case makes all of it anew.
class TestConfiguration {
public:
    enum class Lifetime { test, process };

    TestConfiguration() = default;
    explicit TestConfiguration(MainActor actor, Lifetime lifetime = Lifetime::test) : lifetime_(lifetime) {
        make(std::move(actor));
    }
    ~TestConfiguration() { reset(); }
    TestConfiguration(const TestConfiguration&) = delete;
    TestConfiguration& operator=(const TestConfiguration&) = delete;

    AppGraph& make(MainActor actor = MainActor::current(), UserNotifier* notifier = nullptr) {
        reset();
        if (!notifier) {
            ownCenter_ = std::make_unique<DesktopNotificationCenter>();
            ownNotifier_ = UserNotifier::desktop(*ownCenter_, actor);
            notifier = ownNotifier_.get();
        }
        manager_ = std::make_unique<ExtensionManager>(*platform_, platform::defaults::UserDefaults::standard(), *activity_,
                                                      *recoveryHold_);
        configuration_ = std::make_unique<AppGraph>(*manager_, *platform_, *activity_, *notifier,
                                                    *qobject_cast<QApplication*>(QCoreApplication::instance()), std::move(actor),
                                                    localProbeTargets());
        return *configuration_;
    }
    void reset() {
        if (!configuration_) return;
        // Pages and models the app let go of later still read the configuration until deleted.
        if (QCoreApplication::instance()) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The manager's tasks may still read its services once the configuration behind them is gone.
        manager_->setServices(ExtensionManager::Services{});
        if (lifetime_ == Lifetime::process) {
            static auto* kept = new std::vector<std::shared_ptr<void>>();
            kept->push_back(std::shared_ptr<ActivityLogger>(std::exchange(activity_, std::make_unique<ActivityLogger>())));
            kept->push_back(
                std::shared_ptr<LaunchRecoveryHold>(std::exchange(recoveryHold_, std::make_unique<LaunchRecoveryHold>())));
            kept->push_back(
                std::shared_ptr<LiveExtensionPlatform>(std::exchange(platform_, std::make_unique<LiveExtensionPlatform>())));
            kept->push_back(std::shared_ptr<DesktopNotificationCenter>(std::move(ownCenter_)));
            kept->push_back(std::shared_ptr<UserNotifier>(std::move(ownNotifier_)));
            kept->push_back(std::shared_ptr<ExtensionManager>(std::move(manager_)));
            kept->push_back(std::shared_ptr<AppGraph>(std::move(configuration_)));
            return;
        }
        configuration_.reset();
        manager_.reset();
        ownNotifier_.reset();
        ownCenter_.reset();
    }

    AppGraph& operator*() const noexcept { return *configuration_; }
    AppGraph* operator->() const noexcept { return configuration_.get(); }
    ExtensionManager& extensionManager() const noexcept { return *manager_; }
    ActivityLogger& activity() noexcept { return *activity_; }
    LaunchRecoveryHold& recoveryHold() noexcept { return *recoveryHold_; }

private:
    Lifetime lifetime_ = Lifetime::test;
    std::unique_ptr<ActivityLogger> activity_ = std::make_unique<ActivityLogger>();
    std::unique_ptr<LaunchRecoveryHold> recoveryHold_ = std::make_unique<LaunchRecoveryHold>();
    std::unique_ptr<LiveExtensionPlatform> platform_ = std::make_unique<LiveExtensionPlatform>();
    // The notifier's own centre, when none was given; it outlives the notifier.
    std::unique_ptr<DesktopNotificationCenter> ownCenter_;
    std::unique_ptr<UserNotifier> ownNotifier_;
    std::unique_ptr<ExtensionManager> manager_;
    std::unique_ptr<AppGraph> configuration_;
};

// Beyond the private user folders (which every program of these tests has): the runtime folder in them
// too, and no session bus, so a launched app reaches neither a MuveloCore of the user's nor the desktop's
// notification server. Call before anything reads them.
inline void isolateUserFolders() {
    static const bool isolated = [] {
        const std::string runtime = privateUserFolders() + "/runtime";
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        return true;
    }();
    (void)isolated;
}

// A notifier for the app under test: the notices it would post, recorded, on the test's virtual time.
class RecordedNotices {
public:
    explicit RecordedNotices(platform::runtime::testing::VirtualTimeExecutor& vt) {
        // What the poster shows and removes, recorded here (which outlives the poster).
        struct Center final : UserNotificationPoster::Center {
            RecordedNotices& notices;
            explicit Center(RecordedNotices& notices) : notices(notices) {}
            void add(UserNotificationRequest request, std::function<void(std::optional<std::string>)> done) override {
                notices.added.push_back(std::move(request));
                done(std::nullopt);
            }
            asio::awaitable<std::vector<std::string>> listed() override { co_return std::vector<std::string>{}; }
            void removeListed(const std::vector<std::string>& identifiers) override {
                notices.removed.insert(notices.removed.end(), identifiers.begin(), identifiers.end());
            }
        };
        auto center = std::make_shared<Center>(*this);
        auto poster = std::make_shared<UserNotificationPoster>(
            center, UserNotificationPoster::Timing{}, [&vt] { return vt.clock().continuousNow(); },
            [&vt](platform::runtime::Seconds duration) -> asio::awaitable<void> {
                try {
                    co_await platform::runtime::sleepFor(duration, platform::runtime::ClockKind::continuous, vt.clock());
                } catch (...) {
                }
            },
            vt.executor());
        // Allowed to notify, never asking.
        struct Allowed final : UserNotifier::Permission {
            void settings(std::function<void(UserNotifier::Authorization)> answer) override {
                answer(UserNotifier::Authorization::authorized);
            }
            void requestAlert(std::function<void(bool)> answer) override { answer(false); }
        };
        notifier = std::make_unique<UserNotifier>(poster, std::make_shared<Allowed>(), [this](std::vector<UserNotifier::Category> c) {
            categories = std::move(c);
        }, MainActor(vt.executor(), vt.clock()));
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> all;
        for (const auto& request : added) all.push_back(request.content.title);
        return all;
    }

    std::vector<UserNotificationRequest> added;
    std::vector<std::string> removed;
    std::vector<UserNotifier::Category> categories;
    std::unique_ptr<UserNotifier> notifier;
};

class QuietLaunchServices : public LaunchServices {
public:
    bool isTestHost() override { return true; }
    void installExceptionRecorder() override {}
    void enforceSingleInstance() override {}
    bool isRunningFromInstallLocation() override { return true; }
    Date now() override { return Date{}; }
    platform::defaults::UserDefaults& userDefaults() override { return defaults_; }
    std::optional<std::string> appGroupContainer() override { return std::nullopt; }
    std::optional<std::string> storeRoot() override { return std::nullopt; }
    ConfigurationStoreLaunch::Result openConfigurationStore(const std::optional<std::string>&,
                                                            const std::optional<StoreContinuityRecord>&, bool,
                                                            Date) override {
        return ConfigurationStoreLaunch::Opened{
            {PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan()), {}}, std::nullopt};
    }
    void showLaunchBlockedAlert(const LaunchBlock&) override {}
    PersistenceStack::OpenedLogStore openLogStore(std::string_view, std::string_view,
                                                  const platform::store::MigrationPlan& plan) override {
        return {PersistenceStack::inMemoryContainer(plan), {}};
    }
    std::optional<std::string> shortVersion() override { return "0"; }
    // A keychain that holds nothing.
    struct EmptyKeychain final : StoreSecretsMove::KeychainAccess {
        std::optional<std::string> readProxyPassword(const UUID&) override { return std::nullopt; }
        void deleteProxyPassword(const UUID&) override {}
        std::optional<Bytes> readSubscriptionSecrets(const UUID&) override { return std::nullopt; }
        void deleteSubscriptionSecrets(const UUID&) override {}
    } emptyKeychain;
    StoreSecretsMove::KeychainAccess& keychainAccess() override { return emptyKeychain; }
    StoreBreakWatch& storeBreakWatch() override { return watch_; }
    void presentStoreGoneAlert() override {}
    std::optional<std::string> snapshotFileURL() override { return std::nullopt; }
    std::optional<std::string> preserveSnapshot(Date) override { return std::nullopt; }
    std::optional<std::string> newestRestorable(const std::optional<std::string>&) override { return std::nullopt; }
    void run(std::string_view) override {}

private:
    TempDir dir_;
    platform::defaults::UserDefaults defaults_{dir_.file("defaults.json")};
    StoreBreakWatch watch_{StoreContinuityRecordStore([this]() -> platform::defaults::UserDefaults& { return defaults_; })};
};

} // namespace muvelo::testsupport
