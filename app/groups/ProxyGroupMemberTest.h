#pragma once

// The test of a group's members through MuveloCore: the request, then the statistics fetched again 2
// and 8 seconds after it, whose group statuses bring the results to the status store. Main actor only.

#include "app/entities/OutboundDirectory.h"
#include "app/entities/SubscriptionPool.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

#include <asio/awaitable.hpp>

#include <array>
#include <memory>
#include <vector>

namespace muvelo {

class ExtensionManager;
class MatchCountSyncService;
class ProxyLatencyTester;

class ProxyGroupMemberTest {
public:
    // What the test asks of MuveloCore. The app's is over the message client (`over`).
    class Extension {
    public:
        virtual ~Extension() = default;
        // Whether MuveloCore runs now, so that it can be asked.
        virtual bool isRunning() const = 0;
        // Asks MuveloCore to test the group; may throw.
        virtual asio::awaitable<void> requestTest(UUID group) = 0;
        // Fetches the statistics now, which publishes them; may throw.
        virtual asio::awaitable<void> refreshStatistics() = 0;
    };

    // The app's: the manager's state, its message client for the request, and the statistics poller's
    // sync for the refreshes. Both outlive it.
    static std::unique_ptr<Extension> over(ExtensionManager& manager, MatchCountSyncService& poller);

    // Both outlive the test.
    ProxyGroupMemberTest(Extension& extension, platform::runtime::Clock& clock) : extension_(extension), clock_(clock) {}

    bool canAsk() const { return extension_.isRunning(); }
    // Never fails: a refused request, a failed fetch and an interrupted wait are passed over. A test
    // destroyed while this waits for a refresh ends it at the end of that wait, with nothing more asked.
    asio::awaitable<void> throughExtension(UUID group);
    // The statistics fetched at once while MuveloCore runs, which publishes them; a failed fetch is
    // passed over, and a test destroyed meanwhile asks nothing.
    asio::awaitable<void> refreshNow();

    // The test while MuveloCore does not run, by the app's own tester: the stored proxies and direct
    // entries among `members` first, then the nodes of the `sources` subscriptions among them. Policy
    // groups and members that are gone are passed over. The tester outlives the test; the rest is
    // copied.
    static asio::awaitable<void> inApp(std::vector<OutboundReference> members, std::vector<UUID> sources, OutboundDirectory directory,
                                       SubscriptionPools pools, ProxyLatencyTester& tester);

private:
    // The waits before each refresh, one after the other: at 2 and 8 seconds after the request.
    static constexpr std::array<double, 2> refreshDelays{2.0, 6.0};

    Extension& extension_;
    platform::runtime::Clock& clock_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

} // namespace muvelo
