// The outbound directory read from a store: its order, its lookups, the nodes of subscriptions, and the
// order a list saves through the app-wide source.
#include "app/entities/OutboundDirectory.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ModelContainer.h"
#include "tests/support/FullDisk.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <limits>

namespace muvelo {
namespace {

using platform::store::ModelContainer;
using platform::store::ModelContext;
using platform::store::PropertyType;
using platform::store::Value;

// Gives each property type one fixed kind of value, so a required property is never left empty.
// Text samples carry the property's name: "host" becomes "s-host". A type with no case above falls
// through to the empty value at the end.
Value directorySample(const platform::store::Property& property) {
    switch (property.type) {
    case PropertyType::uuid: return UUID::random();
    case PropertyType::string: return "s-" + property.name;
    case PropertyType::boolean: return true;
    case PropertyType::integer: return std::int64_t{7};
    case PropertyType::date: return Date{1000.5};
    case PropertyType::data: return Bytes{1, 2, 3};
    }
    return {};
}

// Sets only the first and last bytes, so two of these ids differ in the last byte alone and their
// text sorts as the number does: dirID(6) comes before dirID(7). The tie between equal names
// relies on that.
UUID dirID(std::uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xD0;
    bytes[15] = last;
    return UUID(bytes);
}

// Without an argument each store gets a new in-memory container, so tests share no records. The
// full-disk test passes a container over a file instead.
struct DirectoryStore {
    explicit DirectoryStore(std::shared_ptr<ModelContainer> in = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan()))
        : container(std::move(in)), context(container->mainContext()) {}
    // Must stay declared before context: members are initialised in declaration order, and context
    // is a reference taken from this container.
    std::shared_ptr<ModelContainer> container;
    ModelContext& context;

    // Every property filled (so the record saves), the optional links absent, then the test's values.
    std::shared_ptr<platform::store::ModelObject> insert(const char* entity, const UUID& id, const std::string& name,
                                                         std::optional<std::int64_t> sortOrder,
                                                         const std::vector<std::pair<const char*, Value>>& values = {}) {
        const auto& models = ConfigurationSchemaV11::models();
        // The entity has to name a model in the V11 list, because the iterator is dereferenced on
        // the next line.
        const auto model = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.name == entity; });
        auto object = context.insert(model->name, id);
        // Starts at 1, which leaves property 0 as the context made it; the id was already handed
        // over in the insert call.
        for (std::size_t i = 1; i < model->properties.size(); ++i) {
            const auto& property = model->properties[i];
            object->setValue(property.name, property.optional ? Value() : directorySample(property));
        }
        // These three are written for every entity, whatever the loop put there, so an entity
        // inserted through here needs all three properties. An absent sortOrder is stored as an
        // empty value, not as 0.
        object->setValue("name", name);
        object->setValue("isEnabled", true);
        object->setValue("sortOrder", sortOrder ? Value(*sortOrder) : Value());
        // Comes last so that the caller's pairs win. group() depends on it: its isEnabled of false
        // replaces the true written above.
        for (const auto& [property, value] : values) object->setValue(property, value);
        return object;
    }
    auto proxy(const UUID& id, const std::string& name, std::optional<std::int64_t> order, std::optional<UUID> front = {}) {
        return insert(ConfigurationModel::proxyServerProfile, id, name, order, {{"frontProxyID", front ? Value(*front) : Value()}});
    }
    auto direct(const UUID& id, const std::string& name, std::optional<std::int64_t> order) {
        return insert(ConfigurationModel::directEntryProfile, id, name, order);
    }
    // members and sources are stored as plain text, with commas between the parts: ids in their
    // text form, and for members also words such as DIRECT and REJECT. A null kind stores an empty
    // value.
    auto group(const UUID& id, const std::string& name, std::optional<std::int64_t> order, const std::string& members,
               bool enabled = true, const char* kind = "select", const std::string& sources = "") {
        return insert(ConfigurationModel::proxyGroupProfile, id, name, order,
                      {{"kindRaw", kind ? Value(std::string(kind)) : Value()}, {"members", members}, {"isEnabled", enabled},
                       {"subscriptionSources", sources}});
    }
    auto subscription(const UUID& id, const std::string& name, std::optional<std::int64_t> order) {
        return insert(ConfigurationModel::subscriptionProfile, id, name, order);
    }
};

