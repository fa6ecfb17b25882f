// The Traffic table as a model over its lines: a reload with other counts for the same lines rewrites
// their texts in place (no line remade), one with the same rows changes nothing, and opening a row
// remakes the lines with its children under it; the disclosure opens on a click, the uncounted rule
// keeps its note, and the table is as tall as its lines.
#include "app/traffic/TrafficPageView.h"
#include "app/traffic/TrafficTableView.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStyleOptionViewItem>
#include <QPainter>
#include <QImage>
#include <QMouseEvent>

#include <string>
#include <vector>

namespace muvelo {
namespace {

struct TableSources : TrafficPageSources {
    std::optional<UUID> activeConfigurationID() override { return std::nullopt; }
    std::vector<TrafficRuleSummary> ruleSummaries() override { return {}; }
    std::vector<TrafficProxySummary> proxySummaries() override { return {}; }
    std::optional<App> resolvedApp(const std::string& key) override {
        if (key == "org.mozilla.firefox") return App{"Firefox", QIcon()};
        return std::nullopt;
    }
};

std::vector<TrafficTableRow> tableRows(std::uint64_t up) {
    using R = TrafficTableRow;
    std::vector<R> apps = {R("/browser/firefox", R::Process{"org.mozilla.firefox"}, TrafficCounts{up, 2048, 2}),
                           R("/browser/unknown", R::Process{"unknown"}, TrafficCounts{1, 1, 1})};
    return {R("/browser", R::Named{"Browser"}, TrafficCounts{up + 1, 2049, 3}, apps),
            R("/tool", R::Named{"Direct tool"}, std::nullopt),
            R("/default", R::DefaultRoute{}, TrafficCounts{0, 0, 0})};
}

QString cell(TrafficTableView& table, int row, int column, int role = Qt::DisplayRole) {
    return table.lineModel().index(row, column).data(role).toString();
}

TEST(TrafficTable, CountsChangeInPlaceAndOpeningRemakesTheLines) {
    testsupport::qtApplication();
    TableSources sources;
    TrafficTableView table(sources);
    table.resize(800, 400);
    table.show();
    int resets = 0;
    int changes = 0;
    QObject::connect(&table.lineModel(), &QAbstractItemModel::modelReset, [&resets] { ++resets; });
    QObject::connect(&table.lineModel(), &QAbstractItemModel::dataChanged, [&changes] { ++changes; });
    table.setRows(tableRows(1024), "en_US");
    EXPECT_EQ(table.shownIDs(), (std::vector<std::string>{"/browser", "/tool", "/default"}));
    EXPECT_EQ(cell(table, 0, TrafficTableModel::name), "Browser");
    EXPECT_EQ(cell(table, 0, TrafficTableModel::upload), "1 KB");
    EXPECT_EQ(cell(table, 0, TrafficTableModel::download), "2 KB");
    EXPECT_EQ(cell(table, 0, TrafficTableModel::connectionCount), "3");
    EXPECT_EQ(cell(table, 2, TrafficTableModel::name), "Default");
    // The uncounted rule shows its note over the three figures.
    EXPECT_EQ(cell(table, 1, TrafficTableModel::upload), "");
    EXPECT_EQ(table.columnSpan(1, TrafficTableModel::upload), 3);
    QWidget* note = table.indexWidget(table.lineModel().index(1, TrafficTableModel::upload));
    ASSERT_NE(note, nullptr);
    ASSERT_NE(note->findChild<QLabel*>(), nullptr);
    EXPECT_EQ(note->findChild<QLabel*>()->text(), "Not Counted");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(table.height(), 120) << "three lines keep the least height";

    // Other counts for the same lines: texts rewritten, no line remade, the note kept.
    table.setRows(tableRows(3 * 1024), "en_US");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(cell(table, 0, TrafficTableModel::upload), "3 KB");
    EXPECT_EQ(table.indexWidget(table.lineModel().index(1, TrafficTableModel::upload)), note);
    // The same rows again change nothing.
    table.setRows(tableRows(3 * 1024), "en_US");
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(changes, 1);

    // A click on the disclosure opens the row: its children follow it, one level in.
    const QRect first = table.visualRect(table.lineModel().index(0, TrafficTableModel::name));
    const QPoint disclosure(first.left() + 16 + 7, first.center().y());
    QMouseEvent press(QEvent::MouseButtonPress, disclosure, table.viewport()->mapToGlobal(disclosure), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, disclosure, table.viewport()->mapToGlobal(disclosure), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(table.viewport(), &press);
    QApplication::sendEvent(table.viewport(), &release);
    EXPECT_EQ(table.shownIDs(), (std::vector<std::string>{"/browser", "/browser/firefox", "/browser/unknown", "/tool", "/default"}));
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(table.lineModel().index(1, 0).data(TrafficTableModel::depthRole).toInt(), 1);
    EXPECT_EQ(cell(table, 1, TrafficTableModel::name), "Firefox");
    EXPECT_EQ(cell(table, 1, TrafficTableModel::name, Qt::ToolTipRole), "org.mozilla.firefox");
    EXPECT_TRUE(table.lineModel().index(1, 0).data(Qt::DecorationRole).canConvert<QIcon>()) << "the placeholder icon";
    EXPECT_EQ(cell(table, 2, TrafficTableModel::name), "Unknown");
    EXPECT_TRUE(table.lineModel().index(2, 0).data(TrafficTableModel::secondaryRole).toBool());
    EXPECT_EQ(cell(table, 0, TrafficTableModel::name, Qt::AccessibleDescriptionRole), "Collapse");
    EXPECT_EQ(table.columnSpan(3, TrafficTableModel::upload), 3) << "the note moves with its line";
    EXPECT_EQ(table.columnSpan(1, TrafficTableModel::upload), 1);
    EXPECT_EQ(table.height(), 5 * TrafficTableView::lineHeight + 8);

    // A click beside the disclosure opens nothing; toggling again closes the row.
    const QPoint beside(first.left() + 200, first.center().y());
    QMouseEvent elsewhere(QEvent::MouseButtonRelease, beside, table.viewport()->mapToGlobal(beside), Qt::LeftButton,
                          Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(table.viewport(), &elsewhere);
    EXPECT_EQ(table.shownIDs().size(), 5u);
    table.toggle("/browser");
    EXPECT_EQ(table.shownIDs(), (std::vector<std::string>{"/browser", "/tool", "/default"}));
}

// The line the keyboard is on shows: the cell that has the focus is drawn apart from the same cell
// without it, so Up, Down and Space act on a line the user can see.
TEST(TrafficTable, TheLineWithTheKeyboardFocusIsMarked) {
    testsupport::qtApplication();
    TableSources sources;
    TrafficTableView table(sources);
    table.resize(800, 400);
    table.show();
    table.setRows(tableRows(1024), "en_US");
    const QModelIndex index = table.lineModel().index(0, TrafficTableModel::name);
    const auto drawn = [&](bool focused) {
        QStyleOptionViewItem option;
        option.initFrom(&table);
        option.rect = QRect(0, 0, table.columnWidth(TrafficTableModel::name), TrafficTableView::lineHeight);
        option.font = table.font();
        option.fontMetrics = QFontMetrics(option.font);
        option.widget = &table;
        option.state = QStyle::State_Enabled | (focused ? QStyle::State_HasFocus : QStyle::State_None);
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        table.itemDelegate()->paint(&painter, option, index);
        return image;
    };
    EXPECT_NE(drawn(true), drawn(false));
}

// Two lines of one name are told apart: a rule (or outbound) that is gone says so beside its name,
// its re-made namesake says nothing; an app's row and its processes', and two processes of one app,
// each name their program. Lines of their own name say nothing more.
TEST(TrafficTable, TwinsOfOneNameAreToldApart) {
    testsupport::qtApplication();
    const UUID gone = *UUID::fromString("0A000000-0000-4000-8000-000000000001");
    const UUID twin = *UUID::fromString("0B000000-0000-4000-8000-000000000002");
    struct Sources final : TableSources {
        std::optional<std::set<UUID>> existing;
        std::optional<App> resolvedApp(const std::string& key) override {
            if (key == "org.mozilla.firefox" || key == "/usr/lib/firefox/firefox-bin" || key == "/opt/firefox/firefox-bin")
                return App{"Firefox", QIcon()};
            if (key == "org.example.Editor") return App{"Editor", QIcon()};
            return std::nullopt;
        }
        std::optional<std::set<UUID>> existingSubjects() override { return existing; }
    } sources;
    using R = TrafficTableRow;
    const TrafficCounts some{10, 20, 1};
    const std::vector<R> processes = {R("/org.mozilla.firefox/org.mozilla.firefox", R::Process{"org.mozilla.firefox"}, some),
                                      R("/org.mozilla.firefox//usr/lib/firefox/firefox-bin", R::Process{"/usr/lib/firefox/firefox-bin"}, some),
                                      R("/org.mozilla.firefox//opt/firefox/firefox-bin", R::Process{"/opt/firefox/firefox-bin"}, some)};
    const std::vector<R> rows = {R("/" + gone.uuidString(), R::Named{"Browser"}, some), R("/" + twin.uuidString(), R::Named{"Browser"}, some),
                                 R("/org.mozilla.firefox", R::Process{"org.mozilla.firefox"}, some, processes),
                                 R("/org.example.Editor", R::Process{"org.example.Editor"}, some)};
    struct Row {
        const char* name;
        std::optional<std::set<UUID>> existing;
        std::vector<std::string> details;  // by line, the app's row open
    };
    const Row cases[] = {
        {"the gone rule is said to be gone", std::set<UUID>{twin},
         {"Deleted", "", "org.mozilla.firefox", "org.mozilla.firefox", "/usr/lib/firefox/firefox-bin", "/opt/firefox/firefox-bin", ""}},
        {"what exists cannot be read: nothing is said to be gone", std::nullopt,
         {"", "", "org.mozilla.firefox", "org.mozilla.firefox", "/usr/lib/firefox/firefox-bin", "/opt/firefox/firefox-bin", ""}},
    };
    for (const Row& c : cases) {
        SCOPED_TRACE(c.name);
        sources.existing = c.existing;
        TrafficTableView table(sources);
        table.resize(800, 400);
        table.show();
        table.setRows(rows, "en_US");
        table.toggle("/org.mozilla.firefox");
        std::vector<std::string> details;
        for (int line = 0; line < table.lineModel().rowCount(); ++line)
            details.push_back(cell(table, line, TrafficTableModel::name, TrafficTableModel::detailRole).toStdString());
        EXPECT_EQ(details, c.details);
        EXPECT_EQ(cell(table, 0, TrafficTableModel::name, Qt::AccessibleTextRole).toStdString(),
                  c.existing ? "Browser, Deleted" : "Browser")
            << "a screen reader hears it too";
    }
    // A rule deleted while the same rows stay shown is said to be gone at the next reload.
    sources.existing = std::set<UUID>{gone, twin};
    TrafficTableView table(sources);
    table.setRows(rows, "en_US");
    EXPECT_EQ(cell(table, 0, TrafficTableModel::name, TrafficTableModel::detailRole), "");
    sources.existing = std::set<UUID>{twin};
    table.setRows(rows, "en_US");
    EXPECT_EQ(cell(table, 0, TrafficTableModel::name, TrafficTableModel::detailRole), "Deleted");
}

} // namespace
} // namespace muvelo
