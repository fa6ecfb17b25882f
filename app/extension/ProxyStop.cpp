// The app's one way of stopping the tunnel: the saved configuration is switched off first, so that
// the system does not bring the tunnel back by itself, then the session is stopped. Every wait on the
// host is bounded; a stop that cannot complete is reported as failed with the host's reason.

#include "app/shell/SecretScrub.h"
#include "app/extension/ExtensionStartStop.h"

#include "app/extension/ExtensionManager.h"

#include "app/extension/IPCClient.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "shared/ipc/IPCError.h"

#include <climits>
#include <cstdlib>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;

namespace {

// Each wait gets this limit for itself. Lookup, save, session stop and reload can therefore take
// about 40 s together, before the separate stop watch begins. Several messages spell out the ten
// seconds and have to change with it.
constexpr Seconds stopLimit{10};

// Where the configuration is removed by hand on this platform: MuveloCore's own saved file.
constexpr const char* removeByHand = "remove MuveloCore's saved configuration (configuration.json in its state folder) "
                                     "if traffic is still being routed.";

// Describes how switching off the configuration went, not whether the tunnel is down: stopped
// means only that the disabled configuration was saved. The session's own answer is kept apart, in
// sessionRefusal.
struct ProxyStopOutcome {
    enum Kind { stopped, timedOut, configurationUnreadable, nothingToStop, failed };
    Kind kind = stopped;
    std::string text; // failed

    ProxyStopOutcome(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}

