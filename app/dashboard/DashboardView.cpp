#include "app/dashboard/DashboardView.h"

#include "app/uikit/FocusChain.h"

#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardUptime.h"
#include "app/dashboard/TintedSymbolTile.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/uikit/AccessibleText.h"
#include "app/uikit/Cards.h"
#include "app/uikit/Motion.h"
#include "app/uikit/ScrolledPage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "app/window/AppNavigation.h"
#include "app/window/NavigationItem.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QEvent>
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
#include <QVBoxLayout>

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

// The note that runs across the page: a tinted symbol tile, a title and a detail line, one button.
QWidget* noticeRow(QWidget* parent, const char* symbol, QColor tint, QLabel*& title, QLabel*& detail, QPushButton*& button,
                   QProgressBar** progress) {
    auto* content = new QWidget();
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    row->addWidget(new ContentCardTile(symbol, tint, 28, content));
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    title = new QLabel(content);
    title->setFont(style::headline());
    texts->addWidget(title);
    detail = new QLabel(content);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    row->addLayout(texts, 1);
    button = new QPushButton(content);
    row->addWidget(button);
    if (progress) {
        *progress = spinner(content);
        row->addWidget(*progress);
    }
    auto* card = fullWidthCard(content);
    card->setParent(parent);
    return card;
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
                             std::shared_ptr<LocalProxyAddressModel::Source> addresses, DashboardLibrary* library, QWidget* parent)
    : QWidget(parent), model_(model), navigation_(navigation),
      addressModel_(new LocalProxyAddressModel(std::move(addresses), this)), library_(library) {
    setObjectName("DashboardView");
    const ui::ScrolledPage page = ui::scrolledPage(*this, {QMargins(20, 20, 20, 20), 16});
    page.area->setWidget(page.body);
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
    reopenBanner_ = noticeRow(body, "arrow.clockwise", QColor(255, 149, 0), reopenTitle_, reopenDetail_, reopenButton_, nullptr);
    reopenBanner_->setObjectName("dashboardReopenBanner");
    connect(reopenButton_, &QPushButton::clicked, this, [this] { model_.performBannerAction(); });
    column->addWidget(reopenBanner_);
    updateBanner_ = noticeRow(body, "exclamationmark.triangle.fill", QColor(255, 149, 0), updateTitle_, updateDetail_, updateButton_,
                              &updateProgress_);
    updateBanner_->setObjectName("dashboardUpdateBanner");
    connect(updateButton_, &QPushButton::clicked, this, [this] { model_.performBannerAction(); });
    column->addWidget(updateBanner_);
    QLabel* unusedDetail = nullptr;
    // The heartbeat's notices; neither has a button.
    QPushButton* noButton = nullptr;
    stallNotice_ = noticeRow(body, "bolt.horizontal.circle.fill", QColor(255, 149, 0), stallTitle_, stallDetail_, noButton, nullptr);
    noButton->hide();
    stallNotice_->setObjectName("dashboardStallNotice");
    column->addWidget(stallNotice_);
    networkNotice_ = noticeRow(body, "wifi.exclamationmark", QColor(255, 149, 0), networkTitle_, networkDetail_, noButton, nullptr);
    noButton->hide();
    networkNotice_->setObjectName("dashboardNetworkNotice");
    column->addWidget(networkNotice_);
    ruleNotice_ = noticeRow(body, "exclamationmark.triangle.fill", QColor(255, 59, 48), ruleNoticeText_, unusedDetail, viewRules_, nullptr);
    unusedDetail->hide();
    ruleNotice_->setObjectName("dashboardRuleErrorNotice");
    connect(viewRules_, &QPushButton::clicked, this, [this] { navigation_.setSelectedItem(NavigationItem::rules); });
    column->addWidget(ruleNotice_);
    extraNotices_ = new QVBoxLayout();
    extraNotices_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(extraNotices_);

    // The active configuration.
    auto* configurationContent = new QWidget();
    configurationContent->setObjectName("dashboard-card-Configurations");
    auto* configurationColumn = new QVBoxLayout(configurationContent);
    configurationColumn->setContentsMargins(16, 14, 16, 14);
    configurationHeading_ = new QLabel(configurationContent);
    configurationHeading_->setFont(style::caption());
    configurationName_ = new QLabel(configurationContent);
    configurationName_->setObjectName("dashboardConfigurationName");
    configurationName_->setFont(style::headline());
    configurationDefault_ = new QLabel(configurationContent);
    configurationDefault_->setObjectName("dashboardConfigurationDefault");
    auto* configurationHeader = new QHBoxLayout();
    configurationHeader->addWidget(configurationHeading_);
    configurationHeader->addStretch(1);
    configurationMenu_ = new QToolButton(configurationContent);
    configurationMenu_->setObjectName("dashboardConfigurationMenu");
    configurationMenu_->setPopupMode(QToolButton::InstantPopup);
    configurationMenu_->setAutoRaise(true);
    configurationMenu_->setFont(style::caption());
    configurationMenu_->setMenu(new QMenu(configurationMenu_));
    configurationHeader->addWidget(configurationMenu_);
    configurationColumn->addLayout(configurationHeader);
    configurationColumn->addWidget(configurationName_);
    configurationColumn->addWidget(configurationDefault_);
    column->addWidget(fullWidthCard(new DashboardPageCard(configurationContent, NavigationItem::configurations, navigation_)));

    // Wi-Fi automation.
    auto* automationContent = new QWidget();
    automationContent->setObjectName("dashboard-card-Automation");
    auto* automationColumn = new QVBoxLayout(automationContent);
    automationColumn->setContentsMargins(16, 14, 16, 14);
    auto* automationHeader = new QHBoxLayout();
    automationHeader->addWidget(new ContentCardTile("antenna.radiowaves.left.and.right", QColor(48, 176, 199), 28, automationContent));
    auto* automationTitle = new QLabel(automationContent);
    automationTitle->setObjectName("dashboardAutomationTitle");
    automationTitle->setFont(style::headline());
    automationHeader->addWidget(automationTitle);
    automationHeader->addStretch(1);
    automationBadge_ = new QLabel(automationContent);
    automationBadge_->setObjectName("dashboardAutomationBadge");
    automationHeader->addWidget(automationBadge_);
    automationColumn->addLayout(automationHeader);
    wifiNetwork_ = new QLabel(automationContent);
    wifiNetwork_->setObjectName("dashboardWiFiNetwork");
    wifiTarget_ = new QLabel(automationContent);
    wifiTarget_->setObjectName("dashboardWiFiTarget");
    automationColumn->addWidget(wifiNetwork_);
    automationColumn->addWidget(wifiTarget_);
    column->addWidget(fullWidthCard(new DashboardPageCard(automationContent, NavigationItem::automation, navigation_)));

    // The live session.
    auto* liveContent = new QWidget();
    liveContent->setObjectName("dashboard-card-Traffic");
    auto* liveColumn = new QVBoxLayout(liveContent);
    liveColumn->setContentsMargins(16, 14, 16, 14);
    liveHeading_ = new QLabel(liveContent);
    liveHeading_->setFont(style::caption());
    liveColumn->addWidget(liveHeading_);
    auto* figures = new QHBoxLayout();
    figures->setSpacing(24);
    for (auto [label, name] : {std::pair{&uptime_, "dashboardUptime"}, std::pair{&connections_, "dashboardConnections"},
                               std::pair{&apps_, "dashboardApps"}}) {
        *label = new QLabel(liveContent);
        (*label)->setObjectName(name);
        figures->addWidget(*label);
    }
    figures->addStretch(1);
    liveColumn->addLayout(figures);
    column->addWidget(fullWidthCard(new DashboardPageCard(liveContent, NavigationItem::traffic, navigation_)));
    // Redrawn when the uptime's whole minutes grow, and only while shown.
    uptimeTick_ = new QTimer(this);
    uptimeTick_->setObjectName("dashboardUptimeTick");
    uptimeTick_->setSingleShot(true);
    connect(uptimeTick_, &QTimer::timeout, this, &DashboardView::renderLiveCard);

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
    render();
}

