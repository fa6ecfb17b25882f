#include "extension/identity/ProxyServingGate.h"
#include "extension/provider/ProviderRecords.h"
#include "extension/provider/StopReason.h"
#include "extension/provider/TransparentProxyProvider.h"
#include "extension/provider/testing/QuietProviderSeams.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/testing/ManualClock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace pp = platform::provider;

// The platform's settings call, answered when the test says so.
class LifecycleFakeSink final : public pp::NetworkSettingsSink {
public:
    void apply(const std::optional<pp::TransparentProxyNetworkSettings>& settings, pp::ErrorCompletion done) override {
        std::lock_guard lock(mutex);
        applied.push_back(settings);
        pending.push_back(std::move(done));
    }
    void answer(std::optional<pp::ProviderError> error = std::nullopt) {
        pp::ErrorCompletion done;
        {
            std::lock_guard lock(mutex);
            ASSERT_FALSE(pending.empty());
            done = std::move(pending.front());
            pending.pop_front();
        }
        done(std::move(error));
    }
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return applied.size();
    }
    std::mutex mutex;
    std::vector<std::optional<pp::TransparentProxyNetworkSettings>> applied;
    std::deque<pp::ErrorCompletion> pending;
};

// Everything the provider reaches, run by hand: timers on a virtual clock, the main thread as a
// queue the test drains, the configuration load answered when the test says so.
struct LifecycleRig {
    std::shared_ptr<ProxyServingGate> gateOwner = std::make_shared<ProxyServingGate>();
    ProxyServingGate& gate = *gateOwner;
    ProviderRecords records;
    std::shared_ptr<LifecycleFakeSink> sink = std::make_shared<LifecycleFakeSink>();
    std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers;
    std::mutex mainMutex;
    std::condition_variable mainChanged;
    std::deque<std::function<void()>> mainQueue;
    std::vector<ProviderServices::Done> loads;
    std::vector<std::function<void(ProxySettings)>> takeSettings;
    std::vector<ExtensionEventDTO> events;
    std::vector<std::string> steps;
    std::vector<std::optional<pp::ProviderError>> answers;
    int watches = 0;
    // What taking settings over does process-wide, when the test watches it.
    std::function<std::string(const ProxySettings&)> processWideSettings;
    // Each start's hand-over to the group tester: whether it named the rig's gate and a live session.
    std::vector<std::pair<bool, bool>> testerStarts;
    std::shared_ptr<TransparentProxyProvider> provider;

    // The seams, each step recorded or handed to the rig.
    struct Seams final : providertesting::QuietProviderSeams {
        explicit Seams(LifecycleRig& rig) : rig(rig) {}
        LifecycleRig& rig;

        void after(std::chrono::nanoseconds delay, std::function<void()> work) override {
            rig.timers.emplace_back(delay, std::move(work));
        }
        void onMain(std::function<void()> work) override {
            std::lock_guard lock(rig.mainMutex);
            rig.mainQueue.push_back(std::move(work));
            rig.mainChanged.notify_all();
        }
        void loadStartupConfiguration(std::optional<Bytes>, ProxyPasswords, std::uint64_t,
                                      std::function<void(ProxySettings)> take, ProviderServices::Done done) override {
            rig.takeSettings.push_back(std::move(take));
            rig.loads.push_back(std::move(done));
        }
        void recordEvent(ExtensionEventDTO event) override { rig.events.push_back(std::move(event)); }
        std::shared_ptr<TunnelRuleWatch> makeTunnelRuleWatch(TunnelRuleSet, TunnelRuleWatch::Apply) override {
            ++rig.watches;
            return nullptr;
        }
        std::string applyProcessWideSettings(const ProxySettings& settings) override {
            return rig.processWideSettings ? rig.processWideSettings(settings) : QuietProviderSeams::applyProcessWideSettings(settings);
        }
        void resetGroupState() override { rig.steps.push_back("reset groups"); }
        void groupTesterServing(std::shared_ptr<const ProxyServingGate> named, std::uint64_t session) override {
            rig.testerStarts.emplace_back(named.get() == &rig.gate, named->isCurrent(session));
        }
        void censusReport(std::string reason) override { rig.steps.push_back("census " + reason); }
        void censusReportLater(std::string reason, std::chrono::seconds) override {
            rig.steps.push_back("census later " + reason);
        }
        void clearSystemProxyEndpointsInForce() override { rig.steps.push_back("proxy endpoints"); }
        void clearRoutedConnections() override { rig.steps.push_back("routed connections"); }
        std::size_t tearDownTCPRegistry() override {
            rig.steps.push_back("tcp registry");
            return 2;
        }
        void clearDeliveryHealth() override { rig.steps.push_back("delivery health"); }
        void clearDeclinedUDPCensus() override { rig.steps.push_back("declined udp"); }
        void closeDNSChannels() override { rig.steps.push_back("dns channels"); }
        void closeSessionPools() override { rig.steps.push_back("session pools"); }
    };

