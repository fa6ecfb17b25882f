#pragma once

// The "Permissions" tab: one row per permission or component, each with a coloured mark, a short status
// and the one step that fixes or changes it. It renders its model, every row again whenever a service
// it reads tells of a change, and forwards each step to it; it keeps only its dialogs. Main thread only.

#ifndef Q_MOC_RUN
#include "app/settings/PermissionsTabModel.h"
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

class PermissionsSettingsTab : public QWidget {
    Q_OBJECT
public:
    // Makes its model over `services`.
    PermissionsSettingsTab(PermissionServices& services, MainActor actor = MainActor::current(), QWidget* parent = nullptr);

    PermissionsTabModel& model() const noexcept { return *model_; }
    PermissionStanding standing(PermissionKind kind) const { return model_->standing(kind); }
    void perform(PermissionStanding::Action action) { model_->perform(action); }
    asio::awaitable<void> refresh() { return model_->refresh(); }
    asio::awaitable<void> removeFilter() { return model_->removeFilter(); }

    int notificationStatus() const noexcept { return model_->notificationStatus(); }
    // The rows as shown now.
    QLabel* statusLabel(PermissionKind kind) const;
    QPushButton* actionButton(PermissionKind kind) const;
    QMessageBox* alert() const noexcept { return alert_; }
    const std::optional<std::string>& filterRemovalFailure() const noexcept { return model_->filterRemovalFailure(); }

public slots:
    // Computes every row again.
    void updateRows();
    // A refresh in a new task (the tab shown, the application active again).
    void startRefresh() { model_->startRefresh(); }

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

    std::unique_ptr<PermissionsTabModel> model_;
    std::array<Row, 5> rows_;
    QPointer<QMessageBox> alert_;
};

} // namespace muvelo
