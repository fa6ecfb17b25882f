/*
 * Builds the row or rows of count columns and keeps them matched to the width and the language.
 * setStats either updates the counts of the columns it has or replaces them; both ways end in
 * arrange, which a resize and a language change also call. arrange picks one row or two from the
 * columns' size hints and rebuilds only when that number differs from rowCount_, so setting
 * rowCount_ to 0 forces a rebuild. Inside a row DashboardStatsRowLayout hands the width out.
 * Clicks on a column or its plus reach the card, which turns them into navigation or a library
 * call.
 */
#include "app/dashboard/DashboardStatsCard.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/Motion.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/AppNavigation.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>

namespace muvelo {

namespace {

QString statText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

constexpr int statPadding = 16;
constexpr int statMinimumWidth = 104;
constexpr int addSide = 24;

} // namespace

DashboardStatsRowLayout::DashboardStatsRowLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
}

// The layout owns its items, but deleting a widget's item leaves the widget itself to its parent.
DashboardStatsRowLayout::~DashboardStatsRowLayout() {
    for (QLayoutItem* item : items_) delete item;
}

void DashboardStatsRowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* DashboardStatsRowLayout::itemAt(int index) const {
    return index >= 0 && std::size_t(index) < items_.size() ? items_[std::size_t(index)] : nullptr;
}

QLayoutItem* DashboardStatsRowLayout::takeAt(int index) {
    if (index < 0 || std::size_t(index) >= items_.size()) return nullptr;
    QLayoutItem* item = items_[std::size_t(index)];
    items_.erase(items_.begin() + index);
    return item;
}

std::vector<double> DashboardStatsRowLayout::naturalWidths() const {
    std::vector<double> widths;
    for (const QLayoutItem* item : items_) widths.push_back(item->sizeHint().width());
    return widths;
}

QSize DashboardStatsRowLayout::sizeHint() const {
    const std::vector<double> natural = naturalWidths();
    int height = 0;
    for (const QLayoutItem* item : items_) height = std::max(height, item->sizeHint().height());
    return QSize(int(std::accumulate(natural.begin(), natural.end(), 0.0)), height);
}

QSize DashboardStatsRowLayout::minimumSize() const {
    // A narrower row keeps its columns' natural widths and lets them overflow, clipped by the card.
    return QSize(0, sizeHint().height());
}

void DashboardStatsRowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const std::vector<double> widths = dashboardStatColumnWidths(naturalWidths(), rect.width());
    // x keeps its fraction and is rounded afresh for each column, so rounding errors do not add
    // up: three shares of 33.33 from 0 start at 0, 33 and 67.
    double x = rect.left();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        items_[i]->setGeometry(QRect(int(std::lround(x)), rect.top(), int(std::lround(widths[i])), rect.height()));
        x += widths[i];
    }
}

DashboardAddButton::DashboardAddButton(QWidget* parent) : QToolButton(parent), hover_(new HoverFade(*this)) {
    setFixedSize(addSide, addSide);
    // A child without a cursor of its own shows its parent's, which in a column is the pointing
    // hand.
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_Hover);
}

void DashboardAddButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = palette().color(QPalette::WindowText);
    const bool hovered = hover_->isHovered();
    QColor fill = primary;
    // Pressed wins over hover. Otherwise the alpha follows the fade from 0.05 to 0.12: a level of
    // 0.5 gives 0.085.
    fill.setAlphaF(isDown() ? 0.2 : 0.05 + (0.12 - 0.05) * hover_->level());
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(QRectF(rect()));
    const QColor mark = hovered || isDown() ? primary : style::secondaryText(palette());
    paintSymbol(painter, QRectF(6, 6, 12, 12), "plus", mark);
}

void DashboardAddButton::enterEvent(QEnterEvent* event) {
    hover_->setHovered(true);
    QToolButton::enterEvent(event);
}

void DashboardAddButton::leaveEvent(QEvent* event) {
    hover_->setHovered(false);
    QToolButton::leaveEvent(event);
}

