#pragma once

// The permissions tab's model: how each permission and component stands, computed afresh from the
// services' facts and the notification authorisation it keeps; the steps that fix them; the refresh
// (authorisation, login item, filter, in that order); and the content filter's removal with its
// failure. Two steps need the tab: the removal is confirmed first, and the install sheet opens over
// it; the model asks for them by signal. Main actor only.

#ifndef Q_MOC_RUN
#include "app/settings/PermissionStanding.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Awaitable.h"
#endif

#include <QObject>

#include <array>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace muvelo {

// What the permissions tab reads and does outside itself. The live one is in the app's launch module.
class PermissionServices {
public:
    virtual ~PermissionServices() = default;
    // Everything but the notification authorisation, which the tab's model holds.
    virtual PermissionFacts facts() = 0;
    // Whether this desktop has the step at all (a settings pane that does not exist is not offered).
    virtual bool offers(PermissionStanding::Action action) = 0;
    virtual void showDashboard() = 0;
    virtual void openExtensionSettings() = 0;
    // Asks once; the answer, whatever it is, is read by the next refresh.
    virtual asio::awaitable<void> requestNotifications() = 0;
    virtual void openNotificationSettings() = 0;
    virtual void requestLocation() = 0;
    virtual void openLocationSettings() = 0;
    virtual void openLoginItems() = 0;
    // The authorisation of the desktop's notifications (0-4).
    virtual asio::awaitable<int> notificationStatus() = 0;
    // The login item's status and the filter's record read again; failures stay with the services.
    virtual asio::awaitable<void> refreshLoginItem() = 0;
    virtual asio::awaitable<void> reloadFilter() = 0;
    // Queued behind every filter operation before it; throws its failure.
    virtual asio::awaitable<void> removeFilter() = 0;
    // The kill switch's install sheet over `parent`.
    virtual void openFilterInstallSheet(QWidget* parent) = 0;
};

class PermissionsTabModel : public QObject {
    Q_OBJECT
public:
    // `services` outlives the model.
    PermissionsTabModel(PermissionServices& services, MainActor actor = MainActor::current(), QObject* parent = nullptr);

    PermissionStanding standing(PermissionKind kind) const;
    // Every row's, in `permissionKinds` order, from one reading of the facts.
    std::array<PermissionStanding, permissionKinds.size()> standings() const;
    // Whether the row's step is offered on this desktop.
    bool offers(PermissionStanding::Action action) const;
    int notificationStatus() const noexcept { return notificationStatus_; }
    // The last removal's failure until its alert is dismissed.
    const std::optional<std::string>& filterRemovalFailure() const noexcept { return filterRemovalFailure_; }
    void dismissFilterRemovalFailure() { filterRemovalFailure_.reset(); }

    void perform(PermissionStanding::Action action);
    asio::awaitable<void> refresh();
    // A refresh in a new task.
    void startRefresh();
    asio::awaitable<void> removeFilter();
    // The removal, confirmed, in a new task.
    void startFilterRemoval();
    void openFilterInstallSheet(QWidget* parent);

signals:
    void changed();
    void filterRemovalConfirmationWanted();
    void filterInstallSheetWanted();
    void filterRemovalFailed();

private:
    // The services' facts with the authorisation this model keeps.
    PermissionFacts facts() const;

    PermissionServices& services_;
    MainActor actor_;
    int notificationStatus_ = 0;
    std::optional<std::string> filterRemovalFailure_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
