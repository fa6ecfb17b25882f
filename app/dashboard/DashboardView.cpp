/*
 * Builds the column of cards once in the constructor and refreshes them in place afterwards: a
 * model change, a new language and a new palette all lead to render(), which hands the model's
 * state to the cards. The live card also has a shorter path, renderLiveCard(), taken on its
 * timer's tick and when the page or its window comes into view. Two conditions decide whether that
 * card counts as showing: the widget's own visibility and windowVisible_. Show and hide events
 * pass the page's visibility on to the model as well.
 */
#include "app/dashboard/DashboardView.h"

#include "app/dashboard/DashboardAutomationCard.h"
#include "app/dashboard/DashboardCardParts.h"
#include "app/dashboard/DashboardCardRow.h"
#include "app/dashboard/DashboardConfigurationCard.h"
#include "app/dashboard/DashboardLiveCard.h"
#include "app/dashboard/DashboardNotices.h"
#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardStatusCardView.h"
#include "app/uikit/Cards.h"
#include "app/uikit/ScrolledPage.h"
#include "app/uikit/Style.h"
#include "app/uikit/WindowStateReader.h"
#include "app/window/NavigationItem.h"

#include <QEvent>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace muvelo {

DashboardView::DashboardView(DashboardPageModel& model, AppNavigation& navigation,
                             std::shared_ptr<LocalProxyAddressModel::Source> addresses, DashboardLibrary* library, QWidget* parent,
                             platform::runtime::Clock& clock)
    : QWidget(parent), model_(model), navigation_(navigation),
      addressModel_(new LocalProxyAddressModel(std::move(addresses), this)), library_(library) {
    setObjectName("DashboardView");
    const ui::ScrolledPage page = ui::scrolledPage(*this, {QMargins(20, 20, 20, 20), 16});
    page.area->setWidget(page.body);
    // The page paints its own wash: nothing in front of it fills a background.
    page.area->setAutoFillBackground(false);
    page.area->viewport()->setAutoFillBackground(false);
    // Has to come after setWidget(), because QScrollArea turns the background fill on for the
    // widget it is given.
    page.body->setAutoFillBackground(false);
    QWidget* body = page.body;
    QVBoxLayout* column = page.column;

    statusCard_ = new DashboardStatusCardView(model_);
    column->addWidget(dashboardFullWidthCard(statusCard_));
    notices_ = new DashboardNotices(model_, navigation_, *this, *body, *column);

    configurationCard_ = new DashboardConfigurationCard(model_);
    auto* configurationCard =
        dashboardFullWidthCard(new DashboardPageCard(configurationCard_, NavigationItem::configurations, navigation_));
    automationCard_ = new DashboardAutomationCard(model_);
    auto* automationCard = dashboardFullWidthCard(new DashboardPageCard(automationCard_, NavigationItem::automation, navigation_));
    liveCard_ = new DashboardLiveCard(model_, clock);
    auto* liveCard = dashboardFullWidthCard(new DashboardPageCard(liveCard_, NavigationItem::traffic, navigation_));
    // A tick redraws the live card alone; the other cards wait for a change in the model.
    connect(&liveCard_->tick(), &QTimer::timeout, this, &DashboardView::renderLiveCard);
    // The tracker reads windowVisible_ through the first function and reports through the second,
    // so the flag has one writer, setWindowVisible().
    trackWindowUnoccluded(liveCard_, [this] { return windowVisible_; }, [this](bool visible) { setWindowVisible(visible); });

    cardRow_ = new DashboardCardRow({configurationCard, automationCard, liveCard}, body);
    column->addWidget(cardRow_);

    // The counts, each opening its page; three with a plus that adds one more.
    stats_ = new DashboardStatsCard(navigation_, library_);
    column->addWidget(dashboardFullWidthCard(stats_));

    auto* addressContent = new QWidget();
    auto* addressPadding = new QVBoxLayout(addressContent);
    addressPadding->setContentsMargins(16, 14, 16, 14);
    addressView_ = new LocalProxyAddressView(*addressModel_, addressContent);
    addressPadding->addWidget(addressView_);
    column->addWidget(dashboardFullWidthCard(addressContent));
    // Takes the spare height of a tall window, so that the cards stay together at the top.
    column->addStretch(1);

    connect(&model_, &DashboardPageModel::changed, this, &DashboardView::render);
    // The first ask for the address is made here: the render() below finds addressAskedAt_ empty,
    // notes the state and does not ask a second time.
    addressModel_->refresh();
    // Before render(), in the same order as a palette change, so the cards have their colours when
    // they are first filled.
    restyle();
    render();
}

