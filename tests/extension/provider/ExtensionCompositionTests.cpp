#include "extension/provider/ExtensionComposition.h"

#include "extension/provider/TransparentProxyProvider.h"
#include "extension/tcp/TCPConnectionRegistry.h"
#include "shared/groups/ProxyGroupTester.h"
#include "shared/groups/RoutedConnections.h"

#include "extension/rules/RuleStore.h"
#include "extension/rules/RuleStoreEnvironment.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "shared/runtime/ConnectionLogger.h"
#include "shared/runtime/ExtensionEventLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace muvelo {
namespace {

using platform::runtime::Executor;
using platform::runtime::Task;

// Runs the awaitable on the shared executor and waits for its end.
template <class T>
T compositionBlockOn(asio::awaitable<T> awaitable) {
    std::promise<T> done;
    auto body = [&]() -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(awaitable);
            done.set_value();
        } else {
            done.set_value(co_await std::move(awaitable));
        }
    };
    Task<>::spawn(Executor::shared().executor(), body);
    return done.get_future().get();
}

// The events the process-wide event log holds; they stay there.
std::vector<ExtensionEventDTO> heldExtensionEvents() {
    auto& buffer = ExtensionEventLogger::shared().buffer();
    auto batch = compositionBlockOn(buffer.take(ExtensionEventLogger::bufferSize));
    compositionBlockOn(buffer.release(batch));
    return batch.elements;
}

TEST(ExtensionComposition, RuleStoreEventsReachTheEventLogTheAppPulls) {
    auto environment = ExtensionComposition::liveRuleStoreEnvironment();
    environment->startRuleProxyMissingEvent("Browsers", "com.example.browser");
    environment->startDiscoveryFallbackProxyMissingEvent();
    environment->startEvent(ExtensionEventDTO::make("warning", "proxy", "Proxy Password Pending", "\"Tokyo\""));

    auto ours = [](const std::vector<ExtensionEventDTO>& events) {
        std::vector<ExtensionEventDTO> found;
        for (const auto& event : events)
            if (event.bundleID == "com.example.browser" || event.title == "Proxy Password Pending" ||
                (event.details && event.details->starts_with("Discovery's fallback")))
                found.push_back(event);
        return found;
    };
    // Each event is recorded by a task nobody awaits; the deadline only bounds a broken wiring.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<ExtensionEventDTO> events = ours(heldExtensionEvents());
    while (events.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        events = ours(heldExtensionEvents());
    }
    ASSERT_EQ(events.size(), 3u);
    auto titled = [&](const std::string& title) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.title == title; });
    };
    EXPECT_EQ(titled("Proxy Not Found, Traffic Blocked"), 2);
    EXPECT_EQ(titled("Proxy Password Pending"), 1);
    for (const auto& event : events) {
        if (event.bundleID) {
            EXPECT_NE(event.details->find("The rule \"Browsers\""), std::string::npos);
        }
    }
}

TEST(ExtensionComposition, DiscoveryModeSetByTheAppIsSeenByTheStoreAndTheCache) {
    auto environment = ExtensionComposition::liveRuleStoreEnvironment();
    RuleStore store(ExtensionComposition::liveRuleStoreEnvironment());
    PendingFlowsCache::Dependencies hooks = ExtensionComposition::pendingFlowsDependencies(store);
    ConnectionLogger& logger = ConnectionLogger::shared();

    struct Case {
        bool enabled;
        std::optional<DiscoveryFallbackKind> kind;
        bool intercepts;
    };
    const Case cases[] = {
        {true, DiscoveryFallbackKind::block, true},
        {true, DiscoveryFallbackKind::direct, false},
        {true, DiscoveryFallbackKind::proxy, true},
        {false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        compositionBlockOn(logger.setDiscoveryMode(c.enabled, c.kind, std::nullopt, std::nullopt));
        EXPECT_EQ(environment->isDiscoveryMode(), c.enabled);
        EXPECT_EQ(environment->discoveryFallbackKind(), c.kind);
        EXPECT_EQ(hooks.discoveryIntercepts(), c.intercepts);
    }
}

// A connection held by the process-wide registry until the stop forgets it.
class CompositionRoutedProbe final : public RoutedConnection {
public:
    void recheckRoute() override {}
    std::optional<OutboundReference> memberThrough(const UUID&) const override { return std::nullopt; }
    void interrupt(const std::string&) override {}
};

TEST(ExtensionComposition, TheLiveStopTearsDownTheTCPRegistryForgetsRoutedConnectionsAndStopsTheGroupTester) {
    auto provider = std::make_shared<TransparentProxyProvider>(ExtensionComposition::providerServices());
    auto probe = std::make_shared<CompositionRoutedProbe>();
    RoutedConnections::shared().hold(probe);
    ProxyGroupTester::shared().setServing(true);
    ASSERT_FALSE(TCPConnectionRegistry::shared().isTearingDown());
    std::promise<void> stopped;
    provider->stopProxy(1, [&] { stopped.set_value(); });
    stopped.get_future().get();
    EXPECT_TRUE(TCPConnectionRegistry::shared().isTearingDown());
    EXPECT_TRUE(RoutedConnections::shared().liveConnections(0).empty());
    // The group tester stops serving in a task of the stop's own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ProxyGroupTester::shared().isServing() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(ProxyGroupTester::shared().isServing());
    TCPConnectionRegistry::shared().clearTearingDown();
    RoutedConnections::shared().clear();
}

} // namespace
} // namespace muvelo
