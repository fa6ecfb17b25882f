/*
 * Runs a model store against real SQLite files and in-memory stores, and checks what contexts
 * return, keep pending, announce and record. Most tests start from one fixture whose five saved
 * items give small, known counts; they then change objects through one context and compare that
 * context, a second context on the same store, or the database file itself. Changes stay pending
 * in the context that made them until save, and rollback drops them. Time comes from a settable
 * clock, and notifications and autosaves run on a virtual executor, so nothing is delivered there
 * until the test drains it.
 */
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "tests/platform/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace muvelo::platform::store {
namespace {

using runtime::NotificationCenter;
using runtime::testing::VirtualTimeExecutor;
using test::itemPlan;
using test::uuid;
using testsupport::TempDir;

// Leaves the new object pending in the context; the caller must save. With no count the property
// is left unset, which is how the tests get an absent value. The returned pointer may be dropped
// before the save, as the fixture does, because the context still writes the object.
std::shared_ptr<ModelObject> addItem(ModelContext& context, uint8_t id, std::string name, std::optional<std::int64_t> count,
                                     bool enabled = true) {
    auto item = context.insert("Item", uuid(id));
    item->setValue("name", std::move(name));
    item->setValue("isEnabled", enabled);
    if (count) item->setValue("count", *count);
    return item;
}

// Keeps the order of the input, so comparisons check sorting as well as membership. An object
// whose name is absent makes std::get throw, so this suits only objects with a name set.
std::vector<std::string> names(const std::vector<std::shared_ptr<ModelObject>>& objects) {
    std::vector<std::string> result;
    for (const auto& o : objects) result.push_back(std::get<std::string>(o->value("name")));
    return result;
}

// A store with five items, in a file so that further contexts see the same data.
struct StoreFixture {
    // Declaration order matters: configuration() reads the directory and the address of the center
    // while the container is being built, so both must come before it. Destruction runs the other
    // way, so the container goes while its file and center still exist.
    TempDir dir;
    NotificationCenter center;
    ModelContainer container;
    double clock = 1000;

