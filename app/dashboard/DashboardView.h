#pragma once

// The dashboard page: the status card with its one action, the extension banner, the rule-error notice,
// the active configuration, the counts of the store (each opening its page) and the local proxy's
// address. It draws what its view model holds and redraws on each change. Main actor only.

#include "app/dashboard/DashboardPageModel.h"
#include "app/dashboard/LocalProxyAddress.h"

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
class DashboardLibrary;
class DashboardStatsCard;
class TintedSymbolTile;

class DashboardView : public QWidget {
    Q_OBJECT
public:
    // The model, navigation and library outlive the page; without a library the counts have no plus.
    DashboardView(DashboardPageModel& model, AppNavigation& navigation,
                  std::shared_ptr<LocalProxyAddressModel::Source> addresses, DashboardLibrary* library = nullptr,
                  QWidget* parent = nullptr);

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
    QString uptimeText() const;
    QString connectionsText() const;
    // A notice of another part of the app, shown below the page's own (it hides itself when it has nothing to say).
    void addNotice(QWidget* notice);

protected:
    void changeEvent(QEvent* event) override;
    // The uptime's tick runs only while the page shows: it starts again as the page comes back.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // MuveloCore's state as last rendered: the local proxy's address is asked again when it moves.
    std::optional<ExtensionState> addressAskedAt_;
    QVBoxLayout* extraNotices_ = nullptr;
    void render();
    void renderStatusCard();
    void renderBanners();
    void renderCards();
    void renderLiveCard();
    void renderAutomationCard();

    DashboardPageModel& model_;
    AppNavigation& navigation_;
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
    QLabel* uptime_;
    QLabel* connections_;
    QLabel* apps_;
    QTimer* uptimeTick_;
    QWidget* ruleNotice_;
    QLabel* ruleNoticeText_;
    QPushButton* viewRules_;
    QLabel* configurationHeading_;
    QLabel* configurationName_;
    QLabel* configurationDefault_;
    QToolButton* configurationMenu_;
    DashboardLibrary* library_;
    DashboardStatsCard* stats_;
    QLabel* automationBadge_;
    QLabel* wifiNetwork_;
    QLabel* wifiTarget_;
};

} // namespace muvelo
