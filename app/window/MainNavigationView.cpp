#include "app/window/MainNavigationView.h"

#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/uikit/Symbols.h"
#include "app/uikit/WindowStateReader.h"
#include "app/window/SidebarView.h"
#include "platform/runtime/Task.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStackedLayout>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <cmath>
#include <string>

namespace muvelo {

namespace {

std::string pageWord(NavigationItem item) {
    return std::string(rawValue(item));
}

} // namespace

MainNavigationView::MainNavigationView(std::shared_ptr<MainWindowServices> services, bool launchPresentationPending, MainActor actor,
                                       SidebarMetrics metrics, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), actor_(std::move(actor)),
      launchPresentationPending_(launchPresentationPending) {
    setObjectName("mainNavigation");
    SidebarTextWidths measured = SidebarState::measureTextWidths(AppLanguage::currentChoice());
    sidebar_ = std::make_unique<SidebarState>(metrics, measured.rows, measured.header);
    pages_ = services_->sidebarPages();

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    sidebarView_ = new SidebarView(navigation_, *sidebar_, pages_, [this] {
        services_->reportBug(navigation_);
    }, this);
    layout->addWidget(sidebarView_);

    detail_ = new QWidget(this);
    detail_->setObjectName("detailColumn");
    detail_->setMinimumWidth(0);
    detail_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(detail_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The window always has a toolbar: the sidebar toggle, and a clear one-point item where a page adds none.
    toolbar_ = new QToolBar(detail_);
    toolbar_->setObjectName("windowToolbar");
    toolbar_->setMovable(false);
    toolbar_->setIconSize(QSize(16, 16));
    toolbar_->setStyleSheet("QToolBar { border: none; background: transparent; }");
    toggle_ = toolbar_->addAction(symbolIcon("sidebar.left"), QString());
    toggle_->setObjectName("toggleSidebar");
    // A toolbar's buttons take no focus: the keyboard would never reach this one.
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar_->widgetForAction(toggle_)->setFocusPolicy(Qt::TabFocus);
    connect(toggle_, &QAction::triggered, this, [this] {
        sidebar_->setColumnVisibility(sidebar_->columnVisibility() == ColumnVisibility::all ? ColumnVisibility::detailOnly
                                                                                           : ColumnVisibility::all);
    });
    auto* placeholderItem = new QWidget(toolbar_);
    placeholderItem->setObjectName("toolbarPlaceholder");
    placeholderItem->setFixedSize(1, 1);
    toolbar_->addWidget(placeholderItem);
    column->addWidget(toolbar_);
    auto* pages = new QWidget(detail_);
    pageHolder_ = new QStackedLayout(pages);
    placeholder_ = new QWidget(pages);
    placeholder_->setObjectName("pagePlaceholder");
    pageHolder_->addWidget(placeholder_);
    column->addWidget(pages, 1);
    layout->addWidget(detail_, 1);
    detail_->installEventFilter(this);


    auto& center = platform::runtime::NotificationCenter::defaultCenter();
    QPointer<MainNavigationView> self(this);
    auto select = [self](NavigationItem item) {
        return [self, item](const platform::runtime::Notification&) {
            if (self != nullptr) self->navigation_.setSelectedItem(item);
        };
    };
    requests_.push_back(center.addObserver("selectDashboard", actor_.executor(), select(NavigationItem::dashboard)));
    requests_.push_back(center.addObserver("selectProxies", actor_.executor(), select(NavigationItem::proxies)));
    requests_.push_back(center.addObserver("selectPolicyGroups", actor_.executor(), [self](const platform::runtime::Notification&) {
        if (self == nullptr) return;
        self->navigation_.setSelectedItem(self->pages_.showsPolicyGroups ? NavigationItem::policyGroups
                                                                         : NavigationItem::proxies);
    }));

    connect(&navigation_, &AppNavigation::selectedItemChanged, this, &MainNavigationView::pageSelected);
    connect(sidebar_.get(), &SidebarState::layoutChanged, this, &MainNavigationView::applyMinimumSize);
    auto toggleShown = [this] { toggle_->setVisible(sidebar_->showsSidebarToggle()); };
    connect(sidebar_.get(), &SidebarState::layoutChanged, this, toggleShown);
    connect(sidebar_.get(), &SidebarState::columnVisibilityChanged, this, toggleShown);
    toggleShown();
    applyMinimumSize();
    // Both reactions also run once for the first display.
    refreshSidebarPages();
    pageSelected();
    retitle();
}

MainNavigationView::~MainNavigationView() {
    if (sheet_ != nullptr) delete sheet_;
    // The page and everything else shown here read what the services own (the connections page its
    // model's poll): they go now, before the services do, and not after them with the widget's children.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void MainNavigationView::setKeepsPage(bool keeps) {
    if (keeps == keepsPage_) return;
    keepsPage_ = keeps;
    showPage();
    if (AppLog::ui().isEnabled(LogLevel::info)) {
        AppLog::ui().info(std::string("Main window ") + (keeps ? "back on screen: page built" : "off screen: page let go") +
                          " (" + pageWord(navigation_.selectedItem()) + ")");
    }
}

void MainNavigationView::showPage() {
    if (page_ != nullptr) {
        pageHolder_->removeWidget(page_);
        retire(page_);
        page_ = nullptr;
    }
    if (keepsPage_) page_ = services_->makePage(navigation_.selectedItem(), navigation_);
    if (page_ != nullptr) {
        pageHolder_->addWidget(page_);
        pageHolder_->setCurrentWidget(page_);
    } else {
        pageHolder_->setCurrentWidget(placeholder_);
    }
}

// A page may own the dialog whose exec is running (an alert of the page's, open while the window is
// minimised or another window navigates): deleting the page there would free the dialog under its own
// loop. Then it goes hidden and is deleted later, which Qt holds until the loop it was let go in returns.
void MainNavigationView::retire(QWidget* page) {
    if (QApplication::activeModalWidget() == nullptr && QThread::currentThread()->loopLevel() <= 1) {
        delete page;
        return;
    }
    page->hide();
    page->deleteLater();
}

void MainNavigationView::pageSelected() {
    showPage();
    services_->recordPage(navigation_.selectedItem());
    retitle();
    emit pageChanged();
}

void MainNavigationView::refreshSidebarPages() {
    SidebarPages now = services_->sidebarPages();
    if (now != pages_) {
        pages_ = now;
        sidebarView_->setPages(pages_);
        applyMinimumSize();
    }
    const NavigationItem shown = navigation_.selectedItem();
    if ((shown == NavigationItem::subscriptions && !pages_.showsSubscriptions) ||
        (shown == NavigationItem::policyGroups && !pages_.showsPolicyGroups)) {
        navigation_.setSelectedItem(NavigationItem::proxies);
    }
}

void MainNavigationView::applyMinimumSize() {
    const int width = int(std::ceil(sidebar_->layout().fittedWidth() + contentMinimumWidth));
    const int height = baseMinimumHeight + optionalRowHeight * (int(pages_.showsPolicyGroups) + int(pages_.showsSubscriptions));
    setMinimumSize(width, height);
}

void MainNavigationView::updateSidebarWidth() {
    if (sidebar_->windowWidth > 0 && sidebar_->detailWidth > 0) {
        sidebar_->sidebarWidth = std::max(sidebar_->windowWidth - sidebar_->detailWidth, 0.0);
        sidebarView_->recheckTruncation();
    }
}

void MainNavigationView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sidebar_->windowWidth = event->size().width();
    updateSidebarWidth();
}

bool MainNavigationView::eventFilter(QObject* watched, QEvent* event) {
    if (awaited_ != nullptr && watched == awaited_ && event->type() == QEvent::Hide) awaitedSheetGone();
    if (watched == detail_ && event->type() == QEvent::Resize) {
        sidebar_->detailWidth = static_cast<QResizeEvent*>(event)->size().width();
        updateSidebarWidth();
    }
    return QWidget::eventFilter(watched, event);
}

void MainNavigationView::retitle() {
    window()->setWindowTitle(AppLanguage::localized(title(navigation_.selectedItem()), AppLanguage::currentChoice()));
    // The symbol alone says nothing to a screen reader: the text names the button (only the symbol shows).
    toggle_->setText(AppLanguage::localizedForCurrentChoice("Toggle Sidebar"));
    toggle_->setToolTip(toggle_->text());
}

void MainNavigationView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        SidebarTextWidths measured = SidebarState::measureTextWidths(AppLanguage::currentChoice());
        sidebar_->updateTextWidths(measured.rows, measured.header);
        retitle();
    }
    QWidget::changeEvent(event);
}

