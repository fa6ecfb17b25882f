/*
 * Passes the About tab's requests to the app's services and wraps an uninstall in a run that
 * reports how it ended. start() awaits the service in a task on the main actor; phase changes are
 * relayed as they come, and an exception becomes the stored failure and the failed() signal.
 * cancel() only asks the service, so its outcome arrives through that same await.
 */
#include "app/settings/AboutTabModel.h"

#include "platform/runtime/Task.h"

#include <exception>

namespace muvelo {

UninstallRunModel::UninstallRunModel(UninstallService& service, AboutServices& services, MainActor actor, QObject* parent)
    : QObject(parent), service_(service), services_(services), actor_(std::move(actor)) {
    connect(&service_, &UninstallService::phaseChanged, this, &UninstallRunModel::phaseChanged);
}

const UninstallPhase& UninstallRunModel::phase() const noexcept { return service_.phase(); }

bool UninstallRunModel::completed() const noexcept { return service_.phase().phaseCase() == UninstallPhase::Case::completed; }

void UninstallRunModel::start() {
    if (started_) return;
    started_ = true;
    // The weak pointer expires with the model. It is checked before `this` is first used and again
    // after the await, since the sheet may have destroyed the model in between.
    platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive = std::weak_ptr<int>(alive_)]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        std::optional<std::string> failure;
        try {
            co_await service_.uninstall();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (alive.expired() || !failure) co_return;
        // Stored before the signal, because the receiver reads failure() while handling it.
        failure_ = std::move(failure);
        emit failed();
    });
}

bool UninstallRunModel::cancellable() const noexcept {
    if (!service_.isUninstalling() || service_.cancelRequested()) return false;
    switch (service_.phase().phaseCase()) {
    // Idle counts as cancellable here: the service is already uninstalling but has not reached its
    // first step.
    case UninstallPhase::Case::idle:
    case UninstallPhase::Case::stoppingProxy:
    case UninstallPhase::Case::removingVPN:
    case UninstallPhase::Case::deactivatingExtension: return true;
    case UninstallPhase::Case::failed:
    case UninstallPhase::Case::cleaningData:
    case UninstallPhase::Case::completed: return false;
    }
    return false;
}

void UninstallRunModel::cancel() { service_.cancel(); }

void UninstallRunModel::revealAppAndQuit() { services_.revealAppAndQuit(); }

AboutTabModel::AboutTabModel(AboutServices& services, UninstallService& uninstall, MainActor actor, QObject* parent)
    : QObject(parent), services_(services), uninstall_(uninstall), actor_(std::move(actor)) {}

std::optional<std::string> AboutTabModel::appVersion() const { return services_.appVersion(); }

bool AboutTabModel::offersReinstall() const { return services_.extensionInstalled(); }

bool AboutTabModel::reinstall() {
    // Asked before anything else, so a replaced copy sends no reinstall request.
    if (services_.replacedOnDisk()) return false;
    services_.reinstallExtension();
    return true;
}

void AboutTabModel::reopenApp() { services_.reopenApp(); }

void AboutTabModel::sendFeedback(QWidget* parent) { services_.sendFeedback(parent); }

std::unique_ptr<UninstallRunModel> AboutTabModel::makeUninstallRun() const {
    return std::make_unique<UninstallRunModel>(uninstall_, services_, actor_);
}

} // namespace muvelo
