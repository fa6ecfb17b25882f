#pragma once

// The Policy Groups page: every stored group as a row (name, kind, the member in use, the member
// count, its latency, edit and delete), the reorder mode, the empty state, the edit sheet and the
// delete confirmation. It renders its model and forwards every action to it.

#ifndef Q_MOC_RUN
#include "app/groups/ProxyGroupListModel.h"
#include "app/uikit/ListColumnPreferences.h"
#endif

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class ProxyGroupFormView;
class ProxyGroupMembersView;

class ProxyGroupListView : public QWidget {
    Q_OBJECT
public:
    // The table's columns: name, current and actions always show; type, members and latency can be
    // hidden through the columns menu, kept under the list name "policyGroups".
    static std::vector<ListColumnSpec> columnSpecs();

    // The page keeps its model; the defaults outlive it. `defaultTestURL`: the sheet's placeholder.
    ProxyGroupListView(std::unique_ptr<ProxyGroupListModel> model, platform::defaults::UserDefaults& defaults, QString defaultTestURL = {},
                       QWidget* parent = nullptr);
    ListColumnPreferences& columns() noexcept { return columns_; }
    ~ProxyGroupListView() override;

    ProxyGroupListModel& model() noexcept { return *model_; }
    bool showsEmptyState() const;
    QToolButton& reorderToggle() noexcept { return *reorder_; }
    // The header's add button and the empty state's, both opening the add sheet.
    QToolButton& addButton() noexcept { return *add_; }
    QPushButton& emptyAddButton() noexcept { return *emptyAdd_; }
    // One widget per row, in order.
    const std::vector<QWidget*>& rows() const noexcept { return rows_; }
    // The texts of a row's cells: name, kind, current member, member count, latency.
    static QStringList rowTexts(const QWidget& row);

    ProxyGroupFormView* presentAddSheet();
    ProxyGroupFormView* presentEditSheet(const ProxyGroupProfile& group);
    ProxyGroupFormView* sheet() const;
    ProxyGroupMembersView* presentMembers(const ProxyGroupProfile& group);
    // Asks, then deletes; an in-use group gets the cannot-delete alert instead.
    void requestDelete(const ProxyGroupProfile& group);
    std::unique_ptr<QMessageBox> makeDeleteConfirmation(const ProxyGroupProfile& group, QPushButton** remove);
    std::unique_ptr<QMessageBox> makeCannotDeleteAlert(const QString& message);

private:
    void render();
    ProxyGroupFormView* presentSheet(std::optional<ProxyGroupProfile> group);

    std::unique_ptr<ProxyGroupListModel> model_;
    ListColumnPreferences columns_;
    QString defaultTestURL_;
    QToolButton* reorder_;
    QToolButton* add_;
    QPushButton* emptyAdd_;
    QStackedWidget* content_;
    QVBoxLayout* list_;
    std::vector<QWidget*> rows_;
    QPointer<ProxyGroupFormView> sheet_;
    QPointer<ProxyGroupMembersView> picker_;
};

} // namespace muvelo
