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

class QLabel;
class QPushButton;
class QVBoxLayout;
class QProgressBar;
class QTimer;
class QToolButton;

namespace muvelo {

class AppNavigation;
class DashboardCardRow;
class DashboardLibrary;
class DashboardStatsCard;
class TintedSymbolTile;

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
    QPushButton* statusActionButton() const noexcept { return action_; }
    // The configuration card's "Change…" menu; hidden with fewer than two configurations.
    QToolButton* configurationMenu() const noexcept { return configurationMenu_; }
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
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The uptime's tick runs only while the page shows: it starts again as the page comes back.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The page's wash behind the scrolled column, to every edge.
    void paintEvent(QPaintEvent* event) override;

private:
    // MuveloCore's state as last rendered: the local proxy's address is asked again when it moves.
    std::optional<ExtensionState> addressAskedAt_;
    QWidget* shortfallSlot_ = nullptr;
    QWidget* shortfallCard_ = nullptr;
    QVBoxLayout* coexistenceSlot_ = nullptr;
    bool windowVisible_ = true;
    void render();
    // The colours of the look that are drawn into widgets once: the divider's, the group marker's.
    void restyle();
    void renderStatusCard();
    void renderBanners();
    void renderCards();
    void renderLiveCard();
    void renderAutomationCard();
    void renderShortfallSlot();
    void setWindowVisible(bool visible);

    DashboardPageModel& model_;
    AppNavigation& navigation_;
    platform::runtime::Clock& clock_;
    LocalProxyAddressModel* addressModel_;
    LocalProxyAddressView* addressView_;
    TintedSymbolTile* tile_;
    QLabel* title_;
    QLabel* message_;
    QPushButton* action_;
    QProgressBar* busy_;
    QProgressBar* updating_;
    QWidget* statusBody_;
    QWidget* reopenBanner_;
    QLabel* reopenTitle_;
    QLabel* reopenDetail_;
    QPushButton* reopenButton_;
    QWidget* updateBanner_;
    QLabel* updateTitle_;
    QLabel* updateDetail_;
    QPushButton* updateButton_;
    QProgressBar* updateProgress_;
    QWidget* stallNotice_;
    QLabel* stallTitle_;
    QLabel* stallDetail_;
    QWidget* networkNotice_;
    QLabel* networkTitle_;
    QLabel* networkDetail_;
    QLabel* liveHeading_;
    QWidget* uptime_;
    QLabel* connections_;
    QLabel* apps_;
    QLabel* connectionsLabel_;
    QLabel* appsLabel_;
    QLabel* connectionsSymbol_;
    QLabel* appsSymbol_;
    QTimer* uptimeTick_;
    QWidget* ruleNotice_;
    QLabel* ruleNoticeText_;
    QPushButton* viewRules_;
    QWidget* configurationTileSlot_;
    QWidget* configurationTile_ = nullptr;
    std::string configurationTileIcon_;
    // The configurations the change menu was last built of.
    std::optional<std::vector<DashboardSummary::Configuration>> menuEntries_;
    // The configuration the menu was last made with as not applied.
    std::optional<UUID> menuUnapplied_;
    QLabel* configurationName_;
    QLabel* configurationDefaultHeading_;
    QLabel* groupMarker_;
    QWidget* automationDivider_ = nullptr;
    QLabel* configurationDefault_;
    QToolButton* configurationMenu_;
    DashboardCardRow* cardRow_;
    DashboardLibrary* library_;
    DashboardStatsCard* stats_;
    QWidget* automationBadge_;
    QLabel* wifiNetworkHeading_;
    QLabel* wifiNetwork_;
    QWidget* wifiTargetRow_;
    QLabel* wifiTargetHeading_;
    QLabel* wifiTargetSymbol_;
    QLabel* wifiTarget_;
};

} // namespace muvelo
