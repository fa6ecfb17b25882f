// The main window's navigation: pages, the sidebar's width from measured texts in both languages, the
// page kept only while the window shows, page requests, the fall-back from pages that leave the sidebar,
// the crash breadcrumb, and the crash notice and What's New after a display, in virtual time.
#include "app/shell/AppLanguage.h"
#include "app/uikit/ElidedLabel.h"
#include "app/window/MainNavigationView.h"
#include "app/window/SidebarView.h"
#include "platform/log/LogLevels.h"
#include "platform/log/testing/MemoryLogSink.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <map>
#include <optional>

namespace muvelo {
namespace {

using platform::runtime::Seconds;
using testsupport::eventuallyProcessingEvents;

TEST(NavigationItemTest, RawValuesTitlesAndOrder) {
    std::vector<std::string> raws;
    for (NavigationItem item : navigationItemAllCases()) raws.emplace_back(rawValue(item));
    EXPECT_EQ(raws, (std::vector<std::string>{"Dashboard", "Connections", "Traffic", "Proxies", "Subscriptions",
                                              "PolicyGroups", "Configurations", "Automation", "Rules", "Activity",
                                              "Settings"}));
    EXPECT_EQ(title(NavigationItem::policyGroups), "Policy Groups");
    EXPECT_EQ(navigationItemFromRawValue("PolicyGroups"), NavigationItem::policyGroups);
    // The lookup is exact: a different case finds nothing, and neither does the displayed title
    // with its space. Raw values and titles are therefore not interchangeable.
    EXPECT_FALSE(navigationItemFromRawValue("policyGroups"));
    EXPECT_FALSE(navigationItemFromRawValue("Policy Groups"));

    AppNavigation navigation;
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::dashboard);
    EXPECT_EQ(navigation.settingsTab(), SettingsTab::general);
    EXPECT_EQ(navigation.diagnosticsFocusToken(), 0);
    int changes = 0;
    QObject::connect(&navigation, &AppNavigation::selectedItemChanged, [&] { ++changes; });
    navigation.setSelectedItem(NavigationItem::dashboard);
    EXPECT_EQ(changes, 0) << "writing the value held tells nobody";
    // The first call moves the selection from the dashboard to settings, one change; the second
    // finds settings selected already and raises only the token, from 1 to 2. A listener that must
    // react to each request has to watch the token, not the selection.
    navigation.openDiagnostics();
    navigation.openDiagnostics();
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::settings);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(navigation.diagnosticsFocusToken(), 2) << "the counter rises also when nothing else changes";
}

