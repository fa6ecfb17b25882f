#include "app/dashboard/DashboardView.h"

#include "app/uikit/FocusChain.h"

#include "app/dashboard/DashboardCardRow.h"
#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardUptime.h"
#include "app/dashboard/TintedSymbolTile.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/ElidedLabel.h"
#include "app/uikit/Motion.h"
#include "app/uikit/ScrolledPage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/uikit/WindowStateReader.h"
#include "app/window/AppNavigation.h"
#include "app/window/NavigationItem.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QDateTime>
#include <cmath>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QMenu>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace muvelo {

namespace {

CardSurface* fullWidthCard(QWidget* content);

QString localizedText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

QColor toneColor(DashboardTone tone, const QPalette& palette) {
    switch (tone) {
    case DashboardTone::secondary: return style::secondaryText(palette);
    case DashboardTone::red: return QColor(255, 59, 48);
    case DashboardTone::yellow: return QColor(230, 180, 0);
    case DashboardTone::orange: return QColor(255, 149, 0);
    case DashboardTone::blue: return QColor(0, 122, 255);
    case DashboardTone::green: return QColor(52, 199, 89);
    }
    return style::secondaryText(palette);
}

QProgressBar* spinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(40, 8);
    bar->hide();
    return bar;
}

// A short text on a capsule of its own tint, with a symbol before it when it has one: the live card's
// session and the automation card's switch.
class DashboardBadge final : public QWidget {
public:
    DashboardBadge(const char* name, int horizontal, int vertical, int spacing, QWidget* parent) : QWidget(parent) {
        setObjectName(name);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(horizontal, vertical, horizontal, vertical);
        row->setSpacing(spacing);
        symbol_ = new QLabel(this);
        lead_ = new QLabel(this);
        text_ = new QLabel(this);
        text_->setObjectName(QString(name) + "Text");
        for (QLabel* label : {symbol_, lead_, text_}) row->addWidget(label);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // `lead` and `symbol` may be empty; `fill` is drawn as given (its alpha included).
    // With `digits` the text is a figure that changes in place: its digits keep one width.
    void present(const char* symbol, const QString& lead, const QString& text, const QFont& font, const QColor& foreground,
                 const QColor& fill, bool digits = false) {
        symbol_->setVisible(symbol != nullptr);
        if (symbol != nullptr) {
            const int side = std::max(8, QFontMetrics(font).ascent() - 1);
            symbol_->setPixmap(symbolPixmap(symbol, foreground, side));
        }
        lead_->setVisible(!lead.isEmpty());
        lead_->setText(lead);
        text_->setText(text);
        for (QLabel* label : {lead_, text_}) {
            label->setFont(font);
            style::setTextColor(*label, foreground);
        }
        if (digits) text_->setFont(style::equalWidthDigits(font));
        fill_ = fill;
        update();
    }
    QString text() const { return lead_->isHidden() ? text_->text() : lead_->text() + " " + text_->text(); }
    QColor foreground() const { return text_->palette().color(QPalette::WindowText); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill_);
        const QRectF box = QRectF(rect());
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }

private:
    QLabel* symbol_;
    QLabel* lead_;
    QLabel* text_;
    QColor fill_;
};

// A rounded panel washed in the primary colour: the configuration card's default row and the live
// card's figures.
class WashedPanel final : public QWidget {
public:
    explicit WashedPanel(double opacity, QWidget* parent = nullptr) : QWidget(parent), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor wash = palette().color(QPalette::WindowText);
        wash.setAlphaF(opacity_);
        painter.setBrush(wash);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    double opacity_;
};

// The figures' weight. Titles take the kit's headline as it is: its weight is the design's headline, and
// a semibold face is missing from many CJK fonts, which would draw a Chinese title plain.
QFont semibold(QFont font) {
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont medium(QFont font) {
    font.setWeight(QFont::Medium);
    return font;
}

// The smallest caption, a step under the caption's size.
QFont caption2() {
    QFont font = style::caption();
    font.setPointSizeF(font.pointSizeF() * 11 / 12);
    return font;
}

const QColor dashboardIndigo(88, 86, 214);
const QColor dashboardBlue(0, 122, 255);
const QColor dashboardPurple(175, 82, 222);
const QColor dashboardGreen(52, 199, 89);
const QColor dashboardRed(255, 59, 48);
const QColor dashboardOrange(255, 149, 0);

// The banners' and notices' frame: the control background in a rounded rectangle with a border of
// the notice's tint.
class NoticeFrame final : public QWidget {
public:
    NoticeFrame(QColor tint, QWidget* parent) : QWidget(parent), tint_(tint) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(style::controlBackground(palette()));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
        QColor border = tint_;
        border.setAlphaF(0.2);
        style::strokeInside(painter, QRectF(rect()), 12, border, 1);
    }

private:
    QColor tint_;
};