// Pools by subscription name.
struct NamedPools final : OutboundDirectory::SubscriptionMembers {
    std::map<std::string, std::vector<Member>> pools;
    // A subscription without a pool gives an empty list, so it adds no nodes. The name is read
    // with std::get, which throws unless the stored value is a string; insert() stores one for
    // every record.
    std::vector<Member> members(const platform::store::ModelObject& subscription) const override {
        auto found = pools.find(std::get<std::string>(subscription.value("name")));
        return found == pools.end() ? std::vector<Member>{} : found->second;
    }
};

// Keeps order and duplicates, so comparing two name lists also checks the sorting.
std::vector<std::string> namesOf(const std::vector<OutboundDirectory::Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
}

TEST(OutboundDirectory, ListsEveryKindInTheOutboundOrder) {
    DirectoryStore store;
    // The highest position there is. A record holding it ranks level with one that has no
    // position, and the name then decides: "Largest" before "Unplaced".
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    store.proxy(dirID(1), "node 10", 5);
    store.proxy(dirID(2), "Node 2", 5);  // digits by value, letter case aside
    store.proxy(dirID(3), "Unplaced", std::nullopt);
    store.proxy(dirID(4), "Largest", largest); // ordered by name with the unplaced one
    store.direct(dirID(5), "Home", 0);          // a direct entry before proxies with higher positions
    // The twin with the higher id goes in first, so the order of insertion cannot produce the
    // expected result by chance.
    store.proxy(dirID(7), "Twin", 6);
    store.proxy(dirID(6), "Twin", 6);           // equal names: the id's text decides
    auto disabled = store.proxy(dirID(8), "Off", 1);
    disabled->setValue("isEnabled", false);
    // The groups share position 2 and are inserted in reverse of their names, so only sorting by
    // name puts "G a" first.
    store.group(dirID(20), "G b", 2, "DIRECT");
    store.group(dirID(21), "G a", 2, "");
    store.subscription(dirID(30), "Sub", std::nullopt);

    // No save has been called, so the expected lists also rest on the fetch seeing the context's
    // pending inserts.
    const OutboundDirectory directory = OutboundDirectory::fetch(store.context);
    EXPECT_EQ(namesOf(directory.proxies),
              (std::vector<std::string>{"Home", "Off", "Node 2", "node 10", "Twin", "Twin", "Largest", "Unplaced"}));
    // Index 4 is the first "Twin", after Home, Off, Node 2 and node 10.
    EXPECT_EQ(directory.proxies[4].id, dirID(6));
    EXPECT_EQ(directory.proxies[0].kind.kind, ProxyEntryKind::direct);
    EXPECT_FALSE(directory.proxies[1].isEnabled) << "disabled records are listed";
    EXPECT_EQ(namesOf(directory.groups), (std::vector<std::string>{"G a", "G b"}));
    EXPECT_EQ(namesOf(directory.subscriptions), std::vector<std::string>{"Sub"});
    EXPECT_TRUE(directory.nodes.empty()) << "no pools, no nodes";
}

