#pragma once

// Reordering by keyboard for the list pages: while a page reorders, Alt+Up and Alt+Down move the
// current row one place through the page's own drop call, keep it current and focused, and tell a
// screen reader where it went ("Moved to 3 of 7"). Outside reorder mode the keys pass on untouched.

#include <QObject>
#include <QString>

#include <functional>

class QAbstractItemView;
class QWidget;

namespace muvelo {

class ListReorderKeys final : public QObject {
public:
    struct Rows {
        std::function<bool()> reordering;
        std::function<int()> count;
        // The row the keyboard is on; -1 for none.
        std::function<int()> current;
        // As a drop reports it: the row at `from` goes before the row that stood at `destination`.
        std::function<void(int from, int destination)> move;
        // Makes the row current and gives it the focus; returns the widget that now holds it.
        std::function<QWidget*(int row)> focus;
    };

    explicit ListReorderKeys(Rows rows, QObject* parent = nullptr);

    // Listens for the keys on this widget (the view, or each focusable row).
    void watch(QWidget& widget);
    // The page drew its rows anew (a save's redraw may come after the move): the row just moved by
    // key is made current and focused again.
    void rowsRedrawn();

    // The keys for an item view whose rows are the model's rows; lives as long as the view. A page
    // whose model resets on a save connects the reset to rowsRedrawn.
    static ListReorderKeys* forView(QAbstractItemView& view, std::function<bool()> reordering,
                                    std::function<void(int from, int destination)> move);

    // What a screen reader hears after a move: the new place, counted from 1.
    static QString movedText(int place, int count);
    // The keys as the reorder toggle's tool tip names them.
    static QString keysText();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void settle(int row);

    Rows rows_;
    int moved_ = -1;
    QString told_;
};

} // namespace muvelo