// The notice's symbol in its tint on a square washed in it.
class BannerTile final : public QWidget {
public:
    BannerTile(const char* symbol, QColor tint, QWidget* parent) : QWidget(parent), symbol_(symbol), tint_(tint) {
        setObjectName("dashboardBannerTile");
        setProperty("tint", tint);
        setFixedSize(40, 40);
    }
    const QColor& tint() const noexcept { return tint_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor wash = tint_;
        wash.setAlphaF(0.12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        paintSymbol(painter, QRectF(11, 11, 18, 18), symbol_, tint_);
    }

private:
    const char* symbol_;
    QColor tint_;
};

// The note that runs across the page: its tile, a title and a detail line, one button.
QWidget* noticeRow(QWidget* parent, const char* symbol, QColor tint, QLabel*& title, QLabel*& detail, QPushButton*& button,
                   QProgressBar** progress) {
    auto* card = new NoticeFrame(tint, parent);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    row->addWidget(new BannerTile(symbol, tint, card));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title = new QLabel(card);
    title->setFont(medium(style::callout()));
    texts->addWidget(title);
    detail = new QLabel(card);
    detail->setFont(style::caption());
    style::followTextColor(*detail, style::secondaryText);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    row->addSpacing(12);
    button = new QPushButton(card);
    row->addWidget(button);
    if (progress) {
        *progress = spinner(card);
        row->addWidget(*progress);
    }
    return card;
}

// The status message in at most two lines at the label's width, the second ending in "…" when the
// message is longer (its whole text is kept in the label's "fullText").
void fitStatusMessage(QLabel& label) {
    const QString text = label.property("fullText").toString();
    const int width = label.contentsRect().width();
    if (width <= 0 || text.isEmpty()) {
        label.setText(text);
        return;
    }
    QTextLayout layout(text, label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<std::pair<int, int>> lines;
    for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < 3; line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    if (lines.size() <= 2) {
        label.setText(text);
        return;
    }
    const QString first = text.mid(lines[0].first, lines[0].second);
    const QString rest = text.mid(lines[1].first).simplified();
    label.setText(first.trimmed() + "\n" + QFontMetrics(label.font()).elidedText(rest, Qt::ElideRight, width));
}

// A card the content fills from edge to edge (the kit's card keeps its content at its own width).
CardSurface* fullWidthCard(QWidget* content) {
    CardSurface* card = cardSurface(content);
    if (auto* row = qobject_cast<QHBoxLayout*>(card->layout())) {
        row->setAlignment(content, Qt::Alignment());
        row->setStretch(0, 1);
        row->setStretch(1, 0);
    }
    return card;
}

// A card that stands for a page: a plain button over the whole card that opens the page, lit faintly
// under the pointer. Controls inside it (the configuration menu) keep their own clicks.
class DashboardPageCard final : public QAbstractButton {
public:
    DashboardPageCard(QWidget* content, NavigationItem page, AppNavigation& navigation)
        : hover_(new HoverFade(*this)) {
        setObjectName("dashboardPageCard");
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        setAccessibleTexts(*this, title(page), "Opens its page.");
        // A button's own policy keeps it at least as wide as its content wants: the card may be narrower,
        // its long names cut.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        connect(this, &QAbstractButton::clicked, this, [page, &navigation] {
            if (navigation.selectedItem() != page) navigation.setSelectedItem(page);
        });
    }
    HoverFade& hover() noexcept { return *hover_; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (hover_->level() <= 0) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor wash = palette().color(QPalette::WindowText);
        wash.setAlphaF(0.04 * hover_->level());
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    void enterEvent(QEnterEvent* event) override {
        hover_->setHovered(true);
        QAbstractButton::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        hover_->setHovered(false);
        QAbstractButton::leaveEvent(event);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }

private:
    HoverFade* hover_;
};

} // namespace

