#pragma once

// What the main window shows once the app is set up: the sidebar and the selected page side by side.
// It owns the window's navigation and the sidebar's sizing, sizes the window's minimum from them, keeps
// the page built only while the window is on screen, answers the page requests posted on the default
// notification center, falls back from pages that leave the sidebar, records the page for crash reports,
// and shortly after it is displayed shows a pending extension-crash notice, then What's New, once no
// other sheet is open over the window.

#include "app/shell/MainActor.h"
#include "app/window/AppNavigation.h"
#include "app/window/SidebarState.h"
#include "app/window/WhatsNew.h"
#include "platform/runtime/NotificationCenter.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAction;
class QStackedLayout;
class QToolBar;

namespace muvelo {

class SidebarView;

// What the main window's pages reach of the rest of the app. The app's is made in its wiring; tests
// give fakes.
class MainWindowServices {
public:
    virtual ~MainWindowServices() = default;

    // Builds the page of an item (each selection builds it anew).
    virtual QWidget* makePage(NavigationItem item, AppNavigation& navigation) = 0;
    // Which optional pages the sidebar lists now (there are subscriptions, there are policy groups).
    virtual SidebarPages sidebarPages() = 0;
    // The crash reports' breadcrumb: the page shown.
    virtual void recordPage(NavigationItem item) = 0;
    // Reads and removes the extension crash harvester's pending-notice flag.
    virtual bool takePendingCrashNotice() = 0;
    // Shows the extension-crash notice and returns once the user has answered.
    virtual asio::awaitable<void> presentCrashNotice(AppNavigation& navigation) = 0;
    // The bug-report prompt of the sidebar's Feedback button.
    virtual void reportBug(AppNavigation& navigation) = 0;
    // Where What's New keeps what was seen, and the features it knows.
    virtual SeenFeatureDefaults& whatsNewDefaults() = 0;
    virtual std::vector<FeatureIntroduction> features() { return FeatureIntroduction::all(); }
};

class MainNavigationView : public QWidget {
    Q_OBJECT
public:
    static constexpr double contentMinimumWidth = 590;
    static constexpr int baseMinimumHeight = 510;
    static constexpr int optionalRowHeight = 32;
    static constexpr double whatsNewDelaySeconds = 0.5;

    // The services are shared with the other windows' pages and with the view's own tasks.
    MainNavigationView(std::shared_ptr<MainWindowServices> services, bool launchPresentationPending,
                       MainActor actor = MainActor::current(), SidebarMetrics metrics = SidebarMetrics::current(),
                       QWidget* parent = nullptr);
    ~MainNavigationView() override;

    AppNavigation& navigation() noexcept { return navigation_; }
    SidebarState& sidebarState() noexcept { return *sidebar_; }
    SidebarView& sidebarView() noexcept { return *sidebarView_; }
    bool keepsPage() const noexcept { return keepsPage_; }
    // The page built now; none while the window is not shown.
    QWidget* page() const noexcept { return page_; }
    QToolBar& toolbar() noexcept { return *toolbar_; }
    QAction& sidebarToggle() noexcept { return *toggle_; }
    const std::optional<WhatsNewPresentation>& whatsNew() const noexcept { return whatsNew_; }
    WhatsNewView* whatsNewSheet() const noexcept { return sheet_; }

    // The window-shown reaction: builds the page (true) or lets it go (false), logging each change.
    void setKeepsPage(bool keeps);
    // A launch presentation of the root view still has to finish: What's New waits for it.
    void setLaunchPresentationPending(bool pending);
    // The sidebar's optional pages changed (a first or last subscription or policy group).
    void refreshSidebarPages();

signals:
    void pageChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showPage();
    static void retire(QWidget* page);
    void pageSelected();
    void applyMinimumSize();
    void updateSidebarWidth();
    void retitle();
    void considerWhatsNew(bool pending);
    void presentWhatsNew();
    void awaitSheet(QWidget* other);
    void awaitedSheetGone();
    static asio::awaitable<void> afterDisplay(QPointer<MainNavigationView> self, MainActor actor, bool pending);

    std::shared_ptr<MainWindowServices> services_;
    MainActor actor_;
    AppNavigation navigation_;
    std::unique_ptr<SidebarState> sidebar_;
    SidebarPages pages_;
    bool keepsPage_ = true;
    bool displayed_ = false;
    bool launchPresentationPending_;
    std::optional<WhatsNewPresentation> whatsNew_;
    QPointer<WhatsNewView> sheet_;
    // The other sheet What's New waits to go.
    QPointer<QWidget> awaited_;
    SidebarView* sidebarView_;
    QWidget* detail_;
    QToolBar* toolbar_;
    QAction* toggle_;
    QStackedLayout* pageHolder_;
    QWidget* placeholder_;
    QWidget* page_ = nullptr;
    std::vector<platform::runtime::NotificationCenter::Observation> requests_;
};

} // namespace muvelo
