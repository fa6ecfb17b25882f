// The launch over a Secret Service in each state a desktop can meet it in (answering, absent, owning its
// name and never answering, answering late, failing, answering values of the wrong types, giving a key
// that is no one's, locked with its prompt dismissed, not showing its collections yet), its store's
// proxy password sealed under a key the healthy service was given: the main window is painted without
// the GUI thread ever waiting on the secret store, before a service that does not answer has answered;
// the password is read once the service gives the key, and a foreign key is never taken. The time to the
// first paint is printed beside the healthy service's.
#include "app/entities/ProxyServerProfile.h"
#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/ConfigurationStoreKey.h"
#include "app/store/ConfigurationStoreLaunch.h"
#include "app/store/StoreKeyWatch.h"
#include "app/window/MainNavigationView.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/SecretServiceKeychain.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/BackupServiceFakes.h"
#include "tests/support/FakeSecretService.h"
#include "tests/support/PlatformAnswers.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/SealedSnapshots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace muvelo {
namespace {

namespace ks = platform::keychain;
using Clock = std::chrono::steady_clock;

// What happened, in order, and on which thread the secret store was asked.
struct LaunchEvents {
    // Guards the fields below, because the keychain may be asked on other threads while the test
    // thread reads them. Only start is written without it, before the app that uses these events
    // exists.
    std::mutex mutex;
    std::vector<std::string> seen;
    bool askedOnGUIThread = false;
    // Set once, at the first answered read, and counted from start. It stays empty when no read is
    // answered, which the printed line shows as "never".
    std::optional<Clock::duration> answeredAfter;
    Clock::time_point start = Clock::now();
    // Takes the mutex itself, so a caller must not already hold it: std::mutex cannot be locked
    // twice by one thread.
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        seen.push_back(what);
    }
    bool saw(const std::string& what) {
        std::lock_guard lock(mutex);
        return std::find(seen.begin(), seen.end(), what) != seen.end();
    }
    // Gives the place of the first such event, or -1 when it never happened. With seen holding
    // "window painted" then "secret store answered", the first gives 0 and the second 1.
    std::ptrdiff_t at(const std::string& what) {
        std::lock_guard lock(mutex);
        const auto found = std::find(seen.begin(), seen.end(), what);
        return found == seen.end() ? -1 : found - seen.begin();
    }
};

// The real keychain, each answer noted.
class NotingKeychain final : public ks::Keychain {
public:
    NotingKeychain(std::shared_ptr<ks::Keychain> inner, std::shared_ptr<LaunchEvents> events, std::thread::id gui)
        : inner_(std::move(inner)), events_(std::move(events)), gui_(gui) {}
    // Notes the asking before passing the call on, so a read that then hangs on the service is
    // still recorded with its thread. Any status but errSecNotAvailable counts as an answer, a
    // missing item included.
    ks::KeychainRead copyMatching(const std::string& service, const std::string& account, const std::string& group) override {
        asked();
        ks::KeychainRead read = inner_->copyMatching(service, account, group);
        // Past the call's deadline the keychain gives up: that is no answer of the service's.
        if (read.status != ks::errSecNotAvailable) answered();
        return read;
    }
    // Writes and deletes note only the thread they were asked on; the answer time comes from reads
    // alone.
    ks::OSStatus addItem(const std::string& service, const std::string& account, const Bytes& data, const std::string& group) override {
        asked();
        return inner_->addItem(service, account, data, group);
    }
    ks::OSStatus deleteItem(const std::string& service, const std::string& account, const std::string& group) override {
        asked();
        return inner_->deleteItem(service, account, group);
    }
    ks::OSStatus deleteAll(const std::string& service, const std::string& group) override {
        asked();
        return inner_->deleteAll(service, group);
    }
    // Passed on without asked(), so registering the watch from the GUI thread does not count as
    // waiting on the secret store.
    std::shared_ptr<void> watchAvailability(std::function<void()> changed) override { return inner_->watchAvailability(std::move(changed)); }

private:
    // Once set, the flag stays set for the whole launch, so a single call on the GUI thread is
    // enough to fail the test.
    void asked() {
        std::lock_guard lock(events_->mutex);
        if (std::this_thread::get_id() == gui_) events_->askedOnGUIThread = true;
    }
    // Records the first answer only; later ones return early. The inner block lets go of the mutex
    // before note(), which locks it again and would otherwise deadlock.
    void answered() {
        {
            std::lock_guard lock(events_->mutex);
            if (events_->answeredAfter) return;
            events_->answeredAfter = Clock::now() - events_->start;
        }
        events_->note("secret store answered");
    }
    std::shared_ptr<ks::Keychain> inner_;
    std::shared_ptr<LaunchEvents> events_;
    std::thread::id gui_;
};

