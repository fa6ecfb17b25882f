#pragma once

// The app's one watcher of the data plane: whether the running extension really carries traffic, not
// only whether it answers messages. It probes through the tunnel after a wake, after a network change,
// on a timer and after a failed probe, classifies each tick, feeds every event to its state machine,
// publishes the verdict, and carries out the machine's actions: follow-up ticks, activity entries,
// notices and the auto-recovery (stop, three bring-up attempts, two verification bursts, background
// retries). It holds no verdict of its own. Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/activity/ActivityLog.h"
#include "app/extension/ExtensionStartFailure.h"
#include "app/extension/ExtensionState.h"
#include "app/health/HeartbeatStateMachine.h"
#include "app/health/OutsideTunnelProbe.h"
#include "app/health/ProbeBurst.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/runtime/NetworkPathSignature.h"
#endif

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ActivityLogger;

// The recovery's own errors (domain "DataPlaneHeartbeat"): -1 a wait for a state timed out, -3 the
// system went to sleep during it.
class DataPlaneHeartbeatError : public Error {
public:
    DataPlaneHeartbeatError(int code, std::string text) : Error(std::move(text)), code_(code) {}
    static constexpr const char* domain = "DataPlaneHeartbeat";
    int code() const noexcept { return code_; }

private:
    int code_;
};

class DataPlaneHeartbeat : public QObject {
    Q_OBJECT
public:
    // What the heartbeat needs of the extension manager and of the IPC heartbeat.
    class Extension {
    public:
        virtual ~Extension() = default;
        virtual ExtensionState state() = 0;
        // Calls `handler` with the current state at once, then on every assignment.
        virtual void observeState(std::function<void(const ExtensionState&)> handler) = 0;
        // A stop of the tunnel without forcing; not awaited.
        virtual void stopProxy() = 0;
        // Ends a MuveloCore that answers nothing (frozen: no stop it is asked for is ever heard), so
        // that a start brings it up afresh; false when it is not the app's to end or did not end.
        virtual asio::awaitable<bool> endUnresponsiveCore() = 0;
        // The startup configuration from the proxy startup service, and the tunnel started with it;
        // throws ExtensionError (extensionUnavailable when the extension cannot be used) or others.
        virtual asio::awaitable<void> startTunnel() = 0;
        // True once a network path is satisfied, false at the timeout.
        virtual asio::awaitable<bool> waitForNetworkReady(double timeout) = 0;
        virtual void setRecoveryInFlight(bool value) = 0;
        virtual bool lostRunningSession() = 0;
        // Clears the lost session and its disconnect time.
        virtual void clearLostRunningSession() = 0;
        // The manager's own log line, activity entry and notice of a tunnel dropped for `unavailability`.
        virtual void reportTunnelDrop(ExtensionUnavailability unavailability) = 0;
        // The extension's probe of its own connections outside the tunnel (6 s); throws when it fails.
        virtual asio::awaitable<std::vector<OwnConnectionProbeResult>> probeOwnConnections() = 0;
        // The IPC heartbeat's verdict on the message channel.
        virtual bool messageChannelHealthy() = 0;
    };

    // The user's notices.
    class Notices {
    public:
        virtual ~Notices() = default;
        // `recoveries`: how many were started within the hour, this one included.
        virtual void postDataPlaneStuck(int recoveries) = 0;
        virtual void postNetworkUnreachable() = 0;
        virtual void withdrawNetworkUnreachable() = 0;
        // After a failed auto-recovery (not a failed automatic start).
        virtual void postProxyDown(int recoveries) = 0;
        virtual void postProxyRecovered() = 0;
    };

    // The desktop around it: sleep and wake, the display and the network path.
    class Environment {
    public:
        virtual ~Environment() = default;
        // Starts telling `heartbeat` of will-sleep, screens-did-wake, did-wake and path updates
        // (systemWillSleep, screensDidWake, systemDidWake, pathUpdated), for as long as it lives.
        virtual void watch(DataPlaneHeartbeat& heartbeat) = 0;
        virtual bool mainDisplayAsleep() = 0;
        // Whether the current network path is satisfied; none while no path monitor runs.
        virtual std::optional<bool> pathSatisfied() = 0;
    };

    struct Collaborators {
        Extension& extension;
        Notices& notices;
        Environment& environment;
        ActivityLogger& activity;
    };

    static constexpr double wakeTickDelay = 12;
    static constexpr double pathChangeTickDelay = 6;
    static constexpr double awakeInterval = 60;
    static constexpr double displayAsleepInterval = 300;
    static constexpr double burstTimeout = 3;
    static constexpr double pingTimeout = 3;
    // Ticks due within this of one another (a follow-up and the periodic tick) are one observation.
    static constexpr double coincidentTicks = 0.5;

    // All collaborators outlive the heartbeat; `burst` probes through the tunnel; `outside` checks the
    // network outside it.
    DataPlaneHeartbeat(Collaborators collaborators, ProbeBurst burst, OutsideTunnelProbe outside, MainActor actor);
    ~DataPlaneHeartbeat() override;