    ProviderServices services() {
        ProviderServices s;
        s.gate = gateOwner;
        s.records = &records;
        providertesting::QuietProviderSeams::give(s, std::make_shared<Seams>(*this));
        return s;
    }

    void make(bool localProxy = false) {
        provider = std::make_shared<TransparentProxyProvider>(services());
        pp::TransparentProxyProviderBase::Context context;
        context.status = [] { return pp::VPNStatus::connecting; };
        context.networkSettings = sink;
        context.localProxy = localProxy;
        provider->attach(context);
    }

    void start() {
        provider->startProxy(std::nullopt, [this](std::optional<pp::ProviderError> error) { answers.push_back(std::move(error)); });
    }
    void runMain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mainMutex);
                if (mainQueue.empty()) return;
                work = std::move(mainQueue.front());
                mainQueue.pop_front();
            }
            work();
        }
    }
    // The platform answers the settings on its own threads; the provider comes back to the main thread.
    void answerSettings(std::optional<pp::ProviderError> error = std::nullopt) {
        sink->answer(std::move(error));
        {
            std::unique_lock lock(mainMutex);
            ASSERT_TRUE(mainChanged.wait_for(lock, std::chrono::seconds(60), [this] { return !mainQueue.empty(); }));
        }
        runMain();
    }
    void fireTimers() {
        auto due = std::move(timers);
        timers.clear();
        for (auto& [delay, work] : due) work();
    }
    void stop() {
        bool done = false;
        provider->stopProxy(pp::stopReason::userInitiated, [&] { done = true; });
        EXPECT_TRUE(done);
    }
};

std::int64_t answerCode(const std::optional<pp::ProviderError>& answer) { return answer ? answer->code() : 0; }

TEST(ProviderStart, SuccessAnswersOnceMarksServingAndStartsTheWatch) {
    LifecycleRig rig;
    rig.make();
    rig.start();
    ASSERT_EQ(rig.timers.size(), 1u);
    EXPECT_EQ(rig.timers[0].first, std::chrono::seconds(25));
    ASSERT_EQ(rig.loads.size(), 1u);
    rig.loads[0](std::nullopt);
    rig.runMain();
    ASSERT_EQ(rig.sink->calls(), 1u);
    EXPECT_TRUE(rig.answers.empty());
    EXPECT_FALSE(rig.gate.isServing());
    rig.answerSettings();
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_FALSE(rig.answers[0]);
    EXPECT_TRUE(rig.gate.isServing());
    EXPECT_EQ(rig.testerStarts, (std::vector<std::pair<bool, bool>>{{true, true}}));
    EXPECT_EQ(rig.watches, 1);
    rig.fireTimers();  // the watchdog finds the start answered
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_TRUE(rig.events.empty());
    EXPECT_TRUE(rig.gate.isServing());
}

// The start and stop lines name what the flows come from: the local proxy is no transparent one.
TEST(ProviderStart, TheStartAndStopLinesNameTheFlowSource) {
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local proxy" : "transparent capture");
        platform::log::testing::LogCapture logs("lifecycle=info");
        LifecycleRig rig;
        rig.make(local);
        rig.start();
        ASSERT_EQ(rig.loads.size(), 1u);
        rig.loads[0](std::nullopt);
        rig.runMain();
        rig.answerSettings();
        rig.stop();
        std::vector<std::string> lines;
        for (const auto& text : logs.texts()) {
            if (text.find("proxy...") != std::string::npos || text.find("started successfully") != std::string::npos ||
                text.find(" proxy, reason: ") != std::string::npos)
                lines.push_back(text);
        }
        if (local) {
            EXPECT_EQ(lines, (std::vector<std::string>{"Starting local proxy...", "Local proxy started successfully",
                                                       "Stopping local proxy, reason: userInitiated"}));
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{"Starting transparent proxy...", "Transparent proxy started successfully",
                                                       "Stopping transparent proxy, reason: userInitiated"}));
        }
    }
}

