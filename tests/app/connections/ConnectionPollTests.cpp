// The connections page over a sequence of polls: the model merges each batch off its own executor and
// stores batches in the order they came, and the list follows with changes of the differing rows
// only (new rows inserted, gone ones removed, changed ones redrawn, reordered ones moved), a bounded
// number per turn, keeping the selected entry selected and the search applied.
#include "app/connections/ConnectionsView.h"
#include "app/connections/ConnectionsViewModel.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QListView>

#include <functional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// The number goes into the last twelve digits, zero-padded, so pollID(42) ends in 000000000042.
// That group starts at character 24 of the text, which is where shown() and selected() read the
// number back. n must not be negative: a minus sign is no UUID digit, and the result is
// dereferenced unchecked.
UUID pollID(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
    return *UUID::fromString(text);
}

// A TCP row without a host name: it never folds into a neighbour.
ConnectionLogDTO polled(int n, std::string destination = "203.0.113.7:443") {
    ConnectionLogDTO log;
    log.id = pollID(n);
    // A larger n is a later time, so the order of the numbers is also the order of age.
    log.timestamp = Date{1e8 + n};
    log.bundleID = "org.example.app";
    log.protocolType = "TCP";
    log.destination = std::move(destination);
    return log;
}

// Both ends are included and the oldest row comes first; a first above last gives no rows.
std::vector<ConnectionLogDTO> polledRange(int first, int last) {
    std::vector<ConnectionLogDTO> rows;
    for (int n = first; n <= last; ++n) rows.push_back(polled(n));
    return rows;
}

// The fetch brings no rows, so what a test sees comes only from its own takeBatch and
// setConnections calls.
struct PollCore final : ConnectionsViewModel::Core {
    bool isRunning() const override { return false; }
    asio::awaitable<std::vector<ConnectionLogDTO>> fetchLogs() override { co_return std::vector<ConnectionLogDTO>{}; }
    asio::awaitable<void> setLogging(bool) override { co_return; }
    asio::awaitable<void> setDiscoveryMode(bool, std::optional<OutboundReference>, std::optional<Date>) override { co_return; }
};
struct PollSettings final : ConnectionsViewModel::Settings {
    std::optional<bool> loggingEnabled() const override { return std::nullopt; }
    void setLoggingEnabled(bool) override {}
    std::optional<std::string> discoveryFallbackKind() const override { return std::nullopt; }
    std::optional<std::string> discoveryFallbackProxyID() const override { return std::nullopt; }
    void setDiscoveryFallback(const std::string&, const std::optional<std::string>&) override {}
};
struct PollSources final : ConnectionAppLabel::Sources {
    std::optional<ResolvedApp> resolveApp(const std::string&) override { return std::nullopt; }
    ConnectionAppLabel::PathKind pathKind(const std::string&) override { return {}; }
};
struct PollRules final : ConnectionRuleCatalog {
    std::vector<Rule> rules() override { return {}; }
};
struct PollAdding final : ConnectionRuleAdding {
    void addRule(QWidget*, const std::string&, const std::optional<std::string>&) override {}
};
struct PollFallbacks final : ConnectionDiscoveryFallbacks {
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override { return {}; }
    bool defaultLeadsToDirect() override { return false; }
    std::optional<std::string> entryName(const UUID&) override { return std::nullopt; }
    // Hands out a reference to the member below, so this object has to outlive any use of the
    // sheet.
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return alert; }
    DiscoveryFallbackSheet::AlertConfirmation alert;
};

// What the list was told during one step, by kind of change, in rows.
struct ListChanges {
    int inserted = 0, removed = 0, moved = 0, changed = 0, resets = 0;
    // Equality covers the five counters together, so a step that expects two insertions also fails
    // on a stray move or a reset.
    friend bool operator==(const ListChanges&, const ListChanges&) = default;
};
// Lets a failed comparison print the counts by name; it stands in the struct's namespace so that
// the test library finds it.
std::ostream& operator<<(std::ostream& out, const ListChanges& c) {
    return out << "inserted " << c.inserted << ", removed " << c.removed << ", moved " << c.moved << ", changed " << c.changed
               << ", resets " << c.resets;
}

// Members are built in this order and destroyed in reverse: the page goes before the model it
// shows, and the executor and its clock go last.
struct PollPage {
    platform::runtime::testing::VirtualTimeExecutor vt;
    PollSettings settings;
    PollSources sources;
    EncryptedDNSDetector detector{vt.clock()};
    // Both executor arguments are the same virtual one, so a single runUntilIdle() runs the
    // merging and the storing that follows it.
    ConnectionsViewModel model{std::make_shared<PollCore>(), settings, sources, detector, vt.executor(), vt.executor(), vt.clock(), "own"};
    PollRules rules;
    PollAdding adding;
    PollFallbacks fallbacks;
    ConnectionsView page{model, rules, adding, fallbacks};
    ListChanges changes;

