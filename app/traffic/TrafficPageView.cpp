/*
 * Builds the Traffic page and keeps it in step with its model. The widgets are made once without
 * texts, retranslate fills in the words, and refresh copies the model's choices and reports into
 * them, picking one of three stacked pages: unavailable, loading or the cards. User input goes the
 * other way, into the model's setters, whose signals lead back to refresh. Showing the page starts
 * the model's loops and hiding it stops them. Narrow widths are handled by event filters on three
 * inner areas and by a wrapping layout for the totals.
 */
#include "app/traffic/TrafficPageView.h"

#include "app/shell/AppLanguage.h"
#include "app/traffic/TrafficBytes.h"
#include "app/traffic/TrafficCharts.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "app/uikit/ScrolledPage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace muvelo {
namespace {

// Looks the key up in the language chosen at the time of the call, so a text set once has to be
// set again by retranslate after a change.
QString text(const char* key) { return AppLanguage::localizedForCurrentChoice(key); }

// Gives the untranslated key; callers pass it through text().
const char* rangeTitle(TrafficRange range) {
    switch (range) {
        case TrafficRange::today: return "Today";
        case TrafficRange::yesterday: return "Yesterday";
        case TrafficRange::last24Hours: return "Last 24 Hours";
        case TrafficRange::thisMonth: return "This Month";
        case TrafficRange::lastMonth: return "Last Month";
        case TrafficRange::last30Days: return "Last 30 Days";
    }
    return "Last 24 Hours";
}

// The two arrays run in parallel, and a position in them is also the button's id in breakdown_. A
// new dimension has to go into both at the same place, and the loops that count to 4 have to grow
// with them.
constexpr TrafficDimension breakdownDimensions[] = {TrafficDimension::rule, TrafficDimension::proxy, TrafficDimension::app,
                                                    TrafficDimension::host};
constexpr const char* breakdownTitles[] = {"Rules", "Proxies", "Apps", "Hosts"};
// Taken from the table view, so that the titles in the card's header are as wide as the columns
// they name.
constexpr int uploadWidth = TrafficTableView::uploadWidth;
constexpr int downloadWidth = TrafficTableView::downloadWidth;
constexpr int connectionsWidth = TrafficTableView::connectionsWidth;

// Scales the body font by 15/13 instead of fixing a size: a 13 point body gives 15 points, a 26
// point body gives 30.
QFont title3() {
    QFont font = style::body();
    font.setPointSizeF(font.pointSizeF() * 15.0 / 13.0);
    return font;
}

QLabel* secondaryLabel(const QString& value, QWidget* parent, const QFont& font = style::caption()) {
    auto* label = new QLabel(value, parent);
    // Plain text keeps Qt from reading markup into the value, which matters for error descriptions
    // that contain characters such as "<".
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    style::followTextColor(*label, style::secondaryText);
    return label;
}

// A card: the control background, rounded 12 points, with a separator-coloured inner border.
class Card : public QFrame {
public:
    // paintEvent draws the whole card, so no style sheet background is wanted beneath it.
    explicit Card(QWidget* parent) : QFrame(parent) { setAttribute(Qt::WA_StyledBackground, false); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(path, style::controlBackground(palette()));
        style::strokeInside(painter, QRectF(rect()), 12, style::separator(palette()), 1);
    }
};

// A hairline in the look's separator colour, drawn as the look is now.
class DividerLine final : public QWidget {
public:
    explicit DividerLine(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The colour is read from the palette at each paint, so a change of look needs no
        // bookkeeping here.
        painter.fillRect(rect(), style::separator(palette()));
    }
};

QWidget* divider(QWidget* parent, int inset) {
    auto* holder = new QWidget(parent);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(inset, 0, inset, 0);
    layout->addWidget(new DividerLine(holder));
    return holder;
}

// A language chosen in the app fixes the locale for figures too; with the system choice the locale
// comes from Qt's default, in a form such as "de_DE".
std::string localeName() {
    switch (AppLanguage::currentChoice()) {
        case AppLanguage::english: return "en_US";
        case AppLanguage::simplifiedChinese: return "zh_Hans";
        case AppLanguage::system: break;
    }
    return QLocale().name().toStdString();
}

// Places its items side by side and starts a new line where the next one would pass the right edge, so
// the totals wrap instead of widening the page.
class WrappingRow final : public QLayout {
public:
    WrappingRow(QWidget* parent, int spacing, int lineSpacing) : QLayout(parent), lineSpacing_(lineSpacing) {
        setContentsMargins(0, 0, 0, 0);
        setSpacing(spacing);
    }
    // A QLayout owns its items but not the widgets in them, so the items are deleted here and the
    // widgets are left to their parent.
    ~WrappingRow() override {
        while (QLayoutItem* item = takeAt(0)) delete item;
    }
    // QLayout::addWidget wraps the widget in an item and hands it over here; from then on this
    // layout owns it until takeAt gives it away.
    void addItem(QLayoutItem* item) override { items_.push_back(item); }
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override {
        return index >= 0 && index < count() ? items_[std::size_t(index)] : nullptr;
    }
    QLayoutItem* takeAt(int index) override {
        // Null for an index out of range is what ends the loops that drain the layout by taking
        // item 0.
        if (index < 0 || index >= count()) return nullptr;
        QLayoutItem* item = items_[std::size_t(index)];
        items_.erase(items_.begin() + index);
        return item;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    // The height a width needs; the view claims it as its minimum height instead of announcing a
    // height-for-width, which the scroll area would take over its content's own minimum.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    // The size of everything on one line. Three items 100, 120 and 80 wide with a spacing of 32
    // give 100 + 32 + 120 + 32 + 80 = 364; the height is that of the tallest.
    QSize sizeHint() const override {
        int width = 0;
        int height = 0;
        for (const QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            width += (width > 0 ? spacing() : 0) + item->sizeHint().width();
            height = std::max(height, item->sizeHint().height());
        }
        return QSize(width, height);
    }
    // Large enough for the widest and the tallest item, since in the narrowest case each item has
    // a line to itself.
    QSize minimumSize() const override {
        QSize least;
        for (const QLayoutItem* item : items_) {
            if (!item->isEmpty()) least = least.expandedTo(item->minimumSize());
        }
        return least;
    }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }

private:
    // Walks the items once and returns the height they take; with place false it measures without
    // moving anything, so measuring and placing cannot disagree. With a width of 200, spacing 32
    // and line spacing 8, items of 100x40 and 120x40 do not fit together: the second would end at
    // 132 + 120 = 252, so it goes to y = 48 and the height is 88.
    int arrange(const QRect& rect, bool place) const {
        int x = rect.x();
        int y = rect.y();
        int lineHeight = 0;
        for (QLayoutItem* item : items_) {
            if (item->isEmpty()) continue;
            const QSize size = item->sizeHint();
            // QRect::right() is x + width - 1, so 1 is added to get the true edge and an item that
            // ends exactly there stays on the line. The first test keeps an item wider than the
            // whole row at the start of its line instead of leaving an empty line above it.
            if (x > rect.x() && x + size.width() > rect.right() + 1) {
                x = rect.x();
                y += lineHeight + lineSpacing_;
                lineHeight = 0;
            }
            if (place) item->setGeometry(QRect(QPoint(x, y), size));
            x += size.width() + spacing();
            lineHeight = std::max(lineHeight, size.height());
        }
        // Measured from the top of the rectangle, so its position does not count; without items
        // the result is 0.
        return y + lineHeight - rect.y();
    }

