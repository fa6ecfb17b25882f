#pragma once

// The one place that makes a configuration the active one and sends the active configuration's routing
// to the extension. Every routing push of the app, and every other push an edit starts, waits its turn
// in this service's one serial queue, so the extension receives them in the order they were asked for.
// It keeps the active configuration's name and icon published for the views; the store's active flags
// are the truth. Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "app/activity/ActivityLogger.h"
#include "app/configuration/ActiveConfigurationPush.h"
#include "app/shell/MainActor.h"
#include "app/shell/SerialAsyncQueue.h"
#include "app/store/ModelContainer.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class LaunchRecoveryHold;

class ConfigurationSwitchService : public QObject {
    Q_OBJECT
public:
    // What a switch that reached the extension asks besides: a debounced re-check for conflicting
    // network software.
    class FollowUp {
    public:
        virtual ~FollowUp() = default;
        virtual void scheduleCoexistenceRecheck() = 0;
    };

    // The push goes through `push.client()`, which also refreshes the kill switch's routing after every
    // push and tells of the tunnel coming up without this app starting it. The client, the push's
    // sources, the follow-up, the activity log and the recovery hold (which a tunnel adoption's push
    // waits on) outlive the service.
    ConfigurationSwitchService(ActiveConfigurationPush push, FollowUp& followUp, ActivityLogger& activity,
                               LaunchRecoveryHold& recoveryHold, MainActor actor = MainActor::current(),
                               QObject* parent = nullptr);

    bool isSwitching() const noexcept { return isSwitching_; }
    const std::optional<UUID>& activeConfigurationID() const noexcept { return activeConfigurationID_; }
    const std::string& activeConfigurationName() const noexcept { return activeConfigurationName_; }
    const std::string& activeConfigurationIcon() const noexcept { return activeConfigurationIcon_; }
    const std::shared_ptr<ModelContainer>& modelContainer() const noexcept { return modelContainer_; }
    // The active configuration whose routing a switch could not send: the store has it active, the
    // extension still runs the one before. None once a routing push goes through.
    const std::optional<UUID>& unappliedConfigurationID() const noexcept { return unpushedConfiguration_; }
    // Why the last switch failed, as its activity entry says; empty when it did not fail or failed
    // without an entry (a configuration not found, a service not configured).
    const std::string& lastFailureReason() const noexcept { return lastFailureReason_; }

    // Keeps the container, refreshes, and follows tunnel adoptions with a routing push.
    void configure(std::shared_ptr<ModelContainer> container);
    // Re-reads the active configuration into the published fields; none found keeps them.
    void refresh();
    // True when the configuration is active and its push went through or was not needed (the extension
    // takes no pushes); false on every failure, a push that did not reach the extension included.
    asio::awaitable<bool> switchTo(UUID id);
    // Runs `job` in the push queue, behind every push asked for before it, and rethrows its failure.
    asio::awaitable<void> inPushQueue(std::function<asio::awaitable<void>()> job);
    // Queues the push of the active configuration behind every earlier one, then refreshes the kill
    // switch's routing whatever happened. The rules sent, or none when nothing was sent; rethrows.
    asio::awaitable<std::optional<std::int64_t>> pushRouting(platform::store::ModelContext& context);

signals:
    void isSwitchingChanged();
    void activeConfigurationChanged();
    void unappliedConfigurationChanged();

private:
    asio::awaitable<std::optional<std::int64_t>> runPush(platform::store::ModelContext& context);
    void handleTunnelAdoption(std::shared_ptr<ModelContainer> container);
    void setSwitching(bool switching);
    void publish(const UUID& id, const std::string& name, const std::string& icon);
    bool switchFailed(const std::string& errorText, const std::string& description);
    void setUnpushed(std::optional<UUID> id);

    ActiveConfigurationPush push_;
    FollowUp& followUp_;
    ActivityLogger& activity_;
    LaunchRecoveryHold& recoveryHold_;
    MainActor actor_;
    bool isSwitching_ = false;
    std::optional<UUID> activeConfigurationID_;
    std::string activeConfigurationName_ = "Default";
    std::string activeConfigurationIcon_ = "network";
    std::shared_ptr<ModelContainer> modelContainer_;
    std::shared_ptr<void> tunnelAdoption_;
    SerialAsyncQueue pushQueue_;
    // The configuration a switch made active whose routing never reached the extension: a switch to it
    // is made again instead of being skipped as done.
    std::optional<UUID> unpushedConfiguration_;
    std::string lastFailureReason_;
};

} // namespace muvelo