DashboardView::DashboardView(DashboardPageModel& model, AppNavigation& navigation,
                             std::shared_ptr<LocalProxyAddressModel::Source> addresses, DashboardLibrary* library, QWidget* parent,
                             platform::runtime::Clock& clock)
    : QWidget(parent), model_(model), navigation_(navigation), clock_(clock),
      addressModel_(new LocalProxyAddressModel(std::move(addresses), this)), library_(library) {
    setObjectName("DashboardView");
    const ui::ScrolledPage page = ui::scrolledPage(*this, {QMargins(20, 20, 20, 20), 16});
    page.area->setWidget(page.body);
    // The page paints its own wash: nothing in front of it fills a background.
    page.area->setAutoFillBackground(false);
    page.area->viewport()->setAutoFillBackground(false);
    page.body->setAutoFillBackground(false);
    QWidget* body = page.body;
    QVBoxLayout* column = page.column;

    // The status card.
    auto* statusContent = new QWidget();
    statusContent->setObjectName("dashboardStatusCard");
    auto* statusRow = new QHBoxLayout(statusContent);
    statusRow->setContentsMargins(20, 20, 20, 20);
    statusRow->setSpacing(18);
    tile_ = new TintedSymbolTile(56, 14, 15, statusContent);
    statusRow->addWidget(tile_);
    statusBody_ = new QWidget(statusContent);
    auto* texts = new QVBoxLayout(statusBody_);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(3);
    title_ = new QLabel(statusBody_);
    title_->setObjectName("dashboardStatusTitle");
    QFont titleFont = style::headline();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    title_->setFont(titleFont);
    message_ = new QLabel(statusBody_);
    message_->setObjectName("dashboardStatusMessage");
    // A failed start's or an error's message carries the system's and MuveloCore's own words.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setMaximumHeight(message_->fontMetrics().lineSpacing() * 2 + 2);
    // Past two lines the rest is cut below the second, not half a line above and below; the whole
    // message is its tool tip.
    message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message_->installEventFilter(this);
    texts->addWidget(title_);
    texts->addWidget(message_);
    // While the first check runs the text and the action are hidden in place: the card keeps its shape.
    QSizePolicy bodyPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bodyPolicy.setRetainSizeWhenHidden(true);
    statusBody_->setSizePolicy(bodyPolicy);
    statusRow->addWidget(statusBody_, 1);
    statusRow->addSpacing(12);
    action_ = new QPushButton(statusContent);
    action_->setObjectName("dashboardStatusAction");
    action_->setMinimumWidth(88);
    QSizePolicy actionPolicy = action_->sizePolicy();
    actionPolicy.setRetainSizeWhenHidden(true);
    action_->setSizePolicy(actionPolicy);
    busy_ = spinner(action_);
    auto* inButton = new QHBoxLayout(action_);
    inButton->addWidget(busy_, 0, Qt::AlignCenter);
    updating_ = spinner(statusContent);
    updating_->setObjectName("dashboardStatusUpdating");
    statusRow->addWidget(action_);
    statusRow->addWidget(updating_);
    connect(action_, &QPushButton::clicked, this, [this] { model_.performAction(); });
    column->addWidget(fullWidthCard(statusContent));

    // The extension banners and the heartbeat's notices come and go moving from the top edge; the rule-error
    // notice comes and goes as it is.
    reopenBanner_ = noticeRow(body, "arrow.clockwise", dashboardOrange, reopenTitle_, reopenDetail_, reopenButton_, nullptr);
    reopenBanner_->setObjectName("dashboardReopenBanner");
    connect(reopenButton_, &QPushButton::clicked, this, [this] { model_.performBannerAction(); });
    column->addWidget(reopenBanner_);
    updateBanner_ = noticeRow(body, "exclamationmark.triangle.fill", dashboardOrange, updateTitle_, updateDetail_, updateButton_,
                              &updateProgress_);
    updateBanner_->setObjectName("dashboardUpdateBanner");
    connect(updateButton_, &QPushButton::clicked, this, [this] { model_.performBannerAction(); });
    column->addWidget(updateBanner_);
    // The kill switch's card, once the page is handed one.
    shortfallSlot_ = new QWidget(body);
    shortfallSlot_->setObjectName("dashboardShortfallSlot");
    auto* shortfallColumn = new QVBoxLayout(shortfallSlot_);
    shortfallColumn->setContentsMargins(0, 0, 0, 0);
    shortfallSlot_->hide();
    column->addWidget(shortfallSlot_);
    QLabel* unusedDetail = nullptr;
    ruleNotice_ = noticeRow(body, "exclamationmark.triangle.fill", dashboardRed, ruleNoticeText_, unusedDetail, viewRules_, nullptr);
    unusedDetail->hide();
    ruleNotice_->setObjectName("dashboardRuleErrorNotice");
    viewRules_->setObjectName("dashboardViewRules");
    viewRules_->setStyleSheet(QString("QPushButton { background: %1; color: white; border-radius: 5px; padding: 3px 10px; }")
                                  .arg(dashboardRed.name()));
    viewRules_->setFont(style::callout());
    viewRules_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(viewRules_, &QPushButton::clicked, this, [this] {
        if (navigation_.selectedItem() != NavigationItem::rules) navigation_.setSelectedItem(NavigationItem::rules);
    });
    column->addWidget(ruleNotice_);
    coexistenceSlot_ = new QVBoxLayout();
    coexistenceSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(coexistenceSlot_);
    // The heartbeat's notices; neither has a button.
    QPushButton* noButton = nullptr;
    stallNotice_ = noticeRow(body, "bolt.horizontal.circle.fill", dashboardRed, stallTitle_, stallDetail_, noButton, nullptr);
    noButton->hide();
    stallNotice_->setObjectName("dashboardStallNotice");
    stallDetail_->setObjectName("dashboardStallDetail");
    column->addWidget(stallNotice_);
    networkNotice_ = noticeRow(body, "wifi.exclamationmark", dashboardOrange, networkTitle_, networkDetail_, noButton, nullptr);
    noButton->hide();
    networkNotice_->setObjectName("dashboardNetworkNotice");
    column->addWidget(networkNotice_);

    // The active configuration: its symbol and name, the change menu, and where unclaimed traffic goes.
    auto* configurationContent = new QWidget();
    configurationContent->setObjectName("dashboard-card-Configurations");
    auto* configurationColumn = new QVBoxLayout(configurationContent);
    configurationColumn->setContentsMargins(16, 16, 16, 16);
    configurationColumn->setSpacing(12);
    auto* configurationHeader = new QHBoxLayout();
    configurationHeader->setSpacing(12);
    configurationTileSlot_ = new QWidget(configurationContent);
    configurationTileSlot_->setFixedSize(36, 36);
    new QHBoxLayout(configurationTileSlot_);
    configurationTileSlot_->layout()->setContentsMargins(0, 0, 0, 0);
    configurationHeader->addWidget(configurationTileSlot_);
    configurationName_ = new QLabel(configurationContent);
    configurationName_->setObjectName("dashboardConfigurationName");
    configurationName_->setTextFormat(Qt::PlainText);
    configurationName_->setFont(style::headline());
    configurationHeader->addWidget(configurationName_);
    configurationHeader->addStretch(1);
    configurationMenu_ = new QToolButton(configurationContent);
    configurationMenu_->setObjectName("dashboardConfigurationMenu");
    configurationMenu_->setPopupMode(QToolButton::InstantPopup);
    configurationMenu_->setAutoRaise(true);
    configurationMenu_->setFont(style::caption());
    style::followTextColor(*configurationMenu_, style::secondaryText);
    configurationMenu_->setMenu(new QMenu(configurationMenu_));
    configurationHeader->addWidget(configurationMenu_);
    configurationColumn->addLayout(configurationHeader);
    auto* defaultRow = new WashedPanel(0.05, configurationContent);
    defaultRow->setObjectName("dashboardDefaultRow");
    auto* defaultLine = new QHBoxLayout(defaultRow);
    defaultLine->setContentsMargins(10, 6, 10, 6);
    defaultLine->setSpacing(8);
    configurationDefaultHeading_ = new QLabel(defaultRow);
    configurationDefaultHeading_->setFont(style::callout());
    style::followTextColor(*configurationDefaultHeading_, style::secondaryText);
    defaultLine->addWidget(configurationDefaultHeading_);
    defaultLine->addSpacing(8);
    // The target stands at the trailing edge; cut in the middle when the row is short of room.
    auto* target = new QHBoxLayout();
    target->setSpacing(4);
    target->addStretch(1);
    groupMarker_ = symbolLabel("square.stack.3d.up", style::secondaryText(palette()), 12, defaultRow);
    groupMarker_->setObjectName("dashboardGroupMarker");
    setAccessibleTexts(*groupMarker_, "Policy Groups");
    target->addWidget(groupMarker_);
    auto* defaultName = new ElidedLabel(defaultRow);
    defaultName->setElideMode(Qt::ElideMiddle);
    defaultName->setTextFormat(Qt::PlainText);
    defaultName->setFont(style::callout());
    configurationDefault_ = defaultName;
    configurationDefault_->setObjectName("dashboardConfigurationDefault");
    target->addWidget(configurationDefault_);
    defaultLine->addLayout(target, 1);
    configurationColumn->addWidget(defaultRow);
    configurationColumn->addStretch(1);
    auto* configurationCard = fullWidthCard(new DashboardPageCard(configurationContent, NavigationItem::configurations, navigation_));

    // Wi-Fi automation.
    auto* automationContent = new QWidget();
    automationContent->setObjectName("dashboard-card-Automation");
    auto* automationColumn = new QVBoxLayout(automationContent);
    automationColumn->setContentsMargins(16, 16, 16, 16);
    automationColumn->setSpacing(12);
    auto* automationHeader = new QHBoxLayout();
    automationHeader->setSpacing(12);
    automationHeader->addWidget(new ContentCardTile("antenna.radiowaves.left.and.right", QColor(48, 176, 199), 36, automationContent));
    auto* automationTitle = new QLabel(automationContent);
    automationTitle->setObjectName("dashboardAutomationTitle");
    automationTitle->setFont(style::headline());
    automationHeader->addWidget(automationTitle);
    automationHeader->addStretch(1);
    automationBadge_ = new DashboardBadge("dashboardAutomationBadge", 10, 5, 5, automationContent);
    automationHeader->addWidget(automationBadge_);
    automationColumn->addLayout(automationHeader);
    // The network and, while automation may switch, the configuration it picks: a label at the leading
    // edge, the value at the trailing one, cut in the middle when the card is short of room.
    auto* automationRows = new WashedPanel(0.05, automationContent);
    automationRows->setObjectName("dashboardAutomationRows");
    auto* rowsColumn = new QVBoxLayout(automationRows);
    rowsColumn->setContentsMargins(0, 0, 0, 0);
    rowsColumn->setSpacing(0);
    auto automationRow = [&](QWidget* parent, QLabel*& heading, QLabel*& symbol, QLabel*& value, const char* name) {
        auto* row = new QWidget(parent);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(10, 6, 10, 6);
        line->setSpacing(8);
        heading = new QLabel(row);
        heading->setFont(style::callout());
        style::followTextColor(*heading, style::secondaryText);
        line->addWidget(heading);
        line->addSpacing(8);
        auto* trailing = new QHBoxLayout();
        trailing->setSpacing(4);
        trailing->addStretch(1);
        symbol = new QLabel(row);
        symbol->setObjectName(QString(name) + "Symbol");
        symbol->hide();
        trailing->addWidget(symbol);
        auto* text = new ElidedLabel(row);
        text->setElideMode(Qt::ElideMiddle);
        text->setTextFormat(Qt::PlainText);
        text->setFont(style::callout());
        text->setObjectName(name);
        value = text;
        trailing->addWidget(value);
        line->addLayout(trailing, 1);
        return row;
    };
    QLabel* unusedSymbol = nullptr;
    rowsColumn->addWidget(automationRow(automationRows, wifiNetworkHeading_, unusedSymbol, wifiNetwork_, "dashboardWiFiNetwork"));
    wifiTargetRow_ = new QWidget(automationRows);
    wifiTargetRow_->setObjectName("dashboardWiFiTargetRow");
    auto* targetColumn = new QVBoxLayout(wifiTargetRow_);
    targetColumn->setContentsMargins(0, 0, 0, 0);
    targetColumn->setSpacing(0);
    automationDivider_ = new QWidget(wifiTargetRow_);
    automationDivider_->setObjectName("dashboardAutomationDivider");
    automationDivider_->setFixedHeight(1);
    automationDivider_->setAutoFillBackground(true);
    targetColumn->addWidget(automationDivider_);
    targetColumn->addWidget(automationRow(wifiTargetRow_, wifiTargetHeading_, wifiTargetSymbol_, wifiTarget_, "dashboardWiFiTarget"));
    rowsColumn->addWidget(wifiTargetRow_);
    automationColumn->addWidget(automationRows);
    automationColumn->addStretch(1);
    auto* automationCard = fullWidthCard(new DashboardPageCard(automationContent, NavigationItem::automation, navigation_));

    // The live session: whether one runs and for how long, and its connections and apps.
    auto* liveContent = new QWidget();
    liveContent->setObjectName("dashboard-card-Traffic");
    auto* liveColumn = new QVBoxLayout(liveContent);
    liveColumn->setContentsMargins(16, 16, 16, 16);
    liveColumn->setSpacing(12);
    auto* liveHeader = new QHBoxLayout();
    liveHeader->setSpacing(12);
    liveHeader->addWidget(new ContentCardTile("waveform.path.ecg", dashboardIndigo, 36, liveContent));
    liveHeading_ = new QLabel(liveContent);
    liveHeading_->setFont(style::headline());
    liveHeader->addWidget(liveHeading_);
    liveHeader->addStretch(1);
    uptime_ = new DashboardBadge("dashboardUptime", 6, 2, 4, liveContent);
    liveHeader->addWidget(uptime_);
    liveColumn->addLayout(liveHeader);
    auto* figures = new QHBoxLayout();
    figures->setSpacing(12);
    struct Figure {
        QLabel** value;
        QLabel** label;
        QLabel** symbol;
        const char* name;
    };
    for (const Figure& figure : {Figure{&connections_, &connectionsLabel_, &connectionsSymbol_, "dashboardConnections"},
                                 Figure{&apps_, &appsLabel_, &appsSymbol_, "dashboardApps"}}) {
        auto* tile = new WashedPanel(0.05, liveContent);
        tile->setObjectName(QString(figure.name) + "Tile");
        auto* stack = new QVBoxLayout(tile);
        stack->setContentsMargins(0, 6, 0, 6);
        stack->setSpacing(4);
        auto* caption = new QHBoxLayout();
        caption->setSpacing(4);
        caption->addStretch(1);
        *figure.symbol = new QLabel(tile);
        caption->addWidget(*figure.symbol);
        *figure.label = new QLabel(tile);
        (*figure.label)->setFont(style::caption());
        style::followTextColor(**figure.label, style::secondaryText);
        caption->addWidget(*figure.label);
        caption->addStretch(1);
        stack->addLayout(caption);
        *figure.value = new QLabel(tile);
        (*figure.value)->setObjectName(figure.name);
        QFont number = semibold(style::body());
        number.setPointSizeF(number.pointSizeF() * 20 / 13);
        (*figure.value)->setFont(style::equalWidthDigits(number));
        stack->addWidget(*figure.value, 0, Qt::AlignHCenter);
        figures->addWidget(tile, 1);
    }
    liveColumn->addLayout(figures);
    liveColumn->addStretch(1);
    auto* liveCard = fullWidthCard(new DashboardPageCard(liveContent, NavigationItem::traffic, navigation_));
    // Redrawn when the uptime's whole minutes grow, and only while the page and its window are seen.
    uptimeTick_ = new QTimer(this);
    uptimeTick_->setObjectName("dashboardUptimeTick");
    uptimeTick_->setSingleShot(true);
    connect(uptimeTick_, &QTimer::timeout, this, &DashboardView::renderLiveCard);
    trackWindowUnoccluded(liveContent, [this] { return windowVisible_; }, [this](bool visible) { setWindowVisible(visible); });

    cardRow_ = new DashboardCardRow({configurationCard, automationCard, liveCard}, body);
    column->addWidget(cardRow_);

    // The counts, each opening its page; three with a plus that adds one more.
    stats_ = new DashboardStatsCard(navigation_, library_);
    column->addWidget(fullWidthCard(stats_));

    auto* addressContent = new QWidget();
    auto* addressPadding = new QVBoxLayout(addressContent);
    addressPadding->setContentsMargins(16, 14, 16, 14);
    addressView_ = new LocalProxyAddressView(*addressModel_, addressContent);
    addressPadding->addWidget(addressView_);
    column->addWidget(fullWidthCard(addressContent));
    column->addStretch(1);

    connect(&model_, &DashboardPageModel::changed, this, &DashboardView::render);
    addressModel_->refresh();
    restyle();
    render();
}