    std::vector<QLayoutItem*> items_;
    int lineSpacing_;
};

} // namespace

// ---- totals ----

TrafficTotalsView::TrafficTotalsView(QWidget* parent) : QWidget(parent) {
    setObjectName("TrafficTotalsView");
    // The layout has to exist before setRows fills it. The empty rows then show the two permanent
    // columns before the first report arrives.
    row_ = new WrappingRow(this, 32, 8);
    setRows({}, "en_US");
}

// Rebuilds the columns from scratch, because which of them appear depends on the totals.
void TrafficTotalsView::setRows(const std::vector<TrafficReportRow>& rows, const std::string& locale) {
    // Deleting the item does not delete its widget, so both are freed; otherwise the old columns
    // would stay behind as children of the view.
    while (QLayoutItem* item = row_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const TrafficTotals totals = trafficTotals(rows);
    auto column = [&](const char* title, const QString& figure, const QFont& font) {
        auto* box = new QWidget(this);
        // The object name keeps the untranslated title, so it stays the same in every language,
        // while the accessible name is the translated one that shownTitles reads.
        box->setObjectName(QString("total:") + title);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
        layout->addWidget(secondaryLabel(text(title), box));
        auto* value = new QLabel(figure, box);
        value->setTextFormat(Qt::PlainText);
        value->setFont(font);
        layout->addWidget(value);
        box->setAccessibleName(text(title));
        box->setAccessibleDescription(figure);
        row_->addWidget(box);
    };
    auto bytes = [&](const TrafficCounts& counts) {
        return QString::fromUtf8("↑ ") + QString::fromStdString(formatTrafficBytes(counts.up, locale)) +
               QString::fromUtf8("  ↓ ") + QString::fromStdString(formatTrafficBytes(counts.down, locale));
    };
    column("Through Proxy", bytes(totals.throughProxy), title3());
    column("Direct", bytes(totals.direct), title3());
    // Fallback and blocked traffic get a column when the totals ask for it, while proxy and direct
    // traffic are shown even at zero.
    if (totals.showsDirectFallback()) column("Direct Fallback", bytes(totals.directFallback), title3());
    if (totals.showsBlocked()) {
        // The placeholder is replaced after the translation, so a language can put the number
        // wherever its sentence needs it.
        column("Blocked", text("%llu connections").replace("%llu", QString::number(totals.blocked.connections)), style::body());
    }
    // New columns can need another line at an unchanged width, so the height is worked out here as
    // well as on a resize.
    if (width() > 0) setMinimumHeight(row_->heightForWidth(width()));
}

// The wrapped lines claim their height as the view's minimum, so the charts below keep theirs.
void TrafficTotalsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int height = row_->heightForWidth(width());
    // Claiming a height can resize the view and lead back here; comparing first lets that settle.
    if (height != minimumHeight()) setMinimumHeight(height);
}

