// The list columns: the stored choices and widths (across a restart), the fit, and the header and rows
// laid out in it, on Qt's offscreen platform.
#include "app/uikit/ListColumnPreferences.h"
#include "app/uikit/ListColumnViews.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>

#include <memory>

namespace muvelo {
namespace {

using platform::defaults::UserDefaults;

enum class ProxyColumn { name, server, type, latency, actions };

// These strings are the ids by which the tests look columns up and which they expect in the stored
// lists, so renaming one changes the stored form. With no default case a compiler can warn about a
// column left out.
std::string_view rawValue(ProxyColumn column) {
    switch (column) {
    case ProxyColumn::name: return "name";
    case ProxyColumn::server: return "server";
    case ProxyColumn::type: return "type";
    case ProxyColumn::latency: return "latency";
    case ProxyColumn::actions: return "actions";
    }
    // Reached only for a value outside the enumerators; without it the function would end without
    // returning anything.
    return "";
}

// name is required; actions is fixed at 60.
std::vector<ListColumnSpec> proxyColumns() {
    // The three numbers are the width used without a stored one, the minimum and the maximum.
    // Latency is drawn at 104, stops at 60 when dragged narrower and stores 200 when set to 500.
    // Equal bounds make a column fixed: it has no handle and refuses a width.
    return {ListColumnSpec::of(ProxyColumn::name, "Name", 132, 100, 420, true),
            ListColumnSpec::of(ProxyColumn::server, "Server", 160, 70, 420),
            ListColumnSpec::of(ProxyColumn::type, "Type", 70, 50, 200, false, 2, ListColumnAlignment::center),
            ListColumnSpec::of(ProxyColumn::latency, "Latency", 104, 60, 200),
            ListColumnSpec::of(ProxyColumn::actions, "Actions", 60, 60, 60)};
}

struct ListColumns : ::testing::Test {
    void SetUp() override { testsupport::qtApplication(); }
    // Each call opens a new store on the same file, which is how the tests play a restart. Every
    // test has its own fixture and with it its own directory, so no stored choice passes from one
    // test to another.
    std::unique_ptr<UserDefaults> openDefaults() { return std::make_unique<UserDefaults>(dir.file("defaults.json")); }
    testsupport::TempDir dir;
};

TEST_F(ListColumns, ChoicesAndWidthsPersistAcrossARestartAndBadStoredValuesAreSkipped) {
    {
        // The store is declared before the preferences that refer to it, so it is destroyed after
        // them. Both are gone at the end of the block, and the next block knows only what reached
        // the file.
        auto defaults = openDefaults();
        ListColumnPreferences fresh("proxies", proxyColumns(), *defaults);
        // The required "name" is not in the set although it is shown; chosen() speaks of optional
        // columns alone.
        EXPECT_EQ(fresh.chosen(), (std::set<std::string>{"actions", "latency", "server", "type"}))
            << "without keys every optional column is chosen";
        EXPECT_TRUE(fresh.widths().empty());
        EXPECT_FALSE(defaults->stringArray(fresh.chosenKey())) << "creation writes nothing";
        EXPECT_EQ(fresh.chosenKey(), "listColumns.proxies.chosen");
        EXPECT_EQ(fresh.widthsKey(), "listColumns.proxies.widths");

        fresh.setChosen(false, "type");
        fresh.setWidth(300, "server");
        fresh.setWidth(500, "latency");
        EXPECT_EQ(fresh.widths().at("latency"), 200) << "a dragged width is clamped before it is stored";
        EXPECT_EQ(defaults->stringArray("listColumns.proxies.chosen"),
                  (std::vector<std::string>{"actions", "latency", "server"}))
            << "sorted raw values";
    }
    {
        auto defaults = openDefaults();
        ListColumnPreferences restarted("proxies", proxyColumns(), *defaults);
        EXPECT_EQ(restarted.chosen(), (std::set<std::string>{"actions", "latency", "server"}));
        EXPECT_EQ(restarted.widths(), (std::map<std::string, double>{{"latency", 200}, {"server", 300}}));
        // Hiding the last optional columns keeps only the required one after the next restart.
        for (const char* id : {"actions", "latency", "server"}) restarted.setChosen(false, id);
        // An empty list is not the same as no list. No key means that every optional column is
        // chosen, an empty array that all of them were hidden, so the array must be written even
        // when nothing is left in it.
        EXPECT_EQ(defaults->stringArray("listColumns.proxies.chosen"), std::vector<std::string>{});
    }
    {
        auto defaults = openDefaults();
        ListColumnPreferences restarted("proxies", proxyColumns(), *defaults);
        EXPECT_TRUE(restarted.chosen().empty());
        EXPECT_EQ(restarted.fit(false, 1000).columns.size(), 1u);
    }
    // Stored values that cannot be used: unknown and required names, widths of fixed or unknown columns
    // and widths outside their bounds (kept as stored, clamped where used).
    auto defaults = openDefaults();
    // "name" is dropped because it is required and "retired" because no column has that id, which
    // leaves "server".
    defaults->set("listColumns.proxies.chosen", std::vector<std::string>{"name", "retired", "server"});
    defaults->set("listColumns.proxies.widths",
                  std::map<std::string, double>{{"server", 500}, {"actions", 90}, {"retired", 10}});
    ListColumnPreferences odd("proxies", proxyColumns(), *defaults);
    EXPECT_EQ(odd.chosen(), std::set<std::string>{"server"});
    EXPECT_EQ(odd.widths(), (std::map<std::string, double>{{"server", 500}}));
    // The stored 500 stays in widths(), and only the fit brings it down to the maximum of 420.
    EXPECT_EQ(odd.fit(false, 1000).width("server"), 420);
    // Values of the wrong kind count as absent keys: all four optional columns are chosen and no
    // width is set.
    defaults->set("listColumns.proxies.chosen", "not an array");
    defaults->set("listColumns.proxies.widths", "not a dictionary");
    ListColumnPreferences wrongKinds("proxies", proxyColumns(), *defaults);
    EXPECT_EQ(wrongKinds.chosen().size(), 4u);
    EXPECT_TRUE(wrongKinds.widths().empty());
}

TEST_F(ListColumns, OperationsThatCannotApplyWriteNothingAndRestoringRemovesBothKeys) {
    auto defaults = openDefaults();
    ListColumnPreferences preferences("rules", proxyColumns(), *defaults);
    int chosenSignals = 0;
    int widthSignals = 0;
    QObject::connect(&preferences, &ListColumnPreferences::chosenChanged, [&] { ++chosenSignals; });
    QObject::connect(&preferences, &ListColumnPreferences::widthsChanged, [&] { ++widthSignals; });

    // Four calls that have to be refused: hiding a required column, choosing an unknown one, and
    // setting the width of a fixed and of an unknown one. Refused means no signal and no key in
    // the store.
    preferences.setChosen(false, "name");
    preferences.setChosen(true, "nothing");
    preferences.setWidth(90, "actions");
    preferences.setWidth(90, "nothing");
    EXPECT_EQ(chosenSignals + widthSignals, 0);
    EXPECT_FALSE(defaults->stringArray("listColumns.rules.chosen"));
    EXPECT_FALSE(defaults->numberDictionary("listColumns.rules.widths"));

    preferences.setChosen(true, "server");
    EXPECT_EQ(chosenSignals, 1) << "announced even when the column already was shown";
    preferences.setWidth(10, "name");
    EXPECT_EQ(preferences.widths().at("name"), 100) << "raised to the minimum";
    // Passing no value forgets the stored width, and the column goes back to the one in its
    // specification.
    preferences.setWidth(std::nullopt, "name");
    EXPECT_TRUE(preferences.widths().empty());
    EXPECT_EQ(defaults->numberDictionary("listColumns.rules.widths"), (std::map<std::string, double>{}))
        << "an empty dictionary is written, the key stays";
    // One signal for the width raised to 100 and one for forgetting it.
    EXPECT_EQ(widthSignals, 2);

    // Hides a column first so that restoring has something to undo. Unlike clearing the last
    // width, which leaves an empty dictionary behind, restoring removes the keys themselves.
    preferences.setChosen(false, "type");
    preferences.restoreDefaults();
    EXPECT_EQ(preferences.chosen().size(), 4u);
    EXPECT_FALSE(defaults->stringArray("listColumns.rules.chosen"));
    EXPECT_FALSE(defaults->numberDictionary("listColumns.rules.widths"));
    chosenSignals = widthSignals = 0;
    preferences.restoreDefaults();
    EXPECT_EQ(chosenSignals + widthSignals, 0) << "restoring what is already the default tells nobody";
}

TEST(ListColumnFitTest, SelectionStopsAtTheFirstColumnThatOverflowsAndOnlyRequiredOverflowShrinks) {
    // The columns differ only in id, width, minimum and whether they are required; the maximum of
    // 420 and the rest are the same for all.
    auto spec = [](const char* id, double width, double minimum, bool required) {
        return ListColumnSpec{id, id, width, minimum, 420, required, 1, ListColumnAlignment::leading};
    };
    const std::vector<ListColumnSpec> specs{spec("name", 132, 100, true), spec("a", 160, 70, false),
                                            spec("b", 70, 50, false), spec("c", 104, 60, false),
                                            spec("d", 20, 20, false)};
    const std::set<std::string> chosen{"a", "b", "c", "d"};
    struct Case {
        bool reordering;
        double available;
        std::vector<std::string> visible;
    };
    // 132, then 304, then 386; "c" would make 502 and hides "d" with it although "d" is narrow.
    for (const Case& c : {Case{false, 400, {"name", "a", "b"}}, Case{true, 400, {"name", "a"}},
                          Case{false, 1000, {"name", "a", "b", "c", "d"}}}) {
        // Each further column costs its width and a gap of 12. Reorder mode also reserves 30
        // points for the slot, so "a" ends at 334 and "b" would end at 416, over the 400
        // available. With 1000 all five fit, at 534.
        ListColumnFit fit = ListColumnFit::make(specs, chosen, {}, c.reordering, c.available);
        std::vector<std::string> visible;
        for (const auto& column : fit.columns) visible.push_back(column.id);
        EXPECT_EQ(visible, c.visible) << "available " << c.available << (c.reordering ? " in reorder mode" : "");
        // A column that is not shown has the width 0, so callers can ask for any id.
        EXPECT_EQ(fit.width("c"), c.visible.size() == 5 ? 104 : 0);
    }

    // No required column: the first chosen one costs its width plus a gap.
    EXPECT_TRUE(ListColumnFit::make({spec("a", 100, 50, false)}, {"a"}, {}, false, 111).columns.empty());
    // 100 and the gap of 12 make 112: a column that fits exactly is kept, and one point less hides
    // it.
    EXPECT_EQ(ListColumnFit::make({spec("a", 100, 50, false)}, {"a"}, {}, false, 112).columns.size(), 1u);

    // Required columns that need more than there is: all shown, shrunk by their slack, never below
    // their minimums.
    const std::vector<ListColumnSpec> required{spec("x", 200, 100, true), spec("y", 150, 130, true), spec("z", 90, 20, false)};
    // "z" is chosen but optional, and the required columns already overflow, so there is no room
    // left for it.
    ListColumnFit squeezed = ListColumnFit::make(required, {"z"}, {}, false, 300);
    ASSERT_EQ(squeezed.columns.size(), 2u);
    // 200 + 12 + 150 = 362, 62 too many, slacks 100 and 20.
    EXPECT_NEAR(squeezed.width("x"), 200 - 62 * 100.0 / 120, 1e-9);
    // Each column gives up a share of the 62 in proportion to its slack: "x" loses about 51.7 and
    // "y" about 10.3. That leaves 148.3 + 12 + 139.7 = 300.
    EXPECT_NEAR(squeezed.width("y"), 150 - 62 * 20.0 / 120, 1e-9);
    // With no space at all the shrinking stops when the slack is used up, so the columns stay at
    // their minimums and are wider than what is available.
    ListColumnFit floor = ListColumnFit::make(required, {}, {}, true, 0);
    EXPECT_EQ(floor.width("x"), 100);
    EXPECT_EQ(floor.width("y"), 130);
    EXPECT_EQ(ListColumnFit::availableWidth(20), 0);
    // 16 points of padding on each side are taken off, 432 - 32 = 400. A width below the padding,
    // such as 20, gives 0 and not a negative number.
    EXPECT_EQ(ListColumnFit::availableWidth(432), 400);
}

// Builds one cell for a column. The object name holds the column's id, and the label has no
// parent, so whoever calls this has to take it over.
QLabel* cellLabel(const ListColumnSpec& column) {
    auto* label = new QLabel(QString::fromStdString(column.id));
    label->setObjectName(QString::fromStdString(column.id));
    return label;
}

TEST_F(ListColumns, HeaderAndRowsPlaceEveryColumnAtTheSameXWithTheReorderSlotAndTheLastAtTheTrailingEdge) {
    auto defaults = openDefaults();
    ListColumnPreferences preferences("proxies", proxyColumns(), *defaults);
    QWidget page;
    page.resize(900, 200);
    auto* header = new ListColumnHeader(preferences, {}, &page);
    auto* row = new ListColumnsRow(cellLabel, &page);
    auto* other = new ListColumnsRow(cellLabel, &page);
    // One fit is computed and handed to the header and both rows, which is what lines the columns
    // up. The fit, the header and the rows' slots must be given the same reordering state, because
    // the slot's width is part of the fit.
    auto layOut = [&](bool reordering) {
        ListColumnFit fit = preferences.fit(reordering, ListColumnFit::availableWidth(page.width()));
        header->setFit(fit, reordering);
        for (ListColumnsRow* r : {row, other}) {
            r->setReorderSlot(reordering ? ListColumnsRow::ReorderSlot::grip : ListColumnsRow::ReorderSlot::none);
            r->setFit(fit);
        }
        header->setGeometry(0, 0, page.width(), header->sizeHint().height());
        // The rows carry the header's 16-point padding, as the pages give theirs.
        row->setGeometry(16, 40, page.width() - 32, 24);
        other->setGeometry(16, 70, page.width() - 32, 24);
    };
    page.show();
    for (bool reordering : {false, true}) {
        SCOPED_TRACE(reordering ? "reorder mode" : "plain");
        layOut(reordering);
        QApplication::processEvents();
        // The slot stands in front of the first column and moves it from 0 to 30.
        EXPECT_EQ(header->row().frame("name").x(), reordering ? 30 : 0);
        EXPECT_EQ(header->row().slotView() != nullptr, reordering);
        if (reordering) {
            // In a row the slot is a grip and needs a name for assistive technology; in the header
            // it only holds the space and stays unnamed.
            EXPECT_EQ(row->slotView()->accessibleName(), "Drag to reorder");
            EXPECT_TRUE(header->row().slotView()->accessibleName().isEmpty());
        }
        for (const char* id : {"name", "server", "type", "latency", "actions"}) {
            // Frames are relative to their own row, so the row's x is added on both sides. The
            // header sits at x 0 of the page, which makes the sums comparable.
            const int inHeader = header->row().frame(id).x() + header->row().x();
            EXPECT_EQ(inHeader, row->frame(id).x() + row->x()) << id;
            EXPECT_EQ(row->frame(id), other->frame(id)) << id;
        }
        // QRect::right() is the last pixel inside the rectangle, hence the + 1 before comparing
        // with a width.
        EXPECT_EQ(row->frame("actions").right() + 1, row->width()) << "the last column sits at the trailing edge";
        // The centred column's cell is centred in its frame.
        const QRect typeFrame = row->frame("type");
        const QRect typeCell = row->cell("type")->geometry();
        // Centres are whole pixels, so rounding may put them one apart.
        EXPECT_NEAR(typeCell.center().x(), typeFrame.center().x(), 1);
    }
    // A single column is at the trailing edge, the free space before it.
    preferences.restoreDefaults();
    // With the four optional columns hidden, the required one is the first and the last column at
    // once.
    for (const char* id : {"server", "type", "latency", "actions"}) preferences.setChosen(false, id);
    layOut(false);
    EXPECT_EQ(row->frame("name").right() + 1, row->width());
    EXPECT_EQ(row->cell("server"), nullptr) << "a hidden column's cell goes";
}

TEST_F(ListColumns, DraggingAHandleStoresFromTheDrawnWidthAndADoubleClickForgetsIt) {
    auto defaults = openDefaults();
    ListColumnPreferences preferences("proxies", proxyColumns(), *defaults);
    ListColumnHeader header(preferences);
    header.resize(900, 40);
    // Closes the loop that a page provides: a drag stores a width, widthsChanged computes a new
    // fit from it, and the header is laid out again. The first call below is made by hand because
    // no signal has come yet.
    auto relayout = [&] { header.setFit(preferences.fit(false, ListColumnFit::availableWidth(900)), false); };
    QObject::connect(&preferences, &ListColumnPreferences::widthsChanged, relayout);
    relayout();
    header.show();
    ASSERT_TRUE(testsupport::windowExposed(header));
    EXPECT_EQ(header.handle("actions"), nullptr) << "a fixed-width column has no handle";
    QWidget* handle = header.handle("latency");
    ASSERT_NE(handle, nullptr);
    // The gap is 12 wide, so its middle is 6 after the column. For a rectangle of even width
    // QRect::center() gives the pixel left of the middle, hence 5.
    EXPECT_EQ(handle->geometry().center().x() - (header.row().x() + header.row().frame("latency").right() + 1), 6 - 1)
        << "centred in the gap after its column";

    const QPoint start(5, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    QTest::mouseMove(handle, start + QPoint(40, 0));
    // The drag starts from the drawn width, as no width is stored before it: 104 + 40 = 144.
    EXPECT_EQ(preferences.widths().at("latency"), 144) << "104 drawn plus 40";
    EXPECT_EQ(header.row().frame("latency").width(), 144);
    // Far to the left of the press; the width would be negative without the minimum of 60.
    QTest::mouseMove(handle, start + QPoint(-400, 0));
    EXPECT_EQ(preferences.widths().at("latency"), 60) << "stops at the minimum";
    QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(-400, 0));
    // Only the dragged column gets an entry; the others keep following their specifications.
    EXPECT_EQ(defaults->numberDictionary("listColumns.proxies.widths"), (std::map<std::string, double>{{"latency", 60}}));

    // The handle is asked for again, since the header has been laid out several times since the
    // press.
    QTest::mouseDClick(header.handle("latency"), Qt::LeftButton, {}, start);
    EXPECT_TRUE(preferences.widths().empty());
    EXPECT_EQ(defaults->numberDictionary("listColumns.proxies.widths"), (std::map<std::string, double>{}));
    EXPECT_EQ(header.row().frame("latency").width(), 104);
}

TEST_F(ListColumns, TheColumnsMenuListsOnlyOptionalColumnsAndFollowsTheChoice) {
    auto defaults = openDefaults();
    ListColumnPreferences preferences("policyGroups", proxyColumns(), *defaults);
    ListColumnsMenu menu(preferences);
    // The menu is turned into short texts so that one comparison covers order, check marks and the
    // separator: "*" marks a checked entry and "|" the separator. "Name" must not appear, as it
    // cannot be hidden.
    std::vector<std::string> entries;
    for (QAction* action : menu.columnsMenu().actions()) {
        entries.push_back(action->isSeparator() ? "|" : action->text().toStdString() + (action->isChecked() ? "*" : ""));
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"Server*", "Type*", "Latency*", "Actions*", "|", "Restore Defaults"}));
    EXPECT_EQ(menu.toolTip(), "Columns");
    // The entries are reached by position: 0 is Server, 1 is Type and the last is Restore
    // Defaults. A change to the order in proxyColumns() moves them.
    menu.columnsMenu().actions()[1]->trigger();
    EXPECT_FALSE(preferences.chosen().contains("type"));
    preferences.setChosen(false, "server");
    EXPECT_FALSE(menu.columnsMenu().actions()[0]->isChecked()) << "the menu follows a change made elsewhere";
    menu.columnsMenu().actions().back()->trigger();
    EXPECT_EQ(preferences.chosen().size(), 4u);
    EXPECT_TRUE(menu.columnsMenu().actions()[1]->isChecked());

    ListReorderToggle toggle;
    EXPECT_TRUE(toggle.isCheckable());
    EXPECT_EQ(toggle.accessibleName(), "Reorder");
    EXPECT_EQ(toggle.toolTip(), "Reorder\nAlt+Up and Alt+Down move the selected row.") << "the tip names the keys";
    ListEmptyCell empty;
    EXPECT_EQ(empty.text(), QString::fromUtf8("\u2014"));
}

} // namespace
} // namespace muvelo
