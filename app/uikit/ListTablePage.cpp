/*
 * Builds the widgets a list page needs around its rows and keeps the table in step with the header
 * above it. setUp gives the table its fixed look and drag mode; fitColumns then sets widths and
 * switches dragging, and as it keeps no state it has to run again when the widths, the viewport or
 * the reorder mode change. Clicks are read from the viewport's events without consuming them.
 */
#include "app/uikit/ListTablePage.h"

#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QEvent>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace muvelo::listtable {

void setUp(QTableView& table, int rowHeight) {
    table.setFrameShape(QFrame::NoFrame);
    table.setAlternatingRowColors(true);
    table.setShowGrid(false);
    table.setSelectionMode(QAbstractItemView::SingleSelection);
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    table.horizontalHeader()->hide();
    table.verticalHeader()->hide();
    table.verticalHeader()->setDefaultSectionSize(rowHeight);
    table.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table.setDragDropMode(QAbstractItemView::InternalMove);
    // Drops insert between rows instead of overwriting the cells they land on.
    table.setDragDropOverwriteMode(false);
    table.setDefaultDropAction(Qt::MoveAction);
}

void fitColumns(QTableView& table, const std::vector<double>& widths, bool reordering) {
    const int viewport = table.viewport()->width();
    int used = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        int width = int(widths[i]);
        if (i + 1 < widths.size()) width += int(ListColumnFit::gap);
        if (i == 0) width += 16 + (reordering ? int(ListColumnFit::reorderSlot) : 0);
        // The last column takes what is left but never less than its own width plus 16. A single
        // column of 100 outside reorder mode is first 116; in a viewport of 400 it becomes 400, in
        // one of 120 it becomes 132.
        if (i + 1 == widths.size()) width = std::max(width + 16, viewport - used);
        table.setColumnWidth(int(i), width);
        used += width;
    }
    // The InternalMove mode chosen in setUp turns dragging and dropping on, so both are switched
    // off here outside reorder mode.
    table.setDragEnabled(reordering);
    table.setAcceptDrops(reordering);
    table.viewport()->setAcceptDrops(reordering);
    table.setCursor(reordering ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

std::optional<CellClick> cellClick(const QTableView& table, const QObject* watched, const QEvent* event) {
    // The viewport is required because indexAt and visualRect work in its coordinates.
    if (watched != table.viewport() || event->type() != QEvent::MouseButtonRelease) return std::nullopt;
    const auto* mouse = static_cast<const QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return std::nullopt;
    const QPoint at = mouse->position().toPoint();
    const QModelIndex index = table.indexAt(at);
    if (!index.isValid()) return std::nullopt;
    // The x counts from the cell's left edge: a click at 135 in a cell starting at 120 gives 15.
    return CellClick{index.row(), index.column(), at.x() - table.visualRect(index).left()};
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

EmptyState emptyState(const char* symbol, QWidget* parent) {
    EmptyState state;
    state.page = new QWidget(parent);
    auto* layout = new QVBoxLayout(state.page);
    layout->setSpacing(16);
    // This stretch and the one at the end share the spare height, which centres the content.
    // Title, detail and button are left without text for the caller to fill in.
    layout->addStretch(1);
    auto* glyph = new QLabel(state.page);
    glyph->setPixmap(symbolIcon(symbol).pixmap(48, 48));
    glyph->setAlignment(Qt::AlignCenter);
    layout->addWidget(glyph);
    state.title = new QLabel(state.page);
    QFont title = style::headline();
    title.setPointSizeF(title.pointSizeF() * 1.4);
    title.setWeight(QFont::Medium);
    state.title->setFont(title);
    state.title->setAlignment(Qt::AlignCenter);
    layout->addWidget(state.title);
    state.detail = new QLabel(state.page);
    state.detail->setAlignment(Qt::AlignCenter);
    style::followTextColor(*state.detail, style::secondaryText);
    layout->addWidget(state.detail);
    state.add = new QPushButton(symbolIcon("plus"), QString(), state.page);
    state.add->setDefault(true);
    layout->addWidget(state.add, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return state;
}

} // namespace muvelo::listtable