QStringList TrafficTotalsView::shownTitles() const {
    QStringList titles;
    for (int i = 0; i < row_->count(); ++i) {
        if (QWidget* w = row_->itemAt(i)->widget()) titles << w->accessibleName();
    }
    return titles;
}

// ---- page ----

TrafficPageView::TrafficPageView(TrafficPageModel& model, TrafficPageSources& sources, QWidget* parent)
    : QWidget(parent), model_(model), sources_(sources) {
    setObjectName("TrafficPageView");
    // The widgets have to exist before a signal is connected, because refresh uses them without
    // checking.
    build();
    connect(&model_, &TrafficPageModel::reportsChanged, this, &TrafficPageView::refresh);
    connect(&model_, &TrafficPageModel::failureChanged, this, &TrafficPageView::refresh);
    connect(&model_, &TrafficPageModel::choicesChanged, this, &TrafficPageView::refresh);
    connect(&model_, &TrafficPageModel::speedChanged, this, &TrafficPageView::refreshSpeed);
    connect(&sources_, &TrafficPageSources::changed, this, [this] {
        const auto id = sources_.activeConfigurationID();
        // While the page is off screen a new id is not passed on; showEvent reads the current one
        // when the page returns. The refresh below runs either way, since the rule and proxy
        // summaries can have changed too.
        if (appeared_ && id != storedActiveConfigurationID_) {
            storedActiveConfigurationID_ = id;
            model_.setActiveConfigurationID(id);
        }
        refresh();
    });
    retranslate();
    refresh();
}