    StoreFixture() : container(itemPlan(), configuration()) {
        auto& context = container.mainContext();
        // The ids run against the alphabetical order of the names and the counts follow neither,
        // so a result in insertion order can't pass for a sorted one. Echo has no count, and alpha
        // is the only disabled item.
        addItem(context, 1, "delta", 4);
        addItem(context, 2, "alpha", 1, false);
        addItem(context, 3, "echo", std::nullopt);
        addItem(context, 4, "bravo", 2);
        addItem(context, 5, "charlie' OR 1=1 --", 3);
        // This first save happens at clock 1000 and adds one history row, which the history and
        // autosave tests include in their expectations. It also comes before a test can add an
        // observer, so it is not among the notices they count.
        context.save();
    }
    ModelConfiguration configuration() {
        auto c = ModelConfiguration::file(dir.file("Items.store"));
        c.notificationCenter = &center;
        // Reads the clock at the time of the call rather than copying it, so a test moves time by
        // assigning to the member. The lambda holds the fixture's address, so the fixture must
        // stay where it was built.
        c.now = [this] { return Date{clock}; };
        return c;
    }
};

TEST(ModelContextTest, FetchesWithPredicateSortLimitAndOffset) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    using P = Predicate;
    struct Case {
        const char* name;
        FetchDescriptor descriptor;
        std::vector<std::string> expected;
    };
    // Stored counts are alpha 1, bravo 2, charlie 3, delta 4 and echo none. Descending by count
    // with limit 2 thus gives delta and charlie, and name order with offset 3 gives delta and
    // echo. An ordering comparison leaves echo out, while notEqual keeps it, unlike SQL's own
    // inequality with NULL.
    const std::vector<Case> cases = {
        {"all sorted", {"Item", {}, {{"name"}}}, {"alpha", "bravo", "charlie' OR 1=1 --", "delta", "echo"}},
        {"descending with limit", {"Item", {}, {{"count", false}}, 2}, {"delta", "charlie' OR 1=1 --"}},
        {"offset without limit", {"Item", {}, {{"name"}}, std::nullopt, 3}, {"delta", "echo"}},
        {"limit and offset", {"Item", {}, {{"name"}}, 2, 1}, {"bravo", "charlie' OR 1=1 --"}},
        {"comparison", {"Item", P::greater("count", std::int64_t{2}), {{"name"}}}, {"charlie' OR 1=1 --", "delta"}},
        {"and", {"Item", P::greaterOrEqual("count", std::int64_t{1}) && P::equal("isEnabled", true), {{"name"}}},
         {"bravo", "charlie' OR 1=1 --", "delta"}},
        {"or and not", {"Item", P::equal("name", std::string("alpha")) || !P::notNil("count"), {{"name"}}}, {"alpha", "echo"}},
        {"is nil", {"Item", P::isNil("count")}, {"echo"}},
        {"equal to absent is nil", {"Item", P::equal("count", Value())}, {"echo"}},
        {"not equal keeps the absent", {"Item", P::notEqual("count", std::int64_t{4}), {{"name"}}},
         {"alpha", "bravo", "charlie' OR 1=1 --", "echo"}},
        {"a quote is a value", {"Item", P::equal("name", std::string("charlie' OR 1=1 --"))}, {"charlie' OR 1=1 --"}},
        {"injection finds nothing", {"Item", P::equal("name", std::string("x' OR '1'='1"))}, {}},
        {"uuid", {"Item", P::equal("id", uuid(4))}, {"bravo"}},
        {"optional uuid absent", {"Item", P::isNil("parentID") && P::lessOrEqual("count", std::int64_t{1})}, {"alpha"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(context.fetch(c.descriptor)), c.expected);
        // The count follows the descriptor's limit and offset too: a limit of 2 over five items
        // must count 2, not 5.
        EXPECT_EQ(context.fetchCount(c.descriptor), static_cast<std::int64_t>(c.expected.size()));
    }
    // A descriptor that doesn't fit the model is refused with StoreError: an unknown property, a
    // text compared with an integer property, a sort key that is not a property name, and an
    // unknown entity.
    EXPECT_THROW(context.fetch({"Item", P::equal("nonexistent", true)}), StoreError);
    EXPECT_THROW(context.fetch({"Item", P::equal("count", std::string("4"))}), StoreError);
    EXPECT_THROW(context.fetch({"Item", {}, {{"name; DROP TABLE Item"}}}), StoreError);
    EXPECT_THROW(context.fetch({"Missing"}), StoreError);
    // The five rows are still there after the refused descriptors, so the text in the sort key was
    // not run as SQL.
    EXPECT_EQ(context.fetchCount({"Item"}), 5);
}

TEST(ModelContextTest, FetchesAndCountsSeePendingChangesAsIfSaved) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    using P = Predicate;
    // The three kinds of pending change are mixed here: foxtrot inserted with 5, alpha raised from
    // 1 to 10, and bravo removed. The store still holds the old five rows, so right answers need
    // both the rows and the objects in memory.
    addItem(context, 6, "foxtrot", 5);
    auto alpha = context.fetch({"Item", P::equal("name", std::string("alpha"))}).at(0);
    alpha->setValue("count", std::int64_t{10});
    context.remove(context.fetch({"Item", P::equal("name", std::string("bravo"))}).at(0));
    struct Case {
        const char* name;
        FetchDescriptor descriptor;
        std::vector<std::string> expected;
    };
    // The visible counts are now alpha 10, charlie 3, delta 4, echo none and foxtrot 5. For the
    // page of two, the first two stored names are alpha and bravo; with bravo deleted, charlie
    // must move up to fill the page. A limit applied to the stored rows before dropping deletions
    // would return alpha alone.
    const std::vector<Case> cases = {
        {"all sorted", {"Item", {}, {{"name"}}}, {"alpha", "charlie' OR 1=1 --", "delta", "echo", "foxtrot"}},
        {"by current values", {"Item", P::greater("count", std::int64_t{3}), {{"count", false}}}, {"alpha", "foxtrot", "delta"}},
        {"stored value no longer matches", {"Item", P::equal("count", std::int64_t{1})}, {}},
        {"a deletion does not shorten the page", {"Item", {}, {{"name"}}, 2}, {"alpha", "charlie' OR 1=1 --"}},
        {"offset", {"Item", {}, {{"name"}}, 2, 3}, {"echo", "foxtrot"}},
        {"absent sorts first", {"Item", P::notEqual("count", std::int64_t{4}), {{"count"}}},
         {"echo", "charlie' OR 1=1 --", "foxtrot", "alpha"}},
        // As in SQL, "not (absent = 4)" is unknown, so echo stays out; stored rows come before pending ones.
        {"not of unknown", {"Item", !P::equal("count", std::int64_t{4})}, {"charlie' OR 1=1 --", "foxtrot", "alpha"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(names(context.fetch(c.descriptor)), c.expected);
        EXPECT_EQ(context.fetchCount(c.descriptor), static_cast<std::int64_t>(c.expected.size()));
    }
    // Another context sees only what is saved.
    auto other = store.container.makeContext();
    // Five is the saved number; the first context also sees five, but only because its insertion
    // and its deletion cancel out. The next check tells them apart: alpha still has its stored
    // count of 1 here.
    EXPECT_EQ(other->fetchCount({"Item"}), 5);
    EXPECT_EQ(other->fetchCount({"Item", P::equal("count", std::int64_t{1})}), 1);
}

// Sums made in the store and over pending changes agree: one line per group, absent and negative values
// counting as zero, totals stopping at the unsigned limit, nothing for an empty selection.
TEST(ModelContextTest, SumsGroupAlikeInTheStoreAndOverPendingChanges) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // The negative count must add zero to its group and still be counted as an object. The two
    // largest values bring the unsigned total to the edge of its range.
    addItem(context, 6, "foxtrot", -7);
    addItem(context, 7, "golf", largest, false);
    addItem(context, 8, "hotel", largest, false);
    using P = Predicate;
    using Lines = std::map<std::vector<Value>, std::pair<std::uint64_t, std::int64_t>>;
    struct Case {
        const char* name;
        SumDescriptor descriptor;
        Lines expected;
    };
    // The disabled group reaches the limit exactly: twice 2^63 - 1 is 2^64 - 2, and alpha's 1
    // makes 2^64 - 1. The ungrouped case passes it, adding 4 + 2 + 3 to those two values, so it
    // must clamp rather than wrap. The enabled group gives 4 + 2 + 3 = 9 over five objects, with
    // echo and foxtrot adding nothing.
    const std::vector<Case> cases = {
        {"by a Bool", {"Item", {}, {"isEnabled"}, {"count"}},
         {{{false}, {std::numeric_limits<std::uint64_t>::max(), 3}}, {{true}, {9, 5}}}},
        {"ungrouped", {"Item", P::greater("count", std::int64_t{1}), {}, {"count"}}, {{{}, {std::numeric_limits<std::uint64_t>::max(), 5}}}},
        {"by two properties", {"Item", P::lessOrEqual("count", std::int64_t{2}), {"isEnabled", "name"}, {"count", "count"}},
         {{{false, std::string("alpha")}, {1, 1}}, {{true, std::string("bravo")}, {2, 1}}, {{true, std::string("foxtrot")}, {0, 1}}}},
        {"nothing selected", {"Item", P::equal("name", std::string("none")), {}, {"count"}}, {}},
    };
    // Turns the result into a map, so the order in which groups come back doesn't matter.
    auto run = [](ModelContext& on, const SumDescriptor& descriptor) {
        Lines lines;
        for (const GroupedSums& line : on.fetchSums(descriptor)) {
            // One case asks for the same property twice, so its two sums must be equal; with a
            // single property this holds trivially.
            for (std::uint64_t sum : line.sums) EXPECT_EQ(sum, line.sums.front());
            lines[line.group] = {line.sums.front(), line.objects};
        }
        return lines;
    };
    // The same cases run twice on one context. In the first pass three of the eight items exist
    // only in memory; after the save all eight are rows, and the expected lines must not change.
    for (const char* when : {"pending", "saved"}) {
        if (std::string(when) == "saved") context.save();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(when) + ": " + c.name);
            EXPECT_EQ(run(context, c.descriptor), c.expected);
        }
    }
    EXPECT_THROW(context.fetchSums({"Item", {}, {}, {"name"}}), StoreError) << "only integers are summed";
    // A group key that is not a property is refused as well, even though the summed property
    // exists.
    EXPECT_THROW(context.fetchSums({"Item", {}, {"colour"}, {"count"}}), StoreError);
}