void DashboardView::setShortfallCard(QWidget* card) {
    if (shortfallCard_) {
        shortfallCard_->removeEventFilter(this);
        shortfallCard_->deleteLater();
    }
    shortfallCard_ = card;
    if (card) {
        shortfallSlot_->layout()->addWidget(card);
        // The card hides itself while there is no shortfall; the slot follows it.
        card->installEventFilter(this);
    }
    renderShortfallSlot();
    orderTabsAsLaidOut(*this);
}

void DashboardView::setCoexistenceBanner(QWidget* banner) {
    coexistenceSlot_->addWidget(banner);
    // A banner is made after the cards below it: Tab reaches its controls where it is shown.
    orderTabsAsLaidOut(*this);
}

bool DashboardView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == message_ && event->type() == QEvent::Resize) fitStatusMessage(*message_);
    if (watched == shortfallCard_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        renderShortfallSlot();
    return QWidget::eventFilter(watched, event);
}

void DashboardView::renderShortfallSlot() {
    shortfallSlot_->setVisible(shortfallCard_ && !shortfallCard_->isHidden() && model_.showsKillSwitchShortfall());
}

QString DashboardView::statusTitle() const { return statusBody_->isVisible() || !isVisible() ? title_->text() : QString(); }
QString DashboardView::statusMessage() const { return message_->property("fullText").toString(); }
bool DashboardView::showsUpdatingIndicator() const { return !updating_->isHidden(); }
QString DashboardView::uptimeText() const { return static_cast<DashboardBadge*>(uptime_)->text(); }
QString DashboardView::connectionsText() const { return connections_->text(); }
QString DashboardView::appsText() const { return apps_->text(); }