TrafficPageView::~TrafficPageView() {
    // A page destroyed while it is shown cannot rely on its own hideEvent, which is out of reach
    // once the base destructor runs, so the loops of the longer-lived model are ended here.
    if (appeared_) model_.stop();
}

std::string TrafficPageView::locale() const { return localeName(); }

// Creates the widgets and their connections and leaves most texts empty for retranslate. The order
// in which pages are added to content_ matters: refresh and shownContent address them as 0, 1 and
// 2.
void TrafficPageView::build() {
    const ui::ScrolledPage scrolled = ui::scrolledPage(*this, {QMargins(20, 20, 20, 20), 16});
    scrolled.area->setWidget(scrolled.body);
    QWidget* page = scrolled.body;
    QVBoxLayout* column = scrolled.column;
    column->setAlignment(Qt::AlignTop);

    toolbar_ = new QWidget(page);
    auto* toolbar = new QHBoxLayout(toolbar_);
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(16);
    period_ = new QComboBox(toolbar_);
    period_->setObjectName("period");
    // The range is stored as item data, so reading and selecting an entry do not depend on its
    // position or its translated text.
    for (TrafficRange range : trafficRangeAllCases()) period_->addItem(QString(), static_cast<int>(range));
    // activated is sent for a user's choice and not for setCurrentIndex, so refresh can set the
    // box without calling back into the model.
    connect(period_, &QComboBox::activated, this, [this](int index) {
        model_.setRange(static_cast<TrafficRange>(period_->itemData(index).toInt()));
    });
    scope_ = new QComboBox(toolbar_);
    scope_->setObjectName("scope");
    // retranslate names these two entries by position, so their order has to match it.
    scope_->addItem(QString(), static_cast<int>(TrafficPageModel::Scope::activeConfiguration));
    scope_->addItem(QString(), static_cast<int>(TrafficPageModel::Scope::allConfigurations));
    connect(scope_, &QComboBox::activated, this, [this](int index) {
        model_.setScope(static_cast<TrafficPageModel::Scope>(scope_->itemData(index).toInt()));
    });
    toolbar->addWidget(period_);
    toolbar->addWidget(scope_);
    toolbar->addStretch(1);
    caption_ = secondaryLabel(QString(), toolbar_);
    // The caption gives way to a narrow toolbar instead of widening it.
    caption_->setMinimumWidth(1);
    toolbar->addWidget(caption_);
    toolbar->addWidget(HelpGlyph::explaining(
        "Traffic the system sends by itself, such as an app under a Direct rule without Target Hosts, does not pass "
        "through Muvelo. Encryption and protocol overhead of proxies are not included, so a provider's figures are higher.",
        toolbar_));
    clear_ = new QToolButton(toolbar_);
    clear_->setObjectName("clear");
    clear_->setAutoRaise(true);
    clear_->setIcon(symbolIcon("trash"));
    connect(clear_, &QToolButton::clicked, this, &TrafficPageView::confirmClear);
    toolbar->addWidget(clear_);
    column->addWidget(toolbar_);

    content_ = new QStackedWidget(page);
    // 0: statistics unavailable
    auto* unavailable = new QWidget(content_);
    auto* unavailableLayout = new QVBoxLayout(unavailable);
    unavailableLayout->setAlignment(Qt::AlignCenter);
    auto* warning = new QLabel(unavailable);
    warning->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(32, 32));
    warning->setAlignment(Qt::AlignCenter);
    unavailableTitle_ = new QLabel(unavailable);
    unavailableTitle_->setFont(style::headline());
    unavailableTitle_->setAlignment(Qt::AlignCenter);
    unavailableText_ = secondaryLabel(QString(), unavailable, style::body());
    unavailableText_->setAlignment(Qt::AlignCenter);
    unavailableText_->setWordWrap(true);
    unavailableLayout->addWidget(warning);
    unavailableLayout->addWidget(unavailableTitle_);
    unavailableLayout->addWidget(unavailableText_);
    unavailable->setMinimumHeight(240);
    content_->addWidget(unavailable);
    // 1: loading, shown only once a load has taken 300 ms
    auto* loadingHolder = new QWidget(content_);
    auto* loadingLayout = new QVBoxLayout(loadingHolder);
    loadingLayout->setAlignment(Qt::AlignCenter);
    loading_ = new QProgressBar(loadingHolder);
    // An empty range turns the bar into a busy indicator, as the length of a load is not known.
    loading_->setRange(0, 0);
    loading_->setFixedWidth(160);
    // Hidden explicitly, because refresh and loadingIndicatorShown test this state to learn
    // whether the delay has run out.
    loading_->setVisible(false);
    loadingLayout->addWidget(loading_);
    loadingHolder->setMinimumHeight(240);
    content_->addWidget(loadingHolder);
    loadingDelay_ = new QTimer(this);
    // Fires once for each start, and refresh stops it when a report or a failure arrives sooner,
    // so a quick load shows no flicker of the bar.
    loadingDelay_->setSingleShot(true);
    loadingDelay_->setInterval(300);
    connect(loadingDelay_, &QTimer::timeout, loading_, [this] { loading_->setVisible(true); });
    // 2: the cards
    auto* cards = new QWidget(content_);
    auto* cardsLayout = new QVBoxLayout(cards);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->setSpacing(16);
    auto* overview = new Card(cards);
    auto* overviewLayout = new QVBoxLayout(overview);
    overviewLayout->setContentsMargins(16, 16, 16, 16);
    overviewLayout->setSpacing(16);
    totals_ = new TrafficTotalsView(overview);
    overviewLayout->addWidget(totals_);
    charts_ = new QWidget(overview);
    chartsLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, charts_);
    chartsLayout_->setContentsMargins(0, 0, 0, 0);
    chartsLayout_->setSpacing(24);
    // Builds a titled box around a chart and hands the new label and legend back through the
    // pointer references, so the members are set once this returns. The equal stretch lets both
    // boxes share the width evenly.
    auto section = [&](QLabel*& title, TrafficChartLegend*& legend, QWidget* chart) {
        auto* box = new QWidget(charts_);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* header = new QHBoxLayout;
        title = new QLabel(box);
        title->setFont(style::headline());
        legend = new TrafficChartLegend(box);
        header->addWidget(title);
        header->addStretch(1);
        header->addWidget(legend, 0);
        layout->addLayout(header);
        // The charts are created without a parent because their box does not exist yet; from here
        // on the box owns them.
        chart->setParent(box);
        layout->addWidget(chart);
        chartsLayout_->addWidget(box, 1, Qt::AlignTop);
    };
    usage_ = new TrafficUsageChart;
    speed_ = new TrafficSpeedChart;
    // The charts take the width offered, whatever it is; the page decides how they stand.
    for (QWidget* chart : {static_cast<QWidget*>(usage_), static_cast<QWidget*>(speed_)}) {
        chart->setMinimumWidth(1);
    }
    section(usageTitle_, usageLegend_, usage_);
    section(speedTitle_, speedLegend_, speed_);
    overviewLayout->addWidget(charts_);
    // The filters report the inner widgets' own resizes to the page. Their widths differ from the
    // page's by margins and scroll area, so the page's own resize would not give the numbers
    // needed.
    charts_->installEventFilter(this);
    toolbar_->installEventFilter(this);
    cardsLayout->addWidget(overview);

    auto* tableCard = new Card(cards);
    auto* tableLayout = new QVBoxLayout(tableCard);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    auto* header = new QWidget(tableCard);
    tableHeader_ = header;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(16, 12, 16, 12);
    headerColumn->setSpacing(8);
    auto* headerLayout = new QHBoxLayout();
    headerLayout->setSpacing(12);
    headerTop_ = headerLayout;
    breakdown_ = new QButtonGroup(header);
    breakdown_->setExclusive(true);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        auto* segment = new QPushButton(header);
        segment->setObjectName(QString("breakdown:") + breakdownTitles[i]);
        segment->setCheckable(true);
        segment->setFlat(false);
        // The id is the index into breakdownDimensions, which the handler below uses to look up
        // the dimension.
        breakdown_->addButton(segment, i);
        segments->addWidget(segment);
    }
    // idClicked answers clicks and not setChecked, so refresh can check a button without starting
    // another load.
    connect(breakdown_, &QButtonGroup::idClicked, this, [this](int id) { model_.setDimension(breakdownDimensions[id]); });
    headerLayout->addLayout(segments);
    headerLayout->addStretch(1);
    columnTitlesBox_ = new QWidget(header);
    columnTitlesBox_->setObjectName("columnTitles");
    // Asks for no width of its own: where the row is short it moves below the breakdown instead.
    columnTitlesBox_->setMinimumWidth(1);
    auto* titles = new QHBoxLayout(columnTitlesBox_);
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(12);
    // Upload, download, connections: retranslate fills columnTitles_ in this same order.
    for (int width : {uploadWidth, downloadWidth, connectionsWidth}) {
        QLabel* title = secondaryLabel(QString(), columnTitlesBox_);
        title->setFixedWidth(width);
        title->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        titles->addWidget(title);
        columnTitles_.push_back(title);
    }
    headerLayout->addWidget(columnTitlesBox_);
    headerColumn->addLayout(headerLayout);
    // A second header row that holds just a stretch until placeColumnTitles moves the titles into
    // it; the stretch keeps them at the right edge.
    headerBelow_ = new QHBoxLayout();
    headerBelow_->addStretch(1);
    headerColumn->addLayout(headerBelow_);
    header->installEventFilter(this);
    tableLayout->addWidget(header);
    tableLayout->addWidget(divider(tableCard, 0));
    table_ = new TrafficTableView(sources_, tableCard);
    tableLayout->addWidget(table_);
    cardsLayout->addWidget(tableCard);
    content_->addWidget(cards);
    // The cards keep their own height; the page's spare height stays below them.
    content_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column->addWidget(content_);
    column->addStretch(1);
}

