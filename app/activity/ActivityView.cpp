/*
 * Shows the activity log as a filterable list and turns the page's controls into calls on the view
 * model. The view model owns the rows. Its change signals lead to refreshList, which has the list
 * model take pointers to the matching rows, and the delegate gets each pointer back through
 * Qt::UserRole to measure and paint it. Those pointers hold only until the view model replaces its
 * rows, so a change there must be signalled before the list reads again. Showing the page attaches
 * a store context, loads and starts observing saves; hiding it stops the observing.
 */
#include "app/activity/ActivityView.h"

#include "app/activity/ActivityLogger.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PageSearchField.h"
#include "app/uikit/Symbols.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace muvelo {

namespace {

QString pageText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

// No default case, so the compiler can warn when a new level lacks a colour; the gray is reached
// only by a value outside the enumerators.
QColor levelColor(ActivityLogLevel level) {
    switch (level) {
    case ActivityLogLevel::info: return QColor(0x0A, 0x84, 0xFF);
    case ActivityLogLevel::warning: return QColor(0xFF, 0x9F, 0x0A);
    case ActivityLogLevel::error: return QColor(0xFF, 0x45, 0x3A);
    }
    return Qt::gray;
}

QColor categoryColor(ActivityLogCategory category) {
    switch (category) {
    case ActivityLogCategory::app: return QColor(0x8E, 0x8E, 0x93);
    case ActivityLogCategory::extension: return QColor(0xBF, 0x5A, 0xF2);
    case ActivityLogCategory::proxy: return QColor(0x0A, 0x84, 0xFF);
    case ActivityLogCategory::rule: return QColor(0x30, 0xD1, 0x58);
    case ActivityLogCategory::settings: return QColor(0xFF, 0x9F, 0x0A);
    case ActivityLogCategory::ipc: return QColor(0xFF, 0x45, 0x3A);
    }
    return Qt::gray;
}

std::string_view levelSymbol(ActivityLogLevel level) {
    switch (level) {
    case ActivityLogLevel::info: return "info.circle.fill";
    case ActivityLogLevel::warning: return "exclamationmark.triangle.fill";
    case ActivityLogLevel::error: return "xmark.circle.fill";
    }
    return "info.circle.fill";
}

// `side` is in logical points and the bitmap has `side * ratio` pixels: 16 at a ratio of 2 gives
// 32 by 32. The ratio is set before the painter opens, so drawing still uses 0 to 16. A new
// pixmap's content is undefined, hence the transparent fill.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int side, qreal ratio) {
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, QRectF(0, 0, side, side), name, color);
    return pixmap;
}

QPixmap levelPixmap(ActivityLogLevel level, qreal ratio) {
    return symbolPixmap(levelSymbol(level), levelColor(level), 16, ratio);
}

// The fonts of a row's parts, from the list's font.
struct RowFonts {
    // Also the key of both font caches: a different list font is noticed by comparing with this
    // one.
    QFont base;
    QFont caption;
    QFont badge;
    QFont callout;
};

// What every row paints with, made once per font: the fonts and the level symbols at their size.
struct RowLook {
    RowFonts fonts;
    // Indexed by the level's integer value, so a fourth level needs a larger array.
    QPixmap levels[3];
};

// A font sized in pixels reports a point size of -1; it keeps its size and takes only the weight.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// Only the size follows the list font. When that is set in pixels, the system's fixed font keeps
// its own size.
QFont monospaced(const QFont& base, double factor) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF() * factor);
    return font;
}

// The whole points a text needs: its fractional width rounded up, so that a text given its need is
// never cut for a part of a point.
int textNeed(const QFont& font, const QString& text) {
    // For a width of 80.3 this gives 81, where the whole-number QFontMetrics would round to 80 and
    // the text would be elided.
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text)));
}