TEST(SidebarStateTest, FittedWidthColumnToggleAndGrowth) {
    SidebarState fifteen(SidebarMetrics::forMajorVersion(15), {{NavigationItem::dashboard, 80}, {NavigationItem::rules, 40}}, 60);
    EXPECT_EQ(fifteen.layout().fittedWidth(), 142);
    // While the sidebar shows, all three widths are the same, one less than the fitted 142; with
    // the detail alone they spread out to 220, 230 and 250.
    EXPECT_EQ(fifteen.columnWidth(), (SidebarState::ColumnWidth{141, 141, 141}));
    fifteen.setColumnVisibility(ColumnVisibility::detailOnly);
    EXPECT_EQ(fifteen.columnWidth(), (SidebarState::ColumnWidth{220, 230, 250}));
    EXPECT_TRUE(fifteen.showsSidebarToggle());

    // The widest title decides here, as the header text of 10 is far too short to: 63 + 72 = 135
    // stays one short of the 136 the toggle needs, and a title of 73 reaches it exactly.
    SidebarState later(SidebarMetrics::forMajorVersion(27), {{NavigationItem::dashboard, 72}}, 10);
    EXPECT_EQ(later.layout().fittedWidth(), 135);
    EXPECT_FALSE(later.showsSidebarToggle()) << "135 < 136";
    later.updateTextWidths({{NavigationItem::dashboard, 73}}, 10);
    EXPECT_TRUE(later.showsSidebarToggle());
    SidebarMetrics platform = SidebarMetrics::forMajorVersion(99);
    // With a threshold of zero the toggle no longer depends on the fitted width, which is why the
    // narrow 30 and the wide 95 below must both show it.
    platform.toggleFitWidth = 0;
    EXPECT_EQ(SidebarMetrics::current(), platform) << "the toggle sits in the window's own toolbar, never crowded";
    // Titles as narrow as Simplified Chinese ones keep the toggle as English ones do.
    for (const double widest : {30.0, 95.0}) {
        SidebarState state(SidebarMetrics::current(), {{NavigationItem::dashboard, widest}}, 40);
        EXPECT_TRUE(state.showsSidebarToggle()) << widest;
    }
    EXPECT_EQ(SidebarMetrics::forMajorVersion(14).rowLabelAtIdealWidth, true);
    EXPECT_EQ(SidebarMetrics::forMajorVersion(26).columnInset, 8);

    struct Case {
        double sidebar;
        double observed;
    };
    // fitted 150 (63 + 87).
    for (Case c : {Case{150.4, 152}, Case{150, 151}, Case{149.4, 0}, Case{0, 0}}) {
        SidebarState state(SidebarMetrics::forMajorVersion(27), {{NavigationItem::traffic, 87}}, 0);
        state.sidebarWidth = c.sidebar;
        state.growForTruncatedLabel();
        EXPECT_EQ(state.layout().observedWidth, c.observed) << c.sidebar;
    }
    SidebarState grown(SidebarMetrics::forMajorVersion(27), {{NavigationItem::traffic, 87}}, 0);
    grown.sidebarWidth = 150;
    grown.growForTruncatedLabel();
    grown.updateTextWidths({{NavigationItem::traffic, 87}}, 0);
    EXPECT_EQ(grown.layout().observedWidth, 151) << "the same measurements keep the grown width";
    // The grown width was found for the old texts, so it lasts only as long as their measurements
    // do. One point more in a single row is enough to start again from the allowance, 63 + 88.
    grown.updateTextWidths({{NavigationItem::traffic, 88}}, 0);
    EXPECT_EQ(grown.layout().observedWidth, 0) << "a changed one drops it";

    EXPECT_EQ(SidebarPages{}.configurationItems(),
              (std::vector<NavigationItem>{NavigationItem::proxies, NavigationItem::rules, NavigationItem::configurations}));
}

// Gives each test a view over recorded services and a virtual clock. Delays in the view's tasks
// pass only when a test advances `vt`, while showing, layout and palette changes need the real Qt
// event loop, so many tests drive both. The services write what the view asks of them into the
// fields below, and those fields are also what the view is answered from.
struct MainWindow : ::testing::Test {
    void SetUp() override {
        testsupport::qtApplication();
        // The log levels belong to the whole process, so they are saved here and put back in
        // `TearDown`. The "ui" category is set to info because the page's log lines are read back
        // through a sink.
        previousLevels = platform::log::currentLevels();
        platform::log::LevelConfig levels = previousLevels;
        levels.categories["ui"] = platform::log::Level::info;
        platform::log::applyLevels(levels);
    }
    void TearDown() override {
        // Lets the work a display started run out, so no task is left waiting.
        noticeAnswered = true;
        // With the answer given above, a notice still waiting sees it at its next wake-up, at most
        // 0.1 virtual seconds on. The thirty seconds cost no real time.
        vt.advance(Seconds(30));
        platform::log::applyLevels(previousLevels);
        // The language choice outlives a view, so a test that ended in Chinese would hand it to
        // the next one, whose expected names are English.
        AppLanguage::setStoredChoice("system");
        AppLanguage::applyToApplication();
    }

    // A page over what its services own, as the app's pages read their models: it notes at its end
    // whether the services were still there.
    class PageOverServices final : public QLabel {
    public:
        // The page holds its services weakly: a shared pointer would keep them alive and the
        // answer at its end would be true whatever the order of destruction.
        PageOverServices(const QString& text, std::weak_ptr<char> services, std::optional<bool>& servicesAtEnd)
            : QLabel(text), services_(std::move(services)), servicesAtEnd_(servicesAtEnd) {}
        // Writing to an optional keeps two failures apart: no value means the page has not ended,
        // false means it ended after its services.
        ~PageOverServices() override { servicesAtEnd_ = !services_.expired(); }

    private:
        std::weak_ptr<char> services_;
        // Refers to a variable of the test, which must be declared before the view so that it is
        // still there when the page's destructor writes to it.
        std::optional<bool>& servicesAtEnd_;
    };