void DashboardView::addNotice(QWidget* notice) {
    extraNotices_->addWidget(notice);
    // A notice is made after the cards below it: Tab reaches its controls where it is shown.
    orderTabsAsLaidOut(*this);
}

QString DashboardView::statusTitle() const { return statusBody_->isVisible() || !isVisible() ? title_->text() : QString(); }
QString DashboardView::statusMessage() const { return message_->text(); }
bool DashboardView::showsUpdatingIndicator() const { return !updating_->isHidden(); }
QString DashboardView::uptimeText() const { return uptime_->text(); }
QString DashboardView::connectionsText() const { return connections_->text(); }

void DashboardView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) render();
    QWidget::changeEvent(event);
}

void DashboardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    renderLiveCard();
}

void DashboardView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    uptimeTick_->stop();
}

void DashboardView::render() {
    // A stop, a start or MuveloCore's end changes where programs reach it (or that nothing listens).
    if (addressAskedAt_ != model_.readings().state) {
        if (addressAskedAt_) addressModel_->refresh();
        addressAskedAt_ = model_.readings().state;
    }
    renderStatusCard();
    renderBanners();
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
    automationBadge_->setText(localizedText(on ? "On" : "Off"));
    style::setTextColor(*automationBadge_, on ? QColor(52, 199, 89) : style::secondaryText(palette()));
    wifiNetwork_->setText(localizedText("Wi-Fi Network") + ": " +
                          (onNetwork ? QString::fromStdString(*ssid) : localizedText("No Wi-Fi")));
    wifiTarget_->setVisible(on && onNetwork);
    const auto target = dashboardWiFiSwitchTarget(on, ssid, model_.summary().configurations());
    wifiTarget_->setText(localizedText("Configuration") + ": " +
                         (target ? QString::fromStdString(target->name) : localizedText("Unchanged")));
}

