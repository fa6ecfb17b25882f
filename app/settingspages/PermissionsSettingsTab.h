#pragma once

// The "Permissions" tab: one row per permission or component, each with a coloured mark, a short status
// and the one step that fixes or changes it. Every row is computed again whenever a service it reads
// tells of a change; the tab itself keeps only the notification authorisation and its dialogs. Main
// thread only.

#ifndef Q_MOC_RUN
#include "app/settingspages/PermissionStanding.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Awaitable.h"
#endif

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace muvelo {

class HelpGlyph;

// What the tab reads and does outside itself. The live one is in the app's launch module.
class PermissionServices {
public:
    virtual ~PermissionServices() = default;
    // Everything but the notification authorisation, which the tab holds.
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

class PermissionsSettingsTab : public QWidget {
    Q_OBJECT
public:
    PermissionsSettingsTab(PermissionServices& services, MainActor actor = MainActor::current(), QWidget* parent = nullptr);

    PermissionStanding standing(PermissionKind kind) const;
    void perform(PermissionStanding::Action action);
    asio::awaitable<void> refresh();
    asio::awaitable<void> removeFilter();

    int notificationStatus() const noexcept { return notificationStatus_; }
    // The rows as shown now.
    QLabel* statusLabel(PermissionKind kind) const;
    QPushButton* actionButton(PermissionKind kind) const;
    QMessageBox* alert() const noexcept { return alert_; }
    const std::optional<std::string>& filterRemovalFailure() const noexcept { return filterRemovalFailure_; }

public slots:
    // Computes every row again.
    void updateRows();
    // A refresh in a new task (the tab shown, the application active again).
    void startRefresh();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Row {
        QLabel* title = nullptr;
        HelpGlyph* help = nullptr;
        QPushButton* button = nullptr;
        QLabel* mark = nullptr;
        QLabel* status = nullptr;
        std::optional<PermissionStanding::Action> action;
    };
    void confirmFilterRemoval();
    void showRemovalFailure();

    PermissionServices& services_;
    MainActor actor_;
    std::array<Row, 5> rows_;
    int notificationStatus_ = 0;
    std::optional<std::string> filterRemovalFailure_;
    QPointer<QMessageBox> alert_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace muvelo