void DashboardView::changeEvent(QEvent* event) {
    // What is drawn in colours of the look (the action's symbol, the divider, the marker) is drawn again
    // in the new one.
    if (event->type() == QEvent::PaletteChange) restyle();
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) render();
    QWidget::changeEvent(event);
}

void DashboardView::restyle() {
    QPalette dividerPalette = automationDivider_->palette();
    dividerPalette.setColor(QPalette::Window, style::separator(palette()));
    automationDivider_->setPalette(dividerPalette);
    groupMarker_->setPixmap(symbolPixmap("square.stack.3d.up", style::secondaryText(palette()), 12));
}

void DashboardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.setShown(true);
    renderLiveCard();
}

void DashboardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), style::controlBackground(palette()));
    QColor wash = palette().color(QPalette::WindowText);
    wash.setAlphaF(0.05);
    painter.fillRect(rect(), wash);
}

void DashboardView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_.setShown(false);
    uptimeTick_->stop();
}

void DashboardView::setWindowVisible(bool visible) {
    if (visible == windowVisible_) return;
    windowVisible_ = visible;
    // Uncovered: the uptime as it is now, at once.
    renderLiveCard();
}

void DashboardView::render() {
    // A stop, a start or MuveloCore's end changes where programs reach it (or that nothing listens).
    if (addressAskedAt_ != model_.readings().state) {
        if (addressAskedAt_) addressModel_->refresh();
        addressAskedAt_ = model_.readings().state;
    }
    renderStatusCard();
    renderBanners();
    renderShortfallSlot();
    renderCards();
    renderAutomationCard();
    renderLiveCard();
}

