/*
 * Switches the active configuration in a fixed order: write the flags to the store, publish the
 * name and icon, then send the routing through the serial queue. A failed save puts the flags
 * back, while a failed push leaves the configuration active and marked unapplied so that it can be
 * sent again. `configure` has to come first, as a switch without a container answers false. Tunnel
 * adoptions use the same push path without touching the flags.
 */
#include "app/configuration/ConfigurationSwitchService.h"
#include "app/shell/SecretScrub.h"

#include "app/configuration/ExtensionPushClient.h"
#include "app/entities/AppConfiguration.h"
#include "app/shell/AppLog.h"
#include "app/store/LaunchRecoveryHold.h"
#include "platform/runtime/Task.h"

#include <QPointer>

#include <vector>

namespace muvelo {

ConfigurationSwitchService::ConfigurationSwitchService(ActiveConfigurationPush push, FollowUp& followUp,
                                                       ActivityLogger& activity, LaunchRecoveryHold& recoveryHold,
                                                       MainActor actor, QObject* parent)
    : QObject(parent), push_(push), followUp_(followUp), activity_(activity), recoveryHold_(recoveryHold), actor_(actor),
      pushQueue_(actor) {}

void ConfigurationSwitchService::configure(std::shared_ptr<ModelContainer> container) {
    modelContainer_ = std::move(container);
    refresh();
    QPointer<ConfigurationSwitchService> self(this);
    std::shared_ptr<ModelContainer> held = modelContainer_;
    // Releasing the earlier handle ends its subscription, so configuring again does not leave two
    // pushes per adoption. The new callback holds the container of this call and checks the
    // service before using it.
    tunnelAdoption_.reset();
    tunnelAdoption_ = push_.client().onTunnelAdopted([self, held] {
        if (self) self->handleTunnelAdoption(held);
    });
}

void ConfigurationSwitchService::refresh() {
    if (!modelContainer_) return;
    std::vector<AppConfiguration> active;
    try {
        active = AppConfiguration::fetchActive(modelContainer_->mainContext(), 1);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Failed to refresh active configuration: ") + error.what());
        // A failed read keeps the last published values, as an empty result does below.
        return;
    }
    if (active.empty()) return;
    publish(active.front().id(), active.front().name(), active.front().icon());
}

void ConfigurationSwitchService::setSwitching(bool switching) {
    if (isSwitching_ == switching) return;
    isSwitching_ = switching;
    emit isSwitchingChanged();
}

void ConfigurationSwitchService::setUnpushed(std::optional<UUID> id) {
    if (unpushedConfiguration_ == id) return;
    unpushedConfiguration_ = id;
    emit unappliedConfigurationChanged();
}

void ConfigurationSwitchService::publish(const UUID& id, const std::string& name, const std::string& icon) {
    // All three values are compared: renaming the active configuration still signals, while a
    // refresh that finds nothing new stays silent.
    if (activeConfigurationID_ == id && activeConfigurationName_ == name && activeConfigurationIcon_ == icon) return;
    activeConfigurationID_ = id;
    activeConfigurationName_ = name;
    activeConfigurationIcon_ = icon;
    emit activeConfigurationChanged();
}

// Ends a switch that has a reason to tell; the constant false lets callers return its result
// directly. The reason is stored before the switching flag drops, so a listener to that signal can
// already read it.
bool ConfigurationSwitchService::switchFailed(const std::string& errorText, const std::string& description) {
    // The texts come from the extension or an error: no secret of theirs reaches either log.
    AppLog::data().error("Configuration switch failed: " + withoutSecrets(errorText));
    lastFailureReason_ = withoutSecrets(description);
    activity_.record(ActivityLogLevel::error, ActivityLogCategory::app, "Configuration Switch Failed",
                                    lastFailureReason_, actor_.clock().wallNow());
    setSwitching(false);
    return false;
}

asio::awaitable<bool> ConfigurationSwitchService::switchTo(UUID id) {
    // Cleared before any early return, so an attempt that ends without a reason does not show the
    // one from an earlier switch.
    lastFailureReason_.clear();
    if (!modelContainer_) {
        AppLog::data().error("ConfigurationSwitchService not configured");
        co_return false;
    }
    // Being active is not enough to skip. If the push for A failed, A is both active and unpushed,
    // and choosing A again runs the whole switch; once a push succeeds the mark is gone and the
    // same choice returns here.
    if (activeConfigurationID_ == id && unpushedConfiguration_ != id) {
        AppLog::data().debugDeferred([&] { return "Already on configuration " + id.uuidString() + ", skipping switch"; });
        co_return true;
    }
    setSwitching(true);
    platform::store::ModelContext& context = modelContainer_->mainContext();
    std::optional<AppConfiguration> chosen;
    try {
        const std::vector<AppConfiguration> all = AppConfiguration::fetchAll(context);
        for (const AppConfiguration& configuration : all) {
            if (configuration.id() == id) chosen = configuration;
        }
        if (!chosen) {
            AppLog::data().error("Configuration " + id.uuidString() + " not found");
            setSwitching(false);
            co_return false;
        }
        // Each configuration's flag is written, not just the old and new one, so a single active
        // one remains even if several were flagged. With A on and B off, switching to B gives A
        // off and B on; if the save throws, the remembered pairs turn A on and B off again before
        // the error goes on to the outer handler.
        std::vector<std::pair<AppConfiguration, bool>> before;
        for (const AppConfiguration& configuration : all) {
            before.emplace_back(configuration, configuration.isActive());
            configuration.setActive(configuration.id() == id);
        }
        try {
            context.save();
        } catch (...) {
            for (const auto& [configuration, wasActive] : before) configuration.setActive(wasActive);
            throw;
        }
    } catch (const std::exception& error) {
        co_return switchFailed(error.what(), error.what());
    }
    // Copied before the push suspends, so the log entries name what was switched to even if the
    // configuration is edited meanwhile.
    const std::string name = chosen->name();
    // Published ahead of the push because the store already has it active; a push failure does not
    // take this back.
    publish(id, name, chosen->icon());

    std::optional<std::int64_t> pushed;
    std::string failure;
    try {
        pushed = co_await pushRouting(context);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        // Marked before the failure is reported, so listeners woken by the end of switching
        // already see the configuration as unapplied.
        setUnpushed(id);
        co_return switchFailed(failure, failure);
    }
    // Tests whether a count exists, not its value: a push of 0 rules still reached the extension
    // and asks for the re-check.
    if (pushed) {
        AppLog::ipc().infoDeferred([&] {
            return "Configuration switch complete: \"" + name + "\" with " + std::to_string(*pushed) + " rules";
        });
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Configuration Switched",
                                        "Switched to \"" + name + "\" (" + std::to_string(*pushed) + " rules)",
                                        actor_.clock().wallNow());
        followUp_.scheduleCoexistenceRecheck();
    } else {
        AppLog::data().infoDeferred([&] {
            return "Switched to configuration \"" + name +
                   "\" (extension not running or awaiting its update, skip IPC sync)";
        });
        activity_.record(ActivityLogLevel::info, ActivityLogCategory::app, "Configuration Switched",
                                        "Switched to \"" + name + "\"", actor_.clock().wallNow());
    }
    setSwitching(false);
    co_return true;
}