TEST(ModelContextTest, AnIdIsUniqueAndAFailedSaveKeepsEverythingPending) {
    StoreFixture store;
    auto other = store.container.makeContext();
    // Inserting under an id that is already stored succeeds in memory; the clash comes to light
    // only at save. The valid object beside it shows whether the failed save is undone as a whole.
    auto duplicate = addItem(*other, 1, "again", 9);
    auto fresh = addItem(*other, 6, "fresh", 9);
    try {
        other->save();
        ADD_FAILURE() << "a second id 1 was saved";
    } catch (const StoreError& error) {
        // The error carries SQLite's extended result code, which tells a uniqueness clash from
        // other constraint failures.
        EXPECT_EQ(error.sqliteCode, SQLITE_CONSTRAINT_UNIQUE);
        EXPECT_NE(error.localizedDescription().find("UNIQUE"), std::string::npos);
    }
    EXPECT_TRUE(other->hasChanges());
    // Still five: the valid insertion was not written on its own when its neighbour failed.
    EXPECT_EQ(store.container.mainContext().fetchCount({"Item"}), 5);
    // Taking out the offending object is enough to recover. The other insertion is still pending
    // from the failed attempt, so the next save writes it and the count becomes six.
    other->remove(duplicate);
    other->save();
    EXPECT_FALSE(other->hasChanges());
    EXPECT_EQ(store.container.mainContext().fetchCount({"Item"}), 6);

    // An Item without a name and isEnabled can be created but not saved. Once both are set the
    // same object saves, and its count may stay absent.
    auto incomplete = other->insert("Item", uuid(7));
    EXPECT_THROW(other->save(), StoreError);
    incomplete->setValue("name", std::string("complete"));
    incomplete->setValue("isEnabled", false);
    EXPECT_NO_THROW(other->save());
}