void DashboardView::renderAutomationCard() {
    DashboardWiFi& wifi = model_.wifi();
    const bool on = wifi.autoActivateEnabled();
    const std::optional<std::string> ssid = wifi.currentSSID();
    const bool onNetwork = ssid && !ssid->empty();
    findChild<QLabel*>("dashboardAutomationTitle")->setText(localizedText("Automation"));
    const QColor badgeColor = on ? dashboardGreen : style::secondaryText(palette());
    QColor badgeFill = on ? dashboardGreen : palette().color(QPalette::WindowText);
    badgeFill.setAlphaF(on ? 0.12 : 0.05);
    static_cast<DashboardBadge*>(automationBadge_)
        ->present("power", QString(), localizedText(on ? "On" : "Off"), medium(style::caption()), badgeColor, badgeFill);
    const QColor plain = palette().color(QPalette::WindowText);
    const QColor secondary = style::secondaryText(palette());
    // Names of networks and configurations are the user's own: shown as they are, whole in the tool tip.
    auto showValue = [](QLabel& value, const QString& text, const QColor& color, bool named) {
        value.setText(text);
        value.setToolTip(named ? text : QString());
        style::setTextColor(value, color);
    };
    wifiNetworkHeading_->setText(localizedText("Wi-Fi Network"));
    if (onNetwork) showValue(*wifiNetwork_, QString::fromStdString(*ssid), plain, true);
    else showValue(*wifiNetwork_, localizedText("No Wi-Fi"), secondary, false);
    wifiTargetRow_->setVisible(on && onNetwork);
    wifiTargetHeading_->setText(localizedText("Configuration"));
    const auto target = dashboardWiFiSwitchTarget(on, ssid, model_.summary().configurations());
    wifiTargetSymbol_->setVisible(target.has_value());
    if (target) {
        wifiTargetSymbol_->setPixmap(symbolPixmap(target->icon, secondary, std::max(8, wifiTarget_->fontMetrics().ascent())));
        showValue(*wifiTarget_, QString::fromStdString(target->name), plain, true);
    } else {
        showValue(*wifiTarget_, localizedText("Unchanged"), secondary, false);
    }
}

