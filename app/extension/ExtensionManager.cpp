/*
 * Publishes the tunnel extension's state through setters that store, run follow-up work and then
 * signal, and sends provider messages under a time limit. The constructor builds the parts over
 * shared pending_, session_ and responsiveness_, then starts the first check and hooks up platform
 * observers. A state or upgrade change flows through stateDidChange or needsUpgradeDidChange,
 * which spawn filter work on the main actor. Both waits that bridge callbacks to coroutines,
 * waitForNetworkReady and send, let the first outcome win. Work that may outlast the manager
 * relies on self_ or alive_, which the destructor drops before anything else.
 */
#include "app/extension/ExtensionManager.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionApprovalProbe.h"
#include "app/extension/IPCClient.h"
#include "app/extension/detail/ManagerSupport.h"
#include "app/extension/detail/PlatformAwait.h"
#include "app/shell/AppLog.h"
#include "app/shell/DeadlineBoard.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "shared/ipc/IPCError.h"
#include "shared/runtime/ResumeGate.h"

#include <asio/post.hpp>

#include <cmath>

namespace muvelo {

using platform::runtime::ClockKind;
using platform::runtime::Seconds;
using platform::runtime::Task;
using detail::record;

asio::awaitable<void> UnwiredProxyDataPlane::startProxy() {
    throw ExtensionError::startFailed("no startup service");
    // Never reached, but it makes this function a coroutine, so the error surfaces where the
    // result is awaited and not at the call itself.
    co_return;
}

// Several parts keep references to pending_, session_ and responsiveness_, so those members must
// stay declared ahead of the parts in the class. The parts also receive *this while it is still
// being built, and so must not call into parts made after them from their own constructors.
ExtensionManager::ExtensionManager(ExtensionPlatform& platform, platform::defaults::UserDefaults& defaults, ActivityLogger& activity,
                                   LaunchRecoveryHold& recoveryHold)
    : platform_(platform), defaults_(defaults), activity_(activity), recoveryHold_(recoveryHold),
      self_(std::make_shared<ExtensionManager*>(this)),
      ipc_(std::make_unique<IPCClient>(*this)),
      stateCheck_(std::make_unique<ExtensionStateCheck>(*this, pending_)),
      tunnelConfiguration_(std::make_unique<ExtensionTunnelConfiguration>(*this, platform_, session_)),
      tunnelStatus_(std::make_unique<ExtensionTunnelStatus>(*this, session_, pending_, responsiveness_)),
      requests_(std::make_unique<ExtensionRequests>(*this, pending_)),
      startStop_(std::make_unique<ExtensionStartStop>(*this, session_)),
      silentRestart_(std::make_unique<ExtensionSilentRestart>(*this, session_, pending_)),
      autoStart_(std::make_unique<ExtensionAutoStart>(*this)) {
    // A constructor cannot await, so the first check runs as a task of its own.
    Task<void>::spawn(MainActor::current().executor(), [check = stateCheck_.get()]() -> asio::awaitable<void> {
        co_await check->checkExtensionState();
    });
    autoStart_->attach(defaults_);
    // A tunnel that ran before the app did: its session counts from MuveloCore's own start.
    connect(ipc_.get(), &IPCClient::statsChanged, this, [this] {
        if (const auto& stats = ipc_->stats()) adoptExtensionUptime(stats->uptime);
    });
    stateCheck_->startWatch();
    // The platform callbacks hold only a weak handle to the cell that points at the manager. Once
    // the destructor drops self_, a late notification fails to lock it and does nothing.
    std::weak_ptr<ExtensionManager*> weak = self_;
    bundleCheckObserver_ = platform_.observeApplicationActive([weak] {
        if (auto self = weak.lock()) (*self)->checkReplacedOnDisk();
    });
    hostConnectionObserver_ = platform_.observeHostConnectionLost([weak] {
        if (auto self = weak.lock()) (*self)->hostConnectionEnded();
    });
    hostBroughtBackObserver_ = platform_.observeHostBroughtBack([weak] {
        if (auto self = weak.lock()) {
            record((*self)->activity_, ActivityLogLevel::info, "MuveloCore Started Again",
                   "MuveloCore was not running; the app started it again for what it was asked to do");
        }
    });
}

ExtensionManager::~ExtensionManager() {
    // Both tokens expire before any other teardown, so a callback or task that looks at them from
    // here on already finds the manager gone.
    alive_.reset();
    self_.reset();
    if (session_.startDeadline) session_.startDeadline->cancel();
    tunnelConfiguration_->stopObservingStatus();
    hostConnectionObserver_.reset();
    hostBroughtBackObserver_.reset();
    bundleCheckObserver_.reset();
    // Dropped by hand while the other parts and the published values it reads still exist.
    autoStart_.reset();
}

Date ExtensionManager::now() const { return MainActor::current().clock().wallNow(); }

// ---- Published values ----

void ExtensionManager::setState(ExtensionState state) {
    // Setting an equal state runs no handling and emits nothing, so callers may repeat themselves
    // freely.
    if (state == state_) return;
    ExtensionState previous = std::move(state_);
    state_ = std::move(state);
    // state_ already holds the new value here, and stateChanged comes last. Listeners to
    // sessionStartDateChanged, which the handling may emit first, therefore read the new state
    // too.
    stateDidChange(previous);
    emit stateChanged();
}

void ExtensionManager::stateDidChange(const ExtensionState& previous) {
    using Case = ExtensionState::Case;
    // A start date already present is kept, so running, stopping and running again counts as one
    // session. A state other than these two clears it: running to starting, for example, begins a
    // new count at the next running.
    if (state_ == ExtensionState::running) {
        if (!sessionStartDate_) setSessionStartDate(now());
    } else if (state_ != ExtensionState::stopping) {
        setSessionStartDate(std::nullopt);
    }
    auto serving = [](const ExtensionState& s) {
        return s.is(Case::installed) || s.is(Case::starting) || s.is(Case::running) || s.is(Case::stopping);
    };
    // Only the step into the serving group counts. Going from notInstalled to installed triggers
    // this once, and the later moves to starting and running do not repeat it.
    if (serving(state_) && !serving(previous)) {
        // The task takes its own copy of the filter pointer, so replacing the services or losing
        // the manager meanwhile does not pull the filter from under it.
        Task<void>::spawn(MainActor::current().executor(), [filter = services_.filter]() -> asio::awaitable<void> {
            co_await filter->restoreFilter(FilterRestoreOccasion::extensionAvailable);
        });
        // MuveloCore is there: its end, when it comes, is heard at once.
        stateCheck_->noteServing();
        platform_.watchHostConnection();
    }
}

void ExtensionManager::hostConnectionEnded() {
    // Noted before the signal, so that a directly connected listener which asks about
    // responsiveness sees the loss. The state check reacts only after those listeners have run.
    responsiveness_.noteGone();
    emit hostConnectionLost();
    stateCheck_->hostConnectionEnded();
}

void ExtensionManager::setSessionStartDate(std::optional<Date> date) {
    if (date == sessionStartDate_) return;
    sessionStartDate_ = date;
    emit sessionStartDateChanged();
}

void ExtensionManager::setLoading(bool value) {
    if (value == isLoading_) return;
    isLoading_ = value;
    emit isLoadingChanged();
}

// The handling runs on each call, changed or not, and does its own test for the change. The signal
// follows it and goes out only for a real change.
void ExtensionManager::setNeedsUpgrade(bool value) {
    const bool previous = needsUpgrade_;
    needsUpgrade_ = value;
    needsUpgradeDidChange(previous);
    if (previous != value) emit needsUpgradeChanged();
}

void ExtensionManager::needsUpgradeDidChange(bool previous) {
    // Only the step from true to false goes on, when an upgrade has stopped being needed. False to
    // false and a rise to true leave the notice and the filter alone.
    if (!(previous && !needsUpgrade_)) return;
    services_.notices->withdrawUpgradeRequired();
    Task<void>::spawn(MainActor::current().executor(), [filter = services_.filter]() -> asio::awaitable<void> {
        // Routing held back for the upgrade is refreshed before the filter is restored, one after
        // the other within the same task.
        if (filter->filterHeldBackPendingUpgrade()) co_await filter->refreshFilterRouting();
        co_await filter->restoreFilter(FilterRestoreOccasion::extensionAvailable);
    });
}

void ExtensionManager::setReplacedOnDisk(bool value) {
    if (value == replacedOnDisk_) return;
    replacedOnDisk_ = value;
    emit replacedOnDiskChanged();
}

void ExtensionManager::setStateKnown(bool value) {
    if (value == stateKnown_) return;
    stateKnown_ = value;
    emit stateKnownChanged();
}

void ExtensionManager::setFirstStateCheckPending(bool value) {
    if (value == isFirstStateCheckPending_) return;
    isFirstStateCheckPending_ = value;
    emit isFirstStateCheckPendingChanged();
}

void ExtensionManager::setApprovalStatus(ExtensionApprovalStatus value) {
    if (value == approvalStatus_) return;
    approvalStatus_ = value;
    emit approvalStatusChanged();
}

void ExtensionManager::setInstalledVersion(std::optional<std::string> version) {
    if (version == installedVersion_) return;
    installedVersion_ = std::move(version);
    emit installedVersionChanged();
}

void ExtensionManager::setBundledVersion(std::optional<std::string> version) {
    if (version == bundledVersion_) return;
    bundledVersion_ = std::move(version);
    emit bundledVersionChanged();
}

void ExtensionManager::setLastStartFailure(std::optional<ExtensionStartFailure> failure) {
    if (failure == lastStartFailure_) return;
    lastStartFailure_ = std::move(failure);
    emit lastStartFailureChanged();
}

void ExtensionManager::assignNeedsUpgradeFromVersions() {
    const VersionOrder order = compareVersions(installedVersion_, bundledVersion_);
    // An installed copy newer than the bundled one sets the flag just as an older one does. Any
    // other result of the comparison clears it.
    setNeedsUpgrade(order == VersionOrder::older || order == VersionOrder::newer);
}

void ExtensionManager::applyUnavailability(ExtensionUnavailability unavailability) {
    switch (unavailability) {
    case ExtensionUnavailability::disabled: setState(ExtensionState::disabled); break;
    case ExtensionUnavailability::notInstalled:
        // Without an extension there is no version to compare, so the version and the upgrade flag
        // are cleared as well. If the flag was set, clearing it also withdraws the upgrade notice.
        // The other two cases leave both values as they were.
        setState(ExtensionState::notInstalled);
        setInstalledVersion(std::nullopt);
        setNeedsUpgrade(false);
        break;
    case ExtensionUnavailability::awaitingApproval: setState(ExtensionState::awaitingApproval()); break;
    }
}

bool ExtensionManager::installedIsNewer() const {
    return compareVersions(installedVersion_, bundledVersion_) == VersionOrder::newer;
}

bool ExtensionManager::acceptsPushes() const {
    // needsUpgrade_ alone would not do: it can be false merely because no installed version has
    // been read yet.
    return state_ == ExtensionState::running && installedVersion_.has_value() && !needsUpgrade_;
}

bool ExtensionManager::isTransitionUnderWay() {
    if (autoStart_->mayStillStart()) return true;
    // The proxy resume is asked about separately, so it counts even when pending_.any() is false.
    return silentRestart_->inFlight() || recoveryInFlight_ || pending_.any() || pending_.proxyResumeInFlight;
}

std::optional<std::string> ExtensionManager::appVersionLabel() { return platform_.appVersionLabel(); }

asio::awaitable<std::optional<ExtensionSystemReport>> ExtensionManager::systemReport() {
    // The coroutine keeps its own share of the gate, which stays valid through the wait even if
    // the manager goes.
    const std::shared_ptr<ExtensionQueryGate> gate = queryGate_;
    co_return co_await ExtensionApprovalProbe::report(platform_, *gate, extensionBundleIdentifier, Seconds(5));
}

// ---- On-disk check, uptime ----

void ExtensionManager::checkReplacedOnDisk() {
    const std::optional<std::string> onDisk = platform_.appVersionLabelOnDisk();
    const std::optional<std::string> running = appVersionLabel();
    const VersionOrder order = compareVersions(onDisk, running);
    const bool replaced = order == VersionOrder::older || order == VersionOrder::newer;
    // Logged only when the answer flips, and before the setter, which overwrites the value
    // compared here.
    if (replaced != replacedOnDisk_) {
        AppLog::extension().info("Bundle on disk: " + onDisk.value_or("unreadable") + ", running " +
                                 running.value_or("?") + " \u2014 replaced: " + (replaced ? "true" : "false"));
    }
    setReplacedOnDisk(replaced);
}

void ExtensionManager::adoptExtensionUptime(double seconds) {
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // uptimes.
    if (state_ != ExtensionState::running || !(seconds > 0)) return;
    const Date candidate = now().addingTimeInterval(-seconds);
    // Small differences are ignored so that repeated stats do not keep moving the date and
    // emitting signals. With an uptime of 90 s at 12:00:00 the candidate is 11:58:30: a stored
    // 11:58:29 stays, while a stored 11:58:35 is replaced.
    if (!sessionStartDate_ || std::fabs(sessionStartDate_->timeIntervalSince(candidate)) >= 1.5) {
        setSessionStartDate(candidate);
    }
}

asio::awaitable<void> ExtensionManager::waitForState(ExtensionState target, double timeout) {
    auto& clock = MainActor::current().clock();
    const Date deadline = now().addingTimeInterval(timeout);
    // The state is looked at before each 0.2 s sleep, so a target already reached returns at once.
    // With a timeout of zero the loop is never entered and the call throws.
    while (now() < deadline) {
        if (state_ == target) co_return;
        co_await platform::runtime::sleepFor(Seconds(0.2), ClockKind::continuous, clock);
    }
    throw ExtensionError::startFailed("tunnel did not reach " + target.description() + " within " +
                                      std::to_string(static_cast<long long>(timeout)) + " s");
}

asio::awaitable<bool> ExtensionManager::waitForNetworkReady(double timeout) {
    auto begin = [this, timeout](GatedContinuation<bool> continuation) {
        // The first of the timer and a satisfied path ends the wait and the monitor.
        auto gate = std::make_shared<ResumeGate>();
        // The observation sits in a shared holder because both callbacks must be able to drop it,
        // and they are created before it exists.
        auto monitor = std::make_shared<PlatformObservation>();
        const MainActor actor = MainActor::current();
        actor.clock().schedule(ClockKind::continuous,
                               actor.clock().deadlineAfter(ClockKind::continuous, Seconds(timeout)), actor.executor(),
                               [continuation, gate, monitor] {
                                   // If the path won, the timer still runs later, finds the gate
                                   // claimed and does nothing.
                                   if (!gate->claim()) return;
                                   monitor->reset();
                                   continuation.resume(false);
                               });
        auto executor = actor.executor();
        *monitor = platform_.monitorNetworkPath([continuation, gate, monitor, executor](bool satisfied) {
            // The order of the tests matters: an unsatisfied report must not claim the gate, or a
            // later satisfied one could no longer end the wait.
            if (!satisfied || !gate->claim()) return;
            // Not dropped inside its own handler.
            asio::post(executor, [monitor] { monitor->reset(); });
            AppLog::extension().info("Network is ready");
            continuation.resume(true);
        });
    };
    co_return co_await withGatedThrowingContinuation<bool>(begin);
}

void ExtensionManager::openRecommendedSettingsPane() {
    if (recommendedSettingsPane_ == SettingsPane::network) {
        platform_.openNetworkSettings();
    } else {
        platform_.openExtensionApprovalSettings();
    }
}

// ---- Provider messages ----

// A request goes out only while the tunnel can answer, and its reply is awaited within the request's
// limit.
asio::awaitable<Bytes> ExtensionManager::send(IPCMessage message, bool allowWhileStopping,
                                              platform::runtime::Seconds timeout) {
    // This local share keeps the configuration alive while the reply is awaited, even if the
    // current one is replaced. Its absence is reported as notConnected, ahead of the state test.
    // An upgrade under way refuses the message even while the state is running.
    const std::shared_ptr<TunnelConfiguration> manager = proxyManager();
    if (!manager) throw IPCError(IPCError::Case::notConnected);
    const bool answers = state_ == ExtensionState::running || (allowWhileStopping && state_ == ExtensionState::stopping);
    if (!answers || pending_.upgrading()) throw IPCError(IPCError::Case::extensionNotRunning);
    const MainActor actor = MainActor::current();
    // The board belongs to one actor, so it is reused across sends and made anew only when the
    // current actor is a different one.
    if (!replyLimits_ || !replyLimits_->serves(actor)) replyLimits_ = DeadlineBoard::make(actor);
    Bytes encoded = message.encoded();
    // The first of the reply, a failed send and the limit resumes the caller, straight from where it
    // happens: the reply from the client's reader thread, the limit from the board's one wake-up.
    DeadlineBoard::Entry limit;
    auto begin = [&](GatedContinuation<Bytes> continuation) {
        // The limit is set before the message goes out, so a send that never calls back is still
        // bounded. The entry is declared outside the lambda to live as long as this coroutine, not
        // just until begin returns.
        limit = replyLimits_->add(timeout, [continuation] {
            continuation.resume(std::make_exception_ptr(IPCError(IPCError::Case::timeout)));
        });
        try {
            manager->connection().sendProviderMessage(
                std::move(encoded), [continuation](std::optional<Bytes> reply, std::exception_ptr error) {
                    // An error takes precedence over any reply. A reply that is present but empty
                    // still counts as one; only an absent reply becomes noReply.
                    if (error) {
                        continuation.resume(error);
                    } else if (!reply) {
                        continuation.resume(std::make_exception_ptr(IPCError(IPCError::Case::noReply)));
                    } else {
                        continuation.resume(std::move(*reply));
                    }
                });
        } catch (...) {
            // A failure thrown by the call itself is passed through the continuation, so it
            // reaches the caller the same way as one reported later.
            continuation.resume(std::current_exception());
        }
    };
    // What comes back tells whether MuveloCore answers at all (checked against its going meanwhile).
    const IPCMessageType type = message.type;
    // Taken before the wait, because the manager may be gone when it ends and responsiveness_ may
    // then no longer be touched.
    const std::weak_ptr<const void> alive = aliveToken();
    std::optional<Bytes> reply;
    try {
        reply = co_await withGatedThrowingContinuation<Bytes>(begin);
    } catch (const IPCError& error) {
        if (!alive.expired()) {
            // Only a timeout counts as unanswered. noReply counts as answered, since the exchange
            // did complete, and other errors change nothing because they do not settle the
            // question. The error goes on to the caller in each case.
            if (error.errorCase() == IPCError::Case::timeout) responsiveness_.noteUnanswered(type, actor.clock().wallNow());
            if (error.errorCase() == IPCError::Case::noReply) responsiveness_.noteAnswered();
        }
        throw;
    }
    if (!alive.expired()) responsiveness_.noteAnswered();
    co_return std::move(*reply);
}

} // namespace muvelo