// Runs once at construction and again on a language change. It ends with both refreshes because
// totals, charts and table contain translated words or figures formatted for the locale.
void TrafficPageView::retranslate() {
    for (int i = 0; i < period_->count(); ++i) {
        period_->setItemText(i, text(rangeTitle(static_cast<TrafficRange>(period_->itemData(i).toInt()))));
    }
    scope_->setItemText(0, text("Active Configuration"));
    scope_->setItemText(1, text("All Configurations"));
    period_->setAccessibleName(text("Period"));
    scope_->setAccessibleName(text("Configurations"));
    caption_->setText(text("Only connections Muvelo handles are counted."));
    clear_->setAccessibleName(text("Clear"));
    clear_->setToolTip(text("Clear"));
    unavailableTitle_->setText(text("Traffic Statistics Unavailable"));
    speedTitle_->setText(text("Last 60 Seconds"));
    for (int i = 0; i < 4; ++i) breakdown_->button(i)->setText(text(breakdownTitles[i]));
    const char* columns[] = {"Upload", "Download", "Connections"};
    for (std::size_t i = 0; i < columnTitles_.size(); ++i) columnTitles_[i]->setText(text(columns[i]));
    refresh();
    refreshSpeed();
}

// isHidden tells whether the caption itself was hidden, so the answer also holds while the whole
// page is off screen.
bool TrafficPageView::showsCaption() const { return !caption_->isHidden(); }