// Statements are kept between uses: a text run again binds its new values, more texts than are kept
// still run, and one run while it is kept holds no lock that stops another context's save.
TEST(ModelContextTest, KeptStatementsRunAgainWithTheirNewValues) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    // The thresholds are deliberately out of order, and the last one matches nothing, so rows or a
    // bound value left over from the previous run would show up as a wrong list.
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>> rows = {
        {1, {"bravo", "charlie' OR 1=1 --", "delta"}}, {3, {"delta"}}, {2, {"charlie' OR 1=1 --", "delta"}}, {9, {}}};
    // The second round repeats the queries after forty other texts have gone through, so it also
    // covers statements that had to be prepared again.
    for (int round = 0; round < 2; ++round) {
        for (const auto& [above, expected] : rows) {
            auto found = context.fetch({"Item", Predicate::greater("count", above), {{"name", true}}});
            EXPECT_EQ(names(found), expected) << "count > " << above;
        }
        // More distinct texts than the context keeps.
        for (std::int64_t limit = 1; limit <= 40; ++limit) {
            // Starts from a term that matches no item, then adds one equality per step, so the
            // predicate's shape differs for each limit.
            Predicate any = Predicate::equal("count", std::int64_t{-1});
            for (std::int64_t k = 0; k < limit; ++k) any = any || Predicate::equal("count", k);
            // The terms cover counts 0 to limit - 1, and the stored ones are 1 to 4. A limit of 1
            // tests only 0 and finds none, 3 finds the counts 1 and 2, and from 5 on the answer
            // stays at 4.
            EXPECT_EQ(context.fetchCount({"Item", any}), std::clamp<std::int64_t>(limit - 1, 0, 4)) << limit;
        }
    }
    // Updates of different columns of one object, saved one after another.
    auto item = context.fetch({"Item", Predicate::equal("name", std::string("delta"))}).front();
    // The first and third saves change the same column and the second a different one. A kept
    // update that was reused for the wrong column, or with its old value, would give something
    // other than 41 and false below.
    item->setValue("count", std::int64_t{40});
    context.save();
    item->setValue("isEnabled", false);
    context.save();
    item->setValue("count", std::int64_t{41});
    context.save();
    auto other = store.container.makeContext();
    auto again = other->fetch({"Item", Predicate::equal("name", std::string("delta"))}).front();
    EXPECT_EQ(std::get<std::int64_t>(again->value("count")), 41);
    EXPECT_EQ(std::get<bool>(again->value("isEnabled")), false);
    again->setValue("count", std::int64_t{42});
    // The first context has run and kept many statements by now. A read left open among them could
    // make this write fail as locked.
    EXPECT_NO_THROW(other->save());
    EXPECT_EQ(context.fetchCount({"Item", Predicate::equal("count", std::int64_t{42})}), 1);
}