    // A timeout or failure around the configuration still lets the session be stopped, so the
    // traffic can end even when the saved file could not be changed. The other two kinds leave no
    // configuration to stop through.
    bool stopsSessionDirectly() const { return kind == stopped || kind == timedOut || kind == failed; }
    std::optional<std::string> failureMessage() const {
        switch (kind) {
        case timedOut:
            return std::string("Stopping the proxy timed out. The system network service is not responding \u2014 ") +
                   removeByHand;
        case configurationUnreadable:
            return std::string("No proxy configuration could be loaded, so the proxy could not be stopped. "
                               "Remove MuveloCore's saved configuration (configuration.json in its state folder) if "
                               "traffic is still being routed.");
        case failed: return "Failed to stop the proxy: " + text;
        default: return std::nullopt;
        }
    }
};

bool isTimeout(const IPCError& e) { return e.errorCase() == IPCError::Case::timeout; }

// The host's answer to the session's stop, within the limit.
asio::awaitable<std::optional<std::string>> stopSession(std::shared_ptr<TunnelConfiguration> manager) {
    auto stop = [manager]() -> asio::awaitable<void> {
        co_await detail::completion([&manager](PlatformCompletion done) { manager->connection().stopTunnel(std::move(done)); });
    };
    try {
        co_await firstResult<void>(stopLimit, stop);
    } catch (const IPCError& e) {
        if (isTimeout(e)) co_return "MuveloCore did not answer the stop within 10 s";
        co_return e.description();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

} // namespace

// Changes the state and the generation before it returns and leaves the waiting to the spawned
// task, so a caller sees stopping at once. Without force, states in which no tunnel can be running
// get a task that finishes immediately, and callers can await either result in the same way.
Task<void> ExtensionStartStop::stop(bool force) {
    using Case = ExtensionState::Case;
    if (!force && (manager_.state().is(Case::notInstalled) || manager_.state().is(Case::pendingApproval) || manager_.state().is(Case::disabled) ||
                   manager_.state().isAwaitingApproval())) {
        AppLog::extension().info("Stop requested while the extension is " + manager_.state().description() + " \u2014 nothing to stop");
        return Task<void>::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    const auto& stats = manager_.ipc().stats();
    // Decided before the lines below set the state to stopping and clear the statistics, which
    // would both turn the answer to false. Traffic is collected only from a running extension
    // whose statistics carry a traffic version.
    const bool collectTraffic = manager_.state() == ExtensionState::running && stats && stats->trafficVersion.has_value();
    manager_.setState(ExtensionState::stopping);
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::extensionApproval);
    // Makes the watch of an earlier start stale, and the number goes along to stopSequence so that
    // its late checks can recognise a newer start or stop.
    const int generation = session_.nextGeneration();
    session_.clearPendingStart();
    session_.active = false;
    manager_.setLostRunningSession(false);
    session_.systemTeardownFromRunning = false;
    manager_.ipc().clearStats();
    return Task<void>::spawn(MainActor::current().executor(), [this, collectTraffic, generation]() -> asio::awaitable<void> {
        co_await stopSequence(collectTraffic, generation);
    });
}

asio::awaitable<void> ExtensionStartStop::stopAndSettle(bool force) {
    Task<void> stopping = stop(force);
    co_await stopping.value();
    // The host's "disconnected" comes as a status of its own, after its answer to the stop.
    constexpr Seconds look{0.1};
    // 10 s divided by 0.1 s gives 100 looks. The loop ends early as soon as the state is anything
    // but stopping, including an error, and running out of looks only logs a warning.
    const int looks = static_cast<int>(stopLimit.count() / look.count());
    for (int i = 0; i < looks && manager_.state() == ExtensionState::stopping; ++i) {
        co_await platform::runtime::sleepFor(look, ClockKind::continuous, MainActor::current().clock());
    }
    if (manager_.state() == ExtensionState::stopping) {
        AppLog::extension().warning("The proxy's stop did not settle within 10 s");
    }
}

asio::awaitable<void> ExtensionStartStop::stopSequence(bool collectTraffic, int generation) {
    // Comes first because the figures are asked of the extension, which has to be still running to
    // give them.
    if (collectTraffic) co_await manager_.services().dataPlane->collectTrafficBeforeStop();

    // Which configuration to switch off.
    std::optional<ProxyStopOutcome> outcome;
    std::shared_ptr<TunnelConfiguration> target;
    // Shared with the lookup, so one that finishes after the limit still has a place to write its
    // result.
    auto loaded = std::make_shared<ExtensionPlatform::Configurations>();
    // Holds a failed lookup until it is known whether a configuration is in hand. With one, a
    // timeout stays timedOut: target remains empty, the save is skipped, the session is still
    // stopped, and the timeout is reported afterwards. Without one, the outcome becomes
    // configurationUnreadable.
    std::optional<ProxyStopOutcome> candidate;
    try {
        auto lookup = [this, loaded]() -> asio::awaitable<void> { *loaded = co_await detail::loadAll(manager_.platform()); };
        co_await firstResult<void>(stopLimit, lookup);
    } catch (const IPCError& e) {
        if (isTimeout(e)) {
            AppLog::extension().error("The system did not say which proxy configuration exists within 10 s");
            candidate = ProxyStopOutcome{ProxyStopOutcome::timedOut};
        } else {
            AppLog::extension().error("Failed to load proxy manager during stop: " + e.description());
            candidate = ProxyStopOutcome{ProxyStopOutcome::failed, e.description()};
        }
    } catch (const std::exception& e) {
        AppLog::extension().error(std::string("Failed to load proxy manager during stop: ") + e.what());
        candidate = ProxyStopOutcome{ProxyStopOutcome::failed, e.what()};
    }
    if (candidate) {
        if (manager_.proxyManager()) {
            outcome = candidate;
        } else {
            AppLog::extension().error("Stop requested but the proxy configuration could not be loaded");
            outcome = ProxyStopOutcome{ProxyStopOutcome::configurationUnreadable};
        }
    } else if (loaded->empty()) {
        // An empty list is a successful answer, unlike a failed lookup, so it outweighs the copy
        // in hand, which no longer matches anything saved.
        if (manager_.proxyManager()) {
            AppLog::extension().warning("The proxy configuration in hand is gone from the system's preferences \u2014 dropping it");
            manager_.dropProxyManager();
        }
        outcome = ProxyStopOutcome{ProxyStopOutcome::nothingToStop};
    } else if (manager_.proxyManager()) {
        target = manager_.proxyManager();
    } else {
        target = co_await manager_.adoptProxyManager(std::move(*loaded));
        AppLog::extension().info("Recovered proxy manager from preferences during stop");
    }

    // Switched off and saved, so that nothing starts the tunnel again by itself.
    if (target) {
        // Saved before the session is stopped. In the other order, the system could bring the
        // tunnel back between the two steps.
        target->isEnabled = false;
        try {
            co_await detail::saveWithin(stopLimit, target);
            outcome = ProxyStopOutcome{ProxyStopOutcome::stopped};
        } catch (const IPCError& e) {
            outcome = isTimeout(e) ? ProxyStopOutcome{ProxyStopOutcome::timedOut}
                                   : ProxyStopOutcome{ProxyStopOutcome::failed, e.description()};
        } catch (const std::exception& e) {
            outcome = ProxyStopOutcome{ProxyStopOutcome::failed, e.what()};
        }
    }

    if (outcome->kind == ProxyStopOutcome::nothingToStop) {
        // A start or stop made during the waits has a higher generation and owns the state now, so
        // this older stop leaves it and the heartbeat alone.
        if (generation == session_.generation && manager_.state() == ExtensionState::stopping) {
            manager_.services().dataPlane->stopHeartbeat();
            manager_.setState(ExtensionState::installed);
            AppLog::extension().info("Stop: the system holds no proxy configuration \u2014 nothing to stop");
        }
        co_return;
    }
    std::optional<std::string> sessionRefusal;
    if (outcome->stopsSessionDirectly() && manager_.proxyManager()) sessionRefusal = co_await stopSession(manager_.proxyManager());
    // When both the configuration and the session failed, only the configuration's message is
    // reported, as it tells the user what to remove by hand.
    if (const auto message = outcome->failureMessage()) {
        reportStopFailure(*message);
        co_return;
    }
    // The host refused or did not answer the stop itself: never reported as done.
    if (sessionRefusal) {
        reportStopFailure("Failed to stop the proxy: " + *sessionRefusal);
        co_return;
    }
    if (manager_.proxyManager()) {
        try {
            // By now the configuration is saved and the stop accepted, so a failed reload is
            // logged and does not turn the stop into a failure.
            co_await detail::loadWithin(stopLimit, manager_.proxyManager());
        } catch (const std::exception& e) {
            AppLog::extension().error(std::string("Failed to reload proxy manager after stop: ") + e.what());
        }
    }
    manager_.refreshStateFromTunnel();

    // The stop watch: ten seconds on, the system must have stopped the tunnel.
    std::weak_ptr<ExtensionStartStop*> weak = self_;
    // Holds the object weakly, because nobody waits for this task and the object may go during the
    // ten seconds. A newer generation, a state other than stopping or a missing configuration
    // means there is nothing left to judge.
    Task<void>::spawn(MainActor::current().executor(), [weak, generation]() -> asio::awaitable<void> {
        try {
            co_await platform::runtime::sleepFor(stopLimit, ClockKind::continuous, MainActor::current().clock());
        } catch (const CancellationError&) {
        }
        auto self = weak.lock();
        if (!self) co_return;
        ExtensionStartStop& part = **self;
        ExtensionManager& manager = part.manager_;
        if (generation != part.session_.generation || manager.state() != ExtensionState::stopping || !manager.proxyManager()) {
            co_return;
        }
        const VPNStatus status = manager.proxyManager()->connection().status();
        // Only statuses of a tunnel that is up or coming up count as a failed stop; one that is
        // still disconnecting is not reported.
        if (status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting) {
            part.reportStopFailure(std::string("The system did not stop the proxy within 10 seconds \u2014 ") +
                                      removeByHand);
        }
    });
    AppLog::extension().info("Proxy tunnel stopped");
}

// Scrubs the message once and uses that text for the state, the log and the activity entry alike,
// so a new use here should take the scrubbed text too.
void ExtensionStartStop::reportStopFailure(const std::string& message) {
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::network);
    // The host's refusal may repeat what it was given, secrets and all.
    const std::string scrubbed = withoutSecrets(message);
    manager_.setState(ExtensionState::error(scrubbed));
    AppLog::extension().error("Proxy stop did not complete cleanly: " + scrubbed);
    detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Stop Failed", scrubbed);
}

} // namespace muvelo