void DashboardView::renderLiveCard() {
    liveHeading_->setText(localizedText("Live"));
    const std::optional<Date> start = model_.sessionStart();
    const QString none = QStringLiteral("\u2014");
    auto* badge = static_cast<DashboardBadge*>(uptime_);
    uptimeTick_->stop();
    if (start) {
        const Date now = clock_.wallNow();
        const bool chinese = AppLanguage::currentChoice() == AppLanguage::simplifiedChinese;
        const QFont font = medium(caption2());
        badge->present(nullptr, localizedText("Up"),
                       QString::fromStdString(DashboardUptime::text(DashboardUptime::elapsedMinutes(*start, now), chinese)), font,
                       dashboardGreen, [] {
                           QColor fill = dashboardGreen;
                           fill.setAlphaF(0.1);
                           return fill;
                       }(),
                       true);
        // A clock put back behind the session's start leaves the next minute far off: the page looks again
        // within a minute, and never asks a timer for more than it holds.
        const double wait = std::clamp(
            DashboardUptime::nextTick(*start, now).timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate, 0.0, 60.0);
        if (isVisible() && windowVisible_) uptimeTick_->start(static_cast<int>(std::ceil(wait * 1000)));
    } else {
        QColor fill = style::secondaryText(palette());
        fill.setAlphaF(0.1);
        badge->present(nullptr, QString(), localizedText("Idle"), medium(caption2()), style::secondaryText(palette()), fill);
    }
    const std::optional<DashboardLiveCounts>& counts = model_.liveCounts();
    // Plain digits, neither grouped nor localised.
    connections_->setText(start ? QString::number(counts ? counts->connections : 0) : none);
    apps_->setText(start ? QString::number(counts && counts->apps ? *counts->apps : 0) : none);
    const QColor connectionsTint = start ? dashboardBlue : style::secondaryText(palette());
    const QColor appsTint = start ? dashboardPurple : style::secondaryText(palette());
    style::setTextColor(*connections_, connectionsTint);
    style::setTextColor(*apps_, appsTint);
    const int symbolSide = std::max(8, QFontMetrics(caption2()).ascent());
    connectionsSymbol_->setPixmap(symbolPixmap("arrow.left.arrow.right", connectionsTint, symbolSide));
    appsSymbol_->setPixmap(symbolPixmap("app.connected.to.app.below.fill", appsTint, symbolSide));
    connectionsLabel_->setText(localizedText("Connections"));
    appsLabel_->setText(localizedText("Apps"));
}

void DashboardView::renderStatusCard() {
    const DashboardStatusCard card = model_.statusCard();
    const bool undetermined = card.presentation.isUndetermined;
    const QColor tone = toneColor(card.tone(), palette());
    tile_->showSymbol(card.symbolName(), tone, !undetermined);
    title_->setText(localizedText(card.title()));
    const QString message = card.localizedMessage(AppLanguage::currentChoice());
    message_->setProperty("fullText", message);
    fitStatusMessage(*message_);
    message_->setToolTip(QStringLiteral("<p>") + message.toHtmlEscaped() + QStringLiteral("</p>"));
    style::setTextColor(*message_, card.messageIsAlert() ? QColor(255, 59, 48) : style::secondaryText(palette()));
    // Undetermined: the card keeps its size and shows nothing definite.
    statusBody_->setVisible(!undetermined);
    const DashboardActionLook look = card.actionLook();
    const bool updating = card.action() == DashboardStatusAction::updating;
    const bool busyButton = card.presentation.isBusy &&
                            (card.action() == DashboardStatusAction::start || card.action() == DashboardStatusAction::stop);
    action_->setText(busyButton ? QString() : localizedText(look.title));
    QIcon icon;
    if (!busyButton && !look.symbol.empty()) {
        // White on a tinted button, the text's colour on a bordered one.
        QPixmap drawn(32, 32);
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        paintSymbol(painter, QRectF(0, 0, 32, 32), look.symbol, look.prominent ? QColor(Qt::white) : palette().buttonText().color());
        painter.end();
        icon = QIcon(drawn);
    }
    action_->setIcon(icon);
    action_->setEnabled(look.enabled && !undetermined);
    action_->setVisible(!updating && !undetermined);
    action_->setAccessibleName(localizedText(look.title));
    busy_->setVisible(busyButton);
    updating_->setVisible(updating && !undetermined);
    if (look.prominent && look.tint) {
        const QColor tint = toneColor(*look.tint, palette());
        action_->setStyleSheet(QString("QPushButton { background: %1; color: white; border-radius: 6px; padding: 6px 14px; }"
                                       "QPushButton:disabled { background: %2; }")
                                   .arg(tint.name(), tint.lighter(140).name()));
    } else {
        action_->setStyleSheet(QString());
    }
}