// Made once per list font (the GUI thread's only), since every row's layout and paint reads them.
const RowFonts& rowFonts(const QFont& base) {
    // A cache of one entry: a call with another font overwrites what earlier references point to,
    // so a caller that keeps the fonts must copy them, as RowLook does.
    static RowFonts fonts;
    static bool made = false;
    // Without `made`, a first call whose font equals a default QFont would match the unfilled
    // entry and get unscaled fonts.
    if (!made || fonts.base != base) {
        fonts = {base, monospaced(base, 0.85), scaled(base, 0.8), scaled(base, 0.92)};
        made = true;
    }
    return fonts;
}

QColor secondary(const QPalette& palette) {
    QColor color = palette.color(QPalette::Text);
    color.setAlphaF(0.6);
    return color;
}

// The other half of ActivityListModel::data: both sides must name the same `const void*` type. An
// invalid index yields an empty variant and so a null pointer, which callers test.
const ActivityRow* rowAt(const QModelIndex& index) {
    return static_cast<const ActivityRow*>(index.data(Qt::UserRole).value<const void*>());
}

} // namespace

// ---- List model ----

ActivityListModel::ActivityListModel(ActivityViewModel& viewModel, QObject* parent)
    : QAbstractListModel(parent), viewModel_(viewModel) {}

// A flat list: a valid parent is itself a row, and rows have no children.
int ActivityListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// An invalid index has row -1, which row() answers with null, so the range check there covers this
// method too.
QVariant ActivityListModel::data(const QModelIndex& index, int role) const {
    const ActivityRow* row = this->row(index.row());
    if (!row) return {};
    if (role == Qt::UserRole) return QVariant::fromValue(static_cast<const void*>(row));
    if (role == Qt::DisplayRole) return row->title;
    if (role == Qt::AccessibleTextRole) return ActivityRowView::accessibleText(*row);
    return {};
}

// Accepts any number, including the -1 of a list without a current row. The pointer belongs to the
// view model and holds until its rows are replaced.
const ActivityRow* ActivityListModel::row(int index) const {
    if (index < 0 || index >= static_cast<int>(rows_.size())) return nullptr;
    return rows_[static_cast<std::size_t>(index)];
}

// A full reset, because after a reload the old pointers may refer to rows that are gone. The view
// loses its selection and current row with it. The rows have to change between the two calls,
// since the view asks for the count again at the end.
void ActivityListModel::refilter() {
    beginResetModel();
    rows_ = viewModel_.filteredLogs();
    endResetModel();
}

// ---- Row ----

ActivityRowView::ActivityRowView(QObject* parent) : QStyledItemDelegate(parent) {}

QString ActivityRowView::timeText(Date timestamp) {
    // The timestamp counts seconds, Qt wants milliseconds; the result is in local time.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(timestamp.timeIntervalSince1970() * 1000.0));
    const QLocale locale;
    // The locale's own short format tells the convention: "h:mm AP" contains the marker in some
    // letter case, "HH:mm" does not. Four minutes and five seconds past three in the afternoon of
    // March 7 becomes "03/07 3:04:05 PM" in an English 12-hour locale and "03/07 15:04:05" in a
    // 24-hour one. The month comes first in both.
    const bool twelveHour = locale.timeFormat(QLocale::ShortFormat).contains(QLatin1String("AP"), Qt::CaseInsensitive);
    return locale.toString(time, twelveHour ? QStringLiteral("MM/dd h:mm:ss AP") : QStringLiteral("MM/dd HH:mm:ss"));
}

QString ActivityRowView::accessibleText(const ActivityRow& row) {
    QStringList parts{pageText(displayWord(row.level)), timeText(row.timestamp), pageText(displayWord(row.category)), row.title};
    // The same threshold as in layout(), so the count is read out exactly when the row has one.
    if (row.repeatCount >= 2) parts << QStringLiteral("\u00D7%1").arg(row.repeatCount);
    if (row.details) parts << *row.details;
    return parts.join(QStringLiteral(", "));
}

