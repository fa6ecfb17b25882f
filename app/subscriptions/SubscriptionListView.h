#pragma once

// The subscriptions page: "Update All Subscriptions" over one table of every subscription in the
// user's order, each row with its node count (which opens the nodes sheet), status, failure and
// actions (update, edit, delete); the empty state; the delete confirmation and its alerts.

#include "app/subscriptions/SubscriptionListModel.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QStackedWidget;
class QTableWidget;
class QToolButton;
class QPushButton;

namespace muvelo {

class ListColumnHeader;
class ListColumnsMenu;
class ListReorderToggle;
class SubscriptionTable;

class SubscriptionListView : public QWidget {
    Q_OBJECT
public:
    // `createGroup`, when given, outlives the page and adds "Create Policy Group…" to the rows no group uses.
    SubscriptionListView(std::unique_ptr<SubscriptionListModel> model, SubscriptionSheets& sheets,
                         SubscriptionGroupCreation* createGroup = nullptr, QWidget* parent = nullptr);
    ~SubscriptionListView() override;

    SubscriptionListModel& model() noexcept { return *model_; }
    QTableWidget& table() noexcept;
    QToolButton& updateAllButton() noexcept { return *updateAll_; }
    QToolButton& addButton() noexcept { return *add_; }
    ListReorderToggle& reorderToggle() noexcept { return *reorder_; }
    ListColumnsMenu& columnsMenu() noexcept { return *columnsMenu_; }
    ListColumnHeader& header() noexcept { return *header_; }
    QWidget* currentBody() const;
    QWidget* emptyBody() const noexcept { return empty_; }

    // A row's buttons, by row.
    QPushButton* nodesButton(int row) const;
    QToolButton* rowButton(int row, const char* name) const;  // "update", "edit", "delete"
    // "Create Policy Group…" in a row's status; none where it is not offered.
    QPushButton* createGroupButton(int row) const;

    void requestDelete(const UUID& id);
    QMessageBox* openAlert() const { return alert_; }

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The interfaces are read again each time the page shows.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();
    void renderReordering(bool reordering);
    void renderRow(int index, const SubscriptionRow& row, bool reordering);
    QWidget* nodesCell(const SubscriptionRow& row, bool reordering);
    QWidget* statusCell(const SubscriptionRow& row, bool reordering);
    QWidget* actionsCell(const SubscriptionRow& row, bool reordering);
    void relayoutColumns();
    void retranslate();
    void showAlert(const QString& title, const QString& message);
    // The cells of a row in the columns shown.
    std::vector<QWidget*> rowCells(int row) const;

    std::unique_ptr<SubscriptionListModel> model_;
    SubscriptionSheets& sheets_;
    SubscriptionGroupCreation* createGroup_;
    QLabel* title_ = nullptr;
    QToolButton* updateAll_ = nullptr;
    QToolButton* add_ = nullptr;
    ListColumnsMenu* columnsMenu_ = nullptr;
    ListReorderToggle* reorder_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* tablePage_ = nullptr;
    ListColumnHeader* header_ = nullptr;
    SubscriptionTable* table_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
    QPointer<QMessageBox> alert_;
    // The subscription of each row drawn, in order.
    std::vector<UUID> shownRows_;
};

} // namespace muvelo
