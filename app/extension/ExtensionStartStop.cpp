/*
 * Starts and stops the proxy tunnel over the platform's connection, and turns what goes wrong into
 * manager state, a stored failure and log entries. A start asks for the system's report, prepares
 * the saved configuration, issues the start and leaves a 20 s watch behind. A stop switches the
 * saved configuration off, stops the session and leaves a 10 s watch. Both share the session
 * state: once past its opening check, a start or stop takes a new generation and clears the
 * pending start before its first wait. A watch whose generation is no longer the current one
 * returns with nothing done.
 */
#include "app/extension/ExtensionStartStop.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionSilentRestart.h"
#include "app/extension/ExtensionTunnelConfiguration.h"
#include "app/extension/ExtensionTunnelStatus.h"
#include "app/extension/IPCClient.h"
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

// Counts from the moment the platform has accepted the start. The 20 is also written out in
// checkUnansweredStart, in the log text and in TimedOut{20.0}, so a new limit has to be entered
// there too.
constexpr Seconds startWatchLimit{20};
// Applies to each step of a stop separately, not to the whole: lookup, save, session stop and
// reload can together take close to 40 s before the stop watch begins its own 10 s. The failure
// texts spell the 10 out.
constexpr Seconds stopLimit{10};

// The secrets of a start live only in the start; what is left of them is overwritten before they go.
void wipeSecrets(ProxyPasswords& secrets) {
    // Overwrites in place, over the string's present length. A text has to pass through here
    // before it is cleared or reassigned, because afterwards its old characters can no longer be
    // reached through it.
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
    // Dropping the zeroed entries comes last, after their bytes are overwritten. A repeated call
    // on the same object then has nothing left to overwrite, which is why start can call this on
    // several paths that overlap.
    secrets = ProxyPasswords{};
}

// Where the configuration is removed by hand on this platform: MuveloCore's own saved file.
constexpr const char* removeByHand = "remove MuveloCore's saved configuration (configuration.json in its state folder) "
                                     "if traffic is still being routed.";

// The result of finding the saved configuration and switching it off. Whether the session itself
// obeyed the stop is kept apart, in the text stopSession returns, and the two are weighed against
// each other at the end of stopSequence.
struct ProxyStopOutcome {
    enum Kind { stopped, timedOut, configurationUnreadable, nothingToStop, failed };
    Kind kind = stopped;
    std::string text; // failed

    ProxyStopOutcome(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}

    // A save that timed out or failed is no reason to leave the tunnel up, so those kinds still
    // stop the session. The two left out are the ones where no configuration is in hand or none
    // exists.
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
        // Covers stopped and nothingToStop, the kinds with no failure to report.
        default: return std::nullopt;
        }
    }
};

// A wait that ran past its limit arrives as this IPCError case. Telling it apart lets the texts
// say that no answer came, rather than quote an error.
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

// Numbers must not repeat, or an old watch could take a later start for its own; signed overflow
// would also be undefined, so the process ends at INT_MAX instead. Example: at generation 4 this
// returns 5, and a watch holding 4 finds itself outdated.
int TunnelSessionState::nextGeneration() {
    if (generation == INT_MAX) std::abort();
    return ++generation;
}

// The attempt and its watch go together: with the watch cancelled, its sleep ends in
// CancellationError and it returns without asking the system anything.
void TunnelSessionState::clearPendingStart() {
    pendingStart.reset();
    if (startDeadline) startDeadline->cancel();
    startDeadline.reset();
}

// self_ is a shared pointer to a plain pointer to this object. The watches hold it weakly, so they
// neither extend the object's life nor reach for it once it has gone.
ExtensionStartStop::ExtensionStartStop(ExtensionManager& manager, TunnelSessionState& session)
    : manager_(manager), session_(session), self_(std::make_shared<ExtensionStartStop*>(this)) {}

// From here on lock() in a sleeping watch gives null, and the watch returns.
ExtensionStartStop::~ExtensionStartStop() { self_.reset(); }