void DashboardView::renderLiveCard() {
    liveHeading_->setText(localizedText("Live"));
    const std::optional<Date> start = model_.sessionStart();
    const QString none = QStringLiteral("\u2014");
    QString uptime = none;
    uptimeTick_->stop();
    if (start) {
        const Date now = MainActor::current().clock().wallNow();
        const bool chinese = AppLanguage::currentChoice() == AppLanguage::simplifiedChinese;
        uptime = QString::fromStdString(DashboardUptime::text(DashboardUptime::elapsedMinutes(*start, now), chinese));
        const double wait = DashboardUptime::nextTick(*start, now).timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate;
        if (isVisible()) uptimeTick_->start(static_cast<int>(std::ceil(wait * 1000)));
    }
    const std::optional<DashboardLiveCounts>& counts = model_.liveCounts();
    QString connections = none;
    QString apps = none;
    if (start) {
        connections = QLocale().toString(static_cast<qlonglong>(counts ? counts->connections : 0));
        apps = QLocale().toString(static_cast<qlonglong>(counts && counts->apps ? *counts->apps : 0));
    }
    uptime_->setText(localizedText("Uptime") + "\n" + uptime);
    connections_->setText(localizedText("Connections") + "\n" + connections);
    apps_->setText(localizedText("Apps") + "\n" + apps);
}

void DashboardView::renderStatusCard() {
    const DashboardStatusCard card = model_.statusCard();
    const bool undetermined = card.presentation.isUndetermined;
    const QColor tone = toneColor(card.tone(), palette());
    tile_->showSymbol(card.symbolName(), tone, !undetermined);
    title_->setText(localizedText(card.title()));
    message_->setText(card.localizedMessage(AppLanguage::currentChoice()));
    message_->setToolTip(QStringLiteral("<p>") + message_->text().toHtmlEscaped() + QStringLiteral("</p>"));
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
                                  .arg(QLocale().toString(until.time(), QLocale::ShortFormat)));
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
    configurationHeading_->setText(localizedText("Configuration"));
    const auto active = summary.activeConfiguration();
    configurationName_->setText(active ? QString::fromStdString(active->name) : localizedText("None"));
    // The default outbound: its name (a group's marked), else what its mode does; a name that is gone in red.
    QString target = localizedText("Direct");
    bool missing = false;
    if (const auto& outbound = summary.activeDefault()) {
        if (outbound->name) {
            target = (outbound->isGroup ? localizedText("Policy Groups") + ": " : QString()) + QString::fromStdString(*outbound->name);
            configurationDefault_->setToolTip(QString::fromStdString(*outbound->name));
        } else if (outbound->mode == ProxyMode::block) {
            target = localizedText("Block");
        } else if (outbound->mode == ProxyMode::proxy) {
            target = localizedText("Not found");
            missing = true;
        }
    }
    configurationDefault_->setText(localizedText("Default: %1").arg(target));
    style::setTextColor(*configurationDefault_, missing ? QColor(255, 59, 48) : palette().windowText().color());
    const auto& configurations = summary.configurations();
    configurationMenu_->setVisible(configurations.size() >= 2);
    configurationMenu_->setText(localizedText("Change\u2026"));
    configurationMenu_->setEnabled(!model_.switching().isSwitching());
    QMenu* menu = configurationMenu_->menu();
    menu->clear();
    for (const DashboardSummary::Configuration& entry : configurations) {
        QAction* item = menu->addAction(symbolIcon(entry.icon), QString::fromStdString(entry.name));
        item->setEnabled(!entry.isActive);
        const UUID id = entry.id;
        connect(item, &QAction::triggered, this, [this, id] { model_.switching().switchTo(id); });
    }
    stats_->setStats(dashboardStats(summary, library_ && library_->countsChildRules()));
}

} // namespace muvelo
