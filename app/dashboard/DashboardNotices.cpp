/*
 * Builds every note once, in the order they stand in the column, and from then on only shows,
 * hides and words them. The constructor hides just the shortfall slot, so render has to run before
 * the page is seen or the other notes would all appear. render reads the model: its banner picks
 * at most one extension banner, its health at most one heartbeat notice, and its summary the rule
 * notice. The shortfall card and the coexistence banner are handed in later and go into places
 * kept for them. Clicks go out through the model or the navigation.
 */
#include "app/dashboard/DashboardNotices.h"

#include "app/dashboard/DashboardCardParts.h"
#include "app/dashboard/DashboardPageModel.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/Motion.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/AppNavigation.h"

#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace muvelo {

namespace {

// The banners' and notices' frame: the control background in a rounded rectangle with a border of
// the notice's tint.
class NoticeFrame final : public QWidget {
public:
    NoticeFrame(QColor tint, QWidget* parent) : QWidget(parent), tint_(tint) {}

protected:
    // The background is read from the palette at each paint and so follows a change of look; the
    // tint stays as given at construction.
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
    // Keeps the pointer and not a copy of the text, so `symbol` has to outlive the tile; the
    // callers here pass string literals.
    BannerTile(const char* symbol, QColor tint, QWidget* parent) : QWidget(parent), symbol_(symbol), tint_(tint) {
        setObjectName("dashboardBannerTile");
        setProperty("tint", tint);
        setFixedSize(40, 40);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor wash = tint_;
        wash.setAlphaF(0.12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(wash);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
        // Centred: (40 - 18) / 2 = 11 on each side.
        paintSymbol(painter, QRectF(11, 11, 18, 18), symbol_, tint_);
    }

private:
    const char* symbol_;
    QColor tint_;
};

// The note that runs across the page: its tile, a title and a detail line, one button.
QWidget* noticeRow(QWidget* parent, const char* symbol, QColor tint, QLabel*& title, QLabel*& detail, QPushButton*& button,
                   QProgressBar** progress) {
    // The frame is the parent of everything in the row, and the references hand its parts back to
    // the caller. Title, detail and button are made in every case, so a caller without use for one
    // hides it; the spinner is made only when `progress` is given.
    auto* card = new NoticeFrame(tint, parent);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);
    row->addWidget(new BannerTile(symbol, tint, card));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title = new QLabel(card);
    title->setFont(dashboardMedium(style::callout()));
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
        *progress = dashboardSpinner(card);
        row->addWidget(*progress);
    }
    return card;
}

} // namespace

DashboardNotices::DashboardNotices(DashboardPageModel& model, AppNavigation& navigation, QWidget& page, QWidget& body,
                                   QVBoxLayout& column)
    : QObject(&page), model_(model), navigation_(navigation), page_(page) {
    // The notes belong to the body, while this object belongs to the page and goes with it.
    QWidget* parent = &body;
    // The extension banners and the heartbeat's notices come and go moving from the top edge; the rule-error
    // notice comes and goes as it is.
    reopenBanner_ = noticeRow(parent, "arrow.clockwise", dashboardOrange, reopenTitle_, reopenDetail_, reopenButton_, nullptr);
    reopenBanner_->setObjectName("dashboardReopenBanner");
    // Both extension banners call the same method, which asks the model again which banner holds;
    // the click acts on the state at that moment, not on the button pressed.
    connect(reopenButton_, &QPushButton::clicked, this, [this] { model_.performBannerAction(); });
    column.addWidget(reopenBanner_);
    // The one row with a spinner; render shows it in place of the button while the manager is
    // loading.
    updateBanner_ = noticeRow(parent, "exclamationmark.triangle.fill", dashboardOrange, updateTitle_, updateDetail_, updateButton_,
                              &updateProgress_);
    updateBanner_->setObjectName("dashboardUpdateBanner");
    connect(updateButton_, &QPushButton::clicked, this, [this] { model_.performBannerAction(); });
    column.addWidget(updateBanner_);
    // The kill switch's card, once the page is handed one.
    shortfallSlot_ = new QWidget(parent);
    shortfallSlot_->setObjectName("dashboardShortfallSlot");
    auto* shortfallColumn = new QVBoxLayout(shortfallSlot_);
    shortfallColumn->setContentsMargins(0, 0, 0, 0);
    shortfallSlot_->hide();
    column.addWidget(shortfallSlot_);
    // noticeRow always makes a detail label, but this notice has a single line, so the label is
    // caught here and hidden.
    QLabel* unusedDetail = nullptr;
    ruleNotice_ = noticeRow(parent, "exclamationmark.triangle.fill", dashboardRed, ruleNoticeText_, unusedDetail, viewRules_, nullptr);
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
    column.addWidget(ruleNotice_);
    // A bare layout is enough here, since nothing in this class has to show or hide the banner's
    // place.
    coexistenceSlot_ = new QVBoxLayout();
    coexistenceSlot_->setContentsMargins(0, 0, 0, 0);
    column.addLayout(coexistenceSlot_);
    // The heartbeat's notices; neither has a button.
    QPushButton* noButton = nullptr;
    // The second noticeRow call overwrites noButton, so each button has to be hidden before the
    // next row is made.
    stallNotice_ = noticeRow(parent, "bolt.horizontal.circle.fill", dashboardRed, stallTitle_, stallDetail_, noButton, nullptr);
    noButton->hide();
    stallNotice_->setObjectName("dashboardStallNotice");
    stallDetail_->setObjectName("dashboardStallDetail");
    column.addWidget(stallNotice_);
    networkNotice_ = noticeRow(parent, "wifi.exclamationmark", dashboardOrange, networkTitle_, networkDetail_, noButton, nullptr);
    noButton->hide();
    networkNotice_->setObjectName("dashboardNetworkNotice");
    column.addWidget(networkNotice_);
}