    // The counters are connected after the page is built and shown, so its first filling is not
    // counted. Qt gives row ranges with both ends included, hence b - a + 1: rows 0 to 2 count as
    // three.
    PollPage() {
        page.resize(900, 500);
        page.show();
        ConnectionEntriesModel& list = page.entries();
        QObject::connect(&list, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int a, int b) { changes.inserted += b - a + 1; });
        QObject::connect(&list, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int a, int b) { changes.removed += b - a + 1; });
        QObject::connect(&list, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int a, int b, const QModelIndex&, int) { changes.moved += b - a + 1; });
        QObject::connect(&list, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& a, const QModelIndex& b) { changes.changed += b.row() - a.row() + 1; });
        QObject::connect(&list, &QAbstractItemModel::modelReset, [this] { ++changes.resets; });
    }
    // The model's work, then the list's turns, to their end.
    bool settle() {
        // The order matters: the virtual executor has to deliver the model's result before the
        // list has anything to follow. The list's turns run as Qt events, which the virtual
        // executor does not drive.
        vt.runUntilIdle();
        return testsupport::eventuallyProcessingEvents([&] { return !model.isBuilding() && page.entries().isCurrent(); });
    }
    std::vector<int> shown() {
        std::vector<int> ids;
        for (int row = 0; row < page.entries().rowCount(); ++row) ids.push_back(std::stoi(page.entries().entry(row).id.uuidString().substr(24)));
        return ids;
    }
    // Looks the entry up by id because its row changes from step to step. When n is not shown, the
    // selection stays as it was.
    void select(int n) {
        for (int row = 0; row < page.entries().rowCount(); ++row) {
            if (page.entries().entry(row).id == pollID(n)) {
                page.list().selectionModel()->select(page.entries().index(row), QItemSelectionModel::ClearAndSelect);
            }
        }
    }
    std::optional<int> selected() {
        const QModelIndexList rows = page.list().selectionModel()->selectedIndexes();
        // No selection and several selected rows both read as nullopt, so a lost selection cannot
        // pass for a kept one.
        if (rows.size() != 1) return std::nullopt;
        return std::stoi(page.entries().entry(rows.front().row()).id.uuidString().substr(24));
    }
};

// Counts up or down as the ends ask, both included: numbers(3, 1) gives 3, 2, 1. Equal ends give
// one number.
std::vector<int> numbers(int first, int last) {
    std::vector<int> out;
    for (int n = first; first <= last ? n <= last : n >= last; first <= last ? ++n : --n) out.push_back(n);
    return out;
}

std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The steps run on one page and build on each other: each starts from the rows, order and search
// the previous one left. Inserting or reordering a step changes what the later ones should expect.
TEST(ConnectionPolls, EachPollChangesOnlyTheRowsThatDiffer) {
    testsupport::qtApplication();
    struct Step {
        const char* what;
        std::function<void(ConnectionsViewModel&)> act;
        std::vector<int> shown;
        ListChanges changes;
        // The entry selected before the step, and the one selected after it.
        int select;
        std::optional<int> selected;
    };
    // The rows are captured by value because the step runs long after this call has returned.
    auto poll = [](std::vector<ConnectionLogDTO> rows) { return [rows](ConnectionsViewModel& m) { m.takeBatch(rows); }; };
    // Id and time equal those of polled(n) and only the proxy name differs, so the list should
    // redraw the row instead of inserting one.
    auto changedRow = [](int n) {
        ConnectionLogDTO row = polled(n);
        row.proxyName = "dante";
        return row;
    };
    // Builds a whole new set of filters and replaces the old one, so an empty list of terms clears
    // the search.
    auto search = [](std::vector<std::string> terms) {
        return [terms](ConnectionsViewModel& m) {
            ConnectionSearchFilters filters;
            for (const std::string& term : terms) filters.commit(term);
            m.setFilters(filters);
        };
    };
    // Counts read inserted, removed, moved, changed, resets. Going from 5 4 3 2 1 to 1 5 2 4 3
    // takes two moves: 1 to the top, then 2 above 4. At the limit, eight rows plus the 993 from 9
    // to 1001 make 1001, one over a thousand, so the last row, 3, goes: 993 inserted, 1 removed.
    const std::vector<Step> steps{
        {"the first poll: its rows newest first", poll(polledRange(1, 3)), {3, 2, 1}, {3, 0, 0, 0, 0}, 0, std::nullopt},
        {"new rows go on top", poll(polledRange(4, 5)), {5, 4, 3, 2, 1}, {2, 0, 0, 0, 0}, 2, 2},
        {"a changed row is redrawn where it stands", poll({changedRow(2)}), {5, 4, 3, 2, 1}, {0, 0, 0, 1, 0}, 2, 2},
        {"a row polled again unchanged touches nothing", poll({changedRow(2), polled(4)}), {5, 4, 3, 2, 1}, {0, 0, 0, 0, 0}, 4, 4},
        {"a new order moves rows, no row made again",
         [&](ConnectionsViewModel& m) { m.setConnections({polled(1), polled(5), changedRow(2), polled(4), polled(3)}); },
         {1, 5, 2, 4, 3}, {0, 0, 2, 0, 0}, 4, 4},
        {"the search leaves the matching rows only",
         [&](ConnectionsViewModel& m) {
             // The order stays as it was; only 5 and 4 get new destinations. The search is set
             // before the list settles, so it sees both edits as one difference: 1, 2 and 3
             // removed, 5 and 4 changed.
             m.setConnections({polled(1), polled(5, "198.51.100.5:80"), changedRow(2), polled(4, "198.51.100.4:80"), polled(3)});
             search({"198.51"})(m);
         },
         {5, 4}, {0, 3, 0, 2, 0}, 4, 4},
        {"under the search, a poll adds only matching rows",
         poll({polled(6, "198.51.100.6:80"), polled(7), polled(8, "198.51.100.8:80")}), {8, 6, 5, 4}, {2, 0, 0, 0, 0}, 5, 5},
        {"a row that stops matching goes", poll({polled(5)}), {8, 6, 4}, {0, 1, 0, 0, 0}, 5, std::nullopt},
        {"clearing the search brings the rest back", search({}), {8, 7, 6, 1, 5, 2, 4, 3}, {5, 0, 0, 0, 0}, 6, 6},
        {"at the limit the oldest fall off", poll(polledRange(9, 1001)), joined(numbers(1001, 9), {8, 7, 6, 1, 5, 2, 4}),
         {993, 1, 0, 0, 0}, 6, 6},
        {"a full poll replaces every row", poll(polledRange(2001, 3000)), numbers(3000, 2001), {1000, 1000, 0, 0, 0}, 6, std::nullopt},
    };
    PollPage world;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Zero means that the step selects nothing itself; the row numbers start at 1.
        if (step.select) world.select(step.select);
        // Cleared after selecting and before acting, so the counts belong to this step alone.
        world.changes = {};
        step.act(world.model);
        // An assertion that ends the test, since every later step would start from a list that had
        // not caught up.
        ASSERT_TRUE(world.settle());
        EXPECT_EQ(world.shown(), step.shown);
        EXPECT_EQ(world.changes, step.changes);
        EXPECT_EQ(world.selected(), step.selected);
        std::vector<int> modelOrder;
        for (const auto& entry : world.model.filteredEntries()) modelOrder.push_back(std::stoi(entry.id.uuidString().substr(24)));
        EXPECT_EQ(modelOrder, step.shown) << "the list shows the model's entries";
    }
}