TEST(OutboundDirectory, CarriesMembersSourcesAndFrontProxiesAndLooksThemUp) {
    DirectoryStore store;
    const UUID p = dirID(1), q = dirID(2), d = dirID(3), g = dirID(10), broken = dirID(11), s1 = dirID(20), s2 = dirID(21);
    // These two ids have no record in the store; they exist only in the pools below. The second
    // one is in both pools.
    const UUID n1 = dirID(40), shared = dirID(41);
    store.proxy(p, "P", 0);
    store.proxy(q, "Q", 1, p);
    store.direct(d, "D", 2);
    // The padding around the name is there for the name lookups further down. The member text
    // holds four parts, of which two are ids and two are words.
    store.group(g, " \tOffice\t ", 0, p.uuidString() + ",DIRECT,REJECT," + d.uuidString(), true, "select", s1.uuidString());
    // This record does hold a member and a source, so the empty lists expected below come from its
    // unknown kind and not from missing data.
    store.group(broken, "Broken", 1, p.uuidString(), true, "no-such-kind", s1.uuidString());
    store.subscription(s1, "Office", 0);
    store.subscription(s2, "Travel", 1);
    NamedPools pools;
    pools.pools["Office"] = {{n1, "Tokyo"}, {shared, "Shared early"}};
    pools.pools["Travel"] = {{shared, "Shared late"}};

    const OutboundDirectory directory = OutboundDirectory::fetch(store.context, &pools);
    const auto* office = directory.entryWithID(g);
    ASSERT_TRUE(office);
    EXPECT_EQ(office->kind.kind, ProxyEntryKind::group);
    // Only the members that are ids come back here, in their stored order. DIRECT and REJECT still
    // count among the four in members.
    EXPECT_EQ(office->memberEntryIDs(), (std::vector<UUID>{p, d}));
    EXPECT_EQ(office->members.size(), 4u);
    EXPECT_EQ(office->sourceIDs, std::vector<UUID>{s1});
    // A group without a usable kind is listed with nothing in it.
    ASSERT_TRUE(directory.entryWithID(broken));
    EXPECT_TRUE(directory.entryWithID(broken)->members.empty());
    EXPECT_TRUE(directory.entryWithID(broken)->sourceIDs.empty());
    EXPECT_EQ(directory.entryWithID(q)->frontProxyID, p);
    EXPECT_EQ(directory.entryWithID(d)->frontProxyID, std::nullopt);
    EXPECT_EQ(directory.entryWithID(s1), nullptr) << "subscriptions are not entries";
    EXPECT_EQ(directory.subscriptionWithID(s1)->name, "Office");

    EXPECT_EQ(directory.displayName(q), "Q");
    EXPECT_EQ(directory.displayName(s2), "Travel");
    EXPECT_EQ(directory.displayName(n1), "Office \u203A Tokyo");
    // Travel has position 1 and Office position 0, so Travel's pool is the later one and its name
    // for the shared node replaces the earlier.
    EXPECT_EQ(directory.displayName(shared), "Travel \u203A Shared late") << "the later pool wins";
    EXPECT_EQ(directory.displayName(dirID(99)), std::nullopt);

    // Names: stored names trimmed of spaces and tabs; groups before proxies; subscriptions apart.
    ASSERT_TRUE(directory.entryNamed("Office"));
    EXPECT_EQ(directory.entryNamed("Office")->id, g);
    // The second argument leaves out the entry with that id. With the group left out nothing is
    // found, although a subscription named Office exists.
    EXPECT_EQ(directory.entryNamed("Office", g), nullptr);
    EXPECT_EQ(directory.entryNamed(" Office"), nullptr) << "the asked name is not trimmed";
    EXPECT_EQ(directory.entryNamed("Travel"), nullptr);
    EXPECT_EQ(directory.subscriptionNamed("Travel")->id, s2);
    EXPECT_EQ(directory.subscriptionNamed("Travel", s2), nullptr);
}

TEST(OutboundDirectory, ReachesDirectOnlyThroughEnabledGroupsAndStopsAtLoops) {
    DirectoryStore store;
    // outer reaches DIRECT through inner. viaOff leads only to a disabled group. loopA and loopB
    // name each other, and the extra REJECT in loopB gives no way to DIRECT, so a walk that did
    // not remember visited groups would never end.
    const UUID outer = dirID(1), inner = dirID(2), off = dirID(3), viaOff = dirID(4), loopA = dirID(5), loopB = dirID(6), p = dirID(7);
    store.proxy(p, "P", 0);
    store.group(inner, "Inner", 0, "DIRECT");
    store.group(outer, "Outer", 1, p.uuidString() + "," + inner.uuidString());
    store.group(off, "Off", 2, "DIRECT", false);
    store.group(viaOff, "ViaOff", 3, off.uuidString());
    store.group(loopA, "A", 4, loopB.uuidString());
    store.group(loopB, "B", 5, loopA.uuidString() + ",REJECT");
    const OutboundDirectory directory = OutboundDirectory::fetch(store.context);

    struct Case {
        OutboundReference reference;
        bool reaches;
    };
    // Covers the bare references as well as entries. A proxy does not count as direct, and an id
    // the directory does not know gives false, not an error.
    for (const Case& row : std::vector<Case>{{OutboundReference::direct(), true},
                                             {OutboundReference::block(), false},
                                             {OutboundReference::entry(outer), true},
                                             {OutboundReference::entry(off), false},
                                             {OutboundReference::entry(viaOff), false},
                                             {OutboundReference::entry(loopA), false},
                                             {OutboundReference::entry(p), false},
                                             {OutboundReference::entry(dirID(99)), false}}) {
        EXPECT_EQ(directory.reachesDirect(row.reference), row.reaches) << row.reference.text();
    }
}