void DashboardView::renderBanners() {
    const DashboardBanner banner = model_.banner();
    const DashboardExtensionReadings& readings = model_.readings();
    setBannerShown(*reopenBanner_, banner == DashboardBanner::reopen);
    setBannerShown(*updateBanner_, banner == DashboardBanner::update);
    reopenTitle_->setText(localizedText("Muvelo Has Been Updated"));
    reopenDetail_->setText(localizedText("Reopen Muvelo to use the new version."));
    reopenButton_->setText(localizedText("Reopen"));
    updateTitle_->setText(localizedText("Extension Update Available"));
    if (banner == DashboardBanner::update) {
        updateDetail_->setText(QString::fromStdString("v" + *readings.installedVersion + " \u2192 v" + *readings.bundledVersion) +
                               "\n" + localizedText("Changes take effect once the extension is updated."));
    }
    updateButton_->setText(localizedText("Update"));
    updateButton_->setVisible(!readings.isLoading);
    updateProgress_->setVisible(readings.isLoading);
    const DashboardHealthReading health = model_.health();
    setBannerShown(*stallNotice_, health.kind == DashboardHealthReading::Kind::backoff && health.until);
    stallTitle_->setText(localizedText("Traffic Processing Stalled"));
    if (health.until) {
        const QDateTime until = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(health.until->timeIntervalSince1970() * 1000));
        stallDetail_->setText(localizedText("Auto-recovery keeps failing. Next attempt around %1. Stop and start protection to retry now.")
                                  .arg(AppLanguage::interfaceLocale().toString(until.time(), QLocale::ShortFormat)));
    }
    setBannerShown(*networkNotice_, health.kind == DashboardHealthReading::Kind::networkUnreachable);
    networkTitle_->setText(localizedText("Network Problem"));
    networkDetail_->setText(
        localizedText("Proxy traffic is failing. Check this computer's network; if the network is working, try restarting the proxy."));
    const std::int64_t misconfigured = model_.summary().misconfiguredRules();
    ruleNotice_->setVisible(misconfigured >= 1);
    ruleNoticeText_->setText(localizedText("%1 rules have configuration errors").arg(misconfigured));
    viewRules_->setText(localizedText("View Rules"));
}


void DashboardView::renderCards() {
    DashboardSummary& summary = model_.summary();
    configurationDefaultHeading_->setText(localizedText("Default"));
    // While the summary marks none active, the switch service's own name and symbol.
    const auto active = summary.activeConfiguration();
    const std::string icon = active ? active->icon : model_.switching().activeConfigurationIcon();
    const std::optional<UUID> unapplied = model_.switching().unappliedConfiguration();
    const QString shownName = QString::fromStdString(active ? active->name : model_.switching().activeConfigurationName());
    // Active in the store but not in MuveloCore: the card does not claim it runs.
    configurationName_->setText(active && active->id == unapplied ? localizedText("%1 (Not Applied)").arg(shownName) : shownName);
    if (!configurationTile_ || icon != configurationTileIcon_) {
        delete configurationTile_;
        configurationTile_ = new ContentCardTile(icon, style::accent(palette()), 36, configurationTileSlot_);
        configurationTileSlot_->layout()->addWidget(configurationTile_);
        configurationTileIcon_ = icon;
    }
    // The default outbound: its name (a group's after the group marker), else what its mode does; a name
    // that is gone in red.
    QString target = localizedText("Direct");
    bool missing = false;
    bool group = false;
    configurationDefault_->setToolTip(QString());
    if (const auto& outbound = summary.activeDefault()) {
        if (outbound->name) {
            target = QString::fromStdString(*outbound->name);
            group = outbound->isGroup;
            configurationDefault_->setToolTip(target);
        } else if (outbound->mode == ProxyMode::block) {
            target = localizedText("Block");
        } else if (outbound->mode == ProxyMode::proxy) {
            target = localizedText("Not found");
            missing = true;
        }
    }
    groupMarker_->setVisible(group);
    configurationDefault_->setText(target);
    style::setTextColor(*configurationDefault_, missing ? dashboardRed : palette().windowText().color());
    const auto& configurations = summary.configurations();
    configurationMenu_->setVisible(configurations.size() >= 2);
    configurationMenu_->setText(localizedText("Change\u2026"));
    configurationMenu_->setEnabled(!model_.switching().isSwitching());
    // Made anew only when the configurations change: the page redraws with every live figure, and an open
    // menu keeps the entry the keyboard is on.
    if (menuEntries_ != configurations || menuUnapplied_ != unapplied) {
        menuEntries_ = configurations;
        menuUnapplied_ = unapplied;
        QMenu* menu = configurationMenu_->menu();
        menu->clear();
        for (const DashboardSummary::Configuration& entry : configurations) {
            // The one MuveloCore did not take can be sent again.
            const bool notApplied = entry.isActive && entry.id == unapplied;
            const QString name = QString::fromStdString(entry.name);
            QAction* item = menu->addAction(symbolIcon(entry.icon), notApplied ? localizedText("%1 (Not Applied)").arg(name) : name);
            item->setEnabled(!entry.isActive || notApplied);
            const UUID id = entry.id;
            connect(item, &QAction::triggered, this, [this, id] { model_.switching().switchTo(id); });
        }
    }
    // The rules' count is of every rule the Rules page shows, a child rule included.
    stats_->setStats(dashboardStats(summary));
}

} // namespace muvelo
