// The app's one way of starting the tunnel, the watch that explains a start nobody answers, and what
// a failed start does to the manager.

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "shared/ipc/IPCError.h"

#include <climits>
#include <cstdlib>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;

namespace {

constexpr Seconds startWatchLimit{20};

// The secrets of a start live only in the start; what is left of them is overwritten before they go.
void wipeSecrets(ProxyPasswords& secrets) {
    auto wipe = [](std::string& text) {
        for (char& c : text) c = '\0';
    };
    for (auto& [id, text] : secrets.byProxyID) wipe(text);
    for (auto& [id, text] : secrets.shadowTLSPasswordsByProxyID) wipe(text);
    for (auto& [id, text] : secrets.hysteria2ObfuscationPasswordsByProxyID) wipe(text);
    for (auto& [id, text] : secrets.vlessEncryptionByProxyID) wipe(text);
    for (auto& [id, text] : secrets.xhttpExtraByProxyID) wipe(text);
    for (auto& [id, keys] : secrets.realityKeysByProxyID) {
        std::fill(keys.publicKey.begin(), keys.publicKey.end(), 0);
        std::fill(keys.shortID.begin(), keys.shortID.end(), 0);
    }
    for (auto& [digest, material] : secrets.keyMaterials.byDigest) {
        std::fill(material.privateKey.begin(), material.privateKey.end(), 0);
    }
    secrets = ProxyPasswords{};
}

} // namespace

void ExtensionManager::clearPendingStart() {
    pendingStart_.reset();
    if (startDeadline_) startDeadline_->cancel();
    startDeadline_.reset();
}

asio::awaitable<void> ExtensionManager::startProxy(StartupConfiguration configuration) {
    if (needsUpgrade_) {
        ExtensionError error = ExtensionError::versionMismatch(installedVersion_.value_or("unknown"),
                                                               bundledVersion_.value_or("unknown"));
        setState(ExtensionState::error(error.description()));
        throw error;
    }
    setState(ExtensionState::starting);
    tunnelSessionActive_ = false;
    recommendedSettingsPane_ = SettingsPane::extensionApproval;
    if (startGeneration_ == INT_MAX) std::abort();
    ++startGeneration_;
    clearPendingStart();
    systemTeardownFromRunning_ = false;

    const bool followsFailedStart = lastStartFailure_ && lastStartFailure_->isIssuedFailure();
    setLastStartFailure(std::nullopt);

    auto split = configuration.splittingSecrets();
    configuration = StartupConfiguration{};
    startupConfiguration_ = std::move(split.first);
    ProxyPasswords secrets = std::move(split.second);
    wipeSecrets(split.second);

    const std::optional<ExtensionSystemReport> report = co_await systemReport();
    if (report) {
        if (const auto unavailable = unavailabilityOf(*report)) {
            wipeSecrets(secrets);
            applyUnavailability(*unavailable);
            AppLog::extension().error("Proxy start refused: " + unavailabilityText(*unavailable) + " (" +
                                      report->summary() + ")");
            detail::record(ActivityLogLevel::error, "Extension Start Failed", unavailabilityText(*unavailable));
            throw ExtensionError::extensionUnavailable(*unavailable);
        }
    }

    std::exception_ptr failure;
    const std::size_t passwordCount = secrets.byProxyID.size();
    const int generation = startGeneration_;
    try {
        if (proxyManager_) {
            co_await updateProxyManager();
        } else {
            co_await loadProxyManager();
            if (proxyManager_) {
                co_await updateProxyManager();
            } else {
                co_await createProxyManager();
            }
        }
        if (!proxyManager_) throw ExtensionError::managerNotConfigured();
        const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
        if (!manager->isEnabled) {
            manager->isEnabled = true;
            co_await detail::saveWithin(Seconds(10), manager);
            co_await detail::loadWithin(Seconds(10), manager);
        }
        auto restore = [services = services_] { return services->restoreFilter(FilterRestoreOccasion::proxyStarted); };
        try {
            co_await firstResult<void>(Seconds(10), restore);
        } catch (...) {
        }
        observeTunnelStatus();
        // Noted before the start goes out: the host's first statuses may arrive before its answer.
        tunnelSessionActive_ = true;
        pendingStart_ = ExtensionStartAttempt{generation, now(), followsFailedStart};
        std::optional<platform::provider::PlistDictionary> options = secrets.startOptions();
        wipeSecrets(secrets);
        auto issue = [&manager, &options](PlatformCompletion done) {
            manager->connection().startTunnel(std::move(options), std::move(done));
        };
        co_await detail::completion(issue);
        if (options) platform::provider::wipe(*options);
    } catch (...) {
        failure = std::current_exception();
    }
    wipeSecrets(secrets);
    if (failure) {
        if (pendingStart_ && pendingStart_->generation == generation) {
            pendingStart_.reset();
            tunnelSessionActive_ = false;
        }
        std::optional<ExtensionError> refused;
        try {
            std::rethrow_exception(failure);
        } catch (const ExtensionError& e) {
            if (e.errorCase() == ExtensionError::Case::proxyConfigurationRefused) refused = e;
        } catch (...) {
        }
        if (refused) {
            setState(ExtensionState::installed);
            ExtensionStartFailure refusal;
            refusal.kind = ExtensionStartFailure::ConfigurationRefused{};
            recordStartFailure(refusal);
            throw *refused;
        }
        const std::string description = detail::describeError(failure);
        setState(ExtensionState::error(description));
        AppLog::extension().error("Failed to start proxy: " + description);
        detail::record(ActivityLogLevel::error, "Extension Start Failed", description);
        std::rethrow_exception(failure);
    }
    // Accepted. The status observer may already have seen the session connect or drop, and cleared
    // the attempt: then there is nothing left to watch.
    if (pendingStart_ && pendingStart_->generation == generation) armStartWatch(*pendingStart_);
    AppLog::extension().info("Proxy tunnel start requested (" + std::to_string(passwordCount) +
                             " proxy password(s) in the start options)");
    detail::record(ActivityLogLevel::info, "Extension Starting");
}