std::optional<platform::store::ModelContainer::SealedSample> sampleOf(const std::string& file) {
    return platform::store::ModelContainer::sealedSampleOf(file, ConfigurationMigrationPlan::plan().schemas.back());
}

// The launch's services with the real store in `root`, its key fetched from `keychain` as the app
// fetches it, and the key watched as the app watches it.
class KeyedLaunchServices final : public testsupport::QuietLaunchServices {
public:
    KeyedLaunchServices(std::string root, std::shared_ptr<ks::Keychain> keychain, std::shared_ptr<LaunchEvents> events)
        : root_(std::move(root)), keychain_(std::move(keychain)), events_(std::move(events)) {}
    // Ignores what the app passes and opens the test's own root, with the same fixed date as the
    // launch that made the store. It differs from that launch in using fetchingSealer instead of
    // sealer. The lambda holds its own copy of the path, so it does not depend on this call's
    // locals.
    ConfigurationStoreLaunch::Result openConfigurationStore(const std::optional<std::string>&, const std::optional<StoreContinuityRecord>&,
                                                            bool, Date) override {
        const std::string file = ConfigurationStoreLaunch::storeFile(root_);
        return ConfigurationStoreLaunch::open(root_, std::nullopt, true, Date::fromTimeIntervalSince1970(1'800'000'000),
                                              ConfigurationStoreKey::fetchingSealer(keychain_, [file] { return sampleOf(file); }));
    }
    // The watch is given the current main actor, which SetUp made run on the test's virtual time;
    // this is why the test runs vt until idle while it waits for "key arrived". The callback holds
    // its own share of the events.
    void watchStoreKey(const std::shared_ptr<ModelContainer>& container, ActivityLogger&) override {
        watch_ = std::make_unique<StoreKeyWatch>(container, keychain_, MainActor::current(), [events = events_] { events->note("key arrived"); });
    }

private:
    std::string root_;
    std::shared_ptr<ks::Keychain> keychain_;
    std::shared_ptr<LaunchEvents> events_;
    // Declared last, so it is destroyed before the keychain and events references above it.
    std::unique_ptr<StoreKeyWatch> watch_;
};

// Notes the first paint of any widget of the window.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(std::shared_ptr<LaunchEvents> events) : events_(std::move(events)) {}
    // Null until the scenes exist; paints before that are not counted.
    QWidget* window = nullptr;
    std::optional<Clock::duration> after;
    // Installed on the application, so it sees the events of every widget. Comparing
    // widget->window() lets a child's paint count as the window's, and returning false lets the
    // event go on to its receiver. Only the first paint is kept, timed just before the widget
    // handles it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!after && window && event->type() == QEvent::Paint) {
            if (auto* widget = qobject_cast<QWidget*>(watched); widget && widget->window() == window) {
                after = Clock::now() - events_->start;
                events_->note("window painted");
            }
        }
        return false;
    }

private:
    std::shared_ptr<LaunchEvents> events_;
};

// The defaults describe the healthy service. The last two flags choose the checks: givesKey waits
// for the key and reads the password; answersPromptly without givesKey waits for the answer and
// expects the password locked; neither, as with the silent service, checks only the painting.
struct Mode {
    const char* name;
    bool present = true;           // a service on the bus at all
    testsupport::FakeSecretService::Options options{};
    // Also true for the absent service: the read then ends by itself, with nothing for the test to
    // release.
    bool answersPromptly = true;   // it answers without the test's leave
    bool givesKey = true;          // the key it answers with is the store's
};

