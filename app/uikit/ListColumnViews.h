#pragma once

// The views of the list columns: the row that lays header and rows out in the fitted columns, the header
// with its resize handles, the columns menu, the reorder toggle and the empty cell.

#include "app/uikit/ListColumnPreferences.h"

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class QMenu;

namespace muvelo {

// One row of a list (and the header above it): an optional reorder slot, then one cell per visible
// column framed to its drawn width, 12 points apart, the last column's cell at the trailing edge (the
// space left over lies before it). Cells are made once per column and kept while it stays visible.
class ListColumnsRow : public QWidget {
    Q_OBJECT
public:
    enum class ReorderSlot { none, grip, blank };
    static constexpr int slotWidth = 18;
    using CellMaker = std::function<QWidget*(const ListColumnSpec&)>;

    explicit ListColumnsRow(CellMaker cell, QWidget* parent = nullptr);

    void setFit(const ListColumnFit& fit);
    const ListColumnFit& fit() const noexcept { return fit_; }
    void setReorderSlot(ReorderSlot slot);
    ReorderSlot reorderSlot() const noexcept { return slot_; }

    QWidget* cell(std::string_view id) const;
    // The column's frame in this row, empty for a column that is not visible.
    QRect frame(std::string_view id) const;
    // The grip or the blank slot; none without a slot.
    QWidget* slotView() const noexcept { return slotView_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void laidOut();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void relayout();
    int cellHeight(QWidget* cell, int width) const;

    CellMaker makeCell_;
    ListColumnFit fit_;
    ReorderSlot slot_ = ReorderSlot::none;
    QWidget* slotView_ = nullptr;
    // Guarded: a cell its maker's owner deletes leaves a gap until the next fit makes it again, never a
    // dangling cell.
    std::map<std::string, QPointer<QWidget>> cells_;
    std::map<std::string, QRect> frames_;
};

// The dash a cell shows when it has no value.
class ListEmptyCell : public QLabel {
    Q_OBJECT
public:
    explicit ListEmptyCell(QWidget* parent = nullptr);
};

// The row above a list: the visible columns' titles (caption font, medium weight, secondary colour) with
// the page's accessory after each, 16 points of padding at the sides and 8 above and below, and a handle
// on the right edge of every resizable column. Dragging a handle stores the column's new width at every
// movement (from the width it was drawn at when the drag began); a double click removes the stored width.
class ListColumnHeader : public QWidget {
    Q_OBJECT
public:
    using Accessory = std::function<QWidget*(const std::string& id)>;

    ListColumnHeader(ListColumnPreferences& preferences, Accessory accessory = {}, QWidget* parent = nullptr);

    void setFit(const ListColumnFit& fit, bool reordering);
    ListColumnsRow& row() noexcept { return *row_; }
    // The resize handle of a column; none for a hidden or fixed-width column.
    QWidget* handle(std::string_view id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void placeHandles();

    ListColumnPreferences& preferences_;
    Accessory accessory_;
    ListColumnsRow* row_;
    std::map<std::string, QWidget*> handles_;
};

// The columns menu: a toggle per optional column, a divider and "Restore Defaults".
class ListColumnsMenu : public QToolButton {
    Q_OBJECT
public:
    explicit ListColumnsMenu(ListColumnPreferences& preferences, QWidget* parent = nullptr);
    QMenu& columnsMenu() noexcept { return *menu_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    ListColumnPreferences& preferences_;
    QMenu* menu_;
};

// The toggle that puts a list into reorder mode.
class ListReorderToggle : public QToolButton {
    Q_OBJECT
public:
    explicit ListReorderToggle(QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
};

} // namespace muvelo