// The height depends on the font alone, which setUniformItemSizes needs. A line is at least 16
// high to hold the level symbol; 4 covers the inset of 2 above and below in layout(), and 8 is
// extra space. A font height of 15 gives 28, one of 20 gives 32.
QSize ActivityRowView::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    const int line = std::max(QFontMetrics(option.font).height(), 16);
    return {200, line + 4 + 8};
}

// Works from left to right with `x` as the next free position. Symbol, time and badge take their
// full width first, and the texts share what remains. Paints nothing, so it can be called without
// a painter.
ActivityRowView::Layout ActivityRowView::layout(const ActivityRow& row, const QRect& rect, const QFont& font) {
    Layout made;
    const RowFonts& fonts = rowFonts(font);
    const QRect box = rect.adjusted(8, 2, -8, -2);
    const int middle = box.center().y();
    const int spacing = 12;
    int x = box.left();

    // The same 16 points as levelPixmap draws, so the symbol is not rescaled.
    made.level = QRect(x, middle - 8, 16, 16);
    x += 16 + spacing;

    made.timeText = timeText(row.timestamp);
    const int timeWidth = QFontMetrics(fonts.caption).horizontalAdvance(made.timeText);
    made.time = QRect(x, box.top(), timeWidth, box.height());
    x += timeWidth + spacing;

    made.badgeText = pageText(displayWord(row.category));
    const QFontMetrics badgeMetrics(fonts.badge);
    // The text gets 6 points of padding on each side and 2 above and below; the top is moved up by
    // the same 2 to keep the badge centred.
    made.badge = QRect(x, middle - badgeMetrics.height() / 2 - 2, badgeMetrics.horizontalAdvance(made.badgeText) + 12,
                       badgeMetrics.height() + 4);
    x += made.badge.width() + spacing;

    // What is left goes to the title, the count and the details: the count whole, then each text as
    // much as it needs. When the two texts do not both fit, the shorter keeps what it needs up to half
    // of their room and the longer takes the rest, each cut with an ellipsis.
    const int right = box.right() + 1;
    const QFontMetrics titleMetrics(font);
    const QFontMetrics detailsMetrics(fonts.callout);
    if (row.repeatCount >= 2) made.countText = QStringLiteral("\u00D7%1").arg(row.repeatCount);
    const int countWidth = made.countText.isEmpty() ? 0 : QFontMetrics(fonts.caption).horizontalAdvance(made.countText);
    const int countRoom = made.countText.isEmpty() ? 0 : countWidth + spacing;
    const int titleNeed = textNeed(font, row.title);
    const int detailsNeed = row.details ? textNeed(fonts.callout, *row.details) : 0;
    // `right` is one past the last column because QRect::right() is left + width - 1. With 300
    // points left, a count 20 wide and details present, the room is 300 - 32 - 12 = 256. In a very
    // narrow row the difference goes below zero, and the clamp keeps the widths from turning
    // negative.
    const int room = std::max(right - x - countRoom - (row.details ? spacing : 0), 0);
    int titleWidth = std::min(titleNeed, room);
    int detailsWidth = 0;
    // Traced with a room of 256: needs of 100 and 120 both fit. Title 100 and details 400 give 100
    // and 156; title 200 and details 400 give 128 and 128; title 300 and details 60 give 196 and
    // 60.
    if (row.details) {
        if (titleNeed + detailsNeed <= room) {
            detailsWidth = detailsNeed;
        } else if (titleNeed <= detailsNeed) {
            titleWidth = std::min(titleNeed, room / 2);
            detailsWidth = room - titleWidth;
        } else {
            detailsWidth = std::min(detailsNeed, room / 2);
            titleWidth = room - detailsWidth;
        }
    }
    // A text that got its need skips elidedText, whose own measuring could still cut it by a
    // rounding difference.
    made.titleText = titleWidth >= titleNeed ? row.title : titleMetrics.elidedText(row.title, Qt::ElideRight, titleWidth);
    made.title = QRect(x, box.top(), titleWidth, box.height());
    x += titleWidth + spacing;

    // The count follows directly after the title instead of sitting at the right edge. Without a
    // count or details their rectangles stay empty, which paint() tests.
    if (!made.countText.isEmpty()) {
        made.count = QRect(x, box.top(), countWidth, box.height());
        x += countRoom;
    }
    if (row.details) {
        made.detailsText = detailsWidth >= detailsNeed ? *row.details
                                                       : detailsMetrics.elidedText(*row.details, Qt::ElideRight, detailsWidth);
        made.details = QRect(x, box.top(), detailsWidth, box.height());
    }
    return made;
}