struct SecretServiceLaunch : ::testing::Test {
    void SetUp() override {
        // Skipping here leaves previous empty, and TearDown, which still runs, then returns
        // without undoing what was never set up.
        if (!testsupport::FakeSecretService::available()) GTEST_SKIP() << "python3 with GLib's introspection is not installed";
        testsupport::isolateUserFolders();
        MainActorExecutor::install(&testsupport::qtApplication());
        // Saved after the Qt executor is installed and before the virtual one replaces it, so
        // TearDown puts back the actor that Qt's events drive.
        previous.emplace(MainActor::current());
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
        PersistenceStack::pendingRecovery().reset();
    }
    void TearDown() override {
        if (!previous) return;
        PersistenceStack::pendingRecovery().reset();
        // Settled while the virtual main actor is still installed. The previous one must be back
        // before the fixture goes, since vt is a member of it.
        testsupport::settlePlatformAnswers(vt);
        MainActor::install(*previous);
    }
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::optional<MainActor> previous;
};

TEST_F(SecretServiceLaunch, NoStateOfTheSecretServiceHoldsTheWindowOrGivesAForeignKey) {
    // Starts from the default options and applies one change, so each row below names only what
    // differs from a healthy service.
    const auto options = [](auto change) {
        testsupport::FakeSecretService::Options made;
        change(made);
        return made;
    };
    // The healthy service must stay first: its paint time becomes the one printed beside all the
    // others.
    const Mode modes[] = {
        {"answering"},
        {"absent", false, {}, true, false},
        {"owning its name, never answering", true, options([](auto& o) { o.silent = true; }), false, false},
        {"answering late", true, options([](auto& o) { o.misbehave = "held"; }), false, true},
        {"failing", true, options([](auto& o) { o.misbehave = "fail"; }), true, false},
        {"answering garbage", true, options([](auto& o) { o.misbehave = "garbage"; }), true, false},
        {"lying about the key", true, options([](auto& o) { o.misbehave = "lie"; }), true, false},
        {"locked, its prompt dismissed", true, options([](auto& o) { o.locked = true; o.dismiss = 100; }), true, false},
        {"not showing its collections yet", true, options([](auto& o) { o.hidden = true; }), true, false},
    };
    std::optional<Clock::duration> healthy;
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // Each mode gets its own folder and bus, so no key or store carries over from the mode
        // before.
        testsupport::TempDir dir;
        testsupport::PrivateSessionBus bus(dir);
        ASSERT_FALSE(bus.address().empty());
        // Done before the first makeSystem(), so that the system keychain meets the fake service
        // on this bus and not the desktop's.
        bus.becomeSessionBus();
        const std::string root = dir.file("container/Library/Application Support");
        std::filesystem::create_directories(root);
        // Narrows the folder to its owner (0700), whatever mode the umask gave it on creation.
        std::filesystem::permissions(dir.file("container"), std::filesystem::perms::owner_all);
        const UUID proxyID = backuptest::serviceID(1);
        {
            // A launch before, with the service answering: the key made there, the password sealed under it.
            testsupport::FakeSecretService service(dir, bus, {});
            ASSERT_TRUE(service.running());
            const std::string file = ConfigurationStoreLaunch::storeFile(root);
            // Uses sealer, not fetchingSealer: this launch makes the key. The service started
            // later shares the folder and bus, and the modes that give the key pass only if it
            // outlives this block.
            auto result = ConfigurationStoreLaunch::open(
                root, std::nullopt, true, Date::fromTimeIntervalSince1970(1'800'000'000),
                ConfigurationStoreKey::sealer(ks::Keychain::makeSystem(), [file] { return sampleOf(file); }));
            auto* opened = std::get_if<ConfigurationStoreLaunch::Opened>(&result);
            ASSERT_TRUE(opened);
            ConfigSnapshot snapshot;
            ConfigSnapshot::Proxy proxy = testsupport::SealedSnapshots::server(proxyID, ProxyType::socks5, "Sealed", "sealed-pw-9");
            proxy.username = "ann";
            snapshot.proxies = {proxy};
            backuptest::QuietServiceHostLists hostLists;
            ConfigRestoreService::restoreReplacing(snapshot, opened->opened.container->mainContext(), hostLists);
            // Saved before the check below, because sampleOf reads the file and not the context.
            opened->opened.container->mainContext().save();
            ASSERT_TRUE(sampleOf(file)) << "the password is sealed in the file";
        }
        // Optional, so that the absent mode can leave it empty and the end of the round can stop
        // it before the locals above go.
        std::optional<testsupport::FakeSecretService> service;
        if (mode.present) {
            service.emplace(dir, bus, mode.options);
            ASSERT_TRUE(service->running());
        }

        auto events = std::make_shared<LaunchEvents>();
        auto keychain = std::make_shared<NotingKeychain>(ks::Keychain::makeSystem(), events, std::this_thread::get_id());
        KeyedLaunchServices services(root, keychain, events);
        testsupport::RecordedNotices notices{vt};
        testsupport::TestConfiguration configuration;
        configuration.make(MainActor::current(), notices.notifier.get());
        FirstPaint paint(events);
        qApp->installEventFilter(&paint);
        // Restarted here so that the bus, the fakes and the earlier launch are left out of the
        // measured times.
        events->start = Clock::now();
        {
            MuveloApp app(services, *configuration);
            ASSERT_TRUE(app.launched());
            AppScenes scenes(app, false);
            // Set before the window is shown, or its first paint would go unnoticed.
            paint.window = &scenes.mainWindow();
            scenes.showMainWindow();
            // Unlike the wait for the key, this one does not run vt, so the test itself never
            // pushes main actor work along to get the paint.
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return paint.after.has_value(); }));
            {
                std::lock_guard lock(events->mutex);
                EXPECT_FALSE(events->askedOnGUIThread) << "the GUI thread waited on the secret store";
            }
            if (!mode.answersPromptly) {
                // Place 0 means that nothing at all was noted earlier. Modes that answer promptly
                // are left out, as their answer may rightly come before the paint.
                EXPECT_EQ(events->at("window painted"), 0) << "painted before the service said a word";
            }
            if (std::string(mode.name) == "answering late") {
                EXPECT_FALSE(events->saw("secret store answered")) << "it answers only when let";
                ASSERT_TRUE(service->control("Answer"));
            }
            ModelContainer& store = *app.openedStore().container;
            // Fetches the profile anew on each call. It gives nothing both for a missing profile
            // and for an unreadable password, so the locked case below looks at the profile itself
            // too.
            const auto password = [&] {
                auto found = ProxyServerProfile::fetch(store.mainContext(), proxyID);
                return found ? found->password() : std::nullopt;
            };
            if (mode.givesKey) {
                ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
                    vt.runUntilIdle();
                    return events->saw("key arrived");
                })) << "the key comes once the service answers";
                EXPECT_EQ(password(), "sealed-pw-9") << "and the password opens";
            } else if (mode.answersPromptly) {
                // Waits for the answer first, since a key that has not arrived proves nothing
                // before that. Running vt then gives a wrongly taken key the chance to be noted.
                ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return events->saw("secret store answered"); }));
                vt.runUntilIdle();
                EXPECT_FALSE(events->saw("key arrived")) << "no key that does not open the store is taken";
                EXPECT_EQ(password(), std::nullopt);
                auto found = ProxyServerProfile::fetch(store.mainContext(), proxyID);
                ASSERT_TRUE(found);
                EXPECT_TRUE(found->secretsLocked()) << "locked, not gone";
            }
            scenes.mainWindow().close();
            testsupport::eventuallyProcessingEvents([&] { return !scenes.mainWindow().isVisible(); });
        }
        qApp->removeEventFilter(&paint);
        // Whole milliseconds, cut and not rounded: 41.9 ms prints as 41 ms.
        const auto ms = [](std::optional<Clock::duration> d) {
            return d ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) + " ms" : std::string("never");
        };
        if (!healthy) healthy = paint.after;
        std::printf("%-34s window painted after %s (answering service: %s); the secret store answered after %s\n", mode.name,
                    ms(paint.after).c_str(), ms(healthy).c_str(), ms(events->answeredAfter).c_str());
        // A fetch still waiting on a service that never answers is let go with its bus.
        service.reset();
        // Comes after the service is stopped, so that a fetch it left hanging can end, and before
        // the next round makes a new bus.
        testsupport::settlePlatformAnswers(vt);
    }
}

} // namespace
} // namespace muvelo