    // The services, answered and recorded by the fixture.
    struct RecordedServices final : MainWindowServices {
        MainWindow& test;
        // A token that lives exactly as long as this object; its weak copies expire when the
        // services go.
        std::shared_ptr<char> owned = std::make_shared<char>(0);
        explicit RecordedServices(MainWindow& test) : test(test) {}
        QWidget* makePage(NavigationItem item, AppNavigation&) override {
            test.built.push_back(item);
            const QString text = QString::fromUtf8(rawValue(item).data());
            auto* page = test.servicesAtPageEnd ? new PageOverServices(text, owned, *test.servicesAtPageEnd) : new QLabel(text);
            page->setObjectName("page");
            return page;
        }
        SidebarPages sidebarPages() override { return test.pages; }
        void recordPage(NavigationItem item) override { test.recorded.emplace_back(rawValue(item)); }
        // Reads the flag and clears it in one step, so a pending crash is handed out once and a
        // second question gets false.
        bool takePendingCrashNotice() override { return std::exchange(test.crashPending, false); }
        asio::awaitable<void> presentCrashNotice(AppNavigation&) override {
            // The fixture's address is kept in the coroutine's own frame. After a suspension the
            // loop then reads the fixture directly and not through `this`, which would be invalid
            // had the services gone in the meantime.
            MainWindow* t = &test;
            ++t->noticesShown;
            // Stands in for the user reading the notice: it looks at the flag every 0.1 virtual
            // seconds and returns only once the test has set it, which holds back whatever the
            // caller does next.
            while (!t->noticeAnswered) {
                co_await platform::runtime::sleepFor(Seconds(0.1), platform::runtime::ClockKind::continuous, t->vt.clock());
            }
        }
        void reportBug(AppNavigation&) override {}
        SeenFeatureDefaults& whatsNewDefaults() override { return test.seen; }
    };
    std::shared_ptr<MainWindowServices> services() { return std::make_shared<RecordedServices>(*this); }
    // Each call makes new services and keeps no pointer to them here, so their life is in the
    // hands of the view and what it starts. With `pending` true the view begins behind a launch
    // presentation and holds What's New until that is reported over.
    std::unique_ptr<MainNavigationView> make(bool pending = false, SidebarMetrics metrics = SidebarMetrics::current()) {
        auto view = std::make_unique<MainNavigationView>(services(), pending, MainActor(vt.executor(), vt.clock()), metrics);
        view->resize(1000, 700);
        return view;
    }

    struct Seen : SeenFeatureDefaults {
        std::map<std::string, std::vector<std::string>> arrays;
        // A key never written reads as no value, not as an empty list, so a new fixture looks like
        // a first launch. What the view stores stays in the map for the rest of the test.
        std::optional<std::vector<std::string>> stringArray(const std::string& key) const override {
            auto found = arrays.find(key);
            return found == arrays.end() ? std::nullopt : std::optional(found->second);
        }
        bool boolValue(const std::string&) const override { return false; }
        void setStringArray(const std::string& key, std::vector<std::string> value) override { arrays[key] = std::move(value); }
    } seen;
    platform::runtime::testing::VirtualTimeExecutor vt;
    platform::log::LevelConfig previousLevels;
    SidebarPages pages;
    std::vector<NavigationItem> built;
    std::vector<std::string> recorded;
    bool crashPending = false;
    bool noticeAnswered = false;
    int noticesShown = 0;
    // Where the pages built note whether their services outlived them; none builds plain pages.
    std::optional<bool>* servicesAtPageEnd = nullptr;
};

// The condition to wait on while layout settles: it makes the same checks as `expectNothingCutOff`
// but answers quietly, since a failure halfway through the layout is no error. A change to one of
// the two belongs in the other as well.
bool nothingCutOff(MainNavigationView& view) {
    SidebarView& sidebar = view.sidebarView();
    const SidebarState& state = view.sidebarState();
    if (sidebar.width() != state.layout().fittedWidth() - state.layout().metrics.columnInset) return false;
    for (SidebarRow* row : sidebar.rows()) {
        // Labels have whole widths and measured texts may not, so half a point is forgiven: a text
        // of 72.4 passes in a label of 72, one of 72.6 does not.
        if (row->titleLabel().width() < state.rowTextWidths().at(row->item()) - 0.5) return false;
    }
    return sidebar.header().nameLabel().width() >= state.layout().headerTextWidth - 0.5;
}