// Draws in two passes: the style paints the item's background and selection, then the parts from
// layout() go on top.
void ActivityRowView::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ActivityRow* row = rowAt(index);
    if (!row) return;
    QStyleOptionViewItem base = option;
    initStyleOption(&base, index);
    // initStyleOption has filled in the title from Qt::DisplayRole; left there, the style would
    // draw it beneath the row's own texts.
    base.text.clear();
    // Uses the option's widget without a test, so a caller other than a view has to set it.
    base.widget->style()->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Shared by all delegates and rebuilt when the list font changes. The last one is left
    // allocated at exit, so no QPixmap is destroyed after the application object has gone.
    static RowLook* look = nullptr;
    if (!look || look->fonts.base != option.font) {
        delete look;
        // Copies the fonts, so a later rowFonts call with another font cannot change them behind
        // this cache.
        look = new RowLook{rowFonts(option.font), {}};
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        for (ActivityLogLevel level : activityLogLevelAllCases()) {
            look->levels[static_cast<int>(level)] = levelPixmap(level, ratio);
        }
    }
    const Layout parts = layout(*row, option.rect, option.font);
    painter->drawPixmap(parts.level, look->levels[static_cast<int>(row->level)]);

    painter->setFont(look->fonts.caption);
    painter->setPen(secondary(option.palette));
    painter->drawText(parts.time, Qt::AlignVCenter | Qt::AlignLeft, parts.timeText);

    // The badge is the category colour at 15 percent with the word in the full colour on top, so
    // one colour gives both.
    QColor fill = categoryColor(row->category);
    fill.setAlphaF(0.15);
    QPainterPath rounded;
    rounded.addRoundedRect(parts.badge, 4, 4);
    painter->fillPath(rounded, fill);
    painter->setFont(look->fonts.badge);
    painter->setPen(categoryColor(row->category));
    painter->drawText(parts.badge, Qt::AlignCenter, parts.badgeText);

    painter->setFont(option.font);
    painter->setPen(option.palette.color(option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(parts.title, Qt::AlignVCenter | Qt::AlignLeft, parts.titleText);

    if (!parts.count.isEmpty()) {
        painter->setFont(look->fonts.caption);
        painter->setPen(secondary(option.palette));
        painter->drawText(parts.count, Qt::AlignVCenter | Qt::AlignLeft, parts.countText);
    }
    // Also skips details whose width came out as zero in a narrow row.
    if (!parts.details.isEmpty()) {
        painter->setFont(look->fonts.callout);
        painter->setPen(secondary(option.palette));
        painter->drawText(parts.details, Qt::AlignVCenter | Qt::AlignLeft, parts.detailsText);
    }
    painter->restore();
}

// The tooltip gives the title and details uncut, since the row may elide both. Other help events,
// and an index without a row, go to the base class; true tells the view that the event is handled.
bool ActivityRowView::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                const QModelIndex& index) {
    const ActivityRow* row = rowAt(index);
    if (!row || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString text = row->title;
    if (row->details) text += QStringLiteral("\n") + *row->details;
    QToolTip::showText(event->globalPos(), text, view);
    return true;
}

// ---- Page ----

ActivityView::ActivityView(ActivityLogger& log, asio::any_io_executor background, platform::store::ModelContext* environmentContext,
                           std::shared_ptr<ActivityExportServices> services, QWidget* parent)
    : QWidget(parent), log_(log), environmentContext_(environmentContext), viewModel_(log, std::move(background), std::move(services)) {
    setObjectName("ActivityView");
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(12);
    toolbar->setContentsMargins(12, 8, 12, 8);
    search_ = new PageSearchField("Search Logs", 140, 220, this);
    // Text the field accepts is therefore never shortened by setSearchText, and the field and the
    // filter cannot differ.
    static_assert(PageSearchField::maximumLength <= ActivityViewModel::maximumSearchLength);
    toolbar->addWidget(search_);
    toolbar->addStretch(1);
    level_ = new QComboBox(this);
    level_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Entry 0 stands for no filter and the levels follow. The texts are empty until retranslate()
    // fills them.
    level_->addItem(QString());
    // The cases must come in the order of their values, starting at 0, because the selection
    // handler and retranslate() convert between level and index by arithmetic.
    for (ActivityLogLevel level : activityLogLevelAllCases()) {
        level_->addItem(QIcon(levelPixmap(level, devicePixelRatioF())), QString());
    }
    toolbar->addWidget(level_);
    const auto button = [this, toolbar](std::string_view symbol) {
        auto* tool = new QToolButton(this);
        tool->setAutoRaise(true);
        tool->setIcon(symbolIcon(symbol));
        toolbar->addWidget(tool);
        return tool;
    };
    export_ = button("square.and.arrow.up");
    refresh_ = button("arrow.clockwise");
    clear_ = button("trash");
    layout->addLayout(toolbar);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);

    // The order of the pages matters: refreshList and showsEmptyState take 0 as the empty page and
    // 1 as the list.
    content_ = new QStackedWidget(this);
    auto* empty = new QWidget(content_);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch(1);
    emptyIcon_ = new QLabel(empty);
    emptyIcon_->setAlignment(Qt::AlignCenter);
    emptyTitle_ = new QLabel(empty);
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyTitle_->setFont(scaled(font(), 1.4, QFont::DemiBold));
    emptyDescription_ = new QLabel(empty);
    emptyDescription_->setAlignment(Qt::AlignCenter);
    emptyDescription_->setWordWrap(true);
    emptyDescription_->setForegroundRole(QPalette::PlaceholderText);
    for (QLabel* label : {emptyIcon_, emptyTitle_, emptyDescription_}) emptyLayout->addWidget(label);
    emptyLayout->addStretch(1);
    content_->addWidget(empty);

    list_ = new QListView(content_);
    setAccessibleTexts(*list_, "Activity");
    // The view measures one row and uses that size for the rest, which avoids asking sizeHint for
    // a whole long log.
    list_->setUniformItemSizes(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    listModel_ = new ActivityListModel(viewModel_, this);
    list_->setModel(listModel_);
    list_->setItemDelegate(new ActivityRowView(list_));
    list_->installEventFilter(this);
    content_->addWidget(list_);
    layout->addWidget(content_, 1);

    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) { viewModel_.setSearchText(text); });
    // Index 2 selects the level with value 1. Index 0, and the -1 of a picker without a choice,
    // remove the filter.
    connect(level_, &QComboBox::currentIndexChanged, this, [this](int index) {
        viewModel_.setLevelFilter(index <= 0 ? std::nullopt
                                             : std::optional<ActivityLogLevel>(static_cast<ActivityLogLevel>(index - 1)));
    });
    connect(export_, &QToolButton::clicked, this, [this] { viewModel_.exportLogs(); });
    // The user chose where the export goes: a file that is not there must not pass for one.
    connect(&viewModel_, &ActivityViewModel::exportFailed, this, [this](const QString& reason) {
        // open() returns at once, so the signal's sender is not held up. Closing deletes the box,
        // and `alert_`, a QPointer, then becomes null by itself.
        AppAlert* box = makeAlert({QMessageBox::Warning, pageText("Export Failed"), reason, {{pageText("OK")}}}, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        alert_ = box;
        box->open();
    });
    connect(&viewModel_, &ActivityViewModel::clearFailed, this, [this](const QString& reason) {
        AppAlert* box = makeAlert({QMessageBox::Warning, pageText("Logs Not Cleared"),
                                   pageText("The activity log was not cleared: %1. Try again.").arg(reason), {{pageText("OK")}}},
                                  this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        alert_ = box;
        box->open();
    });
    connect(refresh_, &QToolButton::clicked, this, [this] { viewModel_.load(); });
    connect(clear_, &QToolButton::clicked, this, [this] { viewModel_.clearAll(); });
    // The three signals have the same signature, so one loop can connect them; new rows and a new
    // filter both need the same refresh.
    for (auto signal : {&ActivityViewModel::logsChanged, &ActivityViewModel::searchTextChanged,
                        &ActivityViewModel::levelFilterChanged}) {
        connect(&viewModel_, signal, this, [this] { refreshList(); });
    }
    // These need every widget above to exist. The list starts out on the empty page, as rows are
    // first loaded when the page is shown.
    paintEmptyIcon();
    retranslate();
    refreshList();
}

bool ActivityView::showsEmptyState() const { return content_->currentIndex() == 0; }

// Refilters first, since the count decides the page. A filter that matches nothing shows the empty
// page too, and export is disabled with it because it writes only the listed rows.
void ActivityView::refreshList() {
    listModel_->refilter();
    const bool empty = listModel_->rowCount() == 0;
    content_->setCurrentIndex(empty ? 0 : 1);
    export_->setEnabled(!empty);
}

// Runs at each showing, so it also picks up saves that went unobserved while hidden. The context
// is asked for anew, as the log may have gained one since, and must be attached before load(),
// which does nothing without one.
void ActivityView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    platform::store::ModelContext* context = log_.mainContext();
    viewModel_.attach(context ? context : environmentContext_);
    viewModel_.load();
    viewModel_.observeSaves();
}

