#pragma once

// One painted row of the connections page's live log.

#include <QStyledItemDelegate>

namespace muvelo {

class ConnectionEntriesModel;

class ConnectionRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int rowHeight = 28;
    explicit ConnectionRowDelegate(ConnectionEntriesModel& entries, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), entries_(entries) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Where the info symbol is drawn in a row of this rectangle (empty when the row shows none).
    static QRect infoRect(const QRect& row, bool withAddRule);
    // Where the "Add Rule" button is drawn in a row of this rectangle.
    static QRect addRuleRect(const QRect& row);

private:
    ConnectionEntriesModel& entries_;
};

} // namespace muvelo