QString TrafficPageView::shownContent() const {
    switch (content_->currentIndex()) {
        case 0: return "unavailable";
        case 1: return "loading";
        default: return "cards";
    }
}

// Tells of the bar's own state, not of which page of the stack is in front.
bool TrafficPageView::loadingIndicatorShown() const { return !loading_->isHidden(); }

// Copies the whole state of the model into the widgets and can be called at any time after build.
// The choices are set first, so they are right even when there is no report and the method returns
// early.
void TrafficPageView::refresh() {
    period_->setCurrentIndex(period_->findData(static_cast<int>(model_.range())));
    scope_->setCurrentIndex(scope_->findData(static_cast<int>(model_.scope())));
    for (int i = 0; i < 4; ++i) {
        // In an exclusive group Qt ignores unchecking the checked button. Going from Rules to
        // Hosts, the first pass therefore does nothing, and checking Hosts in the last one
        // releases Rules.
        breakdown_->button(i)->setChecked(breakdownDimensions[i] == model_.dimension());
    }
    usageTitle_->setText(text(rangeTitle(model_.range())));
    const std::string shownLocale = locale();
    // A failure takes over the page just while there is no overview to show; after that the last
    // good reports stay in view.
    if (model_.failure() && !model_.overview()) {
        unavailableText_->setText(QString::fromStdString(*model_.failure()));
        content_->setCurrentIndex(0);
        loadingDelay_->stop();
        return;
    }
    if (!model_.overview()) {
        // The delay starts on the change to the loading page; a further refresh during the wait
        // must not start the 300 ms again.
        if (content_->currentIndex() != 1) {
            content_->setCurrentIndex(1);
            if (loading_->isHidden()) loadingDelay_->start();
        }
        return;
    }
    loadingDelay_->stop();
    content_->setCurrentIndex(2);
    const TrafficReport& overview = *model_.overview();
    totals_->setRows(overview.rows, shownLocale);
    usage_->setPoints(overview.series, TrafficPageModel::seriesStep(model_.range()), model_.dependencies().calendar(),
                      shownLocale);
    // The usage legend has no current speed to show, unlike the legend of the speed chart.
    usageLegend_->setSpeed(std::nullopt, shownLocale);
    TrafficReport table;
    if (model_.table()) {
        table = *model_.table();
    } else {
        // An empty report over an interval of no length stands in for a missing table, so the
        // table view is still given the chosen dimension.
        table.from = table.to = model_.dependencies().now();
        table.dimension = model_.dimension();
    }
    // No value is different from an empty list: with all configurations in scope the row builder
    // is given no rule summaries at all.
    std::optional<std::vector<TrafficRuleSummary>> rules;
    if (model_.scope() == TrafficPageModel::Scope::activeConfiguration) rules = sources_.ruleSummaries();
    table_->setRows(makeTrafficTableRows(table, rules, sources_.proxySummaries()), shownLocale);
}