TEST(ModelContextTest, OneObjectPerIdInAContextAndChangesFromElsewhereReachIt) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    auto first = context.fetch({"Item", Predicate::equal("id", uuid(1))});
    auto again = context.fetch({"Item", {}, {{"name"}}});
    ASSERT_EQ(first.size(), 1u);
    // Index 3 is delta in name order, the item with id 1. The pointers are compared, not the
    // values: two fetches in one context must give the same object while it is alive.
    EXPECT_EQ(first[0].get(), again[3].get());

    std::vector<Value> seen;
    // The returned observation must be kept in a variable, since the callback stops when it is
    // destroyed.
    auto observation = first[0]->observe("count", [&](const Value& v) { seen.push_back(v); });
    auto other = store.container.makeContext();
    auto copy = other->fetch({"Item", Predicate::equal("id", uuid(1))});
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_NE(copy[0].get(), first[0].get());
    copy[0]->setValue("count", std::int64_t{40});
    copy[0]->setValue("name", std::string("renamed"));
    other->save();

    // Another context's save does not reach this object by itself. The next fetch that reads its
    // row brings in the new value and tells the observer.
    EXPECT_TRUE(seen.empty());
    context.fetch({"Item"});
    EXPECT_EQ(seen, std::vector<Value>{std::int64_t{40}});
    // A value changed here and not saved is not overwritten by a fetch.
    first[0]->setValue("name", std::string("mine"));
    context.fetch({"Item"});
    EXPECT_EQ(first[0]->value("name"), Value(std::string("mine")));
    // Rolling back returns to the last value read from the store, "renamed", not to the "delta"
    // this object was first fetched with.
    context.rollback();
    EXPECT_EQ(first[0]->value("name"), Value(std::string("renamed")));
}

TEST(ModelContextTest, ChangeSignalsFireOncePerRealChangeAndOnRollback) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    auto item = context.fetch({"Item", Predicate::equal("id", uuid(2))}).at(0);
    std::vector<Value> names, counts;
    auto onName = item->observe("name", [&](const Value& v) { names.push_back(v); });
    auto onCount = item->observe("count", [&](const Value& v) { counts.push_back(v); });
    // Setting the value the object already has is no change: nothing is signalled and the context
    // stays clean.
    item->setValue("name", std::string("alpha"));
    EXPECT_FALSE(context.hasChanges());
    item->setValue("name", std::string("alpha2"));
    item->setValue("name", std::string("alpha2"));
    EXPECT_TRUE(context.hasChanges());
    context.rollback();
    // Two signals for three assignments and a rollback: one for the first "alpha2", none for its
    // repeat, and one when the rollback restores "alpha". The untouched count stays silent.
    EXPECT_EQ(names, (std::vector<Value>{std::string("alpha2"), std::string("alpha")}));
    EXPECT_TRUE(counts.empty());
    EXPECT_FALSE(context.hasChanges());
    {
        // Moving the observation into a local ends it at the closing brace, so the assignment that
        // follows must not be reported.
        auto dropped = std::move(onCount);
    }
    item->setValue("count", std::int64_t{5});
    EXPECT_TRUE(counts.empty());
    // A value of the wrong type is refused when it is set, without waiting for the save. The id
    // can't be changed after insertion.
    EXPECT_THROW(item->setValue("count", std::string("5")), StoreError);
    EXPECT_THROW(item->setValue("id", uuid(99)), StoreError);
}

TEST(ModelContextTest, StoreDidSaveNamesWhatChangedAndTellsNoSetsFromEmptyOnes) {
    StoreFixture store;
    VirtualTimeExecutor vt;
    std::vector<StoreDidSave> saves;
    auto observation = store.center.addObserver(storeDidSaveNotification, vt.executor(), [&](const runtime::Notification& n) {
        // The cast needs the notification to carry exactly this type; otherwise std::any_cast
        // throws.
        saves.push_back(std::any_cast<StoreDidSave>(n.object));
    });
    auto& context = store.container.mainContext();
    auto items = context.fetch({"Item", {}, {{"name"}}});
    items[0]->setValue("count", std::int64_t{100});
    context.save();
    // Removal by predicate takes the four enabled items, delta, echo, bravo and charlie, and
    // leaves alpha.
    context.remove("Item", Predicate::equal("isEnabled", true));
    context.save();
    context.save();  // nothing pending: nothing posted
    context.insert("Note", uuid(20));
    context.save();
    context.reset();
    vt.runUntilIdle();

    // Four notices from five calls: the update, the deletion, the insertion and the reset. The
    // save with nothing pending adds none.
    ASSERT_EQ(saves.size(), 4u);
    // A kind of change that didn't occur is an absent optional, not an empty list, so a listener
    // must test for presence before it reads one.
    EXPECT_FALSE(saves[0].inserted.has_value());
    EXPECT_EQ(saves[0].updated, (std::vector<ObjectReference>{{"Item", uuid(2)}}));
    EXPECT_FALSE(saves[0].deleted.has_value());
    EXPECT_EQ(saves[0].storePath, store.dir.file("Items.store"));

    EXPECT_FALSE(saves[1].inserted || saves[1].updated);
    ASSERT_TRUE(saves[1].deleted);
    EXPECT_EQ(saves[1].deleted->size(), 4u);
    EXPECT_EQ(context.fetchCount({"Item"}), 1);

    EXPECT_EQ(saves[2].inserted, (std::vector<ObjectReference>{{"Note", uuid(20)}}));
    // A reset lists no objects; the flag alone tells listeners that what they hold from the
    // context is no longer valid.
    EXPECT_TRUE(saves[3].invalidatedAll);
    EXPECT_FALSE(saves[3].inserted || saves[3].updated || saves[3].deleted);
}