DashboardStatColumn::DashboardStatColumn(DashboardStat stat, QWidget* parent)
    : QAbstractButton(parent), stat_(std::move(stat)), hover_(new HoverFade(*this)) {
    setObjectName(QString("dashboard-stat-") + QString::fromUtf8(title(stat_.page).data(), qsizetype(title(stat_.page).size())));
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    body_ = new QWidget(this);
    // The body covers the whole column; with this the mouse events go straight to the button
    // beneath it.
    body_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(statPadding, statPadding, statPadding, statPadding);
    column->setSpacing(10);
    column->addWidget(new ContentCardTile(std::string(symbolName(stat_.page)), stat_.color, 28, body_), 0, Qt::AlignLeft);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    count_ = new QLabel(body_);
    QFont countFont = font();
    countFont.setPointSizeF(28 * 0.75);
    countFont.setWeight(QFont::DemiBold);
    count_->setFont(style::equalWidthDigits(countFont));
    count_->setTextFormat(Qt::PlainText);
    texts->addWidget(count_);
    title_ = new QLabel(body_);
    title_->setFont(style::callout());
    title_->setTextFormat(Qt::PlainText);
    style::followTextColor(*title_, style::secondaryText);
    texts->addWidget(title_);
    column->addLayout(texts);
    // A child of the column rather than of body_, whose mouse transparency would cover it too.
    // Made after body_, it stacks above it.
    if (stat_.add != DashboardStatAdd::none) add_ = new DashboardAddButton(this);
    retranslate();
    setAccessibleTexts(*this, {}, "Opens the page that lists them.");
}

QString DashboardStatColumn::countText() const { return count_->text(); }
QString DashboardStatColumn::titleText() const { return title_->text(); }

void DashboardStatColumn::retranslate() {
    // Grouped as the user's locale groups digits.
    count_->setText(QLocale().toString(static_cast<qlonglong>(stat_.count)));
    title_->setText(statText(title(stat_.page)));
    setAccessibleName(count_->text() + ' ' + title_->text());
    if (add_) {
        add_->setToolTip(statText(stat_.addLabel));
        add_->setAccessibleName(statText(stat_.addLabel));
    }
    // A longer number or title changes the size hint, so the layout holding the column has to ask
    // again.
    updateGeometry();
}

void DashboardStatColumn::setCount(std::int64_t count) {
    if (count == stat_.count) return;
    stat_.count = count;
    retranslate();
}

void DashboardStatColumn::setLeadingDivider(bool shown) {
    leadingDivider_ = shown;
    update();
}

// The body's hint includes its 16 points of padding on either side, so the minimum of 104 leaves
// 72 for the text. The plus is not counted.
QSize DashboardStatColumn::sizeHint() const {
    const QSize body = body_->sizeHint();
    return QSize(std::max(statMinimumWidth, body.width()), body.height());
}

void DashboardStatColumn::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    body_->setGeometry(0, 0, width(), height());
    if (add_) add_->move(width() - 16 - addSide, 18);
}

void DashboardStatColumn::enterEvent(QEnterEvent* event) {
    hover_->setHovered(true);
    QAbstractButton::enterEvent(event);
}

void DashboardStatColumn::leaveEvent(QEvent* event) {
    hover_->setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void DashboardStatColumn::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (hover_->level() > 0) {
        QColor wash = palette().color(QPalette::WindowText);
        wash.setAlphaF(0.04 * hover_->level());
        painter.fillRect(rect(), wash);
    }
    if (leadingDivider_) {
        painter.setPen(palette().color(QPalette::Mid));
        // Half a point in, the line runs through the middle of the first pixel column instead of
        // along its edge.
        painter.drawLine(QPointF(0.5, 0), QPointF(0.5, height()));
    }
}

DashboardStatsCard::DashboardStatsCard(AppNavigation& navigation, DashboardLibrary* library, QWidget* parent)
    : QWidget(parent), navigation_(navigation), library_(library) {
    setObjectName("dashboardStatistics");
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
}