// Kept apart from refresh because a reading arrives every second and should not rebuild the totals
// and the table each time.
void TrafficPageView::refreshSpeed() {
    const auto& points = model_.speed().points;
    speed_->setPoints(points, locale());
    // The legend shows the newest point, and back() must not be called on an empty history, as
    // there is after a stop or a failed reading.
    speedLegend_->setSpeed(points.empty() ? std::nullopt : std::optional<TrafficSpeedPoint>(points.back()), locale());
}

void TrafficPageView::layOutCharts(int width) {
    // A width of 0 means not laid out yet and counts as wide. At 640 the charts stand side by side
    // with a gap of 24, at 639 one above the other with a gap of 16.
    sideBySide_ = width == 0 || width >= 640;
    chartsLayout_->setDirection(sideBySide_ ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    chartsLayout_->setSpacing(sideBySide_ ? 24 : 16);
}

void TrafficPageView::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

// Decides by the header's inner width whether the column titles fit beside the breakdown buttons.
// At 600 wide with margins of 16 there are 568; buttons of 300, a spacing of 12 and titles of 280
// need 592, so the titles go below. At 624 they fit exactly and stay on top.
void TrafficPageView::placeColumnTitles() {
    const QMargins margins = tableHeader_->layout()->contentsMargins();
    const int inner = tableHeader_->width() - margins.left() - margins.right();
    int segments = 0;
    for (QAbstractButton* segment : breakdown_->buttons()) segments += segment->sizeHint().width();
    const bool below = inner < segments + headerTop_->spacing() + columnTitlesBox_->sizeHint().width();
    QHBoxLayout* wanted = below ? headerBelow_ : headerTop_;
    // Already in the right row: nothing is moved, so dragging the window does not rebuild the
    // layout at each step.
    if (wanted->indexOf(columnTitlesBox_) >= 0) return;
    (below ? headerTop_ : headerBelow_)->removeWidget(columnTitlesBox_);
    wanted->addWidget(columnTitlesBox_);
}

// The toolbar and the charts area are measured as their own geometry changes.
bool TrafficPageView::eventFilter(QObject* watched, QEvent* event) {
    // The widget already has its new size when this event arrives, although the filter runs before
    // the widget's own handler, so width() can be used here.
    if (event->type() == QEvent::Resize) {
        if (watched == toolbar_) {
            const int toolbarWidth = toolbar_->width();
            caption_->setVisible(toolbarWidth == 0 || toolbarWidth >= 640);
        } else if (watched == charts_) {
            layOutCharts(charts_->width());
        } else if (watched == tableHeader_) {
            placeColumnTitles();
        }
    }
    // The base answer lets the event continue to the widget, which still has to lay itself out.
    return QWidget::eventFilter(watched, event);
}

void TrafficPageView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // appeared_ keeps starts and stops in pairs when Qt sends a further show event.
    if (appeared_) return;
    appeared_ = true;
    storedActiveConfigurationID_ = sources_.activeConfigurationID();
    // Set before start, so the first load of the loop already asks for the right configuration. If
    // the id changed, this spawns a load too, and the model keeps the reports of whichever load
    // began last.
    model_.setActiveConfigurationID(storedActiveConfigurationID_);
    model_.start();
}