    const HealthState& healthState() const noexcept { return healthState_; }
    const HeartbeatStateMachine& stateMachine() const noexcept { return stateMachine_; }
    bool isRunning() const noexcept { return isRunning_; }
    bool isSystemAsleep() const noexcept { return isSystemAsleep_; }
    bool pendingRecoveryRetry() const noexcept { return pendingRecoveryRetry_; }
    int recoveryRetryCount() const noexcept { return recoveryRetryCount_; }
    // Whether the network path was satisfied at its last update (the path monitor knows at once);
    // none before the first.
    std::optional<bool> networkPathSatisfied() const noexcept { return pathSatisfied_; }

    // Only the first call does anything: it observes the extension and the desktop and starts the
    // periodic loop; nothing stops them but the heartbeat's end.
    void start();

    // From the environment.
    void systemWillSleep();
    void screensDidWake();
    void systemDidWake();
    void pathUpdated(const NetworkPathSignature& signature, bool satisfied);

    // One tick.
    asio::awaitable<void> runTick(ProbeReason reason);
    // One event with the current time; `probeLine` is the outside-the-tunnel report of a tick.
    void process(const HeartbeatEvent& event, std::optional<std::string> probeLine = std::nullopt);
    void perform(const HeartbeatAction& action);
    // Whether anything outside the tunnel answered, and the report text.
    asio::awaitable<OutsideTunnelReading> probeOutsideTunnel();

    // ---- The auto-recovery ----
    enum class Verification { verified, failed, unverified };
    static constexpr double stoppedStateWait = 10;
    static constexpr int bringUpAttempts = 3;
    static constexpr double networkReadyWait = 25;
    static constexpr double runningStateWait = 20;
    static constexpr double statePollInterval = 0.2;
    static constexpr double verifyDelay = 3;
    static constexpr int verifyBursts = 2;
    static constexpr int backgroundRetries = 5;

    // One recovery attempt, foreground or background; never throws.
    asio::awaitable<void> performRecovery();
    asio::awaitable<void> waitForExtensionState(ExtensionState target, double timeout);
    // The tunnel stopped, or the MuveloCore that cannot hear the stop ended; throws when neither settles.
    asio::awaitable<void> stopForRecovery();
    asio::awaitable<void> bringUpExtension();
    asio::awaitable<Verification> verifyAfterRecovery();
    // The periodic loop's step while a background retry is armed.
    asio::awaitable<void> backgroundRetryStep();

signals:
    void healthStateChanged();
    // networkPathSatisfied changed.
    void networkPathChanged();

private:
    void extensionStateDelivered(const ExtensionState& state);
    asio::awaitable<void> periodicLoop();
    // Sleeps on the continuous clock; false when cancelled (a failed wait is not an error here).
    asio::awaitable<bool> pause(double seconds);
    template <class F>
    platform::runtime::Task<void> spawn(F body);
    // Thrown out of a wait in which the heartbeat went, so that nothing of it is touched on the way
    // out; its tasks end there quietly.
    struct Gone {};
    // Awaits `operation` (not the heartbeat's own), then throws Gone if the heartbeat went meanwhile.
    // Called only while the heartbeat is alive.
    template <class T>
    asio::awaitable<T> guarded(asio::awaitable<T> operation) {
        const std::weak_ptr<DataPlaneHeartbeat*> alive = self_;
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            if (alive.expired()) throw Gone();
        } else {
            T value = co_await std::move(operation);
            if (alive.expired()) throw Gone();
            co_return value;
        }
    }
    // Rethrows `error` when it is Gone: a catch-all must not go on into a heartbeat that went.
    static void rethrowIfGone(const std::exception_ptr& error);
    void schedulePathChangeTick();
    void tickApart(ProbeReason reason);
    Date now() const;

    Extension& extension_;
    Notices& notices_;
    Environment& environment_;
    ActivityLogger& activity_;
    ProbeBurst burst_;
    OutsideTunnelProbe outside_;
    MainActor actor_;

    HealthState healthState_;
    HeartbeatStateMachine stateMachine_;
    InitialPathUpdateGate pathGate_;
    std::optional<platform::runtime::Task<void>> periodicTask_;
    std::optional<platform::runtime::Task<void>> followUpTask_;
    std::optional<platform::runtime::Task<void>> pathChangeTask_;
    bool isRunning_ = false;
    bool isSystemAsleep_ = false;
    bool tickInFlight_ = false;
    // When the last tick that probed began, on the continuous clock.
    std::optional<std::chrono::nanoseconds> lastTickStart_;
    bool pendingRecoveryRetry_ = false;
    int recoveryRetryCount_ = 0;
    std::optional<bool> pathSatisfied_;
    // Tasks hold this weakly: they end once the heartbeat is gone.
    std::shared_ptr<DataPlaneHeartbeat*> self_;
};

} // namespace muvelo
