#pragma once

// The dashboard page: the status card with its one action, the extension banner, the kill switch's
// shortfall card, the rule-error notice, the coexistence banner, the heartbeat's notices, the row of
// page cards (configuration, automation, live), the counts of the store (each opening its page) and the
// local proxy's address. It draws what its view model holds and redraws on each change. Main actor only.

#include "app/dashboard/DashboardPageModel.h"
#include "app/dashboard/LocalProxyAddress.h"
#include "app/shell/MainActorClock.h"

#include <QWidget>

#include <memory>

class QPushButton;
class QToolButton;

namespace muvelo {

class AppNavigation;
class DashboardAutomationCard;
class DashboardCardRow;
class DashboardConfigurationCard;
class DashboardLibrary;
class DashboardLiveCard;
class DashboardNotices;
class DashboardStatsCard;
class DashboardStatusCardView;

class DashboardView : public QWidget {
    Q_OBJECT
public:
    // The model, navigation, library and clock outlive the page; without a library the counts have no
    // plus. The uptime is told by `clock`.
    DashboardView(DashboardPageModel& model, AppNavigation& navigation,
                  std::shared_ptr<LocalProxyAddressModel::Source> addresses, DashboardLibrary* library = nullptr,
                  QWidget* parent = nullptr, platform::runtime::Clock& clock = mainActorClock());

    DashboardStatsCard& statistics() noexcept { return *stats_; }

    DashboardPageModel& model() noexcept { return model_; }
    LocalProxyAddressModel& localProxyAddress() noexcept { return *addressModel_; }
    LocalProxyAddressView& localProxyAddressView() noexcept { return *addressView_; }

    // What the status card shows now, as the user reads it.
    QString statusTitle() const;
    QString statusMessage() const;
    QPushButton* statusActionButton() const noexcept;
    // The configuration card's "Change…" menu; hidden with fewer than two configurations.
    QToolButton* configurationMenu() const noexcept;
    // Shown while an update is being carried out, in place of the button.
    bool showsUpdatingIndicator() const;
    // The live card's badge ("Idle", or "Up" and the uptime) and figures ("—" while no session is live).
    QString uptimeText() const;
    QString connectionsText() const;
    QString appsText() const;
    // Whether the window showing the page is on screen: the uptime stands still while it is not.
    bool windowVisible() const noexcept { return windowVisible_; }
    DashboardCardRow& cardRow() noexcept { return *cardRow_; }
    // The kill switch's shortfall card, shown below the extension banner while the extension is installed
    // and approved (and the card itself has something to say).
    void setShortfallCard(QWidget* card);
    // The coexistence banner, shown below the rule-error notice (it hides itself when it has nothing to say).
    void setCoexistenceBanner(QWidget* banner);

protected:
    void changeEvent(QEvent* event) override;
    // The uptime's tick runs only while the page shows: it starts again as the page comes back.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The page's wash behind the scrolled column, to every edge.
    void paintEvent(QPaintEvent* event) override;

private:
    // MuveloCore's state as last rendered: the local proxy's address is asked again when it moves.
    std::optional<ExtensionState> addressAskedAt_;
    bool windowVisible_ = true;
    void render();
    // The colours of the look that are drawn into widgets once: the divider's, the group marker's.
    void restyle();
    void renderLiveCard();
    void setWindowVisible(bool visible);

    DashboardPageModel& model_;
    AppNavigation& navigation_;
    LocalProxyAddressModel* addressModel_;
    LocalProxyAddressView* addressView_;
    DashboardStatusCardView* statusCard_;
    DashboardNotices* notices_;
    DashboardConfigurationCard* configurationCard_;
    DashboardAutomationCard* automationCard_;
    DashboardLiveCard* liveCard_;
    DashboardCardRow* cardRow_;
    DashboardLibrary* library_;
    DashboardStatsCard* stats_;
};

} // namespace muvelo