void DashboardView::setShortfallCard(QWidget* card) { notices_->setShortfallCard(card); }
void DashboardView::setCoexistenceBanner(QWidget* banner) { notices_->setCoexistenceBanner(banner); }

// Empty only while the page is visible and the status card shows no body; on a hidden page the
// title is given either way, so a caller can read it before the page is shown.
QString DashboardView::statusTitle() const {
    return statusCard_->showsBody() || !isVisible() ? statusCard_->title() : QString();
}
QString DashboardView::statusMessage() const { return statusCard_->message(); }
QPushButton* DashboardView::statusActionButton() const noexcept { return statusCard_->actionButton(); }
bool DashboardView::showsUpdatingIndicator() const { return statusCard_->showsUpdatingIndicator(); }
QToolButton* DashboardView::configurationMenu() const noexcept { return configurationCard_->menu(); }
QString DashboardView::uptimeText() const { return liveCard_->uptimeText(); }
QString DashboardView::connectionsText() const { return liveCard_->connectionsText(); }
QString DashboardView::appsText() const { return liveCard_->appsText(); }

void DashboardView::changeEvent(QEvent* event) {
    // What is drawn in colours of the look (the action's symbol, the divider, the marker) is drawn again
    // in the new one.
    if (event->type() == QEvent::PaletteChange) restyle();
    // A palette change takes both steps: restyle() above for what is drawn once in a colour, then
    // render() for what takes the palette each time. A language change needs just this one.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) render();
    QWidget::changeEvent(event);
}

void DashboardView::restyle() {
    automationCard_->restyle(palette());
    configurationCard_->restyle(palette());
}

// The model is told first, so that the live card is drawn after the model knows the page is
// showing. The live card is drawn here even when no reading changed, since its uptime moved on
// while the page was hidden.
void DashboardView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_.setShown(true);
    renderLiveCard();
}

void DashboardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), style::controlBackground(palette()));
    // The text colour at 5% darkens a light look slightly and lightens a dark one, so no separate
    // case is needed for either.
    QColor wash = palette().color(QPalette::WindowText);
    wash.setAlphaF(0.05);
    painter.fillRect(rect(), wash);
}

void DashboardView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    model_.setShown(false);
    // Stops the timer directly, without drawing the card once more for a page nobody sees;
    // showEvent() brings it back through renderLiveCard().
    liveCard_->tick().stop();
}

void DashboardView::setWindowVisible(bool visible) {
    // A repeated report of the same state draws nothing.
    if (visible == windowVisible_) return;
    windowVisible_ = visible;
    // Uncovered: the uptime as it is now, at once.
    renderLiveCard();
}

// Both conditions are needed: a page can be visible to Qt while its window is covered, and a
// window can be on screen while another page is chosen.
void DashboardView::renderLiveCard() { liveCard_->render(palette(), isVisible() && windowVisible_); }

// Safe to call as often as wanted for the address: a new ask goes out only when the state differs
// from the one noted last, so ten changes within one state cause none.
void DashboardView::render() {
    // A stop, a start or MuveloCore's end changes where programs reach it (or that nothing listens).
    if (addressAskedAt_ != model_.readings().state) {
        // Empty only on the first pass, when the constructor has already asked.
        if (addressAskedAt_) addressModel_->refresh();
        addressAskedAt_ = model_.readings().state;
    }
    statusCard_->render(palette());
    notices_->render();
    configurationCard_->render(palette());
    // The rules' count is of every rule the Rules page shows, a child rule included.
    stats_->setStats(dashboardStats(model_.summary()));
    automationCard_->render(palette());
    renderLiveCard();
}

} // namespace muvelo