// A stop at each point of the start: the start answers -3, never success, and a start stopped
// before its settings never applies them.
TEST(ProviderStart, StopAtEachPointAnswersStoppedBeforeStart) {
    enum class Point { beforeLoad, beforeSettings, afterSettingsBeforeServing };
    for (Point point : {Point::beforeLoad, Point::beforeSettings, Point::afterSettingsBeforeServing}) {
        SCOPED_TRACE(static_cast<int>(point));
        LifecycleRig rig;
        rig.make();
        rig.start();
        ASSERT_EQ(rig.loads.size(), 1u);
        if (point == Point::beforeLoad) rig.stop();
        rig.loads[0](std::nullopt);
        if (point == Point::beforeSettings) rig.stop();
        rig.runMain();
        if (point == Point::afterSettingsBeforeServing) {
            ASSERT_EQ(rig.sink->calls(), 1u);
            rig.stop();
            rig.answerSettings();
        } else {
            EXPECT_EQ(rig.sink->calls(), 0u);
        }
        ASSERT_EQ(rig.answers.size(), 1u);
        EXPECT_EQ(answerCode(rig.answers[0]), providerErrorCode::stoppedBeforeStart);
        EXPECT_EQ(rig.answers[0]->domain(), "com.ravik.Muvelo");
        EXPECT_FALSE(rig.gate.isServing());
        EXPECT_EQ(rig.watches, 0);
        rig.fireTimers();
        EXPECT_EQ(rig.answers.size(), 1u);
    }
}

TEST(ProviderStart, SettingsSlowerThanTheWatchdogAnswerTimedOutAndALaterSuccessNothing) {
    LifecycleRig rig;
    rig.make();
    rig.start();
    rig.loads[0](std::nullopt);
    rig.runMain();
    ASSERT_EQ(rig.sink->calls(), 1u);
    rig.fireTimers();
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(answerCode(rig.answers[0]), providerErrorCode::startTimedOut);
    EXPECT_EQ(rig.answers[0]->description(), "Proxy startup timed out before network settings were applied");
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].title, "Proxy Start Timed Out");
    EXPECT_EQ(rig.events[0].details, "No completion within 25s");
    EXPECT_EQ(rig.events[0].level, "error");
    EXPECT_EQ(rig.events[0].category, "extension");
    rig.answerSettings();
    EXPECT_EQ(rig.answers.size(), 1u);
    EXPECT_FALSE(rig.gate.isServing());
    EXPECT_EQ(rig.watches, 0);
}

TEST(ProviderStart, AStartThatAnsweredWithAnErrorNeverAppliesItsSettings) {
    LifecycleRig rig;
    rig.make();
    rig.start();
    rig.loads[0](std::nullopt);
    rig.fireTimers();  // the watchdog answers while the settings wait for the main thread
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(answerCode(rig.answers[0]), providerErrorCode::startTimedOut);
    rig.runMain();
    EXPECT_EQ(rig.sink->calls(), 0u);
    EXPECT_EQ(rig.answers.size(), 1u);
}

TEST(ProviderStart, LoadAndApplyErrorsPassThroughAndAWatchdogAfterAStopSaysStopped) {
    {
        LifecycleRig rig;
        rig.make();
        rig.start();
        rig.loads[0](startFailure("The saved proxy configuration holds no startup configuration"));
        ASSERT_EQ(rig.answers.size(), 1u);
        EXPECT_EQ(answerCode(rig.answers[0]), providerErrorCode::startFailure);
        EXPECT_EQ(rig.sink->calls(), 0u);
    }
    {
        LifecycleRig rig;
        rig.make();
        rig.start();
        rig.loads[0](std::nullopt);
        rig.runMain();
        rig.answerSettings(pp::tunnelProviderError(pp::TunnelProviderErrorCode::networkSettingsFailed, "refused"));
        ASSERT_EQ(rig.answers.size(), 1u);
        EXPECT_TRUE(rig.answers[0]->is(pp::errorDomain::tunnelProvider, 3));
        EXPECT_FALSE(rig.gate.isServing());
    }
    {
        LifecycleRig rig;
        rig.make();
        rig.start();
        rig.stop();
        rig.fireTimers();
        ASSERT_EQ(rig.answers.size(), 1u);
        EXPECT_EQ(answerCode(rig.answers[0]), providerErrorCode::stoppedBeforeStart);
        EXPECT_TRUE(rig.events.empty());
    }
}

TEST(ProviderStart, ASecondStartSupersedesTheFirst) {
    LifecycleRig rig;
    rig.make();
    rig.start();
    rig.start();
    ASSERT_EQ(rig.loads.size(), 2u);
    rig.loads[0](std::nullopt);
    ASSERT_EQ(rig.answers.size(), 1u);
    EXPECT_EQ(answerCode(rig.answers[0]), providerErrorCode::stoppedBeforeStart);
    rig.loads[1](std::nullopt);
    rig.runMain();
    rig.answerSettings();
    ASSERT_EQ(rig.answers.size(), 2u);
    EXPECT_FALSE(rig.answers[1]);
    EXPECT_TRUE(rig.gate.isServing());
}

