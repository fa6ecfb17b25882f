#pragma once

// Reordering by keyboard for the list pages: while a page reorders, Alt+Up and Alt+Down move the
// current row one place through the page's own drop call, keep it current and focused, and tell a
// screen reader where it went ("Moved to 3 of 7"). Outside reorder mode the keys pass on untouched.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QAbstractItemView;
class QWidget;

namespace muvelo {

// The rows the keys move: a page's own list, as it stands now.
class ReorderableRows {
public:
    virtual ~ReorderableRows() = default;

    virtual bool reordering() = 0;
    virtual int count() = 0;
    // The row the keyboard is on; -1 for none.
    virtual int current() = 0;
    // As a drop reports it: the row at `from` goes before the row that stood at `destination`.
    virtual void move(int from, int destination) = 0;
    // Makes the row current and gives it the focus; returns the widget that now holds it.
    virtual QWidget* focus(int row) = 0;
};

class ListReorderKeys final : public QObject {
public:
    explicit ListReorderKeys(std::unique_ptr<ReorderableRows> rows, QObject* parent = nullptr);
    ~ListReorderKeys() override;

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

    std::unique_ptr<ReorderableRows> rows_;
    int moved_ = -1;
    QString told_;
};

} // namespace muvelo