// Every title and the name are drawn whole, and the sidebar is exactly as wide as its fitted width.
void expectNothingCutOff(MainNavigationView& view) {
    SidebarView& sidebar = view.sidebarView();
    const SidebarState& state = view.sidebarState();
    // The inset is part of the fitted width but not of the widget: with a fitted width of 150 and
    // an inset of 8 the sidebar itself is 142 wide.
    EXPECT_EQ(sidebar.width(), state.layout().fittedWidth() - state.layout().metrics.columnInset);
    for (SidebarRow* row : sidebar.rows()) {
        EXPECT_GE(row->titleLabel().width(), state.rowTextWidths().at(row->item()) - 0.5)
            << row->titleLabel().text().toStdString();
    }
    EXPECT_GE(sidebar.header().nameLabel().width(), state.layout().headerTextWidth - 0.5);
}

TEST_F(MainWindow, TheSidebarFitsItsMeasuredTextsInBothLanguages) {
    // Turns on both optional rows, so that all eleven titles are measured and checked.
    pages = {true, true};
    std::map<AppLanguage::Case, double> widest;
    for (AppLanguage::Case language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
        SCOPED_TRACE(std::string(AppLanguage::rawValue(language)));
        AppLanguage::setStoredChoice(std::string(AppLanguage::rawValue(language)));
        AppLanguage::applyToApplication();
        auto view = make();
        view->show();
        ASSERT_TRUE(testsupport::windowExposed(*view));
        // Expected rather than asserted: if the wait fails, the next line still runs and names
        // each row that is cut off.
        EXPECT_TRUE(eventuallyProcessingEvents([&] { return nothingCutOff(*view); }));
        expectNothingCutOff(*view);
        const SidebarLayout& layout = view->sidebarState().layout();
        EXPECT_EQ(layout.observedWidth, 0) << "the rows need no more than their allowance";
        // Rounded up because the fitted width may hold a fraction and a minimum width is whole;
        // cutting the fraction off would leave the window short of what its two sides need.
        EXPECT_EQ(view->minimumWidth(), int(std::ceil(layout.fittedWidth() + 590)));
        // Each optional row adds 32 to the height: 510 with neither, 542 with one, 574 with the
        // two shown here.
        EXPECT_EQ(view->minimumHeight(), 574);
        widest[language] = *std::max_element(layout.rowTextWidths.begin(), layout.rowTextWidths.end());
        const auto& measured = SidebarState::measureTextWidths(language).rows;
        EXPECT_EQ(view->sidebarState().rowTextWidths(), measured);
        std::vector<std::string> titles;
        for (SidebarRow* row : view->sidebarView().rows()) titles.push_back(row->titleLabel().text().toStdString());
        EXPECT_EQ(titles.size(), 11u);
        EXPECT_EQ(titles[0], AppLanguage::localized("Dashboard", language).toStdString());
        EXPECT_EQ(view->window()->windowTitle(), AppLanguage::localized("Dashboard", language));
        EXPECT_TRUE(view->sidebarToggle().isVisible()) << "the toolbar's toggle does not depend on the titles' widths";
    }
    // Were the widest titles equal, fitting both languages would not prove that the width follows
    // the texts.
    EXPECT_NE(widest[AppLanguage::english], widest[AppLanguage::simplifiedChinese]);
}

TEST_F(MainWindow, ACutOffLabelGrowsTheSidebarAPointAtATimeUntilEverythingFits) {
    // Allowances far below what the rows take: every title is cut off at first.
    SidebarMetrics tight = SidebarMetrics::current();
    tight.rowTextExtra = 30;
    tight.headerTextExtra = 30;
    auto view = make(false, tight);
    view->show();
    ASSERT_TRUE(testsupport::windowExposed(*view));
    // Both halves are needed: an observed width above 0 shows that the sidebar really grew, and
    // the second half that it went on until the last label fitted.
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return view->sidebarState().layout().observedWidth > 0 && nothingCutOff(*view); }));
    expectNothingCutOff(*view);
    // No rounding up is needed here, as growth ends on whole points.
    EXPECT_EQ(view->minimumWidth(), int(view->sidebarState().layout().fittedWidth() + 590))
        << "the window's minimum grows with the sidebar";

    // A new measurement in another language drops the grown width and fits again.
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    // The measurements are compared first because the old layout already cuts nothing off; waiting
    // for that alone would end at once, before the new language had arrived.
    ASSERT_TRUE(eventuallyProcessingEvents([&] {
        return view->sidebarState().rowTextWidths() == SidebarState::measureTextWidths(AppLanguage::simplifiedChinese).rows &&
               nothingCutOff(*view);
    }));
}

