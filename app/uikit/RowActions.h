#pragma once

// A row's actions as real controls, for the keyboard and screen readers as for the mouse. `RowActionKeys`
// joins a row's buttons: the arrows move between them, Space and Return press the focused one, and the
// context-menu key (or Shift+F10) offers all of them in a menu. `RowActionBar` gives a table or list whose
// cells paint their action buttons the same: over the current row's actions cell it lays buttons of its own,
// which draw only a focus ring over the painted ones and carry each action's name and tool tip (a switch
// also its position), or it joins a real control the row already shows; Tab goes from the table to them,
// Up and Down change the row.

#include <QAbstractButton>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QMenu;
class QAbstractItemView;

namespace muvelo {

class RowActionKeys final : public QObject {
public:
    // Takes the buttons in their order on screen; they live on in their parent.
    explicit RowActionKeys(std::vector<QAbstractButton*> buttons, QObject* parent = nullptr);

    const std::vector<QPointer<QAbstractButton>>& buttons() const { return buttons_; }
    // The menu the context-menu key opens, of the enabled buttons' names (deleted when it closes).
    QMenu* popupMenu(const QPoint& at);
    // Called with -1 or +1 for Up and Down; without it they go to the buttons' parent.
    std::function<void(int)> changeRow;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<QPointer<QAbstractButton>> buttons_;
    void moveFocus(QAbstractButton* from, int step);
};

struct RowAction {
    QString name;    // what a screen reader says and the menu shows
    QString toolTip; // empty: the name
    QRect rect;      // where the cell paints it, in the cell's own coordinates
    bool enabled = true;
    std::function<void()> press;
    int column = -1;                        // the cell it lies in; -1: the bar's own column
    std::optional<bool> checked = std::nullopt; // a switch: the position the cell paints
    // A control of the row's own already on screen (its cell's widget): joined to the row's keys in
    // place of a drawn button; `rect` and `press` are then unused.
    QPointer<QAbstractButton> control = nullptr;
};

class RowActionBar final : public QObject {
public:
    // `column` gives the table's actions column now (-1: none shown); `actions` the actions of a row, in
    // their order on screen.
    RowActionBar(QAbstractItemView& table, std::function<int()> column, std::function<std::vector<RowAction>(int row)> actions);
    ~RowActionBar() override;

    // Lays the buttons again over the current row: after the rows' actions changed without the model
    // telling (a test that started, a mode that ended).
    void refresh();
    // The buttons over the current row, in order.
    std::vector<QAbstractButton*> buttons() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractItemView& table_;
    std::function<int()> column_;
    std::function<std::vector<RowAction>(int)> actions_;
    std::vector<QPointer<QAbstractButton>> drawn_;
    QPointer<RowActionKeys> keys_;
    QRect rowRect_;
    int row_ = -1;
    bool refreshQueued_ = false;
    void queueRefresh();
    void clear();
    void place();
    void changeRow(int step, int index);
};

} // namespace muvelo