TEST(ModelContextTest, DeletionsRollBackAndUnsavedInsertionsAreForgotten) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    auto item = context.fetch({"Item", Predicate::equal("id", uuid(3))}).at(0);
    context.remove(item);
    EXPECT_TRUE(item->isDeleted());
    // A pending deletion hides the object from fetches at once, before it is saved.
    EXPECT_TRUE(context.fetch({"Item", Predicate::equal("id", uuid(3))}).empty());
    context.rollback();
    EXPECT_FALSE(item->isDeleted());
    // After the rollback a fetch returns the very object that was removed, so pointers held by
    // callers remain good.
    EXPECT_EQ(context.fetch({"Item", Predicate::equal("id", uuid(3))}).at(0).get(), item.get());

    auto added = addItem(context, 30, "added", 1);
    context.remove(added);
    // Removing an object that was never saved cancels its insertion, leaving nothing to write.
    EXPECT_FALSE(context.hasChanges());
    auto flagged = context.insert("Flagged");
    // A new object already has these two values without being assigned them, so they come from the
    // model's defaults.
    EXPECT_EQ(flagged->value("killSwitch"), Value(false));
    EXPECT_EQ(flagged->value("switchesOnOtherWiFi"), Value(false));
    context.rollback();
    // The rollback forgot the insertion, so this save has nothing to write and the entity stays
    // empty.
    context.save();
    EXPECT_EQ(context.fetchCount({"Flagged"}), 0);
}

TEST(ModelContextTest, HistoryIsRecordedPerSaveAndPrunedBeforeADate) {
    StoreFixture store;
    auto& context = store.container.mainContext();
    for (double at : {2000.0, 3000.0, 4000.0}) {
        // The clock is moved before the save because the history row takes its time from it.
        store.clock = at;
        context.insert("Note");
        context.save();
    }
    EXPECT_EQ(context.historyTimes(), (std::vector<Date>{Date{1000}, Date{2000}, Date{3000}, Date{4000}}));
    context.deleteHistory(Date{3000});
    // The bound is exclusive: the row at exactly 3000 stays, and those at 1000 and 2000 go.
    EXPECT_EQ(context.historyTimes(), (std::vector<Date>{Date{3000}, Date{4000}}));
}

// A save that nobody hears posts nothing, but its history row counts what it changed all the same.
TEST(ModelContextTest, TheHistoryCountsEverySaveWhetherOrNotAnyoneListens) {
    const std::pair<const char*, const char*> listeners[] = {
        {"nobody listens", nullptr}, {"another notice is heard", "other"}, {"saves are heard", storeDidSaveNotification}};
    for (const auto& [label, heard] : listeners) {
        SCOPED_TRACE(label);
        StoreFixture store;
        VirtualTimeExecutor vt;
        int notices = 0;
        NotificationCenter::Observation observation;
        // With no name given the observation stays empty and the center has no observers at all,
        // which is a different case from one that listens for something else.
        if (heard) observation = store.center.addObserver(heard, vt.executor(), [&](const runtime::Notification&) { ++notices; });
        auto& context = store.container.mainContext();
        auto items = context.fetch({"Item", {}, {{"name"}}});
        // In name order these are alpha and bravo, updated, and charlie, removed. With the new
        // Note the save amounts to one insertion, two updates and one deletion.
        items[0]->setValue("count", std::int64_t{100});
        items[1]->setValue("count", std::int64_t{101});
        context.remove(items[2]);
        context.insert("Note");
        context.save();
        vt.runUntilIdle();
        // This compares pointers, which works because the table row holds the constant itself.
        EXPECT_EQ(notices, heard == storeDidSaveNotification ? 1 : 0);

        sqlite3* db = nullptr;
        // Reads the file through a separate SQLite connection, so the rows are checked as stored
        // and not through the context under test.
        ASSERT_EQ(sqlite3_open(store.dir.file("Items.store").c_str(), &db), SQLITE_OK);
        std::vector<std::string> rows;
        sqlite3_exec(db, "SELECT inserted || ' ' || updated || ' ' || deleted FROM muvelo_history ORDER BY rowid",
                     [](void* out, int, char** values, char**) {
                         // SQLite's callback is a plain function pointer, so the lambda can't
                         // capture; the vector travels through the void pointer instead. Returning
                         // 0 lets the query go on to the next row.
                         static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
                         return 0;
                     },
                     &rows, nullptr);
        sqlite3_close(db);
        // The first row is the fixture's own save of five items, the second the one made above.
        // Both must be the same for all three listeners.
        EXPECT_EQ(rows, (std::vector<std::string>{"5 0 0", "1 2 1"}));
    }
}