TEST_F(MainWindow, ThePageIsKeptOnlyWhileTheWindowShowsWithOneLogLinePerChange) {
    auto sink = std::make_shared<platform::log::testing::MemoryLogSink>();
    platform::log::testing::ScopedLogSink scoped(sink);
    auto view = make();
    view->show();
    ASSERT_TRUE(testsupport::windowExposed(*view));
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return view->page() != nullptr; }));
    EXPECT_EQ(built.back(), NavigationItem::dashboard);
    view->showMinimized();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return !view->keepsPage(); }));
    EXPECT_EQ(view->page(), nullptr) << "the placeholder instead";
    view->showNormal();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return view->keepsPage() && view->page() != nullptr; }));
    std::vector<std::string> lines;
    // The first display leaves no line, as nothing was let go before it. The two lines expected
    // come from minimising and from coming back.
    for (const auto& entry : sink->entries()) {
        if (entry.category == "ui") lines.push_back(entry.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Main window off screen: page let go (Dashboard)",
                                               "Main window back on screen: page built (Dashboard)"}));
    view->setKeepsPage(true);
    EXPECT_EQ(sink->entries().size(), 2u) << "a report equal to the state logs nothing";
}

// A page let go while its own alert is up (the window minimised behind it) goes once the alert's loop
// has returned, so the alert and the code after it still have what they run on; with no alert up it goes
// at once.
TEST_F(MainWindow, APageLetGoUnderItsOwnAlertGoesOnceTheAlertHasReturned) {
    auto view = make();
    view->show();
    ASSERT_TRUE(testsupport::windowExposed(*view));
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return view->page() != nullptr; }));
    // A guarded pointer turns null when the page is deleted, so the checks below can ask whether
    // it still exists without touching a dead object.
    QPointer<QWidget> page = view->page();
    std::optional<bool> pageAfterItsAlert;
    // The page is the timer's context, as for a handler of its own: the call runs from the event
    // loop and is dropped if the page goes first.
    QTimer::singleShot(0, page, [&] {
        QDialog alert(page); // on the stack and owned by the page, as the pages' alerts are
        // This second timer fires inside the loop that `exec` runs below, which is the only moment
        // when the page can be let go with its alert still on the stack. Deleting the page there
        // would also delete the alert, its child, although it is a local variable.
        QTimer::singleShot(0, &alert, [&] {
            view->setKeepsPage(false);
            EXPECT_EQ(view->page(), nullptr) << "the placeholder shows at once";
            EXPECT_TRUE(page && page->isHidden()) << "kept, hidden, under its alert's loop";
            alert.reject();
        });
        alert.exec();
        // Runs after the alert's loop has returned but still inside the page's own handler, the
        // stretch of code that needs the page alive. The result is recorded here and judged
        // outside.
        pageAfterItsAlert = static_cast<bool>(page);
    });
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return pageAfterItsAlert.has_value(); }));
    EXPECT_TRUE(*pageAfterItsAlert);
    EXPECT_TRUE(eventuallyProcessingEvents([&] { return page.isNull(); })) << "then it goes";

    view->setKeepsPage(true);
    ASSERT_NE(view->page(), nullptr);
    QPointer<QWidget> second = view->page();
    view->setKeepsPage(false);
    EXPECT_TRUE(second.isNull()) << "no alert up: let go at once";
}