void MainNavigationView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    retitle();
    if (event->spontaneous()) return;
    // The window is built before it shows: the reader starts with the first display, so its first
    // measurement is of the window on screen.
    if (!displayed_) {
        displayed_ = true;
        trackWindowShown(
            this, [this] { return keepsPage_; }, [this](bool shown) { setKeepsPage(shown); });
    }
    if (!keepsPage_) setKeepsPage(true);
    // The work holds the values of this display; nobody cancels it, and it stops when the view is gone.
    const bool pending = launchPresentationPending_;
    QPointer<MainNavigationView> self(this);
    MainActor actor = actor_;
    platform::runtime::Task<void>::spawn(actor_.executor(), [self, actor, pending] { return afterDisplay(self, actor, pending); });
}

asio::awaitable<void> MainNavigationView::afterDisplay(QPointer<MainNavigationView> self, MainActor actor, bool pending) {
    try {
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(whatsNewDelaySeconds),
                                             platform::runtime::ClockKind::continuous, actor.clock());
    } catch (...) {
        // An interrupted sleep counts as slept.
    }
    if (self == nullptr) co_return;
    const std::shared_ptr<MainWindowServices> services = self->services_;
    if (services->takePendingCrashNotice()) {
        asio::awaitable<void> answered = services->presentCrashNotice(self->navigation_);
        co_await std::move(answered);
        if (self == nullptr) co_return;
    }
    self->considerWhatsNew(pending);
}

