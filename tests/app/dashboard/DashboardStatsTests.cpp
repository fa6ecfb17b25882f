// The dashboard's statistics: the entries by what the store holds, the widths a row gives its columns,
// the card's one row or two by its width, and what a click on a column or its plus does.
#include "app/dashboard/DashboardStats.h"
#include "app/dashboard/DashboardStatsCard.h"
#include "app/dashboard/DashboardSummary.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/shell/AppLanguage.h"
#include "app/window/AppNavigation.h"
#include "tests/app/dashboard/DashboardStoreFixture.h"
#include "tests/support/QtApplication.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

// The equal share of 600 among three is 200. A column that needs 300 keeps it, and the other two
// split the remaining 300 into 150 each. When the needs add up to more than the row, as 150 + 250
// + 240 = 640 does, the widths stay as needed and exceed the total. No columns give no widths.
TEST(DashboardStatColumnWidths, ShareTheRowButKeepWhatEachNeeds) {
    struct Row {
        std::vector<double> natural;
        double total;
        std::vector<double> widths;
    };
    const Row rows[] = {
        {{120, 200, 110}, 600, {200, 200, 200}},
        {{120, 300, 110}, 600, {150, 300, 150}},
        {{150, 250, 240}, 600, {150, 250, 240}},
        {{}, 600, {}},
        {{100, 100}, 900, {450, 450}},
    };
    for (const Row& row : rows) EXPECT_EQ(dashboardStatColumnWidths(row.natural, row.total), row.widths) << row.total;
}

// Stands in for the add sheets: a call opens nothing and appends a word instead, so one vector
// shows both which sheet was asked for and in what order.
struct RecordedLibrary final : DashboardLibrary {
    std::vector<std::string> opened;
    void openAddProxy(QWidget*) override { opened.push_back("proxy"); }
    void openAddSubscription(QWidget*) override { opened.push_back("subscription"); }
    void openAddPolicyGroup(QWidget*) override { opened.push_back("policy group"); }
    void openAddRule(QWidget*) override { opened.push_back("rule"); }
    void openAddConfiguration(QWidget*) override { opened.push_back("configuration"); }
};

// Puts a summary on top of the store fixture. The application object comes first and the language
// is pinned to English, because the expected page titles are English text; TearDown puts the
// choice back to "system" before the store goes.
struct Stats : dashboardtest::StoreFixture {
    DashboardSummary summary;
    void SetUp() override {
        testsupport::qtApplication();
        StoreFixture::SetUp();
        AppLanguage::setStoredChoice("en");
    }
    void TearDown() override {
        AppLanguage::setStoredChoice("system");
        StoreFixture::TearDown();
    }
    // Flattens the statistics to one string per entry, title, count and a plus if it can add, so
    // that a single comparison covers order, numbers and buttons. Two rules read "Rules 2 +".
    std::vector<std::string> pages() {
        std::vector<std::string> names;
        for (const DashboardStat& stat : dashboardStats(summary))
            names.push_back(std::string(title(stat.page)) + " " + std::to_string(stat.count) + (stat.add == DashboardStatAdd::none ? "" : " +"));
        return names;
    }
};

// The rules are counted as the Rules page shows them: a child rule, shown wherever there is one, is
// counted with its parent. Subscriptions and policy groups show with none too: their pluses are where
// a first one is added (the Policy Groups page adds none).
TEST_F(Stats, SubscriptionsAndGroupsShowAlwaysWithTheirPlusAndTheRulesCountTakesInChildRules) {
    const AppConfiguration work = configuration("Work", true, 0);
    auto parent = rule(work.id(), "org.example.app");
    proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    context.save();
    // Started once, after the first save. The later saves reach the summary without another start,
    // but runUntilIdle has to run before the pages are read again.
    summary.start(container);
    vt.runUntilIdle();
    EXPECT_EQ(pages(), (std::vector<std::string>{"Proxies 1 +", "Subscriptions 0 +", "Policy Groups 0 +", "Rules 1 +", "Configurations 1 +"}));
    // Passing the parent's id makes this a child rule; the count goes from 1 to 2 although only
    // one top-level rule exists.
    rule(work.id(), "org.example.app.helper", parent->id());
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(pages(), (std::vector<std::string>{"Proxies 1 +", "Subscriptions 0 +", "Policy Groups 0 +", "Rules 2 +", "Configurations 1 +"}));
    ProxyGroupProfile::Values group;
    group.name = "Fallback";
    ProxyGroupProfile::insert(context, group);
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(pages(), (std::vector<std::string>{"Proxies 1 +", "Subscriptions 0 +", "Policy Groups 1 +", "Rules 2 +",
                                                      "Configurations 1 +"}));
}

