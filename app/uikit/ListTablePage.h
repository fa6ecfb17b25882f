#pragma once

// The parts a list page's table shares with every other: the rows model's columns and drag reorder,
// the table's set-up, its column widths under the header, the click on a cell, the divider lines and
// the empty state.

#include "app/uikit/ListColumnPreferences.h"

#include <QAbstractTableModel>
#include <QMimeData>
#include <QStringList>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QEvent;
class QFrame;
class QLabel;
class QPushButton;
class QTableView;

namespace muvelo {

// Rows over a page model, one column per fitted column; while the page reorders, rows drag onto each
// other and the page moves them (the model's save redraws the rows, so a drop removes nothing here).
template <class Column>
class ListTableModel : public QAbstractTableModel {
public:
    ListTableModel(const char* rowsMimeType, QObject* parent) : QAbstractTableModel(parent), rowsMimeType_(rowsMimeType) {}

    void setColumns(std::vector<Column> columns) {
        if (columns == columns_) return;
        beginResetModel();
        columns_ = std::move(columns);
        endResetModel();
    }
    void refresh() {
        beginResetModel();
        endResetModel();
    }
    const std::vector<Column>& columns() const noexcept { return columns_; }

    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(columns_.size()); }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (reorderingRows()) flags |= index.isValid() ? Qt::ItemIsDragEnabled : Qt::ItemIsDropEnabled;
        return flags;
    }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    QStringList mimeTypes() const override { return {rowsMimeType_}; }
    QMimeData* mimeData(const QModelIndexList& indexes) const override {
        std::set<int> rows;
        for (const QModelIndex& index : indexes) rows.insert(index.row());
        QByteArray encoded;
        for (int row : rows) encoded += QByteArray::number(row) + ',';
        auto* data = new QMimeData();
        data->setData(rowsMimeType_, encoded);
        return data;
    }
    bool dropMimeData(const QMimeData* data, Qt::DropAction, int row, int, const QModelIndex& parent) override {
        if (!reorderingRows() || !data->hasFormat(rowsMimeType_)) return false;
        std::vector<std::size_t> offsets;
        for (const QByteArray& piece : data->data(rowsMimeType_).split(',')) {
            if (!piece.isEmpty()) offsets.push_back(std::size_t(piece.toInt()));
        }
        const int destination = row >= 0 ? row : (parent.isValid() ? parent.row() : rowCount({}));
        moveDroppedRows(offsets, std::size_t(destination));
        return false;
    }

protected:
    virtual bool reorderingRows() const = 0;
    virtual void moveDroppedRows(const std::vector<std::size_t>& offsets, std::size_t destination) = 0;

    std::vector<Column> columns_;

private:
    QString rowsMimeType_;
};

namespace listtable {

// A frameless, gridless table of whole-row single selection without its own headers, whose rows
// drag onto each other by moving.
void setUp(QTableView& table, int rowHeight);

// The widths of the table's columns under the header: the first after the header's 16 points of
// padding (and the reorder slot), the free width in the last cell; drags only while reordering.
void fitColumns(QTableView& table, const std::vector<double>& widths, bool reordering);

template <class Column>
void fitColumns(QTableView& table, const ListColumnFit& fit, const std::vector<Column>& columns, bool reordering) {
    std::vector<double> widths;
    for (const Column& column : columns) widths.push_back(fit.width(rawValue(column)));
    fitColumns(table, widths, reordering);
}

// A left click released on a cell of the table's viewport: its row and column, and the x within it.
struct CellClick {
    int row = 0;
    int column = 0;
    int x = 0;
};
std::optional<CellClick> cellClick(const QTableView& table, const QObject* watched, const QEvent* event);

// The thin line under the toolbar and under the header.
QFrame* divider(QWidget* parent);

// The page shown when there is nothing to list: a symbol, a title, a detail and an add button.
struct EmptyState {
    QWidget* page = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QPushButton* add = nullptr;
};
EmptyState emptyState(const char* symbol, QWidget* parent);

} // namespace listtable

} // namespace muvelo
