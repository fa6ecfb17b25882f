/*
 * Draws the session's uptime and its two live figures from the page model. Whether the model gives
 * a session start decides the whole look: with one, the badge tells the uptime and the figures are
 * tinted digits; without, the badge reads "Idle" and the figures are dashes in the secondary
 * colour. The timer runs once per render: each render stops it and, if `ticking`, sets it for the
 * next change of the uptime. The card connects nothing to it, so whoever holds tick() has to
 * answer it with another render to keep the uptime moving.
 */
#include "app/dashboard/DashboardLiveCard.h"

#include "app/dashboard/DashboardCardParts.h"
#include "app/dashboard/DashboardPageModel.h"
#include "app/dashboard/DashboardUptime.h"
#include "app/shell/AppLanguage.h"
#include "app/uikit/Cards.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/Clock.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace muvelo {

DashboardLiveCard::DashboardLiveCard(DashboardPageModel& model, platform::runtime::Clock& clock, QWidget* parent)
    : QWidget(parent), model_(model), clock_(clock) {
    setObjectName("dashboard-card-Traffic");
    auto* liveColumn = new QVBoxLayout(this);
    liveColumn->setContentsMargins(16, 16, 16, 16);
    liveColumn->setSpacing(12);
    auto* liveHeader = new QHBoxLayout();
    liveHeader->setSpacing(12);
    liveHeader->addWidget(new ContentCardTile("waveform.path.ecg", dashboardIndigo, 36, this));
    heading_ = new QLabel(this);
    heading_->setFont(style::headline());
    liveHeader->addWidget(heading_);
    liveHeader->addStretch(1);
    uptime_ = new DashboardBadge("dashboardUptime", 6, 2, 4, this);
    liveHeader->addWidget(uptime_);
    liveColumn->addLayout(liveHeader);
    auto* figures = new QHBoxLayout();
    figures->setSpacing(12);
    // Holds the addresses of the member pointers, so that one loop body can make the labels of
    // both tiles and store them in the members; plain copies of the pointers would leave the
    // members unset.
    struct Figure {
        QLabel** value;
        QLabel** label;
        QLabel** symbol;
        const char* name;
    };
    for (const Figure& figure : {Figure{&connections_, &connectionsLabel_, &connectionsSymbol_, "dashboardConnections"},
                                 Figure{&apps_, &appsLabel_, &appsSymbol_, "dashboardApps"}}) {
        auto* tile = new DashboardWashedPanel(0.05, this);
        // The value label takes the bare name and its panel the name with "Tile", such as
        // dashboardConnections and dashboardConnectionsTile.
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
        // Scaled in proportion to the body font: 13 points become 20, and 9.75 become 15. This
        // counts on a font sized in points, as pointSizeF gives -1 for one sized in pixels. Digits
        // of equal width keep the number from shifting as it changes.
        QFont number = dashboardSemibold(style::body());
        number.setPointSizeF(number.pointSizeF() * 20 / 13);
        (*figure.value)->setFont(style::equalWidthDigits(number));
        stack->addWidget(*figure.value, 0, Qt::AlignHCenter);
        figures->addWidget(tile, 1);
    }
    liveColumn->addLayout(figures);
    liveColumn->addStretch(1);
    // Drawn again when the uptime's whole minutes grow, and only while the page and its window are seen.
    tick_ = new QTimer(this);
    tick_->setObjectName("dashboardUptimeTick");
    // Not repeating, since the wait is worked out afresh by each render.
    tick_->setSingleShot(true);
}

// These three give the texts as last drawn, not the model's present values.
QString DashboardLiveCard::uptimeText() const { return uptime_->text(); }
QString DashboardLiveCard::connectionsText() const { return connections_->text(); }
QString DashboardLiveCard::appsText() const { return apps_->text(); }

void DashboardLiveCard::render(const QPalette& palette, bool ticking) {
    heading_->setText(dashboardText("Live"));
    const std::optional<Date> start = model_.sessionStart();
    const QString none = QStringLiteral("\u2014");
    // Stopped before the branches, so that neither an ended session nor a render without `ticking`
    // leaves an earlier tick pending.
    tick_->stop();
    if (start) {
        const Date now = clock_.wallNow();
        const bool chinese = AppLanguage::currentChoice() == AppLanguage::simplifiedChinese;
        const QFont font = dashboardMedium(dashboardCaption2());
        QColor fill = dashboardGreen;
        fill.setAlphaF(0.1);
        uptime_->present(nullptr, dashboardText("Up"),
                         QString::fromStdString(DashboardUptime::text(DashboardUptime::elapsedMinutes(*start, now), chinese)), font,
                         dashboardGreen, fill, true);
        // A clock put back behind the session's start leaves the next minute far off: the page looks again
        // within a minute, and never asks a timer for more than it holds.
        const double wait = std::clamp(
            DashboardUptime::nextTick(*start, now).timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate, 0.0, 60.0);
        // Rounded up so the timer is not asked to fire short of the minute, which would draw the
        // same text again: a wait of 12.3004 s gives 12301 ms. The clamp keeps the value between 0
        // and 60000, well within an int.
        if (ticking) tick_->start(static_cast<int>(std::ceil(wait * 1000)));
    } else {
        QColor fill = style::secondaryText(palette);
        fill.setAlphaF(0.1);
        uptime_->present(nullptr, QString(), dashboardText("Idle"), dashboardMedium(dashboardCaption2()), style::secondaryText(palette),
                         fill);
    }
    // Counts may be absent while a session runs, and the app count may be absent on its own. Both
    // then read 0: with 12 connections and no app count the card shows "12" and "0". Without a
    // session, counts still held by the model are passed over and dashes are shown.
    const std::optional<DashboardLiveCounts>& counts = model_.liveCounts();
    // Plain digits, neither grouped nor localised.
    connections_->setText(start ? QString::number(counts ? counts->connections : 0) : none);
    apps_->setText(start ? QString::number(counts && counts->apps ? *counts->apps : 0) : none);
    const QColor connectionsTint = start ? dashboardBlue : style::secondaryText(palette);
    const QColor appsTint = start ? dashboardPurple : style::secondaryText(palette);
    style::setTextColor(*connections_, connectionsTint);
    style::setTextColor(*apps_, appsTint);
    // The symbols are as tall as the small caption's ascent but never under 8: an ascent of 7
    // gives 8, one of 11 stays 11.
    const int symbolSide = std::max(8, QFontMetrics(dashboardCaption2()).ascent());
    // Painted again on each render, because the tint is fixed in the pixmap and changes as a
    // session starts or ends.
    connectionsSymbol_->setPixmap(symbolPixmap("arrow.left.arrow.right", connectionsTint, symbolSide));
    appsSymbol_->setPixmap(symbolPixmap("app.connected.to.app.below.fill", appsTint, symbolSide));
    connectionsLabel_->setText(dashboardText("Connections"));
    appsLabel_->setText(dashboardText("Apps"));
}

} // namespace muvelo
