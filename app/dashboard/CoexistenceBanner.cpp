/*
 * Mirrors the source's conflicts into a column of row widgets. refresh() reads the source and
 * keeps its answer in rows_; render() rebuilds the whole column from rows_, and paintEvent draws
 * the rounded box behind it. A button click goes to the source alone and leaves rows_ as it is, so
 * a dismissed row goes only when refresh() runs again and the source no longer returns it.
 */
#include "app/dashboard/CoexistenceBanner.h"

#include "app/dashboard/TintedSymbolTile.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Motion.h"
#include "app/uikit/RowFocus.h"
#include "app/uikit/Style.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace muvelo {

namespace {

// Looks the English key up in the language chosen at the time of the call. A label keeps the
// result as fixed text, so another language needs another render().
QString bannerText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

const QColor bannerOrange(255, 149, 0);

} // namespace

CoexistenceBanner::CoexistenceBanner(CoexistenceBannerSource& source, QWidget* parent) : QWidget(parent), source_(source) {
    setObjectName("coexistenceBanner");
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(0);
    refresh();
}

void CoexistenceBanner::refresh() {
    std::vector<CoexistenceBannerSource::Row> rows = source_.visibleConflicts();
    // Equal rows keep their widgets, and with them focus and any click in progress. The count test
    // lets the first call through: rows_ starts out empty, so an empty answer would look unchanged
    // and the banner would never be hidden.
    if (rows == rows_ && column_->count() > 0) return;
    rows_ = std::move(rows);
    render();
}

void CoexistenceBanner::changeEvent(QEvent* event) {
    // rows_ holds the untranslated keys, so rendering again is enough to translate them. refresh()
    // would not do here, because it returns early when the conflicts are the same.
    if (event->type() == QEvent::LanguageChange) render();
    QWidget::changeEvent(event);
}

void CoexistenceBanner::paintEvent(QPaintEvent*) {
    // Without rows nothing is drawn, so no empty box shows.
    if (rows_.empty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(style::controlBackground(palette()));
    painter.drawRoundedRect(box, 12, 12);
    QColor stroke = bannerOrange;
    stroke.setAlphaF(0.2);
    style::strokeInside(painter, box, 12, stroke, 1);
}

std::vector<QWidget*> CoexistenceBanner::rowHolders() const {
    std::vector<QWidget*> holders;
    for (int i = 0; i < column_->count(); ++i) {
        // The column also holds spacings, whose widget() is null, and separator lines, so rows are
        // told apart by object name. Two rows make five items (row, spacing, line, spacing, row),
        // of which two are returned.
        if (QWidget* holder = column_->itemAt(i)->widget(); holder != nullptr && holder->objectName() == "coexistenceRow") holders.push_back(holder);
    }
    return holders;
}

void CoexistenceBanner::render() {
    // The rows are made anew: a keyboard on a row's button moves to the button that now stands there.
    std::vector<QWidget*> shown = rowHolders();
    // Must run before the teardown below, since hiding a widget takes its keyboard focus away.
    const auto focused = RowFocusPlace::find(shown.size(), [&](std::size_t row) { return std::vector<QWidget*>{shown[row]}; });
    // Leaving, it takes a picture of the rows it had.
    if (rows_.empty()) setBannerShown(*this, false);
    while (QLayoutItem* item = column_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Gone at once for lookups; deleted once the signal that may be running in it returns.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // Deleting a layout item does not delete the widget it stands for, which is why the widget
        // is dealt with separately above. Spacings have only the item.
        delete item;
    }
    if (!rows_.empty()) setBannerShown(*this, true);
    bool first = true;
    for (const auto& row : rows_) {
        // Separators go between rows and not around them: three rows get two lines, each with 10
        // pixels on either side.
        if (!first) {
            column_->addSpacing(10);
            auto* line = new QFrame(this);
            line->setFrameShape(QFrame::HLine);
            QPalette palette = line->palette();
            palette.setColor(QPalette::WindowText, style::separator(palette));
            line->setPalette(palette);
            column_->addWidget(line);
            column_->addSpacing(10);
        }
        first = false;
        auto* holder = new QWidget(this);
        holder->setObjectName("coexistenceRow");
        holder->setProperty("signature", QString::fromStdString(row.signature));
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(14);
        // The 40-point tile with the warning symbol.
        auto* tile = new TintedSymbolTile(40, 10, 11, holder);
        tile->showSymbol("exclamationmark.triangle.fill", bannerOrange);
        line->addWidget(tile, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* title = new QLabel(bannerText(row.title), holder);
        title->setObjectName("coexistenceTitle");
        QFont titleFont = style::callout();
        titleFont.setWeight(QFont::Medium);
        title->setFont(titleFont);
        auto* detail = new QLabel(bannerText(row.detail), holder);
        detail->setObjectName("coexistenceDetail");
        detail->setFont(style::caption());
        detail->setWordWrap(true);
        style::followTextColor(*detail, style::secondaryText);
        texts->addWidget(title);
        texts->addWidget(detail);
        line->addLayout(texts, 1);
        auto* dismiss = new QPushButton(bannerText("Don't remind again"), holder);
        dismiss->setObjectName("coexistenceDismiss");
        dismiss->setFont(style::caption());
        // The handler holds its own copy of the signature. `row` refers into rows_, which the next
        // refresh() replaces, possibly while this click is still being handled.
        const std::string signature = row.signature;
        connect(dismiss, &QPushButton::clicked, this, [this, signature] { source_.dismiss(signature); });
        line->addWidget(dismiss, 0, Qt::AlignTop);
        column_->addWidget(holder);
    }
    // The old holders have left the column by now, so this finds just the new ones. There may be
    // fewer than before, hence the place is fitted to the new count before focus is restored; with
    // no rows left, focus is not restored.
    shown = rowHolders();
    if (focused && !shown.empty()) {
        const RowFocusPlace place = focused->within(shown.size());
        place.restore({shown[place.row]});
    }
    update();
}

} // namespace muvelo