void TrafficPageView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!appeared_) return;
    // From here on changes of the active configuration are left alone until the next showEvent.
    appeared_ = false;
    model_.stop();
}

void TrafficPageView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) retranslate();
}

void TrafficPageView::confirmClear() {
    AppAlert box({QMessageBox::Warning, text("Clear Traffic Statistics?"),
                  text("All traffic statistics on this computer are deleted. This cannot be undone."),
                  {{text("Clear"), AlertButtonKind::destructive}, {text("Cancel"), AlertButtonKind::cancel}}},
                 this);
    box.exec();
    // Index 0 is the Clear button, the first in the list above; any other answer deletes nothing.
    // Reordering the buttons means changing this number.
    if (box.pressedIndex() == 0) clearStatistics();
}

void TrafficPageView::clearStatistics() {
    // Not tied to the page: the clear runs to its end even when the page is left meanwhile.
    TrafficPageModel* model = &model_;
    // The pointer turns null when the page is destroyed, while the model is held plainly and has
    // to outlive the task.
    QPointer<TrafficPageView> page(this);
    platform::runtime::Task<void>::spawn(model_.executor(), [model, page]() -> asio::awaitable<void> {
        // Kept in a local because a successful load below empties the model's own failure before
        // the alert is made.
        std::optional<std::string> failure;
        try {
            co_await model->dependencies().reset();
        } catch (const std::exception& error) {
            failure = error.what();
            model->setFailure(*failure);
        }
        // Runs after success and failure alike, so the page shows what the store now holds without
        // waiting for the loop's next round.
        co_await model->load();
        // The reload's success drops the model's failure, and the statistics still shown would pass for
        // kept on purpose: the page that asked says that the clear failed, and why.
        if (failure && page) {
            AppAlert* box = makeAlert({QMessageBox::Warning, text("Traffic Statistics Not Cleared"), QString::fromStdString(*failure),
                                       {{text("OK")}}},
                                      page);
            // open() returns at once, so no caller is left to free the box and it deletes itself
            // when closed.
            box->setAttribute(Qt::WA_DeleteOnClose);
            page->alert_ = box;
            box->open();
        }
    });
}

} // namespace muvelo
