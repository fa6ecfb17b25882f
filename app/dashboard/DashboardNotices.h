#pragma once

// The notes that run across the dashboard between the status card and the page cards, each shown while
// it has something to say: the extension's reopen and update banners, the kill switch's shortfall card,
// the rule-error notice, the coexistence banner and the data-plane heartbeat's stall and network notices.
// Main actor only.

#include <QObject>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace muvelo {

class AppNavigation;
class DashboardPageModel;

class DashboardNotices final : public QObject {
public:
    // Adds the notes to `column` in their order, as children of `body`; `page` (their parent, which the
    // model and navigation outlive) orders its tabs again as a card or banner comes.
    DashboardNotices(DashboardPageModel& model, AppNavigation& navigation, QWidget& page, QWidget& body, QVBoxLayout& column);

    void render();
    // Shown below the extension banner while the extension is installed and approved (and the card
    // itself has something to say).
    void setShortfallCard(QWidget* card);
    // Shown below the rule-error notice (it hides itself when it has nothing to say).
    void setCoexistenceBanner(QWidget* banner);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void renderShortfallSlot();

    DashboardPageModel& model_;
    AppNavigation& navigation_;
    QWidget& page_;
    QWidget* shortfallSlot_ = nullptr;
    QWidget* shortfallCard_ = nullptr;
    QVBoxLayout* coexistenceSlot_ = nullptr;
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
    QWidget* ruleNotice_;
    QLabel* ruleNoticeText_;
    QPushButton* viewRules_;
};

} // namespace muvelo