// Returning means that the platform accepted the start, not that the tunnel is connected; that is
// learnt from the tunnel's status. Every refusal or failure leaves as an exception. The
// configuration is taken by value because its secrets are split off and the rest is emptied.
asio::awaitable<void> ExtensionStartStop::start(StartupConfiguration configuration) {
    // Checked before the session state is touched: a refusal here changes the manager's state but
    // leaves the generation, the pending start and the active flag as they were.
    if (manager_.needsUpgrade()) {
        ExtensionError error = ExtensionError::versionMismatch(manager_.installedVersion().value_or("unknown"),
                                                               manager_.bundledVersion().value_or("unknown"));
        manager_.setState(ExtensionState::error(error.description()));
        throw error;
    }
    manager_.setState(ExtensionState::starting);
    session_.active = false;
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::extensionApproval);
    // Raised before the first wait, so that a watch left by an earlier start or stop is outdated
    // by the time it wakes.
    session_.nextGeneration();
    session_.clearPendingStart();
    session_.systemTeardownFromRunning = false;

    // Has to be read before the next statement clears the stored failure. A previous TimedOut or
    // Rejected gives true; a ConfigurationRefused or ConfigurationUnreadable gives false, since
    // those do not count as issued starts.
    const bool followsFailedStart = manager_.lastStartFailure() && manager_.lastStartFailure()->isIssuedFailure();
    manager_.setLastStartFailure(std::nullopt);

    // The session keeps the first half for later use, while the second half, the secrets, stays in
    // this coroutine. The parameter is emptied at once so that it does not hold its own copy
    // through the waits below.
    auto split = configuration.splittingSecrets();
    configuration = StartupConfiguration{};
    session_.startupConfiguration = std::move(split.first);
    ProxyPasswords secrets = std::move(split.second);
    // A moved-from object is valid but its content is unspecified, so characters may remain in it;
    // it is wiped like the original.
    wipeSecrets(split.second);

    // After each wait below: a manager gone meanwhile ends the start, its secrets wiped, with nothing
    // else touched.
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    // An empty result means that the system did not answer. Both checks below are then skipped and
    // the start goes on without a report.
    const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
    if (alive.expired()) {
        wipeSecrets(secrets);
        throw CancellationError();
    }
    if (report && manager_.stateCheck().takeHostDown(*report)) {
        // Root's MuveloCore is installed and only does not answer (frozen, or restarting): not a host
        // to set up. The start ends; the proxy starts again when it is back, as after any going.
        wipeSecrets(secrets);
        const std::string why = manager_.coreAwayReason().value_or("MuveloCore does not answer");
        AppLog::extension().error("Proxy start refused: the system MuveloCore does not answer (" +
                                  withoutSecrets(report->summary()) + ")");
        detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Start Failed", why);
        throw ExtensionError::extensionUnavailable(ExtensionUnavailability::notInstalled);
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

    // The exception is carried out of its handler so that success and failure alike first wipe the
    // secrets and check that the manager still exists, before manager_ or session_ is used again.
    std::exception_ptr failure;
    // Counted now for the log line at the end, because wipeSecrets empties the map long before
    // that.
    const std::size_t passwordCount = secrets.byProxyID.size();
    const int generation = session_.generation;
    try {
        // A configuration in hand is updated. Otherwise the saved one is loaded first, and a new
        // one is created when the load leaves none in hand, so an existing saved configuration is
        // reused rather than doubled.
        if (manager_.proxyManager()) {
            co_await manager_.tunnelConfiguration().update();
        } else {
            co_await manager_.tunnelConfiguration().load();
            if (manager_.proxyManager()) {
                co_await manager_.tunnelConfiguration().update();
            } else {
                co_await manager_.tunnelConfiguration().create();
            }
        }
        // The manager may have gone during the waits above. Leaving by exception leads to the
        // handler below, and the expired check after it ends the start as cancelled.
        detail::leaveIfGone(alive);
        if (!manager_.proxyManager()) throw ExtensionError::managerNotConfigured();
        // A shared pointer of its own keeps the configuration alive through the waits below, even
        // if a stop drops it from the manager meanwhile.
        const std::shared_ptr<TunnelConfiguration> manager = manager_.proxyManager();
        // stopSequence switches this flag off and saves it, so a start after a stop may find it
        // false. It is saved as enabled and read back before the tunnel is started.
        if (!manager->isEnabled) {
            manager->isEnabled = true;
            co_await detail::saveWithin(Seconds(10), manager);
            co_await detail::loadWithin(Seconds(10), manager);
        }
        auto restore = [filter = manager_.services().filter] { return filter->restoreFilter(FilterRestoreOccasion::proxyStarted); };
        // Restoring the filter is an extra, not a condition: an error or a wait past 10 s is
        // swallowed and the start goes on.
        try {
            co_await firstResult<void>(Seconds(10), restore);
        } catch (...) {
        }
        detail::leaveIfGone(alive);
        // Observing begins before the start is issued, so that a status sent straight away is not
        // missed.
        manager_.tunnelConfiguration().observeStatus();
        // Noted before the start goes out: the host's first statuses may arrive before its answer.
        session_.active = true;
        session_.pendingStart = ExtensionStartAttempt{generation, MainActor::current().clock().wallNow(), followsFailedStart};
        // Built before the wipe in the next statement, which would leave nothing to build from.
        // After it, the passwords this coroutine holds are in options alone.
        std::optional<platform::provider::PlistDictionary> options = secrets.startOptions();
        wipeSecrets(secrets);
        auto issue = [&manager, &options](PlatformCompletion done) {
            manager->connection().startTunnel(std::move(options), std::move(done));
        };
        co_await detail::completion(issue);
        // A std::optional that was moved from still holds a value, so this test passes after the
        // move in issue, and what the move left in the dictionary is overwritten.
        if (options) platform::provider::wipe(*options);
    } catch (...) {
        failure = std::current_exception();
    }
    wipeSecrets(secrets);
    if (alive.expired()) throw CancellationError();
    if (failure) {
        // Undoes this start's own attempt and nobody else's. If a stop has cleared it, or a later
        // start has recorded one under a higher generation, pendingStart and active are left to
        // them.
        if (session_.pendingStart && session_.pendingStart->generation == generation) {
            session_.pendingStart.reset();
            session_.active = false;
        }
        std::optional<ExtensionError> refused;
        // An exception_ptr cannot be inspected directly, so it is thrown again to learn its type.
        // Errors other than a refused configuration leave refused empty and take the general path
        // below.
        try {
            std::rethrow_exception(failure);
        } catch (const ExtensionError& e) {
            if (e.errorCase() == ExtensionError::Case::proxyConfigurationRefused) refused = e;
        } catch (...) {
        }
        if (refused) {
            // A refused configuration says nothing against the extension, so the state goes back
            // to installed rather than to error. The reason is kept as the last start failure, and
            // the next start will not count as following a failed one.
            manager_.setState(ExtensionState::installed);
            ExtensionStartFailure refusal;
            refusal.kind = ExtensionStartFailure::ConfigurationRefused{};
            recordStartFailure(refusal);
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
    // A tunnel that was up already (root's MuveloCore started it again itself) sends no change of
    // status for this start: it is taken as it stands, not waited on for 20 s.
    if (session_.pendingStart && session_.pendingStart->generation == generation && manager_.proxyManager() &&
        manager_.proxyManager()->connection().status() == VPNStatus::connected && manager_.state() == ExtensionState::starting) {
        AppLog::extension().info("Proxy start: the tunnel was up already");
        manager_.tunnelStatus().refreshFromTunnel();
    }
}

// Replaces a watch that is still running. The attempt is copied, so the watch judges the start it
// was armed for even if pendingStart has changed by the time it wakes.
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
    // Nothing to do if another start or stop has taken over, or if a status has already moved the
    // state on from starting.
    if (attempt.generation != session_.generation || manager_.state() != ExtensionState::starting) co_return;
    AppLog::extension().error("Proxy start: no status change within 20 s \u2014 asking the system why");
    const std::weak_ptr<const void> alive = manager_.aliveToken();
    const std::optional<ExtensionSystemReport> report = co_await manager_.systemReport();
    if (alive.expired()) co_return;
    // Asked a second time because the report was a wait. Example: the attempt has generation 7 and
    // the user stops during the report, which makes it 8; the stop then keeps its state and no
    // failure is recorded.
    if (attempt.generation != session_.generation || manager_.state() != ExtensionState::starting) co_return;
    // Runs from just before the start was issued until after the report, so it normally exceeds
    // the limit: with 1 s until acceptance and 3 s for the report, elapsed is about 24 while the
    // kind still says 20.
    const double elapsed = MainActor::current().clock().wallNow().timeIntervalSince(attempt.issuedAt);
    applyStartResolution(resolveStartFailure(ExtensionStartFailure::TimedOut{20.0}, elapsed, std::nullopt,
                                         attempt.followsFailedStart, report));
    // The state is settled already, but the session may still come up later, so it is told to
    // stop. applyStartResolution has just cancelled the watch task this runs in, so the stop takes
    // a callback, which only logs an error, and is not awaited.
    if (manager_.proxyManager()) {
        manager_.proxyManager()->connection().stopTunnel([](std::optional<ProviderError> error) {
            if (error) AppLog::extension().error("The unanswered start's session did not stop: " + withoutSecrets(error->description()));
        });
    }
}

// ---- What a failed start does ----

void ExtensionStartStop::recordStartFailure(ExtensionStartFailure failure) {
    // Taken before the failure is moved into the manager on the next line.
    const std::string summary = failure.diagnosticSummary();
    manager_.setLastStartFailure(std::move(failure));
    AppLog::extension().error("Proxy start failed: " + withoutSecrets(summary));
    detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Start Failed", summary);
}

// A failure leaves the extension usable, so the state becomes installed and the failure is stored
// for the next start to read. An unavailability is handed to applyUnavailability instead, and no
// start failure is stored for it.
void ExtensionStartStop::applyStartResolution(ExtensionStartResolution resolution) {
    session_.clearPendingStart();
    session_.active = false;
    if (auto* failure = std::get_if<ExtensionStartFailure>(&resolution.outcome)) {
        manager_.setState(ExtensionState::installed);
        const std::string summary = failure->diagnosticSummary();
        manager_.setLastStartFailure(*failure);
        AppLog::extension().error("Proxy start failed: " + withoutSecrets(summary));
        detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Start Failed", summary);
        return;
    }
    const ExtensionUnavailability unavailability = std::get<ExtensionUnavailability>(resolution.outcome);
    manager_.applyUnavailability(unavailability);
    AppLog::extension().error("Proxy start failed: " + unavailabilityText(unavailability));
    detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Start Failed", unavailabilityText(unavailability));
}

// ---- The stop ----

// The saved configuration is switched off first, so that the system does not bring the tunnel back by
// itself, then the session is stopped. A stop that cannot complete is reported as failed with the
// host's reason.
Task<void> ExtensionStartStop::stop(bool force) {
    using Case = ExtensionState::Case;
    // With force these states are not looked at and the whole sequence runs. Without it, a stop in
    // one of them changes neither state nor generation.
    if (!force && (manager_.state().is(Case::notInstalled) || manager_.state().is(Case::pendingApproval) || manager_.state().is(Case::disabled) ||
                   manager_.state().isAwaitingApproval())) {
        AppLog::extension().info("Stop requested while the extension is " + manager_.state().description() + " \u2014 nothing to stop");
        // An empty task, so that callers can await the result in the same way whether or not there
        // was something to stop.
        return Task<void>::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    const auto& stats = manager_.ipc().stats();
    // Has to be decided here: a few lines on, the state is stopping and the statistics are
    // cleared, and the answer would be lost.
    const bool collectTraffic = manager_.state() == ExtensionState::running && stats && stats->trafficVersion.has_value();
    manager_.setState(ExtensionState::stopping);
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::extensionApproval);
    // This and the changes around it happen in the caller's own turn, before the spawned task
    // runs, so the caller sees stopping as soon as stop returns, and a start watch still running
    // is outdated.
    const int generation = session_.nextGeneration();
    session_.clearPendingStart();
    session_.active = false;
    manager_.silentRestart().setLostRunningSession(false);
    session_.systemTeardownFromRunning = false;
    manager_.ipc().clearStats();
    return Task<void>::spawn(MainActor::current().executor(), [this, collectTraffic, generation]() -> asio::awaitable<void> {
        co_await stopSequence(collectTraffic, generation);
    });
}

// Returns normally even when the proxy did not stop; the caller has to read the manager's state to
// learn how it ended.
asio::awaitable<void> ExtensionStartStop::stopAndSettle(bool force) {
    Task<void> stopping = stop(force);
    co_await stopping.value();
    // The host's "disconnected" comes as a status of its own, after its answer to the stop.
    constexpr Seconds look{0.1};
    // 10 s divided by 0.1 s gives 100 looks. The loop ends early once the state is no longer
    // stopping, which a reported failure brings about just as a finished stop does.
    const int looks = static_cast<int>(stopLimit.count() / look.count());
    for (int i = 0; i < looks && manager_.state() == ExtensionState::stopping; ++i) {
        co_await platform::runtime::sleepFor(look, ClockKind::continuous, MainActor::current().clock());
    }
    if (manager_.state() == ExtensionState::stopping) {
        AppLog::extension().warning("The proxy's stop did not settle within 10 s");
    }
}

asio::awaitable<void> ExtensionStartStop::stopSequence(bool collectTraffic, int generation) {
    // Comes before the configuration and the session are touched, while the tunnel can still be
    // asked for its figures.
    if (collectTraffic) co_await manager_.services().dataPlane->collectTrafficBeforeStop();

    // Which configuration to switch off.
    std::optional<ProxyStopOutcome> outcome;
    std::shared_ptr<TunnelConfiguration> target;
    // Shared with the lookup, so that an answer arriving after the time limit would still be
    // written to memory the lookup itself keeps alive.
    auto loaded = std::make_shared<ExtensionPlatform::Configurations>();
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
    // The lookup failed. With a configuration in hand the session can still be stopped, so the
    // failure is kept for the report and the sequence goes on; with none there is nothing to stop
    // it through. In both cases target stays empty and no save is tried.
    if (candidate) {
        if (manager_.proxyManager()) {
            outcome = candidate;
        } else {
            AppLog::extension().error("Stop requested but the proxy configuration could not be loaded");
            outcome = ProxyStopOutcome{ProxyStopOutcome::configurationUnreadable};
        }
    } else if (loaded->empty()) {
        if (manager_.proxyManager()) {
            AppLog::extension().warning("The proxy configuration in hand is gone from the system's preferences \u2014 dropping it");
            manager_.tunnelConfiguration().drop();
        }
        outcome = ProxyStopOutcome{ProxyStopOutcome::nothingToStop};
    } else if (manager_.proxyManager()) {
        target = manager_.proxyManager();
    } else {
        target = co_await manager_.tunnelConfiguration().adopt(std::move(*loaded));
        AppLog::extension().info("Recovered proxy manager from preferences during stop");
    }

    // Switched off and saved, so that nothing starts the tunnel again by itself.
    if (target) {
        target->isEnabled = false;
        try {
            co_await detail::saveWithin(stopLimit, target);
            outcome = ProxyStopOutcome{ProxyStopOutcome::stopped};
        } catch (const IPCError& e) {
            // A failed save does not end the stop. The reason is kept, the session is stopped
            // below all the same, and the failure is reported after that.
            outcome = isTimeout(e) ? ProxyStopOutcome{ProxyStopOutcome::timedOut}
                                   : ProxyStopOutcome{ProxyStopOutcome::failed, e.description()};
        } catch (const std::exception& e) {
            outcome = ProxyStopOutcome{ProxyStopOutcome::failed, e.what()};
        }
    }

    if (outcome->kind == ProxyStopOutcome::nothingToStop) {
        // The lookup was a wait, so a newer start may own the state by now. If not, the state is
        // set to installed by hand, since no session is stopped on this path whose status could do
        // it.
        if (generation == session_.generation && manager_.state() == ExtensionState::stopping) {
            manager_.services().dataPlane->stopHeartbeat();
            manager_.setState(ExtensionState::installed);
            AppLog::extension().info("Stop: the system holds no proxy configuration \u2014 nothing to stop");
        }
        co_return;
    }
    std::optional<std::string> sessionRefusal;
    if (outcome->stopsSessionDirectly() && manager_.proxyManager()) sessionRefusal = co_await stopSession(manager_.proxyManager());
    if (sessionRefusal && manager_.proxyManager()) {
        // The host may stop the tunnel and go (killed, crashed) before its answer arrives: the stop
        // took effect, and the proxy is shown stopped rather than failed.
        const VPNStatus now = manager_.proxyManager()->connection().status();
        if (now == VPNStatus::disconnected || now == VPNStatus::invalid) {
            AppLog::extension().info("Proxy stop: the tunnel is down, though the stop's answer did not come (" +
                                     withoutSecrets(*sessionRefusal) + ")");
            sessionRefusal.reset();
        }
    }
    // A failed switch-off takes precedence over a refused session stop, and counts even if the
    // tunnel is down, because the saved configuration may still be enabled. Example: the save
    // timed out and the host refused; the timeout text is reported and the refusal is not.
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
            // The stop has been carried out by now, so a failed reload is logged and does not turn
            // it into a failure.
            co_await detail::loadWithin(stopLimit, manager_.proxyManager());
        } catch (const std::exception& e) {
            AppLog::extension().error(std::string("Failed to reload proxy manager after stop: ") + e.what());
        }
    }
    manager_.tunnelStatus().refreshFromTunnel();

    // The stop watch: ten seconds on, the system must have stopped the tunnel.
    std::weak_ptr<ExtensionStartStop*> weak = self_;
    // Holds the object weakly and its own generation by value. Example: a stop with generation 8
    // is followed by a start with 9 within the 10 s; the watch wakes, sees 9 and leaves the new
    // start alone.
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
        // Reports a failure for these three statuses, in which the tunnel is up or coming up.
        // Other statuses leave the state as it is.
        if (status == VPNStatus::connecting || status == VPNStatus::connected || status == VPNStatus::reasserting) {
            part.reportStopFailure(std::string("The system did not stop the proxy within 10 seconds \u2014 ") +
                                      removeByHand);
        }
    });
    AppLog::extension().info("Proxy tunnel stopped");
}

// Points the user to the network pane; the next start or stop that goes ahead sets it back to
// extension approval. The scrubbed text is the one used for the state, the log and the activity
// entry alike.
void ExtensionStartStop::reportStopFailure(const std::string& message) {
    manager_.setRecommendedSettingsPane(ExtensionManager::SettingsPane::network);
    // The host's refusal may repeat what it was given, secrets and all.
    const std::string scrubbed = withoutSecrets(message);
    manager_.setState(ExtensionState::error(scrubbed));
    AppLog::extension().error("Proxy stop did not complete cleanly: " + scrubbed);
    detail::record(manager_.activity(), ActivityLogLevel::error, "Extension Stop Failed", scrubbed);
}


} // namespace muvelo