TEST(ModelContextTest, AutosaveSavesOnceOnTheContextsQueueAfterChanges) {
    StoreFixture store;
    VirtualTimeExecutor vt;
    auto& context = store.container.mainContext();
    context.setAutosave(true, vt.executor());
    auto item = context.fetch({"Item", Predicate::equal("id", uuid(1))}).at(0);
    item->setValue("count", std::int64_t{11});
    item->setValue("count", std::int64_t{12});
    context.insert("Note");
    auto reader = store.container.makeContext();
    // The save is only scheduled at this point, so another context doesn't see the Note yet.
    EXPECT_EQ(reader->fetchCount({"Note"}), 0);
    vt.runUntilIdle();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(reader->fetchCount({"Note"}), 1);
    EXPECT_EQ(reader->fetchCount({"Item", Predicate::equal("count", std::int64_t{12})}), 1);
    // Two history rows, the fixture's save and one autosave: the three changes made before the
    // queue ran were saved together.
    EXPECT_EQ(context.historyTimes().size(), 2u);

    // A failing autosave keeps its changes pending.
    context.insert("Item");
    vt.runUntilIdle();
    EXPECT_TRUE(context.hasChanges());
}

// A context that lives as long as the app holds entries only for objects still alive, however many
// batches pass through it; objects the caller keeps stay the same objects, and may outlive the context,
// deleted ones too.
TEST(ModelContextTest, ALongLivedContextKnowsOnlyItsLiveObjects) {
    enum class End { savedAndDropped, fetchedChangedAndSaved, deletedAndSaved, deletedAndKept, rolledBack, keptByTheCaller };
    const std::vector<std::pair<End, const char*>> ends = {{End::savedAndDropped, "saved and dropped"},
                                                           {End::fetchedChangedAndSaved, "fetched, changed and saved"},
                                                           {End::deletedAndSaved, "deleted and saved"},
                                                           {End::deletedAndKept, "deleted, saved and kept"},
                                                           {End::rolledBack, "rolled back"},
                                                           {End::keptByTheCaller, "kept by the caller"}};
    constexpr int batches = 30;
    constexpr int perBatch = 10;
    for (const auto& [end, label] : ends) {
        SCOPED_TRACE(label);
        StoreFixture store;
        // Declared before the context and so destroyed after it: the objects collected here
        // outlive it, which tests their destruction without a context.
        std::vector<std::shared_ptr<ModelObject>> kept, deleted;
        auto context = store.container.makeContext();
        for (std::int64_t b = 0; b < batches; ++b) {
            {
                std::vector<std::shared_ptr<ModelObject>> batch;
                for (int i = 0; i < perBatch; ++i) {
                    auto item = context->insert("Item");
                    item->setValue("name", "batch " + std::to_string(b));
                    item->setValue("isEnabled", true);
                    // Counts from 100 up stay clear of the fixture's 1 to 4 and differ by batch,
                    // so the fetch further down finds exactly the ten objects of this round.
                    item->setValue("count", 100 + b);
                    batch.push_back(std::move(item));
                }
                if (end == End::rolledBack) context->rollback();
                else context->save();
                // Copies the pointers before the block ends. In the other cases the batch held the
                // test's last references, and they go at the closing brace, before the context is
                // asked what it still knows.
                if (end == End::keptByTheCaller) kept.insert(kept.end(), batch.begin(), batch.end());
            }
            // Only the three cases that work on saved objects a second time enter here. The fetch
            // must build them anew from their rows, since the batch has been released.
            if (end != End::savedAndDropped && end != End::rolledBack && end != End::keptByTheCaller) {
                auto found = context->fetch({"Item", Predicate::equal("count", 100 + b)});
                EXPECT_EQ(found.size(), static_cast<std::size_t>(perBatch));
                for (const auto& item : found) {
                    if (end == End::fetchedChangedAndSaved) item->setValue("name", std::string("seen"));
                    else context->remove(item);
                }
                context->save();
                if (end == End::deletedAndKept) deleted.insert(deleted.end(), found.begin(), found.end());
            }
            // Kept objects add up to 10, 20 and so on to 300. Deleted ones count as zero even
            // while the test holds them, because a saved deletion takes them out of the context's
            // register.
            const std::size_t live = end == End::keptByTheCaller ? kept.size() : 0;
            ASSERT_EQ(context->registeredObjectCount(), live) << "after batch " << b;
        }
        if (end == End::keptByTheCaller) {
            auto again = context->fetch({"Item", Predicate::greaterOrEqual("count", std::int64_t{100}), {{"count"}}});
            ASSERT_EQ(again.size(), kept.size());
            // Ten objects share each count, so the comparison by index also needs equal counts to
            // come back in insertion order.
            for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(again[i].get(), kept[i].get());
        }
    }
}