// Replaces the current card, or takes it away when `card` is null. A card already in place is
// scheduled for deletion, so do not hand in the same one again.
void DashboardNotices::setShortfallCard(QWidget* card) {
    if (shortfallCard_) {
        // deleteLater keeps the old card alive until the event loop gets to it; without the filter
        // its late events no longer reach this object.
        shortfallCard_->removeEventFilter(this);
        shortfallCard_->deleteLater();
    }
    shortfallCard_ = card;
    if (card) {
        // Adding the card to the slot's layout also makes it the slot's child, which settles its
        // ownership.
        shortfallSlot_->layout()->addWidget(card);
        // The card hides itself while there is no shortfall; the slot follows it.
        card->installEventFilter(this);
    }
    renderShortfallSlot();
    orderTabsAsLaidOut(page_);
}

// Adds to what is there and replaces nothing: a second call would put a second banner below the
// first.
void DashboardNotices::setCoexistenceBanner(QWidget* banner) {
    coexistenceSlot_->addWidget(banner);
    // A banner is made after the cards below it: Tab reaches its controls where it is shown.
    orderTabsAsLaidOut(page_);
}

bool DashboardNotices::eventFilter(QObject* watched, QEvent* event) {
    // The ToParent events come when the card itself is shown or hidden, even inside a hidden slot.
    // A plain Show event would not come there, and the slot would miss the card's wish to appear.
    if (watched == shortfallCard_ && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        renderShortfallSlot();
    return QObject::eventFilter(watched, event);
}

// Asks isHidden and not isVisible: a card inside a hidden slot is never visible, so isVisible
// would keep the slot closed for good once it had closed. The card's own wish and the model's
// state must both agree.
void DashboardNotices::renderShortfallSlot() {
    shortfallSlot_->setVisible(shortfallCard_ && !shortfallCard_->isHidden() && model_.showsKillSwitchShortfall());
}

void DashboardNotices::render() {
    const DashboardBanner banner = model_.banner();
    const DashboardExtensionReadings& readings = model_.readings();
    setBannerShown(*reopenBanner_, banner == DashboardBanner::reopen);
    setBannerShown(*updateBanner_, banner == DashboardBanner::update);
    reopenTitle_->setText(dashboardText("Muvelo Has Been Updated"));
    reopenDetail_->setText(dashboardText("Reopen Muvelo to use the new version."));
    reopenButton_->setText(dashboardText("Reopen"));
    updateTitle_->setText(dashboardText("Extension Update Available"));
    // The model answers `update` only when both versions are known, which is what allows the
    // dereferences. Versions 1.2 and 1.3 read "v1.2 → v1.3". In other states the old text stays,
    // so a banner on its way out keeps its words.
    if (banner == DashboardBanner::update) {
        updateDetail_->setText(QString::fromStdString("v" + *readings.installedVersion + " \u2192 v" + *readings.bundledVersion) +
                               "\n" + dashboardText("Changes take effect once the extension is updated."));
    }
    updateButton_->setText(dashboardText("Update"));
    // Button and spinner take turns on the same flag, so exactly one of them is shown in the
    // banner.
    updateButton_->setVisible(!readings.isLoading);
    updateProgress_->setVisible(readings.isLoading);
    const DashboardHealthReading health = model_.health();
    // A backoff without a time stays hidden, as the text has to name the next attempt.
    setBannerShown(*stallNotice_, health.kind == DashboardHealthReading::Kind::backoff && health.until);
    stallTitle_->setText(dashboardText("Traffic Processing Stalled"));
    if (health.until) {
        // Seconds to whole milliseconds: 1700000000.5 becomes 1700000000500. The result is in
        // local time, and only its time of day is shown.
        const QDateTime until = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(health.until->timeIntervalSince1970() * 1000));
        stallDetail_->setText(dashboardText("Auto-recovery keeps failing. Next attempt around %1. Stop and start protection to retry now.")
                                  .arg(AppLanguage::interfaceLocale().toString(until.time(), QLocale::ShortFormat)));
    }
    // The kind has one value at a time, so this notice and the stall notice exclude each other.
    setBannerShown(*networkNotice_, health.kind == DashboardHealthReading::Kind::networkUnreachable);
    networkTitle_->setText(dashboardText("Network Problem"));
    networkDetail_->setText(
        dashboardText("Proxy traffic is failing. Check this computer's network; if the network is working, try restarting the proxy."));
    const std::int64_t misconfigured = model_.summary().misconfiguredRules();
    ruleNotice_->setVisible(misconfigured >= 1);
    ruleNoticeText_->setText(dashboardText("%1 rules have configuration errors").arg(misconfigured));
    viewRules_->setText(dashboardText("View Rules"));
    // The event filter hears only of the card's own changes; a change in the model's half of the
    // condition is taken up here.
    renderShortfallSlot();
}

} // namespace muvelo