TEST(OutboundDirectory, AFailedOrderSavePutsBackOnlyThePositionsItWrote) {
    DirectoryStore store;
    auto a = store.proxy(dirID(1), "A", 0);
    auto b = store.proxy(dirID(2), "B", 1);
    auto other = store.proxy(dirID(3), "Other", 2);
    // Makes 0 and 1 the stored positions, so that everything pending afterwards comes from the
    // lines below.
    store.context.save();
    other->setValue("name", std::string("Renamed, not saved"));
    // A record missing its required values: the next save fails.
    store.context.insert(ConfigurationModel::proxyServerProfile, dirID(9));

    OutboundDirectorySource source;
    // Swaps the two positions. The save takes the whole context with it, so the incomplete record
    // makes this one fail too.
    source.saveOrder(store.context, "proxy", {{a, 1}, {b, 0}});
    EXPECT_EQ(a->value("sortOrder"), Value(std::int64_t{0}));
    EXPECT_EQ(b->value("sortOrder"), Value(std::int64_t{1}));
    EXPECT_EQ(other->value("name"), Value(std::string("Renamed, not saved"))) << "the user's other edit stays";
    // The rename and the incomplete record are still pending: the failure did not roll back the
    // context as a whole.
    EXPECT_TRUE(store.context.hasChanges());
}

// On a full disk for real: the order's save fails with the disk's own words, handed back for the page
// to tell, and the positions are put back.
TEST(OutboundDirectory, AnOrderSaveOnAFullDiskSaysWhyAndKeepsWhatIsStored) {
    // Declared first so that it is destroyed last, after the disk and the store that lie in it.
    testsupport::TempDir dir;
    testsupport::FullDisk disk(dir);
    // Where such a disk cannot be set up the test is skipped with the reason, not failed.
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    DirectoryStore store(std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(),
                                                          PersistenceStack::fileStoreConfiguration(disk.path() + "/Configuration.store")));
    std::vector<std::shared_ptr<platform::store::ModelObject>> proxies;
    // Position i goes with id i + 1, so "P0" starts at 0 and "P39" at 39.
    for (int i = 0; i < 40; ++i) proxies.push_back(store.proxy(dirID(i + 1), "P" + std::to_string(i), i));
    store.context.save();
    // Filled only after the first save, so the records and their old positions are already on the
    // disk when the next write finds no room.
    ASSERT_TRUE(disk.fill());
    OutboundDirectorySource source;
    std::vector<OutboundDirectorySource::Position> reversed;
    // Record i gets 39 - i: the first moves from 0 to 39, the last from 39 to 0. With an even
    // count no record keeps its position, so each one has a change to write.
    for (std::size_t i = 0; i < proxies.size(); ++i) reversed.push_back({proxies[i], std::int64_t(proxies.size() - 1 - i)});
    const std::optional<std::string> failure = source.saveOrder(store.context, "proxy", reversed);
    ASSERT_TRUE(failure) << "the save did not fail";
    // This is SQLite's own message for a full disk, passed on unchanged.
    EXPECT_EQ(*failure, "database or disk is full");
    EXPECT_EQ(proxies.front()->value("sortOrder"), Value(std::int64_t{0})) << "put back";
    disk.free();
    // The same list can be used again because the records went back to their old positions, which
    // leaves the same changes to write.
    EXPECT_EQ(source.saveOrder(store.context, "proxy", reversed), std::nullopt) << "with room again it saves";
    EXPECT_EQ(namesOf(OutboundDirectory::fetch(store.context).proxies).front(), "P39");
}

TEST(OutboundDirectory, ASavedOrderIsStored) {
    DirectoryStore store;
    auto a = store.proxy(dirID(1), "A", 0);
    auto b = store.proxy(dirID(2), "B", 1);
    store.context.save();
    OutboundDirectorySource source;
    // The source was never attached: saving an order needs only the context passed in. The call
    // also saves by itself, which is why no changes are pending on the next line.
    source.saveOrder(store.context, "proxy", {{b, 0}, {a, 1}});
    EXPECT_FALSE(store.context.hasChanges());
    EXPECT_EQ(namesOf(OutboundDirectory::fetch(store.context).proxies), (std::vector<std::string>{"B", "A"}));
}