TEST_F(Stats, FourOrMoreThatDoNotFitGoInTwoRowsAndAClickOpensItsPageOrItsSheet) {
    AppNavigation navigation;
    RecordedLibrary library;
    DashboardStatsCard card(navigation, &library);
    // The tooltip text and colour are the same for every entry, so the tooltip check further down
    // is meaningful for the proxies column alone.
    const auto stat = [](NavigationItem page, std::int64_t count, DashboardStatAdd add) {
        return DashboardStat{page, count, QColor(Qt::blue), "Add Proxy", add};
    };
    card.setStats({stat(NavigationItem::proxies, 1234, DashboardStatAdd::proxy), stat(NavigationItem::subscriptions, 2, DashboardStatAdd::subscription),
                   stat(NavigationItem::policyGroups, 3, DashboardStatAdd::policyGroup), stat(NavigationItem::rules, 4, DashboardStatAdd::rule),
                   stat(NavigationItem::configurations, 5, DashboardStatAdd::configuration)});
    // Wide enough for five columns in one row. Events are processed after a resize so that the
    // layout has caught up before rowCount and the dividers are read.
    card.resize(2000, 200);
    card.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(card.columns().size(), 5u);
    EXPECT_EQ(card.rowCount(), 1);
    // A count above a thousand is used because a smaller one would show no separator.
    EXPECT_EQ(card.columns()[0]->countText(), "1,234") << "grouped as the locale groups";
    std::vector<bool> dividers;
    for (const auto* column : card.columns()) dividers.push_back(column->hasLeadingDivider());
    EXPECT_EQ(dividers, (std::vector<bool>{false, true, true, true, true}));
    // Too narrow for five side by side, so they break into three and two. The column at index 3
    // now begins the second row and loses the divider it had at full width.
    card.resize(300, 200);
    QCoreApplication::processEvents();
    EXPECT_EQ(card.rowCount(), 2) << "three, then two";
    dividers.clear();
    for (const auto* column : card.columns()) dividers.push_back(column->hasLeadingDivider());
    EXPECT_EQ(dividers, (std::vector<bool>{false, true, true, false, true})) << "each row's first has none";

    std::vector<bool> pluses;
    for (const auto* column : card.columns()) pluses.push_back(column->addButton() != nullptr);
    EXPECT_EQ(pluses, (std::vector<bool>{true, true, true, true, true}));
    EXPECT_EQ(card.columns()[0]->addButton()->toolTip(), "Add Proxy");
    // The pluses are clicked in column order, which the recorded words must repeat. That the
    // selected page is still the dashboard afterwards shows that a click on a plus does not also
    // count as a click on its column.
    for (auto* column : card.columns()) column->addButton()->click();
    EXPECT_EQ(library.opened, (std::vector<std::string>{"proxy", "subscription", "policy group", "rule", "configuration"}));
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::dashboard) << "a plus opens no page";
    // Index 3 is the rules column; clicked outside its plus, it navigates.
    card.columns()[3]->click();
    EXPECT_EQ(navigation.selectedItem(), NavigationItem::rules);

    // The entry still asks for an add button, so its absence is due to the null library alone.
    DashboardStatsCard bare(navigation, nullptr);
    bare.setStats({stat(NavigationItem::proxies, 1, DashboardStatAdd::proxy)});
    EXPECT_EQ(bare.columns()[0]->addButton(), nullptr) << "nothing to open a sheet with";
    EXPECT_EQ(bare.rowCount(), 1) << "fewer than four stay in one row";
}

} // namespace
} // namespace muvelo