TEST(ConnectionPolls, ALargePollIsAppliedOverSeveralTurnsAndItsRowsShowTheirDetails) {
    testsupport::qtApplication();
    PollPage world;
    world.model.takeBatch(polledRange(1, 1000));
    // Only the virtual executor runs here, no Qt events. The model is therefore finished while the
    // list has had one turn at most, which is the state the next checks look at.
    world.vt.runUntilIdle();
    EXPECT_FALSE(world.model.isBuilding());
    EXPECT_EQ(world.model.filteredEntries().size(), 1000u);
    EXPECT_LE(world.page.entries().rowCount(), ConnectionEntriesModel::rowsPerTurn) << "one turn's rows at once";
    EXPECT_FALSE(world.page.entries().isCurrent());
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(world.page.entries().rowCount(), 1000);
    EXPECT_EQ(world.shown().front(), 1000);
    // The first and the last row, so that both ends of the filled list agree with the model.
    for (int row : {0, 999}) {
        const ConnectionDisplayEntry& entry = world.page.entries().entry(row);
        EXPECT_EQ(world.page.entries().presentation(row).destination.toStdString(), entry.log.destination);
        EXPECT_EQ(entry.id, world.model.filteredEntries()[std::size_t(row)].id);
    }
}

TEST(ConnectionPolls, BatchesStoreInTheirOrderAndOneTakenBeforeAClearDoesNotComeBack) {
    testsupport::qtApplication();
    PollPage world;
    world.model.takeBatch(polledRange(1, 2));
    // Taken before the first batch has been merged. Stored the other way round, the rows would end
    // as 2, 1, 4, 3.
    world.model.takeBatch(polledRange(3, 4));
    EXPECT_TRUE(world.model.isBuilding());
    ASSERT_TRUE(world.settle());
    EXPECT_EQ(world.shown(), (std::vector<int>{4, 3, 2, 1}));

    // Rows to a resolver over TLS feed the detector; the clear comes after the batch was taken.
    std::vector<ConnectionLogDTO> resolver{polled(10, "9.9.9.9:853"), polled(11, "9.9.9.9:853")};
    world.model.takeBatch(resolver);
    // The batch is still waiting on the executor when the list is cleared, so its result arrives
    // later and must not bring the two rows back.
    world.model.setConnections({});
    ASSERT_TRUE(world.settle());
    EXPECT_TRUE(world.model.connections().empty()) << "the clear replaced what the batch gave";
    EXPECT_TRUE(world.shown().empty());
    // Two rows read once each give 2; a batch dropped with the clear would have left no entry for
    // at() to find, and a second reading would give 4.
    EXPECT_EQ(world.detector.signalsByBundle().at("org.example.app").eventCount, 2) << "its new rows were still read once";
    EXPECT_EQ(world.page.shownState(), "empty");
}

} // namespace
} // namespace muvelo