asio::awaitable<std::optional<std::int64_t>> ConfigurationSwitchService::pushRouting(platform::store::ModelContext& context) {
    // The job refers to this service and the context without owning them, so both must live until
    // it has run.
    auto job = pushQueue_.enqueue([this, &context]() { return runPush(context); });
    std::optional<std::int64_t> count;
    std::exception_ptr error;
    try {
        count = co_await job.value();
    } catch (...) {
        // The error is kept and thrown later because a handler cannot contain `co_await`, and the
        // filter refresh has to run after a failed push too.
        error = std::current_exception();
    }
    auto refreshing = push_.client().refreshFilterRouting();
    co_await std::move(refreshing);
    // Rethrown before the mark is cleared, so a failed push leaves an unapplied configuration
    // marked. A push that returns no count does clear it.
    if (error) std::rethrow_exception(error);
    setUnpushed(std::nullopt);
    co_return count;
}

// As a member coroutine it keeps its arguments in its own frame, so it does not depend on the
// queue keeping the lambda that started it.
asio::awaitable<std::optional<std::int64_t>> ConfigurationSwitchService::runPush(platform::store::ModelContext& context) {
    co_return co_await push_.push(context);
}

// A job must not await this method or `pushRouting` itself: in a serial queue it would wait for an
// entry that cannot start until the job ends.
asio::awaitable<void> ConfigurationSwitchService::inPushQueue(std::function<asio::awaitable<void>()> job) {
    auto queued = pushQueue_.enqueue(std::move(job));
    co_await queued.value();
}

void ConfigurationSwitchService::handleTunnelAdoption(std::shared_ptr<ModelContainer> container) {
    QPointer<ConfigurationSwitchService> self(this);
    LaunchRecoveryHold* hold = &recoveryHold_;
    // The captured container keeps the context alive through the wait and the push. The service is
    // checked after the hold is released, since it may be gone by then.
    platform::runtime::Task<void>::spawn(actor_.executor(), [self, container, hold]() -> asio::awaitable<void> {
        co_await hold->waitUntilReleased();
        if (!self) co_return;
        std::string failure;
        try {
            (void)co_await self->pushRouting(container->mainContext());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Nobody asked for this push, so a failure is just logged: no failure reason, activity
        // entry or unapplied mark is set. A success still clears an earlier mark, through
        // `pushRouting`.
        if (!failure.empty()) {
            AppLog::ipc().error("Could not push the configuration to a tunnel this app did not start: " + withoutSecrets(failure));
        }
    });
}

} // namespace muvelo
