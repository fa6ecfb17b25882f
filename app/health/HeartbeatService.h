#pragma once

// The IPC heartbeat: while the tunnel runs it pings the extension every 15 seconds over the provider-
// message channel, counts the pings that go unanswered within 5 seconds, and marks the channel
// unhealthy at the fourth miss in a row (saying so once in the activity log). It acts on nothing
// itself; the data-plane heartbeat reads isHealthy to tell a broken data plane from an unresponsive
// extension. The extension manager starts and stops it. Main actor only.

#include "app/extension/ExtensionState.h"
#include "app/shell/MainActor.h"
#include "platform/foundation/Bytes.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Task.h"
#include "shared/ipc/IPCMessage.h"

#include <QObject>

#include <memory>
#include <optional>

namespace muvelo {

class ActivityLogger;
class ExtensionManager;

class HeartbeatService : public QObject {
    Q_OBJECT
public:
    // What the heartbeat needs of the extension manager.
    class Channel {
    public:
        virtual ~Channel() = default;
        virtual ExtensionState state() = 0;
        // The reply's bytes; throws when none comes within `timeout`.
        virtual asio::awaitable<Bytes> send(IPCMessage message, bool allowWhileStopping,
                                            platform::runtime::Seconds timeout) = 0;
    };

    static constexpr double interval = 15.0;
    static constexpr double pingTimeout = 5.0;
    static constexpr int unhealthyThreshold = 4;

    // The channel through `manager`, which outlives it.
    static std::unique_ptr<Channel> over(ExtensionManager& manager);

    // Both outlive the service. Without `actor`, the main actor current at each start and tick.
    HeartbeatService(Channel& channel, ActivityLogger& activity, std::optional<MainActor> actor = std::nullopt);
    ~HeartbeatService() override;

    void start();
    void stop();

    bool isRunning() const noexcept { return isRunning_; }
    bool isHealthy() const noexcept { return isHealthy_; }
    int consecutiveFailures() const noexcept { return consecutiveFailures_; }
    const std::optional<Date>& lastSuccessfulPing() const noexcept { return lastSuccessfulPing_; }

    // One tick of the loop.
    asio::awaitable<void> pingOnce();

signals:
    void isHealthyChanged();
    void consecutiveFailuresChanged();
    void lastSuccessfulPingChanged();

private:
    asio::awaitable<void> loop(int generation);
    void setHealthy(bool value);
    void setFailures(int value);

    Channel& channel_;
    ActivityLogger& activity_;
    MainActor actor() const { return actor_ ? *actor_ : MainActor::current(); }

    std::optional<MainActor> actor_;
    bool isRunning_ = false;
    bool isHealthy_ = true;
    int consecutiveFailures_ = 0;
    std::optional<Date> lastSuccessfulPing_;
    // Bumped by every start, so that a loop of an earlier run ends at its next turn.
    int generation_ = 0;
    std::optional<platform::runtime::Task<void>> task_;
    std::shared_ptr<HeartbeatService*> self_;
};

} // namespace muvelo