// The services own what the pages read (the connections page reads its model's poll): a view that goes
// with its page on screen, as a closed window's root view goes at the next turn, ends the page before
// the services.
TEST_F(MainWindow, AViewThatGoesWithItsPageShownEndsThePageBeforeItsServices) {
    std::optional<bool> servicesAtPageEnd;
    // From here on `makePage` builds pages that report their end into this local. It is declared
    // before the view, so it outlives the page even if an assertion leaves the test early.
    this->servicesAtPageEnd = &servicesAtPageEnd;
    auto view = make();
    view->show();
    ASSERT_TRUE(testsupport::windowExposed(*view));
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return view->page() != nullptr && view->page()->isVisible(); }));
    view.reset();
    ASSERT_TRUE(servicesAtPageEnd.has_value()) << "the page went with its view";
    EXPECT_TRUE(*servicesAtPageEnd) << "the page went while its services were still there";
}

TEST_F(MainWindow, RequestsFallBacksAndTheCrashBreadcrumb) {
    auto view = make();
    // Posting alone is not enough: the view hears the request through its executor, which moves
    // only when it is run here.
    auto post = [&](const char* name) {
        platform::runtime::NotificationCenter::defaultCenter().post({name, {}});
        vt.runUntilIdle();
    };
    EXPECT_EQ(recorded, std::vector<std::string>{"Dashboard"}) << "recorded once at the start";
    post("selectPolicyGroups");
    EXPECT_EQ(view->navigation().selectedItem(), NavigationItem::proxies) << "no policy group: the proxies page";
    pages.showsPolicyGroups = true;
    // The view does not watch the services' answer; the changed flag counts only once the view is
    // told to ask again.
    view->refreshSidebarPages();
    EXPECT_EQ(view->minimumHeight(), 542);
    post("selectPolicyGroups");
    EXPECT_EQ(view->navigation().selectedItem(), NavigationItem::policyGroups);
    ASSERT_NE(view->sidebarView().row(NavigationItem::policyGroups), nullptr);
    EXPECT_TRUE(view->sidebarView().row(NavigationItem::policyGroups)->isSelected()) << "the highlight follows";
    pages.showsPolicyGroups = false;
    // The selected page has just lost its row. The selection must move with it, or the window
    // would show a page that nothing in the sidebar stands for.
    view->refreshSidebarPages();
    EXPECT_EQ(view->navigation().selectedItem(), NavigationItem::proxies) << "the last group went";
    EXPECT_EQ(view->sidebarView().row(NavigationItem::policyGroups), nullptr);
    EXPECT_EQ(view->minimumHeight(), 510);
    post("selectDashboard");
    post("selectDashboard");
    post("selectProxies");
    // In order: the start, the fall-back to proxies, the policy groups once they exist, proxies
    // again when they go, the dashboard and proxies. The second request for the dashboard adds
    // nothing, which leaves six entries.
    EXPECT_EQ(recorded, (std::vector<std::string>{"Dashboard", "Proxies", "PolicyGroups", "Proxies", "Dashboard",
                                                  "Proxies"}))
        << "raw values, and nothing for a selection that changes nothing";

    view.reset();
    // The notification centre is shared and outlives the view, so a subscription left behind would
    // still be called here.
    post("selectDashboard");
    EXPECT_EQ(recorded.size(), 6u) << "a request after the view went reaches nothing";
}

TEST_F(MainWindow, APendingCrashNoticeIsShownHalfASecondAfterADisplayThenWhatsNew) {
    crashPending = true;
    auto view = make();
    view->show();
    QApplication::processEvents();
    // The two steps stand on either side of the half second: 0.49 is too early, and 0.49 + 0.02 =
    // 0.51 is past it.
    vt.advance(Seconds(0.49));
    EXPECT_EQ(noticesShown, 0);
    vt.advance(Seconds(0.02));
    EXPECT_EQ(noticesShown, 1);
    EXPECT_FALSE(crashPending) << "the key is removed before the notice shows";
    // Long enough for about thirty looks at the unanswered flag, and well past the delay, so
    // What's New is held back by the notice and not by time.
    vt.advance(Seconds(3));
    EXPECT_FALSE(view->whatsNew()) << "What's New waits for the answer";
    noticeAnswered = true;
    // One polling interval: the waiting notice wakes within it, sees the answer and returns.
    vt.advance(Seconds(0.1));
    ASSERT_TRUE(view->whatsNew());
    EXPECT_TRUE(view->whatsNew()->isFirstLook);
    EXPECT_EQ(view->whatsNew()->entries.size(), 4u);
    ASSERT_NE(view->whatsNewSheet(), nullptr);
    EXPECT_EQ(view->whatsNewSheet()->windowModality(), Qt::WindowModal);
    view->whatsNewSheet()->reject();
    QApplication::processEvents();
    EXPECT_FALSE(view->whatsNew()) << "dismissing the sheet clears it";

    // A second display finds nothing new.
    view->hide();
    view->show();
    QApplication::processEvents();
    // Twice the delay of a display, so a second presentation would have come by now.
    vt.advance(Seconds(1));
    EXPECT_FALSE(view->whatsNew());
    EXPECT_EQ(noticesShown, 1);
}

