#pragma once

// The proxies page: a toolbar (test all, search, columns, reorder, add) over one table of every proxy
// server and direct entry in the user's order, each row with its kind, interface, front proxy, latency,
// credentials marks and actions; the empty states; the delete confirmation and its alerts.

#include "app/proxies/ProxyListModel.h"
#include "app/uikit/RowActions.h"

// Whole: the QPointer accessors below cast to them.
#include <QFrame>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolButton;

namespace muvelo {

class ListColumnHeader;
class ListColumnsMenu;
class ListReorderToggle;
class PageSearchField;
class ProxyTableModel;
class RowActionBar;

class ProxyListView : public QWidget {
    Q_OBJECT
public:
    ProxyListView(std::unique_ptr<ProxyListModel> model, ProxyEditorSheets& sheets, QWidget* parent = nullptr);
    ~ProxyListView() override;

    ProxyListModel& model() noexcept { return *model_; }
    QTableView& table() noexcept { return *table_; }
    PageSearchField& searchField() noexcept { return *search_; }
    ListReorderToggle& reorderToggle() noexcept { return *reorder_; }
    QToolButton& testAllButton() noexcept { return *testAll_; }
    QToolButton& addButton() noexcept { return *add_; }
    QToolButton& testURLButton() noexcept { return *testURL_; }
    // The test-URL popover: opened with the saved URL; presets and Reset only fill its field; Save (for a
    // valid URL) keeps it and empties every result; Cancel or a click outside keeps nothing.
    QFrame* openTestURLPopover();
    QLineEdit* testURLField() const noexcept { return testURLField_; }
    QPushButton* testURLSave() const noexcept { return testURLSave_; }
    QFrame* testURLPopover() const noexcept { return popover_; }
    // A latency cell's detail: the stale note, the failure's sentence, the figures and the technical
    // detail, each only when it applies; none while the entry is tested or has no result.
    QFrame* openLatencyDetail(const UUID& entry);
    // A health cell's explanation, in a popover 260 points wide; none without a reading or for a good one.
    QFrame* openHealthDetail(const UUID& entry);
    // A locked proxy's secrets: what is locked, and Try Again.
    QFrame* openLockedDetail();
    // The tool tip at a point of the table's viewport: the cell's, or over the actions cell the
    // button's under the point.
    QString toolTipAt(const QPoint& at) const;
    ListColumnHeader& header() noexcept { return *header_; }
    // The body shown: the table, "No Matching Proxies" or the empty state.
    QWidget* currentBody() const;
    QWidget* noMatchesBody() const noexcept { return noMatches_; }
    QWidget* emptyBody() const noexcept { return empty_; }

    // A row's delete button: asks first; the answer runs the delete.
    void requestDelete(const ProxyPageEntry& entry);
    // The open confirmation or alert, for tests and for the window's close.
    QMessageBox* openAlert() const { return alert_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void render();
    void relayoutColumns();
    void retranslate();
    void showAlert(const QString& title, const QString& message);
    void activated(int row, int column, int x);
    // Which of the actions cell's three buttons lies at `x` within the cell: 0, 1, 2, or -1 for none.
    int actionButtonAt(int column, int x) const;
    // The actions cell's buttons of `row` for the keyboard and screen readers.
    std::vector<RowAction> rowActions(int row);
    void updateCursor(const QPoint& at);

    std::unique_ptr<ProxyListModel> model_;
    ProxyEditorSheets& sheets_;
    ProxyTableModel* rows_ = nullptr;
    QToolButton* testAll_ = nullptr;
    QToolButton* testURL_ = nullptr;
    QPointer<QFrame> popover_;
    QLineEdit* testURLField_ = nullptr;
    QPushButton* testURLSave_ = nullptr;
    PageSearchField* search_ = nullptr;
    ListColumnsMenu* columnsMenu_ = nullptr;
    ListReorderToggle* reorder_ = nullptr;
    QToolButton* add_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QWidget* tablePage_ = nullptr;
    ListColumnHeader* header_ = nullptr;
    QTableView* table_ = nullptr;
    RowActionBar* rowActions_ = nullptr;
    QWidget* noMatches_ = nullptr;
    QLabel* noMatchesLabel_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDetail_ = nullptr;
    QPushButton* emptyAdd_ = nullptr;
    QPointer<QMessageBox> alert_;
    bool latencyPending_ = false;
    // The entry of each row shown, in order.
    std::vector<UUID> shownEntries_;
};

} // namespace muvelo