// An object its context no longer reaches (deleted and saved, or displaced by an insertion under its
// id) may outlive that context: it then behaves as a detached one, and touches nothing of the context.
TEST(ModelContextTest, AnObjectThatOutlivesItsContextIsDetached) {
    enum class Kept { deletedAndSaved, displaced };
    enum class Call { setValue, remove, read };
    struct Row {
        const char* label;
        Kept kept;
        Call call;
    };
    const Row rows[] = {
        {"deleted and saved, then set", Kept::deletedAndSaved, Call::setValue},
        {"deleted and saved, then removed", Kept::deletedAndSaved, Call::remove},
        {"deleted and saved, then read", Kept::deletedAndSaved, Call::read},
        {"displaced, then set", Kept::displaced, Call::setValue},
        {"displaced, then removed", Kept::displaced, Call::remove},
        {"displaced, then read", Kept::displaced, Call::read},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StoreFixture store;
        std::shared_ptr<ModelObject> object;
        {
            // The context lives only in this block, while the object is held outside it. What
            // follows therefore acts on an object whose context is gone.
            auto context = store.container.makeContext();
            object = context->fetch({"Item", Predicate::equal("id", uuid(1))}).at(0);
            if (row.kept == Kept::deletedAndSaved) {
                context->remove(object);
                context->save();
            } else {
                // Inserting under the id of an object that is already known puts the new one in
                // its place in the context. It is not saved, so the stored row is untouched and
                // the count stays at five.
                context->insert("Item", uuid(1));
            }
        }
        std::vector<Value> seen;
        auto observation = object->observe("count", [&](const Value& v) { seen.push_back(v); });
        auto& other = store.container.mainContext();
        switch (row.call) {
        case Call::setValue:
            // A detached object still takes values and tells its observers, but no context records
            // the change.
            object->setValue("count", std::int64_t{7});
            EXPECT_EQ(object->value("count"), Value(std::int64_t{7}));
            EXPECT_EQ(seen, std::vector<Value>{std::int64_t{7}});
            break;
        // Another context on the same container refuses to delete an object that isn't its own,
        // even when a row with that id exists, as in the displaced case.
        case Call::remove: EXPECT_THROW(other.remove(object), StoreError); break;
        case Call::read: EXPECT_EQ(object->value("name"), Value(std::string("delta"))); break;
        }
        EXPECT_FALSE(other.hasChanges());
        EXPECT_EQ(other.fetchCount({"Item"}), row.kept == Kept::deletedAndSaved ? 4 : 5);
        // Releases the object while its observation still exists, so ending the observation
        // afterwards must cope with the object being gone.
        object.reset();
    }
}

TEST(ModelContextTest, StoresInMemoryAreSeparateAndSharedBetweenTheirContexts) {
    // Both containers use the same plan and the same kind of configuration, so a database shared
    // by accident would show a's item in b.
    ModelContainer a(itemPlan(), ModelConfiguration::inMemory());
    ModelContainer b(itemPlan(), ModelConfiguration::inMemory());
    addItem(a.mainContext(), 1, "one", 1);
    a.mainContext().save();
    EXPECT_EQ(a.makeContext()->fetchCount({"Item"}), 1);
    EXPECT_EQ(b.mainContext().fetchCount({"Item"}), 0);
}

} // namespace
} // namespace muvelo::platform::store