void DashboardStatsCard::setStats(std::vector<DashboardStat> stats) {
    // The same pages keep their columns (and their hover): only the counts change.
    const auto samePage = [](const DashboardStat& a, const DashboardStat& b) { return a.page == b.page && a.add == b.add; };
    // The sizes are compared first because this form of std::equal reads as many elements of
    // stats_ as stats has. Colour and label take no part, so a change in those alone leaves the
    // columns as they are.
    if (stats.size() == stats_.size() && std::equal(stats.begin(), stats.end(), stats_.begin(), samePage)) {
        for (std::size_t i = 0; i < stats.size(); ++i) columns_[i]->setCount(stats[i].count);
        stats_ = std::move(stats);
        // A count that gained a digit may have pushed the row past the width.
        arrange();
        return;
    }
    stats_ = std::move(stats);
    // The old columns live until the event loop gets to them, so a call made from within one of
    // their own signals does not destroy the sender midway.
    for (DashboardStatColumn* column : columns_) column->deleteLater();
    columns_.clear();
    for (const DashboardStat& stat : stats_) {
        // Only the column's copy loses its add; stats_ keeps it, so the comparison above still
        // matches when the same pages come again.
        if (!library_) {
            DashboardStat bare = stat;
            bare.add = DashboardStatAdd::none;
            columns_.push_back(new DashboardStatColumn(bare, this));
        } else {
            columns_.push_back(new DashboardStatColumn(stat, this));
        }
        DashboardStatColumn* column = columns_.back();
        // Captured by value, since stat refers into stats_, which a later call replaces.
        const NavigationItem page = stat.page;
        connect(column, &QAbstractButton::clicked, this, [this, page] { open(page); });
        if (column->addButton()) {
            const DashboardStatAdd kind = stat.add;
            connect(column->addButton(), &QToolButton::clicked, this, [this, kind] { add(kind); });
        }
    }
    rowCount_ = 0;
    arrange();
}

void DashboardStatsCard::arrange() {
    // width() can drop below this sum because the row layout reports a minimum width of 0. Five
    // columns at 104 need 520, so a card 500 wide gets rows of three and two, while three columns
    // stay in one row at any width.
    double natural = 0;
    for (const DashboardStatColumn* column : columns_) natural += column->sizeHint().width();
    // Four or more that do not fit one row go in two: the first three, then the rest.
    const int rows = columns_.size() >= 4 && natural > width() ? 2 : 1;
    // With the number of rows unchanged the columns stay put, and each row's layout shares out the
    // new width by itself.
    if (rows == rowCount_) return;
    rowCount_ = rows;
    QLayout* outer = layout();
    // Taken out of the old rows first, since deleting a row widget deletes the children it still
    // has.
    for (DashboardStatColumn* column : columns_) column->setParent(this);
    while (QLayoutItem* item = outer->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    const std::size_t firstRow = rows == 2 ? 3 : columns_.size();
    const auto addRow = [&](std::size_t from, std::size_t to) {
        auto* row = new QWidget(this);
        row->setObjectName("dashboardStatisticsRow");
        auto* places = new DashboardStatsRowLayout(row);
        for (std::size_t i = from; i < to; ++i) {
            // The first column of a row draws no divider, so the fourth loses its own when it
            // starts a second row.
            columns_[i]->setLeadingDivider(i != from);
            places->addWidget(columns_[i]);
            // Changing the parent hides a widget, so each column has to be shown again.
            columns_[i]->show();
        }
        outer->addWidget(row);
    };
    addRow(0, firstRow);
    if (rows == 2) {
        auto* divider = new QFrame(this);
        divider->setFrameShape(QFrame::HLine);
        divider->setFrameShadow(QFrame::Plain);
        divider->setForegroundRole(QPalette::Mid);
        outer->addWidget(divider);
        addRow(firstRow, columns_.size());
    }
    // Columns made after the cards below them still take their turn where the card stands.
    std::vector<QWidget*> order{focusableBefore(*this)};
    for (DashboardStatColumn* column : columns_) {
        order.push_back(column);
        // Null for a column without a plus, so the list can hold nulls.
        order.push_back(column->addButton());
    }
    chainTabOrder(order);
}

void DashboardStatsCard::open(NavigationItem page) {
    if (navigation_.selectedItem() != page) navigation_.setSelectedItem(page);
}

void DashboardStatsCard::add(DashboardStatAdd kind) {
    if (!library_) return;
    switch (kind) {
    case DashboardStatAdd::proxy: library_->openAddProxy(window()); break;
    case DashboardStatAdd::subscription: library_->openAddSubscription(window()); break;
    case DashboardStatAdd::policyGroup: library_->openAddPolicyGroup(window()); break;
    case DashboardStatAdd::rule: library_->openAddRule(window()); break;
    case DashboardStatAdd::configuration: library_->openAddConfiguration(window()); break;
    case DashboardStatAdd::none: break;
    }
}

void DashboardStatsCard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange();
}

void DashboardStatsCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        for (DashboardStatColumn* column : columns_) column->retranslate();
        // New titles can have new widths; 0 matches neither one row nor two, so the rows are built
        // again even if their number stays.
        rowCount_ = 0;
        arrange();
    }
    QWidget::changeEvent(event);
}

} // namespace muvelo
