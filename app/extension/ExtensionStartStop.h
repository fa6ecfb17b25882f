#pragma once

// The start and the stop of the tunnel for one extension manager: the app's one way of starting it
// (with the secrets only in the start options) and the watch that explains a start nobody answers, and
// its one way of stopping it (the saved configuration switched off first, every wait on the host
// bounded). The manager owns it; it reads and sets the manager through its public face. Main actor only.

#include "app/extension/ExtensionStartFailure.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/StartupConfiguration.h"

#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionManager;

// The tunnel's session as the start, the stop and the status handling share it.
struct TunnelSessionState {
    // Bumped by every start and stop: a later one makes the earlier one's watches moot.
    int generation = 0;
    // The start issued and not yet resolved by a status, and its watch.
    std::optional<ExtensionStartAttempt> pendingStart;
    std::optional<platform::runtime::Task<void>> startDeadline;
    // A start of the app's went out and the tunnel has not gone back to installed since.
    bool active = false;
    // The system took the running tunnel down (not the app): the teardown's decision reads it.
    bool systemTeardownFromRunning = false;
    // The last start's configuration, without its secrets.
    std::optional<StartupConfiguration> startupConfiguration;

    // The next generation (the process ends rather than wrap).
    int nextGeneration();
    void clearPendingStart();
};

class ExtensionStartStop {
public:
    // The manager and its session outlive it.
    ExtensionStartStop(ExtensionManager& manager, TunnelSessionState& session);
    ~ExtensionStartStop();

    // Returns when the platform accepted the start; throws ExtensionError or the platform's error.
    asio::awaitable<void> start(StartupConfiguration configuration);
    // The steps before the task are done in the call; the task never fails.
    platform::runtime::Task<void> stop(bool force);
    // The stop, and then the tunnel's end as its status reports it (which writes the stop's activity
    // entry), within the stop's limit of 10 s; never fails. For a caller that ends the app next.
    asio::awaitable<void> stopAndSettle(bool force);

    // A start that failed before it was issued: the published failure, its log line and activity entry.
    void recordStartFailure(ExtensionStartFailure failure);
    // How a start that was issued ended: its failure or the extension's unavailability, published.
    void applyStartResolution(ExtensionStartResolution resolution);

private:
    void armStartWatch(ExtensionStartAttempt attempt);
    asio::awaitable<void> checkUnansweredStart(ExtensionStartAttempt attempt);
    asio::awaitable<void> stopSequence(bool collectTraffic, int generation);
    void reportStopFailure(const std::string& message);

    ExtensionManager& manager_;
    TunnelSessionState& session_;
    std::shared_ptr<ExtensionStartStop*> self_;
};

} // namespace muvelo