TEST_F(MainWindow, WhatsNewWaitsForTheLaunchPresentationAndThenComesAtOnce) {
    auto view = make(true);
    view->show();
    QApplication::processEvents();
    vt.advance(Seconds(1));
    EXPECT_FALSE(view->whatsNew());
    // Virtual time is not advanced between this call and the check, so What's New can pass only if
    // it is presented within the call itself.
    view->setLaunchPresentationPending(false);
    EXPECT_TRUE(view->whatsNew()) << "without the delay";
    EXPECT_EQ(noticesShown, 0);
    // A feature's button selects its page.
    ASSERT_NE(view->whatsNewSheet(), nullptr);
    view->whatsNewSheet()->findChildren<QPushButton*>().front()->click();
    // Waited for, not read at once, so the selection may also arrive through the event loop after
    // the click.
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return view->navigation().selectedItem() == NavigationItem::connections; }));
}

// A new look (the desktop's colour scheme, or light and dark chosen in the app) reaches the sidebar's
// texts, whose colours are set rather than inherited, whether or not a row was ever selected.
TEST_F(MainWindow, TheSidebarsTextsFollowANewPalette) {
    auto view = make();
    view->show();
    // The rows are fetched once and kept, so the same labels must take on each look; colours read
    // only when a row is built would fail here.
    const std::vector<SidebarRow*> rows = view->sidebarView().rows();
    ASSERT_GE(rows.size(), 2u);
    const QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(40, 40, 40));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    dark.setColor(QPalette::HighlightedText, QColor(250, 250, 250));
    // The original palette comes last, which tests the way back and also leaves the application as
    // it was found.
    for (const QPalette& look : {dark, original}) {
        QApplication::setPalette(look);
        QCoreApplication::processEvents();
        for (SidebarRow* row : rows) {
            // The colour is taken from the palette just applied, not from the label. The selected
            // row lies on the highlight and so uses the highlighted text's colour, the others the
            // window's.
            const QColor expected = look.color(row->isSelected() ? QPalette::HighlightedText : QPalette::WindowText);
            EXPECT_EQ(row->titleLabel().palette().color(QPalette::WindowText), expected) << row->titleLabel().text().toStdString();
        }
    }
}