void ExtensionManager::armStartWatch(ExtensionStartAttempt attempt) {
    if (startDeadline_) startDeadline_->cancel();
    std::weak_ptr<ExtensionManager*> weak = self_;
    startDeadline_ = spawn([weak, attempt]() -> asio::awaitable<void> {
        try {
            co_await platform::runtime::sleepFor(startWatchLimit, ClockKind::continuous, MainActor::current().clock());
        } catch (const CancellationError&) {
            co_return;
        }
        auto self = weak.lock();
        if (!self) co_return;
        co_await (*self)->checkUnansweredStart(attempt);
    });
}

asio::awaitable<void> ExtensionManager::checkUnansweredStart(ExtensionStartAttempt attempt) {
    if (attempt.generation != startGeneration_ || state_ != ExtensionState::starting) co_return;
    AppLog::extension().error("Proxy start: no status change within 20 s \u2014 asking the system why");
    const std::optional<ExtensionSystemReport> report = co_await systemReport();
    if (attempt.generation != startGeneration_ || state_ != ExtensionState::starting) co_return;
    const double elapsed = now().timeIntervalSince(attempt.issuedAt);
    applyStartResolution(resolveStartFailure(ExtensionStartFailure::TimedOut{20.0}, elapsed, std::nullopt,
                                             attempt.followsFailedStart, report));
    if (proxyManager_) {
        proxyManager_->connection().stopTunnel([](std::optional<ProviderError> error) {
            if (error) AppLog::extension().error("The unanswered start's session did not stop: " + error->description());
        });
    }
}

asio::awaitable<std::optional<DisconnectError>> ExtensionManager::fetchLastDisconnectError() {
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager_;
    if (!manager) co_return std::nullopt;
    using Answer = std::optional<DisconnectError>;
    auto begin = [&manager](GatedContinuation<Answer> continuation) {
        const MainActor actor = MainActor::current();
        actor.clock().schedule(ClockKind::uptime, actor.clock().deadlineAfter(ClockKind::uptime, Seconds(5)),
                               actor.executor(), [continuation] { continuation.resume(Answer()); });
        manager->connection().fetchLastDisconnectError([continuation](std::optional<ProviderError> error) {
            if (!error) {
                continuation.resume(Answer());
            } else {
                continuation.resume(Answer(DisconnectError{error->domain(), error->code(), error->description()}));
            }
        });
    };
    co_return co_await withGatedThrowingContinuation<Answer>(begin);
}

void ExtensionManager::recordStartFailure(ExtensionStartFailure failure) {
    const std::string summary = failure.diagnosticSummary();
    setLastStartFailure(std::move(failure));
    AppLog::extension().error("Proxy start failed: " + summary);
    detail::record(ActivityLogLevel::error, "Extension Start Failed", summary);
}

void ExtensionManager::applyUnavailability(ExtensionUnavailability unavailability) {
    switch (unavailability) {
    case ExtensionUnavailability::disabled: setState(ExtensionState::disabled); break;
    case ExtensionUnavailability::notInstalled:
        setState(ExtensionState::notInstalled);
        setInstalledVersion(std::nullopt);
        setNeedsUpgrade(false);
        break;
    case ExtensionUnavailability::awaitingApproval: setState(ExtensionState::awaitingApproval()); break;
    }
}

void ExtensionManager::applyStartResolution(ExtensionStartResolution resolution) {
    clearPendingStart();
    tunnelSessionActive_ = false;
    if (auto* failure = std::get_if<ExtensionStartFailure>(&resolution.outcome)) {
        setState(ExtensionState::installed);
        const std::string summary = failure->diagnosticSummary();
        setLastStartFailure(*failure);
        AppLog::extension().error("Proxy start failed: " + summary);
        detail::record(ActivityLogLevel::error, "Extension Start Failed", summary);
        return;
    }
    const ExtensionUnavailability unavailability = std::get<ExtensionUnavailability>(resolution.outcome);
    applyUnavailability(unavailability);
    AppLog::extension().error("Proxy start failed: " + unavailabilityText(unavailability));
    detail::record(ActivityLogLevel::error, "Extension Start Failed", unavailabilityText(unavailability));
}

} // namespace muvelo