bool ActivityView::eventFilter(QObject* watched, QEvent* event) {
    // The row shows its title and details selectable: the copy key takes both whole, where the list
    // alone would take the title.
    if (watched == list_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        if (const ActivityRow* row = listModel_->row(list_->currentIndex().row())) {
            QGuiApplication::clipboard()->setText(row->details ? row->title + QStringLiteral("\n") + *row->details : row->title);
        }
        // Consumed even without a current row: the clipboard then keeps its content and the list's
        // own copying does not run.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ActivityView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    viewModel_.stopObservingSaves();
}

void ActivityView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    // A palette change can arrive while the constructor is still setting up the page, before the
    // icon label exists.
    if (event->type() == QEvent::PaletteChange && emptyIcon_) paintEmptyIcon();
    QWidget::changeEvent(event);
}

// Drawn in the page's colours, so again when they change (a switch to dark mode).
void ActivityView::paintEmptyIcon() {
    emptyIcon_->setPixmap(
        symbolPixmap("clock.arrow.circlepath", palette().color(QPalette::PlaceholderText), 48, devicePixelRatioF()));
}

// Run at construction and at each language change. Item texts are replaced in place, so the chosen
// level stays selected.
void ActivityView::retranslate() {
    level_->setAccessibleName(pageText("Level"));
    level_->setItemText(0, pageText("All"));
    for (ActivityLogLevel level : activityLogLevelAllCases()) {
        level_->setItemText(static_cast<int>(level) + 1, pageText(displayWord(level)));
    }
    const std::pair<QToolButton*, const char*> buttons[] = {
        {export_, "Export logs"}, {refresh_, "Refresh"}, {clear_, "Clear all logs"}};
    for (const auto& [tool, key] : buttons) {
        tool->setToolTip(pageText(key));
        tool->setAccessibleName(pageText(key));
    }
    emptyTitle_->setText(pageText("No Activity"));
    emptyDescription_->setText(pageText("Activity logs will appear here as you use the app."));
    // Rows look up their badge word while painting, so a repaint is enough to translate them.
    list_->viewport()->update();
}

} // namespace muvelo