void MainNavigationView::setLaunchPresentationPending(bool pending) {
    if (pending == launchPresentationPending_) return;
    launchPresentationPending_ = pending;
    if (!pending) considerWhatsNew(false);
}

void MainNavigationView::considerWhatsNew(bool pending) {
    std::optional<WhatsNewPresentation> next =
        WhatsNewPresentation::next(pending, services_->whatsNewDefaults(), services_->features());
    if (!next) return;
    whatsNew_ = std::move(next);
    presentWhatsNew();
}

namespace {

// A modal window that holds `window`: a sheet on it, or a dialog that holds the whole app.
QWidget* sheetOver(const QWidget* window) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top == window || !top->isVisible() || !top->isModal()) continue;
        if (top->windowModality() == Qt::ApplicationModal) return top;
        const QWidget* parent = top->parentWidget();
        if (parent != nullptr && parent->window() == window) return top;
    }
    return nullptr;
}

} // namespace

void MainNavigationView::awaitSheet(QWidget* other) {
    if (awaited_ != nullptr) {
        awaited_->removeEventFilter(this);
        disconnect(awaited_, nullptr, this, nullptr);
    }
    awaited_ = other;
    other->installEventFilter(this);
    connect(other, &QObject::destroyed, this, [this] { awaitedSheetGone(); });
}

// Tried again after whatever the other sheet's end opens next, which is then waited for in turn.
void MainNavigationView::awaitedSheetGone() {
    if (awaited_ != nullptr) {
        awaited_->removeEventFilter(this);
        disconnect(awaited_, nullptr, this, nullptr);
    }
    awaited_ = nullptr;
    QTimer::singleShot(0, this, [this] {
        if (whatsNew_ && sheet_ == nullptr && awaited_ == nullptr) presentWhatsNew();
    });
}

void MainNavigationView::presentWhatsNew() {
    if (sheet_ != nullptr) delete sheet_;
    // Two sheets over one window would stack: this one waits for the other to go.
    if (QWidget* other = sheetOver(window())) {
        if (other != awaited_) awaitSheet(other);
        return;
    }
    QPointer<MainNavigationView> self(this);
    sheet_ = new WhatsNewView(*whatsNew_, [self](NavigationItem page) {
        if (self != nullptr) self->navigation_.setSelectedItem(page);
    }, window());
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet_, &QDialog::finished, this, [this] { whatsNew_.reset(); });
    sheet_->open();
}

} // namespace muvelo
