#pragma once

// The Policy Groups page: every stored group as a row (name, kind, the member in use, the member
// count, its latency, edit and delete), the reorder mode, the empty state, the edit sheet and the
// delete confirmation. It renders its model and forwards every action to it.

#ifndef Q_MOC_RUN
#include "app/groups/ProxyGroupListModel.h"
#include "app/uikit/ListColumnPreferences.h"
#endif

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QMessageBox;
class QScrollArea;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace muvelo {

class LatencyCell;
class ListColumnHeader;
class ListColumnsRow;
class ListReorderKeys;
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
    // One row per group, in order; each a row of the fitted columns.
    const std::vector<ListColumnsRow*>& rows() const noexcept { return rows_; }
    ListColumnHeader& header() noexcept { return *header_; }
    // The texts of a row's cells: name, kind, current member, the members button, latency; empty for
    // a column not shown.
    static QStringList rowTexts(const ListColumnsRow& row);
    // A row's latency cell and its buttons by name ("testMembers", "edit", "delete", "members"); none
    // for a column not shown.
    static LatencyCell* latencyCell(const ListColumnsRow& row);
    static QAbstractButton* rowButton(const ListColumnsRow& row, const char* name);
    // Drops the row at `from` on the row at `onto`, as a drag of its grip does.
    void dropRow(std::size_t from, std::size_t onto);

    ProxyGroupFormView* presentEditSheet(const ProxyGroupProfile& group);
    ProxyGroupFormView* sheet() const;
    ProxyGroupMembersView* presentMembers(const ProxyGroupProfile& group);
    // Asks, then deletes; an in-use group gets the cannot-delete alert instead.
    void requestDelete(const ProxyGroupProfile& group);
    std::unique_ptr<QMessageBox> makeDeleteConfirmation(const ProxyGroupProfile& group, QPushButton** remove);
    std::unique_ptr<QMessageBox> makeCannotDeleteAlert(const QString& message);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class ReorderRows;

    void render();
    void relayout();
    void showLatency();
    QWidget* makeCell(std::size_t index, const ListColumnSpec& column);
    static std::vector<QAbstractButton*> rowButtons(const ListColumnsRow& row);

    std::unique_ptr<ProxyGroupListModel> model_;
    ListColumnPreferences columns_;
    QString defaultTestURL_;
    QToolButton* reorder_;
    ListReorderKeys* reorderKeys_ = nullptr;
    QStackedWidget* content_;
    ListColumnHeader* header_;
    QScrollArea* scroll_;
    QVBoxLayout* list_;
    std::vector<ListColumnsRow*> rows_;
    // The group of each row drawn, in order.
    std::vector<UUID> shownGroups_;
    std::vector<std::string> shownColumns_;
    std::optional<std::size_t> dragged_;
    QPointer<ProxyGroupFormView> sheet_;
    QPointer<ProxyGroupMembersView> picker_;
};

} // namespace muvelo