TEST_F(MainWindow, TheToolbarAndTheSidebarToggle) {
    auto view = make();
    view->show();
    EXPECT_TRUE(view->toolbar().isVisible()) << "the window always has a toolbar";
    EXPECT_NE(view->toolbar().findChild<QWidget*>("toolbarPlaceholder"), nullptr);
    EXPECT_EQ(view->sidebarToggle().isVisible(), view->sidebarState().showsSidebarToggle());
    view->sidebarToggle().trigger();
    EXPECT_EQ(view->sidebarState().columnVisibility(), ColumnVisibility::detailOnly);
    EXPECT_FALSE(view->sidebarView().isVisible());
    // The toggle has to stay when the sidebar is hidden, since pressing it again is how this test
    // brings the sidebar back.
    EXPECT_TRUE(view->sidebarToggle().isVisible());
    view->sidebarToggle().trigger();
    EXPECT_TRUE(view->sidebarView().isVisible());
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Ctrl+1 onwards open the pages in sidebar order, each row's tool tip names its key, and the keys still
// work while the sidebar is hidden.
TEST_F(MainWindow, CtrlAndADigitOpensThePagesInSidebarOrder) {
    // With both optional pages there are eleven rows, one more than the digits can open, so the
    // row without a key is covered too.
    pages.showsPolicyGroups = true;
    pages.showsSubscriptions = true;
    auto view = make();
    view->show();
    // Key shortcuts reach only the active window, so the test waits for activation before it sends
    // any.
    view->activateWindow();
    ASSERT_TRUE(testsupport::windowActive(*view));
    std::vector<SidebarRow*> rows = view->sidebarView().rows();
    ASSERT_EQ(rows.size(), 11u);
    // The keyboard's order, not the numbers': 0 comes after 9 and opens the tenth row.
    const Qt::Key digits[] = {Qt::Key_1, Qt::Key_2, Qt::Key_3, Qt::Key_4, Qt::Key_5,
                              Qt::Key_6, Qt::Key_7, Qt::Key_8, Qt::Key_9, Qt::Key_0};
    for (std::size_t i = 0; i < 10; ++i) {
        const QString keys = QKeySequence(Qt::CTRL | digits[i]).toString(QKeySequence::NativeText);
        EXPECT_EQ(rows[i]->toolTip(), rows[i]->titleLabel().text() + " (" + keys + ")");
        QTest::keyClick(view.get(), digits[i], Qt::ControlModifier);
        EXPECT_EQ(view->navigation().selectedItem(), rows[i]->item()) << i;
    }
    for (std::size_t i = 10; i < rows.size(); ++i) EXPECT_TRUE(rows[i]->toolTip().isEmpty()) << "no key past the tenth";

    view->sidebarToggle().trigger();
    ASSERT_FALSE(view->sidebarView().isVisible());
    // The loop ended on the tenth page, so arriving at the second proves that the key worked with
    // the sidebar hidden.
    QTest::keyClick(view.get(), Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(view->navigation().selectedItem(), rows[1]->item()) << "the keys outlive a hidden sidebar";

    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
    // Fetched again after the language change, so the check does not depend on the earlier rows
    // having survived it.
    rows = view->sidebarView().rows();
    EXPECT_EQ(rows[0]->toolTip(), rows[0]->titleLabel().text() + " (" +
                                      QKeySequence(Qt::CTRL | Qt::Key_1).toString(QKeySequence::NativeText) + ")")
        << "the tool tip follows the language";
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Tab reaches the sidebar on its chosen page and the arrows move along it: the focus is on the row
// chosen, so a screen reader names the page, not a nameless column.
TEST_F(MainWindow, TheKeyboardsPlaceInTheSidebarIsTheChosenRow) {
    auto view = make();
    view->show();
    view->activateWindow();
    ASSERT_TRUE(testsupport::windowActive(*view));
    // The focus is given to the sidebar as a whole, and the name read next shows that it was
    // passed on to the selected row.
    view->sidebarView().setFocus(Qt::TabFocusReason);
    // Asks for the focused widget anew at each call, because every arrow key moves the focus to
    // another row. With no focus the name is empty and the comparison fails without a crash.
    auto focusName = [] {
        QWidget* focused = QApplication::focusWidget();
        return focused ? QAccessible::queryAccessibleInterface(focused)->text(QAccessible::Name) : QString();
    };
    EXPECT_EQ(focusName(), "Dashboard");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    // The arrows follow the rows as the sidebar lays them out, not the order of the raw values,
    // where connections comes after the dashboard.
    EXPECT_EQ(view->navigation().selectedItem(), NavigationItem::proxies);
    EXPECT_EQ(focusName(), "Proxies");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(view->navigation().selectedItem(), NavigationItem::dashboard);
    EXPECT_EQ(focusName(), "Dashboard");
}

// The toggle is a symbol only: a screen reader names it, in the language shown, and the keyboard reaches
// and presses it.
TEST_F(MainWindow, TheSidebarToggleIsNamedAndReachedByTheKeyboard) {
    auto view = make();
    view->show();
    view->activateWindow();
    ASSERT_TRUE(testsupport::windowActive(*view));
    // The toolbar makes its own button for the action. The name, the focus policy and the key
    // press all belong to that button, so it has to be looked up.
    QWidget* button = view->toolbar().widgetForAction(&view->sidebarToggle());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), "Toggle Sidebar");
    EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(view->sidebarState().columnVisibility(), ColumnVisibility::detailOnly);

    // The button found earlier is used again on purpose: its name must change in place with the
    // language.
    AppLanguage::setStoredChoice("zh-Hans");
    AppLanguage::applyToApplication();
    QApplication::processEvents();
    EXPECT_EQ(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name),
              AppLanguage::localized("Toggle Sidebar", AppLanguage::simplifiedChinese));
}

} // namespace
} // namespace muvelo
