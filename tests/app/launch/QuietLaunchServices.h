/*
 * Lets a test start the app without reaching the user's files, session bus or notification
 * service. The three parts work independently: one redirects the environment for the whole
 * process, one installs a recording notifier for as long as it lives, and one answers the launch's
 * questions with fixed values and fresh in-memory stores. The redirection has to come first,
 * because folders that were already read from the environment would not change. The recorder keeps
 * its notifier on the test's virtual time, so its delays pass only when the test advances the
 * clock.
 */
#pragma once

// The launch's services all in memory, opening the configuration store as expected: for tests that need
// a launched app to show its window or answer its notices.

#include "app/launch/LaunchServices.h"
#include "app/window/UserNotifier.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

namespace muvelo::testsupport {

// The app's user folders (its defaults, data and runtime folders) in a folder of the test program's own,
// and no session bus: set once, before anything reads them, so a launched app touches nothing of the
// user's.
inline void isolateUserFolders() {
    // A function-local static is initialised once, even with several threads, so later calls
    // change nothing. The folder object is never deleted, which keeps the paths valid until the
    // process ends.
    static TempDir* folders = [] {
        auto* dir = new TempDir();
        ::setenv("XDG_CONFIG_HOME", dir->file("config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", dir->file("data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", dir->file("state").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir->path().c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        return dir;
    }();
    (void)folders;
}

// The app's notifier while it lives: the notices it would post, recorded, on the test's virtual time.
class RecordedNotices {
public:
    // The callbacks hold `this` and a reference to `vt`, so the executor must outlive this object.
    // The object itself cannot be copied or moved, because of its unique_ptr and its declared
    // destructor, so the captured pointer stays good.
    explicit RecordedNotices(platform::runtime::testing::VirtualTimeExecutor& vt) {
        UserNotificationPoster::Center center;
        center.add = [this](UserNotificationRequest request, std::function<void(std::optional<std::string>)> done) {
            // Recorded before `done` is called, so whatever runs on completion already finds the
            // notice in the list. The empty optional reports that there was no error.
            added.push_back(std::move(request));
            done(std::nullopt);
        };
        center.listed = []() -> asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; };
        center.removeListed = [this](const std::vector<std::string>& identifiers) {
            removed.insert(removed.end(), identifiers.begin(), identifiers.end());
        };
        auto poster = std::make_shared<UserNotificationPoster>(
            center, UserNotificationPoster::Timing{}, [&vt] { return vt.clock().continuousNow(); },
            [&vt](platform::runtime::Seconds duration) -> asio::awaitable<void> {
                // A sleep that is cancelled throws; swallowing that makes it end like one that ran
                // its full time.
                try {
                    co_await platform::runtime::sleepFor(duration, platform::runtime::ClockKind::continuous, vt.clock());
                } catch (...) {
                }
            },
            vt.executor());
        UserNotifier::Permission permission;
        permission.settings = [](std::function<void(UserNotifier::Authorization)> answer) {
            // Answers at once, within the call, so no permission prompt delays a notice.
            answer(UserNotifier::Authorization::authorized);
        };
        notifier = std::make_unique<UserNotifier>(poster, permission, [this](std::vector<UserNotifier::Category> c) {
            categories = std::move(c);
        }, MainActor(vt.executor(), vt.clock()));
        UserNotifier::install(notifier.get());
    }
    // The installed pointer is a plain one, and this body runs before the members are destroyed,
    // so it is cleared while the notifier still exists. With two recorders alive, the end of
    // either would clear the other's notifier too, so keep to one at a time.
    ~RecordedNotices() { UserNotifier::install(nullptr); }

    std::vector<std::string> titles() const {
        std::vector<std::string> all;
        for (const auto& request : added) all.push_back(request.content.title);
        return all;
    }

    std::vector<UserNotificationRequest> added;
    std::vector<std::string> removed;
    std::vector<UserNotifier::Category> categories;
    // Declared last and so destroyed first, while the lists its callbacks write to still exist.
    std::unique_ptr<UserNotifier> notifier;
};

// Not final, so a test can override a single answer and keep the rest.
class QuietLaunchServices : public LaunchServices {
public:
    bool isTestHost() override { return true; }
    void installExceptionRecorder() override {}
    void enforceSingleInstance() override {}
    bool isRunningFromInstallLocation() override { return true; }
    Date now() override { return Date{}; }
    std::optional<std::string> storeRoot() override { return std::nullopt; }
    std::optional<StoreContinuityRecord> lastContinuityRecord() override { return std::nullopt; }
    bool onboardingCompleted() override { return false; }
    ConfigurationStoreLaunch::Result openConfigurationStore(std::optional<std::string>,
                                                            const std::optional<StoreContinuityRecord>&, bool,
                                                            Date) override {
        // Ignores its arguments and reports success with a new, empty container on each call, so
        // nothing carries over from one launch to the next.
        return ConfigurationStoreLaunch::Opened{{PersistenceStack::inMemoryContainer("Configuration"), {}}, std::nullopt};
    }
    void showLaunchBlockedAlert(const LaunchBlock&) override {}
    PersistenceStack::OpenedLogStore openLogStore(std::string_view name, std::string_view) override {
        return {PersistenceStack::inMemoryContainer(std::string(name)), {}};
    }
    std::optional<std::string> shortVersion() override { return "0"; }
    std::optional<std::string> snapshotFileURL() override { return std::nullopt; }
    std::optional<std::string> preserveSnapshot(Date) override { return std::nullopt; }
    std::optional<std::string> newestRestorable(const std::optional<std::string>&) override { return std::nullopt; }
    void run(std::string_view) override {}
};

} // namespace muvelo::testsupport