TEST(OutboundDirectory, TheSourceFollowsSavesAndAnnouncesOnlyAChangedDirectory) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    // The main actor is shared by the whole process. On the virtual executor the work that follows
    // a save waits until runUntilIdle(), so the test decides when the source catches up.
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    DirectoryStore store;
    auto proxy = store.proxy(dirID(1), "P", 0);
    ModelContext& context = store.context;
    context.save();

    OutboundDirectorySource source;
    int changes = 0;
    // Connected before attach(), because attaching reads the directory and announces it: that is
    // the first of the counted changes.
    QObject::connect(&source, &OutboundDirectorySource::directoryChanged, [&] { ++changes; });
    source.attach(store.container);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(source.directory().proxies.size(), 1u);
    EXPECT_TRUE(source.serverRecord(dirID(1)));

    proxy->setValue("host", std::string("elsewhere")); // nothing the directory holds
    context.save();
    // Without this the count would be read before the source had handled the save, and the check
    // would pass for the wrong reason.
    vt.runUntilIdle();
    EXPECT_EQ(changes, 1) << "an equal directory is not announced";

    proxy->setValue("name", std::string("Renamed"));
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(source.directory().proxies.front().name, "Renamed");
    source.detach();
    // Puts the real main queue back, since the virtual executor ends with this test while the
    // installed actor stays for the tests that follow. The source is detached first, so it no
    // longer follows the store.
    MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
}

// After every save the source holds what a whole read gives, though it reads again only the records
// the save names: inserts, renames, deletes of each kind, links changed, and a save made in another
// context of the store, whose records the main context held before.
TEST(OutboundDirectory, TheSourceFollowingSavesAgreesWithAWholeRead) {
    platform::runtime::testing::VirtualTimeExecutor vt;
    MainActor::install(MainActor(vt.executor(), vt.clock()));
    DirectoryStore store;
    ModelContext& context = store.context;
    auto a = store.proxy(dirID(1), "A", 0);
    auto g = store.group(dirID(3), "G", 1, dirID(1).uuidString());
    context.save();
    OutboundDirectorySource source;
    source.attach(store.container);
    // A second context over the same container. What it saves reaches the main context only
    // through the store.
    std::unique_ptr<ModelContext> other = store.container->makeContext();

    struct Step {
        const char* name;
        std::function<void()> change;
    };
    // The steps run in this order and build on each other: the group is pointed at B after B is
    // inserted, and A is deleted before the last step, so that step finds B as the only proxy
    // server.
    const Step steps[] = {
        {"a proxy and a direct entry inserted", [&] { store.proxy(dirID(2), "B", 2, dirID(1)); store.direct(dirID(4), "D", 3); }},
        {"a proxy renamed", [&] { a->setValue("name", std::string("A2")); }},
        {"a group's members changed", [&] { g->setValue("members", dirID(2).uuidString()); }},
        {"a subscription inserted", [&] { store.subscription(dirID(5), "S", 4); }},
        {"a proxy deleted", [&] { context.remove(a); }},
        {"a save elsewhere", [&] {
             auto records = other->fetch(platform::store::FetchDescriptor(ConfigurationModel::proxyServerProfile));
             for (auto& record : records) record->setValue("name", std::string("Elsewhere"));
             auto groups = other->fetch(platform::store::FetchDescriptor(ConfigurationModel::proxyGroupProfile));
             for (auto& group : groups) other->remove(group);
             other->save();
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // For the last step the main context has no change of its own; the news comes from the
        // other context's save.
        context.save();
        vt.runUntilIdle();
        // Compares the whole directory after each step, so a record that the source failed to read
        // again shows up at the step that changed it.
        EXPECT_EQ(source.directory(), OutboundDirectory::fetch(context));
    }
    // B, renamed elsewhere, stands at position 2 and D at 3. D keeps its name because direct
    // entries are a separate entity, which the last step did not fetch.
    EXPECT_EQ(namesOf(source.directory().proxies), (std::vector<std::string>{"Elsewhere", "D"}));
    EXPECT_TRUE(source.directory().groups.empty());
    EXPECT_FALSE(source.serverRecord(dirID(1)));
    EXPECT_TRUE(source.serverRecord(dirID(2)));
    source.detach();
    MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
}

} // namespace
} // namespace muvelo