TEST(ProviderStop, SideEffectsInOrderAndTheStopRecordForTheNextStart) {
    LifecycleRig rig;
    rig.make();
    EXPECT_EQ(rig.provider->localInterfaceMonitorGeneration(), 0u);
    EXPECT_EQ(rig.provider->currentSettings(), ProxySettings::defaultSettings());
    rig.start();
    rig.loads[0](std::nullopt);
    rig.runMain();
    rig.answerSettings();
    ASSERT_TRUE(rig.gate.isServing());
    std::vector<std::string> ended;
    rig.provider->registerUDPSession([&](std::string detail) { ended.push_back("a " + detail); });
    rig.provider->registerUDPSession([&](std::string detail) { ended.push_back("b " + detail); });
    const auto gone = rig.provider->registerUDPSession([&](std::string detail) { ended.push_back("c " + detail); });
    rig.provider->removeUDPSession(gone);
    rig.steps.clear();

    rig.stop();
    EXPECT_EQ(rig.steps, (std::vector<std::string>{"reset groups", "census tunnel stopping", "proxy endpoints",
                                                   "routed connections", "tcp registry", "delivery health",
                                                   "declined udp", "dns channels", "session pools",
                                                   "census later 10 s after stop"}));
    EXPECT_EQ(ended, (std::vector<std::string>{"a provider stopping", "b provider stopping"}));
    EXPECT_EQ(rig.provider->activeUDPSessionCount(), 0u);
    EXPECT_FALSE(rig.gate.isServing());
    EXPECT_FALSE(rig.gate.currentSession());
    EXPECT_FALSE(rig.records.tunnelStartedAt());
    EXPECT_FALSE(rig.records.deliverProxySettings(ProxySettings::defaultSettings()));
    ASSERT_TRUE(rig.records.pendingStopRecord());
    EXPECT_EQ(rig.records.pendingStopRecord()->reason, stopReasonName(pp::stopReason::userInitiated));
    EXPECT_FALSE(rig.records.lastStopRecord());

    rig.stop();  // nothing live: runs all the same
    rig.start();
    ASSERT_TRUE(rig.records.lastStopRecord());
    EXPECT_EQ(rig.records.lastStopRecord()->reason, stopReasonName(pp::stopReason::userInitiated));
    EXPECT_FALSE(rig.records.pendingStopRecord());
    EXPECT_TRUE(rig.records.tunnelStartedAt());
}

TEST(ProviderSettings, MessagesApplyOneAfterTheOtherAndTheLastWins) {
    LifecycleRig rig;
    platform::runtime::SerialQueue queue("test.provider.settings");
    std::mutex seenMutex;
    std::vector<std::string> seen;
    rig.processWideSettings = [&](const ProxySettings& settings) {
        std::lock_guard lock(seenMutex);
        seen.push_back(settings.remoteDNSServer);
        return std::string("alwaysRealIP=off");
    };
    auto services = rig.services();
    services.settingsQueue = queue;
    rig.provider = std::make_shared<TransparentProxyProvider>(services);
    rig.start();
    std::vector<std::string> order;
    for (int i = 0; i < 20; ++i) {
        ProxySettings settings = ProxySettings::defaultSettings();
        settings.remoteDNSServer = "10.0.0." + std::to_string(i);
        order.push_back(settings.remoteDNSServer);
        if (i % 2 == 0) {
            EXPECT_TRUE(rig.records.deliverProxySettings(settings));
        } else {
            rig.provider->applySettings(settings);
        }
    }
    queue.syncOrInline([] {});
    EXPECT_EQ(seen, order);
    EXPECT_EQ(rig.provider->currentSettings().remoteDNSServer, "10.0.0.19");

    // The start's own load takes its settings over the same way.
    ProxySettings loaded = ProxySettings::defaultSettings();
    loaded.virtualDNSIP = "198.18.0.9";
    ASSERT_EQ(rig.takeSettings.size(), 1u);
    rig.takeSettings[0](loaded);
    EXPECT_EQ(rig.provider->currentSettings().virtualDNSIP, "198.18.0.9");
}

// A noisy line passes once per 30 s per key.
TEST(ProviderNoisyLines, OneLinePerKeyPerThirtySeconds) {
    const auto gateOwner = std::make_shared<ProxyServingGate>();
    ProviderRecords records;
    platform::runtime::testing::ManualClock clock;
    ProviderServices services;
    services.gate = gateOwner;
    services.records = &records;
    services.clock = &clock;
    auto provider = std::make_shared<TransparentProxyProvider>(services);
    const std::string key = "wake-window-pass-through-com.example.app";
    EXPECT_TRUE(provider->shouldLogNoisy(key));
    clock.advance(platform::runtime::Seconds(10));
    EXPECT_FALSE(provider->shouldLogNoisy(key));
    EXPECT_TRUE(provider->shouldLogNoisy("bypass-other"));
    clock.advance(platform::runtime::Seconds(21));
    EXPECT_TRUE(provider->shouldLogNoisy(key));  // 31 s after it last passed
}

} // namespace
} // namespace muvelo
