/*
 * Gathers how each permission stands from the services' facts plus the notification authorisation
 * kept here, and carries out the steps that change them. Work that has to wait runs as tasks on
 * the actor's executor. Such a task can outlast the model, so it holds a weak pointer to `alive_`,
 * which expires when the model is destroyed, and checks it before touching a member again. Views
 * learn of results through the signals and then ask for the standings anew.
 */
#include "app/settings/PermissionsTabModel.h"

#include "platform/runtime/Task.h"

#include <exception>

namespace muvelo {

PermissionsTabModel::PermissionsTabModel(PermissionServices& services, MainActor actor, QObject* parent)
    : QObject(parent), services_(services), actor_(std::move(actor)) {}

// The services' own value for the authorisation is overwritten, so the rows follow the last
// `refresh()`, and 0 until the first one ends.
PermissionFacts PermissionsTabModel::facts() const {
    PermissionFacts facts = services_.facts();
    facts.notificationStatus = notificationStatus_;
    return facts;
}

PermissionStanding PermissionsTabModel::standing(PermissionKind kind) const { return permissionStanding(kind, facts()); }

std::array<PermissionStanding, permissionKinds.size()> PermissionsTabModel::standings() const {
    // Read once for the whole array, so two rows can't disagree because a fact changed between
    // them.
    const PermissionFacts facts = this->facts();
    std::array<PermissionStanding, permissionKinds.size()> all{};
    for (std::size_t index = 0; index < permissionKinds.size(); ++index) all[index] = permissionStanding(permissionKinds[index], facts);
    return all;
}

bool PermissionsTabModel::offers(PermissionStanding::Action action) const { return services_.offers(action); }

void PermissionsTabModel::perform(PermissionStanding::Action action) {
    using Action = PermissionStanding::Action;
    switch (action) {
    case Action::showDashboard: services_.showDashboard(); return;
    case Action::openExtensionSettings: services_.openExtensionSettings(); return;
    case Action::requestNotifications: {
        std::weak_ptr<int> alive = alive_;
        platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive]() -> asio::awaitable<void> {
            co_await services_.requestNotifications();
            // The request can stay open long enough for the model to be destroyed meanwhile.
            if (alive.expired()) co_return;
            startRefresh();
        });
        return;
    }
    case Action::openNotificationSettings: services_.openNotificationSettings(); return;
    case Action::requestLocation: services_.requestLocation(); return;
    case Action::openLocationSettings: services_.openLocationSettings(); return;
    case Action::openLoginItems: services_.openLoginItems(); return;
    // Nothing is removed yet: the removal runs only once `startFilterRemoval()` or
    // `removeFilter()` is called.
    case Action::removeContentFilter: emit filterRemovalConfirmationWanted(); return;
    case Action::installContentFilter:
    case Action::reenableContentFilter:
    case Action::enableContentFilter: emit filterInstallSheetWanted(); return;
    }
}

asio::awaitable<void> PermissionsTabModel::refresh() {
    std::weak_ptr<int> alive = alive_;
    // Held in a local first, since the member may be written only after the check below.
    const int status = co_await services_.notificationStatus();
    if (alive.expired()) co_return;
    notificationStatus_ = status;
    // Shows the new authorisation at once, without waiting for the login item and the filter; the
    // second signal covers those.
    emit changed();
    co_await services_.refreshLoginItem();
    if (alive.expired()) co_return;
    co_await services_.reloadFilter();
    if (alive.expired()) co_return;
    emit changed();
}

void PermissionsTabModel::startRefresh() {
    platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive = std::weak_ptr<int>(alive_)]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await refresh();
    });
}

asio::awaitable<void> PermissionsTabModel::removeFilter() {
    std::weak_ptr<int> alive = alive_;
    std::optional<std::string> failure;
    try {
        co_await services_.removeFilter();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Success emits no signal from here, and a failure is stored before its signal so that a slot
    // can read it.
    if (alive.expired() || !failure) co_return;
    filterRemovalFailure_ = failure;
    emit filterRemovalFailed();
}

void PermissionsTabModel::startFilterRemoval() {
    platform::runtime::Task<void>::spawn(actor_.executor(), [this, alive = std::weak_ptr<int>(alive_)]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await removeFilter();
    });
}

void PermissionsTabModel::openFilterInstallSheet(QWidget* parent) { services_.openFilterInstallSheet(parent); }

} // namespace muvelo
