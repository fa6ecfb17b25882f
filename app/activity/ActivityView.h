#pragma once

// The main window's view of the activity log: a search field, a level filter and the export, refresh
// and clear buttons above the entries, newest first. The list draws only the rows in sight, so a log
// of any length opens and filters at once.

// moc reads only the classes; the types behind them stay out of its way.
#ifndef Q_MOC_RUN
#include "app/activity/ActivityViewModel.h"
#include "platform/store/ModelContext.h"
#endif

#include <QAbstractListModel>
#include <QMessageBox>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QStackedWidget;
class QToolButton;

namespace muvelo {

// The listed rows of a view model, for the list view.
class ActivityListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit ActivityListModel(ActivityViewModel& viewModel, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    const ActivityRow* row(int index) const;
    // Takes the view model's filtered rows again.
    void refilter();

private:
    ActivityViewModel& viewModel_;
    std::vector<const ActivityRow*> rows_;
};

// One row: the level's symbol, the time, the category badge, the title, the repeat count and the
// details, each on one line.
class ActivityRowView : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ActivityRowView(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The time as a row shows it: two-digit month, day, hour, minute and second, in the locale's
    // 12- or 24-hour convention.
    static QString timeText(Date timestamp);
    // What a screen reader reads for a row: the level and category that only colour and a badge show,
    // and the whole title and details that the row may cut.
    static QString accessibleText(const ActivityRow& row);

    // Where a row's parts go in `rect` and the texts they show there, cut short with an ellipsis
    // only where the row lacks the room.
    struct Layout {
        QRect level;
        QRect time;
        QString timeText;
        QRect badge;
        QString badgeText;
        QRect title;
        QString titleText;
        QRect count; // empty without a count
        QString countText;
        QRect details; // empty without details
        QString detailsText;
    };
    static Layout layout(const ActivityRow& row, const QRect& rect, const QFont& font);
};

class ActivityView : public QWidget {
    Q_OBJECT
public:
    // Over the app's activity `log`, its long reads on `background`; `environmentContext`: the context
    // used while the log has none.
    ActivityView(ActivityLogger& log, asio::any_io_executor background, platform::store::ModelContext* environmentContext,
                 std::shared_ptr<ActivityExportServices> services, QWidget* parent = nullptr);

    ActivityViewModel& viewModel() noexcept { return viewModel_; }
    ActivityListModel& listModel() noexcept { return *listModel_; }
    QListView& list() noexcept { return *list_; }
    QLineEdit& searchField() noexcept { return *search_; }
    QComboBox& levelPicker() noexcept { return *level_; }
    QToolButton& exportButton() noexcept { return *export_; }
    QToolButton& refreshButton() noexcept { return *refresh_; }
    QToolButton& clearButton() noexcept { return *clear_; }
    bool showsEmptyState() const;
    // The failure alert while it is open.
    QMessageBox* openAlert() const { return alert_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void retranslate();
    void paintEmptyIcon();
    void refreshList();

    ActivityLogger& log_;
    platform::store::ModelContext* environmentContext_;
    ActivityViewModel viewModel_;
    ActivityListModel* listModel_ = nullptr;
    QLineEdit* search_ = nullptr;
    QComboBox* level_ = nullptr;
    QToolButton* export_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QToolButton* clear_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QListView* list_ = nullptr;
    QLabel* emptyIcon_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDescription_ = nullptr;
    QPointer<QMessageBox> alert_;
};

} // namespace muvelo
