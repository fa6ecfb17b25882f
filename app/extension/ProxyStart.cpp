// The app's one way of starting the tunnel and the watch that explains a start nobody answers.

#include "app/extension/ExtensionStartStop.h"

#include "app/extension/ExtensionManager.h"

#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "shared/ipc/IPCError.h"

#include <climits>
#include <cstdlib>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;

namespace {

// The log line and the TimedOut value in checkUnansweredStart repeat these 20 seconds as literals,
// so a change here has to be made there too.
constexpr Seconds startWatchLimit{20};

// The secrets of a start live only in the start; what is left of them is overwritten before they go.
void wipeSecrets(ProxyPasswords& secrets) {
    // Overwrites the characters in place and keeps the length. The loops below bind their values
    // by reference, because wiping a copy would leave the map's own text intact; the final
    // assignment then drops the emptied entries.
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

// Gives each start and stop a number of its own. Work that waits keeps the number it began with
// and compares it later: a watch armed at 7 finds 8 after a stop and leaves the state alone. The
// process aborts at INT_MAX, since signed overflow is undefined and a repeated number could make
// old work look current.
int TunnelSessionState::nextGeneration() {
    if (generation == INT_MAX) std::abort();
    return ++generation;
}

// Forgets the attempt and ends its watch together. The cancelled sleep throws CancellationError
// inside the watch task, which returns without reporting anything. Calling this with nothing
// pending does nothing.
void TunnelSessionState::clearPendingStart() {
    pendingStart.reset();
    if (startDeadline) startDeadline->cancel();
    startDeadline.reset();
}

// self_ boxes a bare pointer to this object. Delayed tasks hold the box weakly, so they can tell
// whether the object still exists without extending its life.
ExtensionStartStop::ExtensionStartStop(ExtensionManager& manager, TunnelSessionState& session)
    : manager_(manager), session_(session), self_(std::make_shared<ExtensionStartStop*>(this)) {}

ExtensionStartStop::~ExtensionStartStop() { self_.reset(); }

// Runs in a fixed order: refuse an outdated extension, reset the session, part the secrets from
// the configuration, ask the system whether the extension is usable, get the configuration saved
// and enabled, then issue the start. It returns once the host accepts the request, not once the
// tunnel is connected; the connection shows up later as a status change. Failures reach the caller
// as exceptions.
asio::awaitable<void> ExtensionStartStop::start(StartupConfiguration configuration) {
    // Checked before the generation moves, so a start refused here leaves an earlier attempt and
    // its watch in place, though the shown state becomes an error.
    if (manager_.needsUpgrade()) {
        ExtensionError error = ExtensionError::versionMismatch(manager_.installedVersion().value_or("unknown"),
                                                               manager_.bundledVersion().value_or("unknown"));
        manager_.setState(ExtensionState::error(error.description()));
        throw error;
    }
    manager_.setState(ExtensionState::starting);
    session_.active = false;
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::extensionApproval);
    session_.nextGeneration();
    session_.clearPendingStart();
    session_.systemTeardownFromRunning = false;

    // Has to be read before the next line clears the recorded failure. The answer travels in the
    // attempt and helps resolveStartFailure explain a start that goes unanswered.
    const bool followsFailedStart = manager_.lastStartFailure() && manager_.lastStartFailure()->isIssuedFailure();
    manager_.setLastStartFailure(std::nullopt);

    auto split = configuration.splittingSecrets();
    // Replaces the parameter, which would otherwise live in the coroutine frame through all the
    // waits below. The session keeps the first half of the split; the passwords stay in a local
    // and leave only as start options.
    configuration = StartupConfiguration{};
    session_.startupConfiguration = std::move(split.first);
    ProxyPasswords secrets = std::move(split.second);
    wipeSecrets(split.second);

    // After each wait below: a manager gone meanwhile ends the start, its secrets wiped, with nothing
    // else touched.
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    // An empty report does not block the start; only a report that names an unavailability does.
    // That refusal comes before any configuration is loaded, created or saved.
    const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
    if (alive.expired()) {
        wipeSecrets(secrets);
        throw CancellationError();
    }
    if (report) {
        if (const auto unavailable = unavailabilityOf(*report)) {
            wipeSecrets(secrets);
            manager_.applyUnavailability(*unavailable);
            AppLog::extension().error("Proxy start refused: " + unavailabilityText(*unavailable) + " (" +
                                      withoutSecrets(report->summary()) + ")");
            detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Start Failed", unavailabilityText(*unavailable));
            throw ExtensionError::extensionUnavailable(*unavailable);
        }
    }

    std::exception_ptr failure;
    // Counted now because wipeSecrets empties the map long before the closing log line uses the
    // number.
    const std::size_t passwordCount = secrets.byProxyID.size();
    const int generation = session_.generation;
    try {
        // A configuration in hand is updated. Without one, the saved one is loaded and updated,
        // and a new one is created only when loading finds nothing, so an existing configuration
        // is reused rather than duplicated.
        if (manager_.proxyManager()) {
            co_await manager_.updateProxyManager();
        } else {
            co_await manager_.loadProxyManager();
            if (manager_.proxyManager()) {
                co_await manager_.updateProxyManager();
            } else {
                co_await manager_.createProxyManager();
            }
        }
        detail::leaveIfGone(alive);
        if (!manager_.proxyManager()) throw ExtensionError::managerNotConfigured();
        const std::shared_ptr<TunnelConfiguration> manager = manager_.proxyManager();
        if (!manager->isEnabled) {
            manager->isEnabled = true;
            // The enabled flag is saved and then read back before the start is issued. Each step
            // has its own ten-second limit, and a failure in either ends the start.
            co_await detail::saveWithin(Seconds(10), manager);
            co_await detail::loadWithin(Seconds(10), manager);
        }
        auto restore = [filter = manager_.services().filter] { return filter->restoreFilter(FilterRestoreOccasion::proxyStarted); };
        try {
            // Restoring the filter is best effort: after ten seconds or on an error, the start
            // goes on without it.
            co_await firstResult<void>(Seconds(10), restore);
        } catch (...) {
        }
        detail::leaveIfGone(alive);
        manager_.observeTunnelStatus();
        // Noted before the start goes out: the host's first statuses may arrive before its answer.
        session_.active = true;
        session_.pendingStart = ExtensionStartAttempt{generation, MainActor::current().clock().wallNow(), followsFailedStart};
        std::optional<platform::provider::PlistDictionary> options = secrets.startOptions();
        wipeSecrets(secrets);
        auto issue = [&manager, &options](PlatformCompletion done) {
            manager->connection().startTunnel(std::move(options), std::move(done));
        };
        co_await detail::completion(issue);
        if (options) platform::provider::wipe(*options);
    } catch (...) {
        // Kept rather than handled here, so that success and failure both pass through the wipe
        // and the check for a vanished manager below.
        failure = std::current_exception();
    }
    wipeSecrets(secrets);
    // Comes before the failure is looked at: session_ and manager_ may not be touched once the
    // manager is gone, so even a real host error turns into a cancellation.
    if (alive.expired()) throw CancellationError();
    if (failure) {
        // Only this start's own attempt is undone. If attempt 5 is pending when start 4 fails, the
        // numbers differ and attempt 5 keeps its entry and its active flag.
        if (session_.pendingStart && session_.pendingStart->generation == generation) {
            session_.pendingStart.reset();
            session_.active = false;
        }
        // The stored exception is rethrown only to learn its type. A refused proxy configuration
        // returns the state to installed and records a structured failure, because the extension
        // itself is fine; everything else becomes an error state.
        std::optional<ExtensionError> refused;
        try {
            std::rethrow_exception(failure);
        } catch (const ExtensionError& e) {
            if (e.errorCase() == ExtensionError::Case::proxyConfigurationRefused) refused = e;
        } catch (...) {
        }
        if (refused) {
            manager_.setState(ExtensionState::installed);
            ExtensionStartFailure refusal;
            refusal.kind = ExtensionStartFailure::ConfigurationRefused{};
            manager_.recordStartFailure(refusal);
            throw *refused;
        }
        const std::string description = detail::describeError(failure);
        manager_.setState(ExtensionState::error(description));
        AppLog::extension().error("Failed to start proxy: " + withoutSecrets(description));
        detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Start Failed", description);
        std::rethrow_exception(failure);
    }
    // Accepted. The status observer may already have seen the session connect or drop, and cleared
    // the attempt: then there is nothing left to watch.
    if (session_.pendingStart && session_.pendingStart->generation == generation) armStartWatch(*session_.pendingStart);
    AppLog::extension().info("Proxy tunnel start requested (" + std::to_string(passwordCount) +
                             " proxy password(s) in the start options)");
    detail::record(manager_.activity(), ActivityLogLevel::info, "Extension Starting");
}

// Keeps a single watch by cancelling the previous one. The task gets the attempt by value, so it
// judges the start it was armed for even if pendingStart has changed since.
void ExtensionStartStop::armStartWatch(ExtensionStartAttempt attempt) {
    if (session_.startDeadline) session_.startDeadline->cancel();
    std::weak_ptr<ExtensionStartStop*> weak = self_;
    session_.startDeadline = Task<void>::spawn(MainActor::current().executor(), [weak, attempt]() -> asio::awaitable<void> {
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

asio::awaitable<void> ExtensionStartStop::checkUnansweredStart(ExtensionStartAttempt attempt) {
    // The watch matters only while its own start is the latest and still undecided. The same test
    // is repeated after the report arrives, because a stop, a new start or a status change can
    // come in during that wait.
    if (attempt.generation != session_.generation || manager_.state() != ExtensionState::starting) co_return;
    AppLog::extension().error("Proxy start: no status change within 20 s \u2014 asking the system why");
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
    if (alive.expired()) co_return;
    if (attempt.generation != session_.generation || manager_.state() != ExtensionState::starting) co_return;
    // Measured from the moment the start was issued, so it is longer than the watch itself: 3 s
    // until the host accepted, 20 s of watching and 1 s for the report give 24.
    const double elapsed = MainActor::current().clock().wallNow().timeIntervalSince(attempt.issuedAt);
    manager_.applyStartResolution(resolveStartFailure(ExtensionStartFailure::TimedOut{20.0}, elapsed, std::nullopt,
                                             attempt.followsFailedStart, report));
    if (manager_.proxyManager()) {
        // The resolution is applied first, so the failure is settled before the session is told to
        // stop. An error from this stop is only logged and does not replace the explanation
        // already given.
        manager_.proxyManager()->connection().stopTunnel([](std::optional<ProviderError> error) {
            if (error) AppLog::extension().error("The unanswered start's session did not stop: " + withoutSecrets(error->description()));
        });
    }
}

} // namespace muvelo
