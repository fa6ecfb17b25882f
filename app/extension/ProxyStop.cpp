// The app's one way of stopping the tunnel: the saved configuration is switched off first, so that
// the system does not bring the tunnel back by itself, then the session is stopped. Every wait on the
// host is bounded; a stop that cannot complete is reported as failed with the host's reason.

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

constexpr Seconds stopLimit{10};

// Where the configuration is removed by hand on this platform: MuveloCore's own saved file.
constexpr const char* removeByHand = "remove MuveloCore's saved configuration (configuration.json in its state folder) "
                                     "if traffic is still being routed.";

struct ProxyStopOutcome {
    enum Kind { stopped, timedOut, configurationUnreadable, nothingToStop, failed };
    Kind kind = stopped;
    std::string text; // failed

    ProxyStopOutcome(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}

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

Task<void> ExtensionManager::stopProxy(bool force) {
    using Case = ExtensionState::Case;
    if (!force && (state_.is(Case::notInstalled) || state_.is(Case::pendingApproval) || state_.is(Case::disabled) ||
                   state_.isAwaitingApproval())) {
        AppLog::extension().info("Stop requested while the extension is " + state_.description() + " \u2014 nothing to stop");
        return spawn([]() -> asio::awaitable<void> { co_return; });
    }
    const auto& stats = ipc_->stats();
    const bool collectTraffic = state_ == ExtensionState::running && stats && stats->trafficVersion.has_value();
    setState(ExtensionState::stopping);
    recommendedSettingsPane_ = SettingsPane::extensionApproval;
    if (startGeneration_ == INT_MAX) std::abort();
    const int generation = ++startGeneration_;
    clearPendingStart();
    tunnelSessionActive_ = false;
    lostRunningSession_ = false;
    systemTeardownFromRunning_ = false;
    ipc_->clearStats();
    return spawn([this, collectTraffic, generation]() -> asio::awaitable<void> {
        co_await stopSequence(collectTraffic, generation);
    });
}

asio::awaitable<void> ExtensionManager::stopSequence(bool collectTraffic, int generation) {
    if (collectTraffic) co_await services_->collectTrafficBeforeStop();

    // Which configuration to switch off.
    std::optional<ProxyStopOutcome> outcome;
    std::shared_ptr<TunnelConfiguration> target;
    auto loaded = std::make_shared<ExtensionPlatform::Configurations>();
    std::optional<ProxyStopOutcome> candidate;
    try {
        auto lookup = [this, loaded]() -> asio::awaitable<void> { *loaded = co_await detail::loadAll(platform_); };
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
        if (proxyManager_) {
            outcome = candidate;
        } else {
            AppLog::extension().error("Stop requested but the proxy configuration could not be loaded");
            outcome = ProxyStopOutcome{ProxyStopOutcome::configurationUnreadable};
        }
    } else if (loaded->empty()) {
        if (proxyManager_) {
            AppLog::extension().warning("The proxy configuration in hand is gone from the system's preferences \u2014 dropping it");
            dropProxyManager();
        }
        outcome = ProxyStopOutcome{ProxyStopOutcome::nothingToStop};
    } else if (proxyManager_) {
        target = proxyManager_;
    } else {
        target = co_await adoptProxyManager(std::move(*loaded));
        AppLog::extension().info("Recovered proxy manager from preferences during stop");
    }

    // Switched off and saved, so that nothing starts the tunnel again by itself.
    if (target) {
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
        if (generation == startGeneration_ && state_ == ExtensionState::stopping) {
            services_->stopHeartbeat();
            setState(ExtensionState::installed);
            AppLog::extension().info("Stop: the system holds no proxy configuration \u2014 nothing to stop");
        }
        co_return;
    }
    std::optional<std::string> sessionRefusal;
    if (outcome->stopsSessionDirectly() && proxyManager_) sessionRefusal = co_await stopSession(proxyManager_);
    if (const auto message = outcome->failureMessage()) {
        reportStopFailure(*message);
        co_return;
    }
    // The host refused or did not answer the stop itself: never reported as done.
    if (sessionRefusal) {
        reportStopFailure("Failed to stop the proxy: " + *sessionRefusal);
        co_return;
    }
    if (proxyManager_) {
        try {
            co_await detail::loadWithin(stopLimit, proxyManager_);
        } catch (const std::exception& e) {
            AppLog::extension().error(std::string("Failed to reload proxy manager after stop: ") + e.what());
        }
    }
    refreshStateFromTunnel();

    // The stop watch: ten seconds on, the system must have stopped the tunnel.
    std::weak_ptr<ExtensionManager*> weak = self_;
    spawn([weak, generation]() -> asio::awaitable<void> {
        try {
            co_await platform::runtime::sleepFor(stopLimit, ClockKind::continuous, MainActor::current().clock());
        } catch (const CancellationError&) {
        }
        auto self = weak.lock();
        if (!self) co_return;
        ExtensionManager& manager = **self;
        if (generation != manager.startGeneration_ || manager.state_ != ExtensionState::stopping || !manager.proxyManager_) {
            co_return;
        }
        const VPNStatus status = manager.proxyManager_->connection().status();
        if (status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting) {
            manager.reportStopFailure(std::string("The system did not stop the proxy within 10 seconds \u2014 ") +
                                      removeByHand);
        }
    });
    AppLog::extension().info("Proxy tunnel stopped");
}

void ExtensionManager::reportStopFailure(const std::string& message) {
    recommendedSettingsPane_ = SettingsPane::network;
    setState(ExtensionState::error(message));
    AppLog::extension().error("Proxy stop did not complete cleanly: " + message);
    detail::record(ActivityLogLevel::error, "Extension Stop Failed", message);
}

} // namespace muvelo
