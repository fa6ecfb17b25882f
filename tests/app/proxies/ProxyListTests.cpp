// The proxies page offscreen over an in-memory store on virtual time: its entries and search, the
// reorder toggle and the order it saves, its columns, the delete's confirmation, refusal and failure,
// and "Test All"; and the page's pure parts: columns, health readings, connected interfaces, moves.
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/health/NetworkChangeMonitor.h"
#include "app/proxies/OutboundInterfaceChoices.h"
#include "app/proxies/LatencyFailureMessage.h"
#include "app/proxies/ProxyColumn.h"
#include "app/proxies/ProxyEditingService.h"
#include "app/proxies/ProxyHealthReading.h"
#include "app/proxies/ProxyListView.h"
#include "app/proxies/ProxyTableCells.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/testing/LatencyReading.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/PageSearchField.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCursor>
#include <QSignalSpy>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

namespace muvelo {
namespace {

using platform::store::ModelContext;
using platform::store::PropertyType;
using platform::store::Value;

// ---- the pure parts ----

TEST(ProxyColumns, RawValuesRoundTripAndTheTableKeepsItsOrderAndBounds) {
    // Lists all ten columns the specs below hold, so a column whose id cannot be read back fails
    // here. Saved choices and widths are keyed by these ids.
    for (ProxyColumn column : {ProxyColumn::name, ProxyColumn::server, ProxyColumn::type, ProxyColumn::interface,
                               ProxyColumn::frontProxy, ProxyColumn::latency, ProxyColumn::health, ProxyColumn::auth,
                               ProxyColumn::privateNetwork, ProxyColumn::actions}) {
        EXPECT_EQ(proxyColumnFromRawValue(rawValue(column)), column);
    }
    // Ids are matched exactly: a capital letter, a dropped hyphen or an empty text gives no column
    // instead of a near match.
    for (const char* text : {"Name", "front-Proxy", "frontproxy", ""}) EXPECT_EQ(proxyColumnFromRawValue(text), std::nullopt) << text;
    // The table's order comes from the specs and differs from the loop above: latency stands
    // fourth. Tests below that use column 3 for latency and the last column for the actions rely
    // on this order.
    std::vector<std::string> order;
    for (const auto& spec : proxyColumnSpecs()) order.push_back(spec.id);
    EXPECT_EQ(order, (std::vector<std::string>{"name", "server", "type", "latency", "interface", "frontProxy", "health", "auth",
                                               "privateNetwork", "actions"}));
    // A saved width of a fixed column is ignored; one above the maximum is drawn at the maximum.
    const ListColumnFit fit = ListColumnFit::make(proxyColumnSpecs(), {"type", "auth"}, {{"auth", 80}, {"type", 999}}, false, 5000);
    // Chosen columns come first, saved widths second. At 5000 points there is room for both, so
    // the 50 and the 420 come from the columns' own limits and not from a lack of space.
    EXPECT_EQ(fit.width("auth"), 50);
    EXPECT_EQ(fit.width("type"), 420);
    // Too narrow for anything more: the required three still show.
    const ListColumnFit narrow = ListColumnFit::make(proxyColumnSpecs(), {"type", "latency"}, {}, false, 100);
    // At 100 points neither chosen column is kept: type and latency both drop out, and the actions
    // column still closes the row.
    ASSERT_EQ(narrow.columns.size(), 3u);
    EXPECT_EQ(narrow.columns.back().id, "actions");
}

TEST(ProxyHealth, GradesValuesAndExplanations) {
    using G = ProxyHealthGrade;
    // The three numbers of a health are the connections sampled, those closed without data, and
    // the failed attempts to connect. The last is left out of the percentage.
    struct Case {
        ProxyDeliveryHealth health;
        G grade;
        const char* value;
    };
    const auto en = AppLanguage::english;
    // The rows sit on both sides of each limit. With 30 samples, 3 empty closes leave 27/30 = 90%,
    // still good; 4 leave 26/30, shown as 87%, fair; 15 leave 50%, fair; 16 leave 14/30, shown as
    // 47%, poor. Unreachable takes at least 3 failures and more failures than samples: 5 against 6
    // is unreachable, 6 against 6 is not. A half rounds up: 7/8 = 87.5% reads 88%.
    for (const Case& row : std::vector<Case>{{{29, 0, 0}, G::tooFewToGrade, "100%"},
                                             {{30, 3, 0}, G::good, "90%"},
                                             {{30, 4, 0}, G::fair, "87%"},
                                             {{30, 15, 0}, G::fair, "50%"},
                                             {{30, 16, 0}, G::poor, "47%"},
                                             {{0, 0, 2}, G::tooFewToGrade, "\u2014"},
                                             {{0, 0, 3}, G::unreachable, "Unreachable"},
                                             {{5, 0, 6}, G::unreachable, "Unreachable"},
                                             {{6, 0, 6}, G::tooFewToGrade, "100%"},
                                             {{3, 1, 0}, G::tooFewToGrade, "67%"},
                                             {{8, 1, 0}, G::tooFewToGrade, "88%"}}) {
        EXPECT_EQ(ProxyHealthReading::grade(row.health), row.grade) << row.health.samples << "/" << row.health.zeroDataCloses;
        EXPECT_EQ(ProxyHealthReading::valueText(row.health, en).toStdString(), row.value);
    }
    // A percentage can be shown while the grade is withheld, so this text has to name both the
    // count so far and the 30 needed.
    EXPECT_EQ(ProxyHealthReading::explanation({29, 0, 0}, en).toStdString(),
              "Too few new connections to grade: 29 in the last 2 minutes, 30 needed. 0 of them closed without returning any data.");
    // With no sample at all the wording changes: it speaks of failed attempts, since "0 of them
    // closed" would explain nothing.
    EXPECT_EQ(ProxyHealthReading::explanation({0, 0, 2}, en).toStdString(),
              "Too few connections to grade: in the last 2 minutes, connecting to this proxy failed 2 times and never succeeded.");
    EXPECT_EQ(ProxyHealthReading::explanation({30, 4, 0}, en).toStdString(),
              "4 of the last 30 connections were accepted by the proxy and then closed without returning any data.");
    // One more failure than in the case before, 3 instead of 2, turns "too few" into the
    // unreachable text with its advice.
    EXPECT_EQ(ProxyHealthReading::explanation({0, 0, 3}, en).toStdString(),
              "In the last 2 minutes, connecting to this proxy failed 3 times and succeeded 0 times. Check that the proxy is "
              "running and that its address, port and credentials are correct.");
}

TEST(ConnectedInterfaces, OnlyUpRunningInterfacesWithARoutableAddressCount) {
    using platform::net::InterfaceAddress;
    // Both bits are needed. The entry that has 0x1 alone, though its address is a routable one,
    // must be left out.
    const std::uint32_t upRunning = 0x1 | 0x40;
    // The helpers differ in the address family, 2 or 10, and in the length of the address bytes: 4
    // for the first, 16 for the second.
    const auto v4 = [](const char* name, std::uint32_t flags, Bytes address) { return InterfaceAddress{name, flags, 2, address, {}, 16, 0}; };
    const auto v6 = [](const char* name, std::uint32_t flags, Bytes address) { return InterfaceAddress{name, flags, 10, address, {}, 28, 0}; };
    // An address starting with FE 80 is IPv6 link-local, the counterpart of IPv4's 169.254. The
    // interface wlan0 gets one of each, so that two addresses of that sort still do not add up to
    // a connection.
    Bytes linkLocal6(16, 0);
    linkLocal6[0] = 0xFE;
    linkLocal6[1] = 0x80;
    // Starts with 20 01, a global address. It is the only one tun0 has, which shows that IPv6
    // alone is enough.
    Bytes global6(16, 0);
    global6[0] = 0x20;
    global6[1] = 0x01;
    const std::vector<InterfaceAddress> addresses{
        v4("eth0", upRunning, {192, 168, 1, 2}),
        v4("wlan0", upRunning, {169, 254, 3, 4}), v6("wlan0", upRunning, linkLocal6), // link-local only
        v4("down0", 0x1, {10, 0, 0, 1}),                                            // up, not running
        v6("tun0", upRunning, global6),
        InterfaceAddress{"pkt0", upRunning, 17, {}, {}, 0, 0},                     // no address family of ours
    };
    // The result is a set of names, so an interface with several usable addresses would still
    // count once.
    EXPECT_EQ(OutboundInterfaceChoices::connectedInterfaceNames(addresses), (std::set<std::string>{"eth0", "tun0"}));
    EXPECT_TRUE(OutboundInterfaceChoices::connectedInterfaceNames(std::vector<InterfaceAddress>{}).empty());
}

TEST(ReorderedPositions, MovesKeepEveryItemOnce) {
    // Five distinct letters, so a lost or doubled item shows in the resulting string.
    const std::vector<char> items{'A', 'B', 'C', 'D', 'E'};
    struct Case {
        std::vector<std::size_t> offsets;
        std::size_t destination;
        std::string result;
    };
    // Offsets and destination both count positions before the move, and the destination is the gap
    // in front of that position. Moving 0 to 3 puts A in front of D: BCADE. Hence 2 to 2 and 2 to
    // 3 both leave C where it is, and 5, one past the last index, means the end.
    for (const Case& row : std::vector<Case>{{{0}, 3, "BCADE"}, {{3, 4}, 0, "DEABC"}, {{2}, 2, "ABCDE"}, {{2}, 3, "ABCDE"}, {{0}, 5, "BCDEA"}}) {
        const auto moved = reorderedPositions(items, row.offsets, row.destination);
        EXPECT_EQ(std::string(moved.begin(), moved.end()), row.result);
    }
}

// ---- the page ----

Value pageSample(const platform::store::Property& property) {
    // One value for each property type, so that a new record has something in each required
    // property. Tests then overwrite the values they assert on. The UUID is random, so that two
    // records do not share one.
    switch (property.type) {
    case PropertyType::uuid: return UUID::random();
    case PropertyType::string: return "s-" + property.name;
    case PropertyType::boolean: return true;
    case PropertyType::integer: return std::int64_t{7};
    case PropertyType::date: return Date{1000.5};
    // The switch has no default branch. A type without a case here falls through to the empty
    // value after it.
    case PropertyType::data: return Bytes{1, 2, 3};
    }
    // Reached only for a type the switch does not list.
    return {};
}

// Saves through the context, and pushes nothing.
struct QuietEditing final : EditingEnvironment, ProxyEditingService::Dependencies {
    // Held by reference: the executor must outlive this object, and work started here runs only
    // when the test drives it.
    platform::runtime::testing::VirtualTimeExecutor& vt;
    explicit QuietEditing(platform::runtime::testing::VirtualTimeExecutor& v) : vt(v) {}
    // The save is real, so a delete that goes through the editing service does reach the store and
    // the page sees it.
    void save(ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    // Gives back a task whose body ends at once. The caller gets something valid to hold, and
    // running the virtual executor finishes it.
    PushTask startPush(ExtensionPush, ModelContext&) override {
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return {}; }
    void activeConfigurationEdited() override {}
    // One object plays both parts: the service's dependencies and the environment those
    // dependencies hand out.
    EditingEnvironment& environment() override { return *this; }
    void savePassword(const std::string&, const ProxyServerProfile&) override {}
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    // No password is ever found or stored through these stubs, so tests of locked passwords read
    // them from the model's own sealed values instead.
    std::optional<std::string> readStoredPassword(const ProxyServerProfile&) override { return std::nullopt; }
    std::string entrySummary(const ProxyDraft&) override { return {}; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft&) override { return {}; }
};

// The editing service's delete, or a failure of the test's choosing.
struct TestDeletion final : ProxyDeletion {
    QuietEditing& editing;
    // Empty means the real service decides. Set, it is the message of the next exceptions until a
    // test resets it.
    std::optional<std::string> failWith;
    explicit TestDeletion(QuietEditing& e) : editing(e) {}
    void remove(const ProxyPageEntry& entry, ModelContext& context) override {
        // Throws before the service is reached, so the record stays in the store and the same
        // entry can be tried again with another message.
        if (failWith) throw std::runtime_error(*failWith);
        ProxyEditingService::remove(entry, ChangeOrigin::window, context, editing);
    }
};

// Takes the place of the editor windows: the page's calls are counted or noted by id, and no sheet
// opens that a test would have to close.
struct CountingSheets final : ProxyEditorSheets {
    int adds = 0;
    std::vector<UUID> edits;
    void openForAdd(QWidget*) override { ++adds; }
    void openForEdit(const UUID& entry, QWidget*) override { edits.push_back(entry); }
};

// Every test's measurement takes a second of virtual time; the most running at once is kept.
struct SlowProbe final : ProxyLatencyTester::Probe {
    // The virtual clock, so that the second of waiting below passes when a test advances time and
    // costs no real time.
    platform::runtime::Clock& clock;
    int running = 0;
    int most = 0;
    explicit SlowProbe(platform::runtime::Clock& c) : clock(c) {}
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
        // Counted before the first suspension, so that measurements overlapping in virtual time
        // are seen together. The peak has to be kept here, as `running` is back at 0 once all have
        // ended.
        most = std::max(most, ++running);
        // Suspends the measurement, leaving the entry "being tested" until the clock moves. Tests
        // look at that state between runUntilIdle and advance.
        co_await platform::runtime::sleepFor(platform::runtime::Seconds(1), platform::runtime::ClockKind::continuous, clock);
        --running;
        ProxyLatencyTester::LatencyResult result;
        // The value the page later shows as "42 ms". Being the same each time, it also lets a
        // repeated test end with an unchanged result.
        result.latency = 42;
        co_return result;
    }
};

// Gives every measurement the result the test chose.
struct ChosenProbe final : ProxyLatencyTester::Probe {
    // Filled in before the probe is used. Since measure does not wait, running the executor until
    // idle is enough to get the result, with no advance of time.
    ProxyLatencyTester::LatencyResult result;
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override { co_return result; }
};

// Members are destroyed in reverse order, so the executor outlives all that runs on it, the
// container outlives the reference to its context, and the editing stub outlives the deletion that
// refers to it. Views are locals of the tests and are gone before TearDown.
struct ProxyPage : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    testsupport::TempDir dir;
    std::unique_ptr<platform::defaults::UserDefaults> defaults;
    OutboundDirectorySource outbounds;
    std::unique_ptr<QuietEditing> editing;
    std::unique_ptr<TestDeletion> deletion;
    // Kept beside the tester so that a test can read the peak of concurrent measurements.
    std::shared_ptr<SlowProbe> probe;
    std::unique_ptr<ProxyLatencyTester> latency;
    CountingSheets sheets;
    ProxyHealthMonitor health;

    // The application must exist before any widget does, and the main actor is put on virtual time
    // before the page and tester that work on it are made. English is chosen because the tests
    // compare displayed texts word for word.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        AppLanguage::setStoredChoice("en");
        // Backed by a file in this fixture's own directory, so that column choices or a test URL
        // saved by one test do not show up in another.
        defaults = std::make_unique<platform::defaults::UserDefaults>(dir.file("defaults.json"));
        editing = std::make_unique<QuietEditing>(vt);
        deletion = std::make_unique<TestDeletion>(*editing);
        probe = std::make_shared<SlowProbe>(vt.clock());
        latency = std::make_unique<ProxyLatencyTester>(probe, *defaults);
    }
    void TearDown() override {
        // Lets pending work finish while the objects it refers to still exist. The real main actor
        // is put back last, since the installed one uses this fixture's executor and clock, which
        // are about to be destroyed.
        vt.runUntilIdle();
        outbounds.detach();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Inserts a record of the given entity, which must be one that the schema used here has. It
    // does not save: page() does that for what was inserted before it, and a later insert needs a
    // save of its own.
    std::shared_ptr<platform::store::ModelObject> insert(const char* entity, const std::vector<std::pair<const char*, Value>>& values) {
        const auto& models = ConfigurationSchemaV11::models();
        const auto model = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.name == entity; });
        auto object = context.insert(model->name, UUID::random());
        // Begins at 1: the first property is left as the insert made it, with the id passed in
        // above.
        for (std::size_t i = 1; i < model->properties.size(); ++i) {
            const auto& property = model->properties[i];
            // Optional properties start empty, so a front proxy, a user name or a password is
            // there only when a test sets it.
            object->setValue(property.name, property.optional ? Value() : pageSample(property));
        }
        // Applied last, so that a test's own values win over the samples.
        for (const auto& [property, value] : values) object->setValue(property, value);
        return object;
    }
    // The order doubles as the last part of the host: order 2 gives 10.0.0.2. Tests search and
    // compare on that.
    std::shared_ptr<platform::store::ModelObject> proxy(const std::string& name, std::int64_t order, const char* type = "socks5") {
        return insert(ConfigurationModel::proxyServerProfile, {{"name", name}, {"sortOrder", order}, {"type", std::string(type)},
                                                               {"host", std::string("10.0.0.") + std::to_string(order)}, {"port", std::int64_t{1080}}});
    }

    // The app's own test of every proxy fails with `failure`, at once.
    void latencyFailsWith(LatencyFailure failure) {
        // Replaces the tester, so it has to be called before page(): the page's model works on the
        // tester it was given, and would be left with a destroyed one.
        auto failing = std::make_shared<ChosenProbe>();
        failing->result.failure = std::move(failure);
        latency = std::make_unique<ProxyLatencyTester>(failing, *defaults);
    }

    std::unique_ptr<ProxyListView> page() {
        // Saves first, so that the records inserted so far are in the store when the directory and
        // the page begin to read it.
        context.save();
        outbounds.attach(container);
        auto view = std::make_unique<ProxyListView>(
            std::make_unique<ProxyListModel>(container, outbounds, *deletion, *latency, health, *defaults), sheets);
        // Wide enough for all ten columns, which makes a column's index in the table equal to its
        // index in the specs. Tests that use such an index without resizing depend on it.
        view->resize(1200, 600);
        view->show();
        return view;
    }
    // Reads the entries after search and ordering, which is what the table shows.
    std::vector<std::string> shownNames(ProxyListView& view) {
        std::vector<std::string> names;
        for (const auto& entry : view.model().filteredEntries()) names.push_back(entry.name());
        return names;
    }
    void type(ProxyListView& view, const QString& text) {
        // Emptied first so that each call replaces the last search. The text then goes in as key
        // presses, the way a user enters it.
        view.searchField().clear();
        QTest::keyClicks(&view.searchField(), text);
    }
};

TEST_F(ProxyPage, ANetworkChangeReadsTheInterfacesAgainOnlyWhileThePageShows) {
    // The view is built by hand in this test because page() passes no network monitor to the
    // model.
    proxy("A", 0);
    context.save();
    outbounds.attach(container);
    // Has no source of its own here; the test reports the paths itself through pathUpdated. On the
    // virtual main actor, the settling time passes only when the clock is advanced.
    NetworkChangeMonitor networkChanges(nullptr, MainActor::current());
    ProxyListView view(std::make_unique<ProxyListModel>(container, outbounds, *deletion, *latency, health, *defaults, &networkChanges),
                       sheets);
    // Watching starts before the page is shown, as the first read happens on showing.
    QSignalSpy reads(&view.model(), &ProxyListModel::interfacesChanged);
    view.show();
    EXPECT_EQ(reads.count(), 1) << "read when the page shows";
    NetworkPathSignature before;
    before.status = "satisfied";
    before.interfaces = {"eth0 wiredEthernet"};
    NetworkPathSignature after = before;
    after.interfaces = {"eth0 wiredEthernet", "wlan0 wifi"};
    networkChanges.pathUpdated(before); // the first update after the start counts as none
    networkChanges.pathUpdated(after);
    // A change counts only after the path has been quiet for the settling time; one second more
    // takes the clock past it.
    vt.advance(platform::runtime::Seconds(NetworkChangeMonitor::settleSeconds + 1));
    // Makes sure that the monitor did report a change, so that the count checked next tells
    // something about the page.
    ASSERT_EQ(networkChanges.generation(), 1);
    EXPECT_EQ(reads.count(), 2);
    view.hide();
    // The earlier path differs from the last one reported, so going back to it is a second change.
    networkChanges.pathUpdated(before);
    vt.advance(platform::runtime::Seconds(NetworkChangeMonitor::settleSeconds + 1));
    // Without this check, an unchanged count could also mean that no change had happened.
    ASSERT_EQ(networkChanges.generation(), 2);
    EXPECT_EQ(reads.count(), 2) << "a hidden page reads nothing";
}

TEST_F(ProxyPage, SearchTrimsAndIgnoresCaseAndDiacritics) {
    // Names, kinds and addresses are chosen so that each search below finds one entry through one
    // property: tokyo through its kind, Paris through its host, 10.0.0.2.
    proxy("Zürich Node", 0);
    proxy("tokyo", 1, "vmess");
    proxy("Paris", 2);
    auto view = page();
    EXPECT_EQ(shownNames(*view), (std::vector<std::string>{"Zürich Node", "tokyo", "Paris"}));
    struct Case {
        QString search;
        std::vector<std::string> shown;
    };
    // The first row tests trimming, case and the folded ü at once. The last holds only blanks,
    // which counts as no search, so all three entries return in their order.
    for (const Case& row : std::vector<Case>{{"  zurich ", {"Zürich Node"}},
                                             {"TOKYO", {"tokyo"}},
                                             {"vmess", {"tokyo"}},    // the kind's display name
                                             {"10.0.0.2", {"Paris"}}, // the address
                                             {" \t ", {"Zürich Node", "tokyo", "Paris"}}}) {
        type(*view, row.search);
        EXPECT_EQ(shownNames(*view), row.shown) << row.search.toStdString();
        // The table's own row count is checked too: a model that filters without telling the table
        // would pass the check on names alone.
        EXPECT_EQ(view->table().model()->rowCount(), int(row.shown.size()));
    }
    type(*view, "nowhere");
    // Entries exist but none match. The body shown for this is another one than that of a page
    // without entries.
    EXPECT_EQ(view->currentBody(), view->noMatchesBody());
}

TEST_F(ProxyPage, TheReorderToggleNeedsTwoEntriesAndABlankSearchAndAMoveRewritesEveryPosition) {
    // The positions begin at 5, so that the check at the end can tell a rewrite from 0 upward from
    // a mere swap of old values.
    auto a = proxy("A", 5);
    auto view = page();
    EXPECT_FALSE(view->reorderToggle().isEnabled()) << "one entry";
    auto b = proxy("B", 6);
    auto c = proxy("C", 7);
    // The page is already open, so the new records reach it only through a save and the work that
    // save sets going.
    context.save();
    vt.runUntilIdle();
    EXPECT_TRUE(view->reorderToggle().isEnabled());
    type(*view, "a");
    EXPECT_FALSE(view->reorderToggle().isEnabled()) << "a search narrows the list";
    type(*view, "   ");
    EXPECT_TRUE(view->reorderToggle().isEnabled()) << "a blank search does not";
    view->reorderToggle().click();
    EXPECT_TRUE(view->model().reordering());
    // Search is closed while reordering, so that a row's position in the list stays its position
    // among all entries.
    EXPECT_FALSE(view->searchField().isEnabled());

    // Takes positions as they were before the move, 3 being the end of a list of three: A goes
    // from first to last. B, once at 6, becomes 0; C goes from 7 to 1; A from 5 to 2.
    view->model().moveEntries({0}, 3);
    vt.runUntilIdle();
    EXPECT_EQ(shownNames(*view), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(b->value("sortOrder"), Value(std::int64_t{0}));
    EXPECT_EQ(c->value("sortOrder"), Value(std::int64_t{1}));
    EXPECT_EQ(a->value("sortOrder"), Value(std::int64_t{2}));
    // The move saved by itself; the test calls no save after it.
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ProxyPage, AltArrowsMoveTheCurrentRowOnlyInReorderModeAndTheStoreKeepsTheOrder) {
    auto a = proxy("A", 0);
    auto b = proxy("B", 1);
    auto c = proxy("C", 2);
    auto view = page();
    view->show();
    QTableView& table = view->table();
    // Focus and current row are set anew for each press, since a move before it may have taken the
    // current row along. The executor then runs, so that a move is done and its rows redrawn
    // before the checks.
    const auto press = [&](int row, Qt::Key key) {
        table.setFocus();
        table.setCurrentIndex(table.model()->index(row, 0));
        QTest::keyClick(&table, key, Qt::AltModifier);
        vt.runUntilIdle();
    };
    press(0, Qt::Key_Down);
    EXPECT_EQ(shownNames(*view), (std::vector<std::string>{"A", "B", "C"})) << "outside reorder mode nothing moves";
    view->reorderToggle().click();
    ASSERT_TRUE(view->model().reordering());
    // Up on the first row has nowhere to go. The order must stay as it is and not wrap round to
    // the end.
    press(0, Qt::Key_Up);
    EXPECT_EQ(shownNames(*view), (std::vector<std::string>{"A", "B", "C"})) << "the first row goes no higher";
    press(0, Qt::Key_Down);
    EXPECT_EQ(shownNames(*view), (std::vector<std::string>{"B", "A", "C"}));
    // A stood at row 0 and now is at row 1, so the same key pressed again would move the same
    // entry on.
    EXPECT_EQ(table.currentIndex().row(), 1) << "the moved row stays current";
    // Polled, as the focus may settle only after further Qt events have been handled.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return table.hasFocus(); }));
    // Spoken for a screen reader and counted from one: row 1 of three is "2 of 3".
    EXPECT_EQ(table.accessibleDescription(), "Moved to 2 of 3");
    EXPECT_EQ(b->value("sortOrder"), Value(std::int64_t{0}));
    EXPECT_EQ(a->value("sortOrder"), Value(std::int64_t{1}));
    EXPECT_EQ(c->value("sortOrder"), Value(std::int64_t{2}));
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ProxyPage, DeletingAProxyInUseIsRefusedWithItsReasonAndAFailedDeleteSaysWhy) {
    auto used = proxy("Used", 0);
    auto other = proxy("Other", 1);
    // Three rules that send traffic to this proxy, and below them a default that does too: the
    // refusal has to count the first and name the second. They are inserted before page(), whose
    // save stores them.
    for (int i = 0; i < 3; ++i) {
        insert(ConfigurationModel::appRule, {{"proxyMode", std::string("proxy")}, {"targetProxyID", used->id()}, {"parentRuleID", Value()}});
    }
    insert(ConfigurationModel::appConfiguration, {{"defaultMode", std::string("proxy")}, {"defaultProxyID", used->id()}});
    auto view = page();
    // Returns a copy of the entry, and throws when there is none, so that a missing row stops the
    // test with its name.
    const auto entryNamed = [&](const std::string& name) {
        for (const auto& entry : view->model().entries()) {
            if (entry.name() == name) return entry;
        }
        throw std::runtime_error("no entry " + name);
    };
    // Goes through the whole dialogue: request, check the question, press Delete, handle events.
    // It returns the alert open afterwards, which is the refusal or the failure when there is one.
    const auto confirm = [&](const ProxyPageEntry& entry) -> QMessageBox* {
        view->requestDelete(entry);
        QMessageBox* confirmation = view->openAlert();
        // An ASSERT cannot be used in a lambda that returns a value, so a missing alert is noted
        // here and ended by the return below.
        EXPECT_TRUE(confirmation);
        if (!confirmation) return nullptr;
        EXPECT_EQ(confirmation->text().toStdString(), "Delete Proxy");
        EXPECT_EQ(confirmation->informativeText().toStdString(),
                  "Are you sure you want to delete \"" + entry.name() + "\"? This action cannot be undone.");
        for (QAbstractButton* button : confirmation->buttons()) {
            if (button->text() == "Delete") button->click();
        }
        QCoreApplication::processEvents();
        return view->openAlert();
    };

    QMessageBox* refusal = confirm(entryNamed("Used"));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->text().toStdString(), "Cannot Delete Proxy");
    EXPECT_EQ(refusal->informativeText().toStdString(),
              "This proxy is in use by 3 app rules and the default rule. Update those rules in the Rules list first, then try again.");
    // The refusal must come before anything is changed in the store.
    EXPECT_FALSE(used->isDeleted());
    refusal->close();

    // From here the stub throws in place of the service, and the message of the exception must
    // reach the user unchanged.
    deletion->failWith = "The disk is full.";
    QMessageBox* failure = confirm(entryNamed("Other"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text().toStdString(), "Cannot Delete Proxy");
    EXPECT_EQ(failure->informativeText().toStdString(), "The disk is full.");
    failure->close();

    // A failure's words are outside text: shown as they are, never as markup or a link.
    deletion->failWith = "<a href=\"http://example.invalid/\">The disk</a> is full.";
    // QMessageBox guesses a label's format by default, so text with tags would be drawn as rich
    // text. The checks below require each filled label to be set to plain text.
    QMessageBox* marked = confirm(entryNamed("Other"));
    ASSERT_TRUE(marked);
    for (QLabel* label : marked->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    marked->close();

    // Back to the real service. Nothing uses "Other", and the two failures left it in the store,
    // so now it goes.
    deletion->failWith.reset();
    confirm(entryNamed("Other"));
    vt.runUntilIdle();
    EXPECT_EQ(shownNames(*view), std::vector<std::string>{"Used"});
}

TEST_F(ProxyPage, ColumnsFollowTheWidthAndTheChoices) {
    proxy("A", 0);
    proxy("B", 1);
    auto view = page();
    // Reads the count at each call, as the columns change with the width and with the choices.
    const auto shownColumns = [&] { return view->table().model()->columnCount(); };
    EXPECT_EQ(shownColumns(), 10) << "1200 points hold every column";
    view->resize(632, 600); // 600 available: name, server, type and actions
    EXPECT_EQ(shownColumns(), 4);
    view->resize(1200, 600);
    // Turns one optional column off at full width, so the column missing afterwards is missing by
    // choice and not for lack of room.
    view->model().columns().setChosen(false, "latency");
    EXPECT_EQ(shownColumns(), 9);
    // Seven of the ten columns are optional, as name, server and actions are required; without
    // latency six stay in the saved list. If nothing had been saved, the empty fallback gives 0
    // and the check fails.
    EXPECT_EQ(defaults->stringArray("listColumns.proxies.chosen").value_or(std::vector<std::string>{}).size(), 6u);
}

TEST_F(ProxyPage, TestAllTestsEveryEntryAFewAtATimeWhateverTheSearch) {
    // Twenty entries, of which the search below finds eleven: P1 and P10 to P19. A run limited to
    // the rows found would end with 11 results.
    for (int i = 0; i < 20; ++i) proxy("P" + std::to_string(i), i);
    auto view = page();
    type(*view, "P1");
    ASSERT_TRUE(view->testAllButton().isEnabled());
    view->testAllButton().click();
    // Starts the measurements without moving the clock, so they all are still waiting when the
    // button is looked at.
    vt.runUntilIdle();
    EXPECT_FALSE(view->testAllButton().isEnabled()) << "while tests run";
    // Twenty tests of one second each end within five only if at least four run at a time.
    vt.advance(platform::runtime::Seconds(5));
    EXPECT_EQ(latency->results().size(), 20u) << "every entry, not only the found ones";
    EXPECT_LE(probe->most, int(ProxyLatencyTester::maxConcurrentTests));
    // Rules out a run of one after another, which would also stay within the limit.
    EXPECT_GT(probe->most, 1);
    EXPECT_TRUE(view->testAllButton().isEnabled());
    EXPECT_EQ(view->table().model()->index(0, 3).data().toString().toStdString(), "42 ms");
}

TEST_F(ProxyPage, ALatencyChangeRedrawsOnlyTheLatencyAndTestCellsOfTheRowsItChanged) {
    std::vector<UUID> ids;
    // The sort order is the loop's index, so ids[n] belongs to row n in all the steps below.
    for (int i = 0; i < 6; ++i) ids.push_back(proxy("P" + std::to_string(i), i)->id());
    auto view = page();
    // Handles what opening the page left in the queue before the signals are watched, so that it
    // is not counted as part of the first step.
    QCoreApplication::processEvents();
    QAbstractItemModel& rows = *view->table().model();
    const int latencyColumn = 3, actionsColumn = rows.columnCount() - 1;
    // A multiset and not a set: a cell drawn twice in one step is then held twice and no longer
    // equals the expectation.
    std::multiset<std::pair<int, int>> redrawn;
    int resets = 0;
    QObject::connect(&rows, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        for (int row = from.row(); row <= to.row(); ++row) {
            for (int column = from.column(); column <= to.column(); ++column) redrawn.insert({row, column});
        }
    });
    QObject::connect(&rows, &QAbstractItemModel::modelReset, [&] { ++resets; });
    // For each changed row two cells are due: the reading itself, and the actions cell, where Test
    // has to show that it is busy.
    const auto cells = [&](std::initializer_list<int> changedRows) {
        std::multiset<std::pair<int, int>> expected;
        for (int row : changedRows) expected.insert({{row, latencyColumn}, {row, actionsColumn}});
        return expected;
    };
    // Lets the tasks run first, then the Qt events in which the page redraws, and hands over the
    // cells gathered since the last call. The clear makes the moved-from set surely empty for the
    // next step.
    const auto settle = [&] {
        vt.runUntilIdle();
        QCoreApplication::processEvents();
        auto seen = std::move(redrawn);
        redrawn.clear();
        return seen;
    };

    struct Step {
        const char* what;
        std::function<void()> act;
        std::multiset<std::pair<int, int>> expected;
    };
    // The steps build on each other and must keep their order. Rows 2, 0 and 4 get results in the
    // first four, so emptying the results redraws just those three, and emptying them again
    // redraws none.
    const Step steps[] = {
        {"one test starts", [&] { platform::runtime::Task<void>::spawn(vt.executor(), latency->test(ids[2])); }, cells({2})},
        {"its result", [&] { vt.advance(platform::runtime::Seconds(2)); }, cells({2})},
        {"two starting in one burst are drawn once each",
         [&] { platform::runtime::Task<void>::spawn(vt.executor(), latency->testEntries({ids[0], ids[4]})); }, cells({0, 4})},
        {"their results", [&] { vt.advance(platform::runtime::Seconds(2)); }, cells({0, 4})},
        {"a test begun and ended within one pass with the same result draws nothing",
         [&] {
             // Start and end both happen before settle() handles Qt events, so they fall into one
             // pass. Row 4 had 42 before and has 42 after, so comparing what is shown finds no
             // difference.
             platform::runtime::Task<void>::spawn(vt.executor(), latency->test(ids[4]));
             vt.runUntilIdle();
             vt.advance(platform::runtime::Seconds(2));
         },
         {}},
        {"emptied results draw only the rows that had one", [&] { latency->clearResults(); }, cells({0, 2, 4})},
        {"nothing to show anew", [&] { latency->clearResults(); }, {}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(settle(), step.expected) << step.what;
    }
    // A reset would also bring the new values to the screen, but by drawing all rows again, with
    // the loss of the selection and layout kept by the table.
    EXPECT_EQ(resets, 0) << "a latency change keeps the rows and their layout";
    EXPECT_TRUE(view->testAllButton().isEnabled());
    EXPECT_TRUE(rows.index(2, latencyColumn).data().toString().isEmpty());
}

TEST_F(ProxyPage, TheEmptyStateAndTheAddButtonsOpenTheSheet) {
    auto view = page();
    // No record was inserted, so the page shows its empty body, and there is nothing to test or to
    // put in order.
    EXPECT_EQ(view->currentBody(), view->emptyBody());
    EXPECT_FALSE(view->testAllButton().isEnabled());
    EXPECT_FALSE(view->reorderToggle().isEnabled());
    view->addButton().click();
    EXPECT_EQ(sheets.adds, 1);
}

TEST_F(ProxyPage, TheTestURLPopoverSavesOnlyAValidURLAndSavingEmptiesTheResults) {
    proxy("A", 0);
    auto view = page();
    // Gets one result first, as the last check is that saving a new URL removes it. The
    // measurement lasts one second, so two are enough.
    view->testAllButton().click();
    vt.advance(platform::runtime::Seconds(2));
    ASSERT_EQ(latency->results().size(), 1u);

    view->testURLButton().click();
    ASSERT_TRUE(view->testURLPopover());
    // Nothing is saved yet, so the field starts with the default URL.
    EXPECT_EQ(view->testURLField()->text().toStdString(), ProxyLatencyTester::defaultTestURL);
    // A scheme without a host, a host without a scheme, and a scheme other than HTTP or HTTPS.
    for (const char* invalid : {"http://", "example.com", "ftp://example.com"}) {
        view->testURLField()->setText(invalid);
        EXPECT_FALSE(view->testURLSave()->isEnabled()) << invalid;
    }
    // A preset only fills the field; Cancel keeps nothing.
    for (QPushButton* button : view->testURLPopover()->findChildren<QPushButton*>()) {
        // The button is labelled with the host alone, while the field receives the whole URL of
        // the preset.
        if (button->text() == "www.gstatic.com") button->click();
    }
    EXPECT_EQ(view->testURLField()->text().toStdString(), ProxyLatencyTester::testURLPresets[1]);
    view->testURLPopover()->close();
    // Closing the popover leaves both the saved URL and the results as they were.
    EXPECT_EQ(latency->testURL(), ProxyLatencyTester::defaultTestURL);
    EXPECT_EQ(latency->results().size(), 1u);

    view->testURLButton().click();
    // The scheme is accepted in capitals, and the text is kept as typed: the checks below look for
    // the same capitals.
    view->testURLField()->setText("HTTPS://probe.example.org/generate_204");
    ASSERT_TRUE(view->testURLSave()->isEnabled());
    view->testURLSave()->click();
    EXPECT_EQ(latency->testURL(), "HTTPS://probe.example.org/generate_204");
    EXPECT_EQ(defaults->string("proxyTestURL"), "HTTPS://probe.example.org/generate_204");
    // The old results were measured against another URL, so they go when the new one is saved.
    EXPECT_TRUE(latency->results().empty());
}

TEST_F(ProxyPage, RowsShowTheKindTheInterfaceTheFrontProxyAndTheirMarks) {
    // Each record has one feature to show, and the sort orders 0 to 5 are the row numbers used
    // below.
    auto front = proxy("Front", 0);
    auto behind = proxy("Behind", 1);
    behind->setValue("frontProxyID", front->id());
    behind->setValue("username", std::string()); // an empty user name still marks credentials
    auto bound = proxy("Bound", 2);
    // An interface name that is not expected on the machine running the test, with a display name,
    // "Dock", for the cell to show.
    ProxyServerProfile(bound).setOutboundInterface(OutboundInterface{"nosuch9", "Dock", false});
    auto open = proxy("Open", 3, "https");
    ProxyTLSOptions skipping;
    // Two records use these options. The first skips verification and has no pin, so its row must
    // warn; the second gets a pin as well and must not.
    skipping.skipsCertificateVerification = true;
    ProxyServerProfile(open).setTLSOptions(skipping);
    auto pinned = proxy("Pinned", 4, "https");
    skipping.publicKeySHA256 = std::string(64, 'a');
    ProxyServerProfile(pinned).setTLSOptions(skipping);
    // A direct entry is no proxy server: its server cell must stay empty. Its flag for private
    // networks gives it the mark checked below.
    auto direct = insert(ConfigurationModel::directEntryProfile, {{"name", std::string("LAN")}, {"sortOrder", std::int64_t{5}},
                                                                   {"canReachPrivateNetwork", true}});
    auto view = page();
    QAbstractItemModel& rows = *view->table().model();
    // The helper below takes a column's index in the specs as its index in the table, which holds
    // only while all ten are shown.
    ASSERT_EQ(rows.columnCount(), 10);
    const auto cell = [&](int row, ProxyColumn column, int role = Qt::DisplayRole) {
        const auto& specs = proxyColumnSpecs();
        const auto at = std::find_if(specs.begin(), specs.end(), [&](const auto& spec) { return spec.id == rawValue(column); });
        return rows.index(row, int(at - specs.begin())).data(role).toString().toStdString();
    };
    EXPECT_EQ(cell(1, ProxyColumn::frontProxy), "Front");
    EXPECT_EQ(cell(0, ProxyColumn::frontProxy), "");
    EXPECT_EQ(cell(1, ProxyColumn::server), "10.0.0.1:1080");
    EXPECT_EQ(cell(3, ProxyColumn::type), "HTTPS");
    EXPECT_EQ(cell(5, ProxyColumn::type), "Direct");
    EXPECT_EQ(cell(5, ProxyColumn::server), "");
    // Not read yet: drawn normally with its name; read and missing: not connected.
    EXPECT_EQ(cell(2, ProxyColumn::interface), "Dock");
    // After the first read the missing interface is known to be missing, and the tool tip of the
    // same cell says so.
    view->model().refreshInterfaces();
    EXPECT_EQ(cell(2, ProxyColumn::interface, Qt::ToolTipRole), "This network interface isn't connected.");
    EXPECT_EQ(cell(3, ProxyColumn::auth, Qt::ToolTipRole), "Certificate verification is off");
    EXPECT_EQ(cell(4, ProxyColumn::auth, Qt::ToolTipRole), "") << "a pin keeps the check";
    EXPECT_EQ(cell(5, ProxyColumn::privateNetwork, Qt::ToolTipRole), "Private Addresses Also Use This Interface");
    EXPECT_EQ(cell(0, ProxyColumn::privateNetwork, Qt::ToolTipRole), "");
    (void)direct;

    // Health: shown only with a reading; a good one has no explanation.
    EXPECT_EQ(cell(0, ProxyColumn::health), "");
    // Both readings are just at the limit: 26 of 30 is 87% and fair, so its cell explains itself;
    // 27 of 30 is 90% and good, so its cell has no tool tip.
    health.setHealth({{front->id(), ProxyDeliveryHealth{30, 4, 0}}, {behind->id(), ProxyDeliveryHealth{30, 3, 0}}});
    EXPECT_EQ(cell(0, ProxyColumn::health), "87%");
    EXPECT_EQ(cell(0, ProxyColumn::health, Qt::ToolTipRole),
              "4 of the last 30 connections were accepted by the proxy and then closed without returning any data.");
    EXPECT_EQ(cell(1, ProxyColumn::health), "90%");
    EXPECT_EQ(cell(1, ProxyColumn::health, Qt::ToolTipRole), "");
}

TEST_F(ProxyPage, TheActionButtonsEditDeleteAndTestTheirRowAndRestWhileReordering) {
    auto a = proxy("A", 0);
    proxy("B", 1);
    auto view = page();
    QCoreApplication::processEvents();
    QTableView& table = view->table();
    // The actions stand last whatever other columns are shown.
    const int actions = table.model()->columnCount() - 1;
    // The buttons are painted in this cell, so a click needs their place worked out. Three of 22
    // and two gaps of 12 are 90 wide, half of it 45. A button's centre is 11 from its left side
    // and the next is 34 on; the 1 makes up for QRect::right() being the last point inside. Test,
    // Edit and Delete lie 99, 65 and 31 points left of cell.right().
    const QRect cell = table.visualRect(table.model()->index(0, actions));
    // The three buttons, 22 points each and 12 apart, centred in the last 100 points before 16 of padding.
    const auto button = [&](int i) { return QPoint(cell.right() - 16 - 50 - 45 + 11 + i * 34 + 1, cell.center().y()); };
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, button(1));
    EXPECT_EQ(sheets.edits, std::vector<UUID>{a->id()});
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, button(0));
    vt.runUntilIdle();
    // The second of measuring has not passed, so the entry still counts as being tested. The id
    // shows that the click met its own row.
    EXPECT_EQ(latency->testingIDs(), std::set<UUID>{a->id()});
    vt.advance(platform::runtime::Seconds(2));
    EXPECT_EQ(latency->results().count(a->id()), 1u);
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, button(2));
    // Delete only asks here; nothing is removed until the alert is confirmed.
    ASSERT_TRUE(view->openAlert());
    EXPECT_EQ(view->openAlert()->text().toStdString(), "Delete Proxy");
    view->openAlert()->close();

    view->reorderToggle().click();
    ASSERT_TRUE(view->model().reordering());
    // The same point opened the editor before. The count staying at 1 shows that the click had no
    // effect in this mode.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, button(1));
    EXPECT_EQ(sheets.edits.size(), 1u) << "no action while reordering";
}

TEST(TestURL, OnlyHTTPAndHTTPSWithAHost) {
    for (const char* valid : {"http://example.com/generate_204", "HTTPS://example.com"}) EXPECT_TRUE(ProxyListModel::isValidTestURL(valid)) << valid;
    // A leading space is refused, not trimmed, and the empty text is no URL either.
    for (const char* invalid : {"http://", "example.com", "ftp://example.com", " http://example.com", ""}) {
        EXPECT_FALSE(ProxyListModel::isValidTestURL(invalid)) << invalid;
    }
}


TEST(LatencyReading, TheCellsTextDotHintAndRowsByReading) {
    const auto en = AppLanguage::english;
    using Dot = LatencyReading::Dot;
    // A failure with a reason gets a label of its own, "Auth failed"; the reading with neither
    // time nor reason falls back to "Failed".
    LatencyFailure rejected;
    rejected.reason = LatencyFailure::Reason::realityNotAuthenticated;
    struct Row {
        const char* name;
        LatencyReading reading;
        QString text;
        Dot dot;
        bool showsDetail;
        std::vector<LatencyReading::Row> rows;
    };
    // The limit between green and orange is 300 ms: 299 is green and 300 is not. A stale 50 ms
    // loses its green, however fast. A detail is offered for a stale result or a failure with a
    // reason, and the last reading, without a reason, has none. With one time only, it forms the
    // single row, flagged true; a second time takes over that flag and the first is flagged false.
    const Row rows[] = {
        {"fast", {299, std::nullopt, std::nullopt, false}, "299 ms", Dot::green, false, {{true, 299}}},
        {"slow", {300, 250, std::nullopt, false}, "300 ms", Dot::orange, false, {{false, 300}, {true, 250}}},
        {"stale", {50, std::nullopt, std::nullopt, true}, "50 ms", Dot::secondary, true, {{true, 50}}},
        {"failed", {std::nullopt, std::nullopt, rejected, false}, "Auth failed", Dot::red, true, {}},
        {"nothing", {std::nullopt, std::nullopt, std::nullopt, false}, "Failed", Dot::red, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.reading.cellText(en), row.text);
        EXPECT_EQ(row.reading.dot(), row.dot);
        EXPECT_EQ(row.reading.showsDetail(), row.showsDetail);
        EXPECT_EQ(row.reading.rows(), row.rows);
    }
    // The hint depends on the state: a failure, a stale result and a plain time each announce
    // another explanation. The indexes refer to the table above.
    EXPECT_EQ(rows[3].reading.hintText(en), "Why the latency test failed");
    EXPECT_EQ(rows[2].reading.hintText(en), "Why this result may be out of date");
    EXPECT_EQ(rows[0].reading.hintText(en), "Shows the time with the connection's handshake");
    LatencyFailure timedOut;
    timedOut.reason = LatencyFailure::Reason::timedOut;
    EXPECT_EQ(latencyFailureMessage(timedOut, en), "The proxy server did not answer within 10 seconds.");
    // Both languages have every label.
    for (const auto reason : LatencyFailure::allReasons) {
        // Compares the Chinese label with the English one; the two being equal is taken as a
        // missing translation. The English text is built from data and size, as its view need not
        // end in a null.
        EXPECT_NE(AppLanguage::localized(LatencyFailure::shortLabel(reason), AppLanguage::simplifiedChinese),
                  QString::fromUtf8(LatencyFailure::shortLabel(reason).data(), qsizetype(LatencyFailure::shortLabel(reason).size())))
            << LatencyFailure::shortLabel(reason);
    }
}

// A server's words (an HTTP reason phrase, here one that reads as a link) are shown as the text they are.
TEST_F(ProxyPage, ALatencyCellsDetailShowsTheServersWordsAsPlainText) {
    LatencyFailure failure;
    failure.reason = LatencyFailure::Reason::proxyRejected;
    failure.technicalDetail = "HTTP 403 <a href=\"http://example.invalid/\"><b>Forbidden</b></a>";
    // Must come before page(), which hands the tester to the model.
    latencyFailsWith(failure);
    auto a = proxy("A", 0);
    auto view = page();
    // The id is taken from what the page lists, so that the test and the detail opened later speak
    // of the shown entry.
    const UUID id = view->model().filteredEntries()[0].id();
    platform::runtime::Task<void>::spawn(vt.executor(), view->model().latency().test(id));
    vt.runUntilIdle();
    const QModelIndex cell = view->table().model()->index(0, 3);
    // The cell holds a short label. The server's own words appear only in the detail.
    EXPECT_EQ(cell.data(Qt::DisplayRole).toString(), "Rejected");
    EXPECT_EQ(cell.data(Qt::AccessibleDescriptionRole).toString(), "Why the latency test failed");
    QFrame* detail = view->openLatencyDetail(id);
    ASSERT_NE(detail, nullptr);
    QStringList texts;
    // Each label is checked, as the markup in the detail text would become a link in any label
    // that guesses its format.
    for (QLabel* label : detail->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        texts << label->text();
    }
    // The order matters as well: first the app's sentence on the reason, then the technical
    // detail, with its tags still in place as text.
    EXPECT_EQ(texts, (QStringList{"The proxy refused to open the test connection.",
                                  QString::fromStdString(*failure.technicalDetail)}));
    detail->close();
}


// What a click on a latency or health cell explains, the keyboard opens too: each such cell is a stop
// of the row's actions, before Test, Edit and Delete, named by what it shows.
TEST_F(ProxyPage, TheKeyboardOpensTheDetailOfALatencyAndAHealthCell) {
    LatencyFailure failure;
    failure.reason = LatencyFailure::Reason::proxyRejected;
    latencyFailsWith(failure);
    auto a = proxy("A", 0);
    auto view = page();
    // Room for the health column too, as only cells that are shown can be stops.
    view->resize(1600, 500);
    view->show();
    // A widget gets the keyboard focus only in the active window, which a test has to set itself.
    QApplication::setActiveWindow(view.get());
    const UUID id = view->model().filteredEntries()[0].id();
    // The chosen probe does not wait, so running the executor until idle leaves the cell with its
    // failure.
    platform::runtime::Task<void>::spawn(vt.executor(), view->model().latency().test(id));
    vt.runUntilIdle();
    health.setHealth({{id, ProxyDeliveryHealth{30, 4, 0}}});
    QTableView& table = view->table();
    table.setFocus();
    // The stops belong to the current row, so there are none to find before one is set.
    table.setCurrentIndex(table.model()->index(0, 0));
    const auto stops = [&] {
        QStringList names;
        // Hidden buttons are passed over. Name and tool tip are joined, so a stop that is named
        // well but explained wrongly is noticed too.
        for (QAbstractButton* button : table.viewport()->findChildren<QAbstractButton*>()) {
            if (button->isVisible()) names << button->accessibleName() + " | " + button->toolTip();
        }
        return names;
    };
    const QStringList expected{"Rejected | Why the latency test failed",
                               "87% | 4 of the last 30 connections were accepted by the proxy and then closed without returning any data.",
                               "Test latency | Test latency", "Edit | Edit", "Delete | Delete"};
    // The buttons are laid out while events are handled, hence the waiting. Comparing the whole
    // list checks their order and that there are no others.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stops() == expected; })) << stops().join("; ").toStdString();
    const auto press = [&](const QString& name) -> QWidget* {
        for (QAbstractButton* button : table.viewport()->findChildren<QAbstractButton*>()) {
            if (!button->isVisible() || button->accessibleName() != name) continue;
            // Focus and the Space bar, not click(), so that the way by keyboard is what is tested.
            // If no popup comes in time the helper returns null, and the caller's ASSERT reports
            // it.
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Space);
            testsupport::eventuallyProcessingEvents([] { return QApplication::activePopupWidget() != nullptr; });
            return QApplication::activePopupWidget();
        }
        return nullptr;
    };
    QWidget* latencyDetail = press("Rejected");
    ASSERT_TRUE(latencyDetail) << "Space opened no latency detail";
    QStringList texts;
    for (QLabel* label : latencyDetail->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("The proxy refused to open the test connection.")) << texts.join("; ").toStdString();
    // Closed before the next stop is pressed, or the active popup found then could still be this
    // one.
    latencyDetail->close();
    QWidget* healthDetail = press("87%");
    ASSERT_TRUE(healthDetail) << "Space opened no health detail";
    // Tells the health detail from the latency detail by its name and not merely by a popup being
    // there.
    EXPECT_EQ(healthDetail->objectName(), "healthDetail");
    healthDetail->close();
}

// The detail opens at the entry's own latency cell, over it or, without room above, under it.
TEST_F(ProxyPage, ALatencyCellsDetailOpensAtItsCell) {
    LatencyFailure failure;
    failure.reason = LatencyFailure::Reason::timedOut;
    latencyFailsWith(failure);
    // Six rows, with the last one tested, so that a detail placed at the first row or at the
    // table's top edge would not pass.
    for (int i = 0; i < 6; ++i) proxy("P" + std::to_string(i), i);
    auto view = page();
    view->resize(900, 600);
    view->show();
    QCoreApplication::processEvents();
    const auto& entries = view->model().filteredEntries();
    const int row = int(entries.size()) - 1;
    const UUID id = entries[std::size_t(row)].id();
    platform::runtime::Task<void>::spawn(vt.executor(), view->model().latency().test(id));
    vt.runUntilIdle();
    QTableView& table = view->table();
    // At 900 points the latency column must still be shown at index 3; the check of the cell's
    // text makes sure of it.
    const QModelIndex cell = table.model()->index(row, 3);
    ASSERT_EQ(cell.data(Qt::DisplayRole).toString(), "Timed out");
    const QRect rect = table.visualRect(cell);
    // The table gives places within its viewport, while the popover is a window placed on the
    // screen, so both ends of the cell are converted to global points.
    const QPoint top = table.viewport()->mapToGlobal(QPoint(rect.center().x(), rect.top()));
    const QPoint bottom = table.viewport()->mapToGlobal(QPoint(rect.center().x(), rect.bottom()));
    QFrame* detail = view->openLatencyDetail(id);
    ASSERT_NE(detail, nullptr);
    const QRect placed = detail->geometry();
    // One point of difference is allowed, as the centre of a rectangle is rounded to whole points.
    EXPECT_LE(std::abs(placed.center().x() - top.x()), 1) << placed.center().x() << " " << top.x();
    // QRect::bottom() is the last line inside the rectangle. Over the cell the popover ends right
    // before the cell's first line, hence the + 1; under it, it begins on the cell's last line.
    EXPECT_TRUE(placed.bottom() + 1 == top.y() || placed.top() == bottom.y())
        << placed.top() << ".." << placed.bottom() << " cell " << top.y() << ".." << bottom.y();
    detail->close();
}

TEST_F(ProxyPage, AHealthCellExplainsItsReadingInAPopoverAndTheTestButtonItsAction) {
    auto fair = proxy("Fair", 0);
    auto good = proxy("Good", 1);
    auto view = page();
    health.setHealth({{fair->id(), ProxyDeliveryHealth{30, 4, 0}}, {good->id(), ProxyDeliveryHealth{30, 3, 0}}});
    QCoreApplication::processEvents();
    QTableView& table = view->table();
    const auto& specs = proxyColumnSpecs();
    // Index in the specs, valid in the table because page() shows all columns.
    const int healthColumn = int(std::find_if(specs.begin(), specs.end(), [](const auto& spec) { return spec.id == rawValue(ProxyColumn::health); }) -
                                 specs.begin());
    // Asked for directly: the page gives null and opens nothing, so the frame found next can only
    // come from the click.
    EXPECT_EQ(view->openHealthDetail(good->id()), nullptr) << "a good reading has nothing to explain";
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(table.model()->index(0, healthColumn)).center());
    auto* detail = view->findChild<QFrame*>("healthDetail");
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->width(), 260);
    const auto labels = detail->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    // One label, plain and wrapped, in a popover of fixed width: a long explanation grows
    // downward.
    EXPECT_EQ(labels[0]->textFormat(), Qt::PlainText);
    EXPECT_TRUE(labels[0]->wordWrap());
    EXPECT_EQ(labels[0]->text(), "4 of the last 30 connections were accepted by the proxy and then closed without returning any data.");
    detail->close();

    // The actions cell: Test says what it does; Edit, Delete and the gaps say nothing.
    const int actions = table.model()->columnCount() - 1;
    // The same geometry as in the test of the action buttons: centres 34 apart, each button 22
    // wide.
    const QRect cell = table.visualRect(table.model()->index(0, actions));
    const auto button = [&](int i) { return QPoint(cell.right() - 16 - 50 - 45 + 11 + i * 34 + 1, cell.center().y()); };
    EXPECT_EQ(view->toolTipAt(button(0)), "Test latency");
    EXPECT_EQ(view->toolTipAt(button(1)), "");
    EXPECT_EQ(view->toolTipAt(button(2)), "");
    // From a button's centre, 11 points reach its edge and 6 more the middle of the 12 point gap,
    // so 17 lies on neither button.
    EXPECT_EQ(view->toolTipAt(button(0) + QPoint(17, 0)), "") << "between two buttons";
    EXPECT_EQ(view->toolTipAt(table.visualRect(table.model()->index(0, 1)).center()), "10.0.0.0:1080") << "other cells keep theirs";
    // The tool tip is made when asked for, so a change of language shows at once without
    // rebuilding the page. English is set back for what follows.
    AppLanguage::setStoredChoice("zh-Hans");
    EXPECT_EQ(view->toolTipAt(button(0)), QString::fromUtf8("测试延迟"));
    AppLanguage::setStoredChoice("en");
}

// The row's keyboard stop that opens the locked detail, once laid out.
QAbstractButton* lockedStopOf(QTableView& table) {
    for (QAbstractButton* button : table.viewport()->findChildren<QAbstractButton*>()) {
        // The match is on the English name, so the language must be English at this point. Null
        // means not laid out yet, and callers poll until it is there.
        if (button->isVisible() && button->accessibleName() == "Locked in the secret store") return button;
    }
    return nullptr;
}

// A proxy's store written under a key (its password sealed), for opening again while the secret store
// does not give the key.
UUID writeLockedStore(const std::string& path) {
    // Any later reader must supply the same 32 bytes to open the sealed values.
    auto configuration = platform::store::ModelConfiguration::file(path);
    configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>([] { return std::optional(Bytes(32, 9)); });
    // Local to this function, so this container is gone before the caller opens the same file with
    // another one.
    ModelContainer writing(ConfigurationMigrationPlan::plan(), std::move(configuration));
    const auto& model = *writing.schema().entity(ConfigurationModel::proxyServerProfile);
    auto object = writing.mainContext().insert(model.name, UUID::random());
    for (std::size_t i = 1; i < model.properties.size(); ++i) {
        // Optional properties are left untouched; the password set below is the one sealed value
        // the tests are about.
        if (!model.properties[i].optional) object->setValue(model.properties[i].name, pageSample(model.properties[i]));
    }
    object->setValue("name", std::string("Sealed"));
    object->setValue("type", std::string("shadowsocks"));
    object->setValue("host", std::string("10.0.0.9"));
    object->setValue("port", std::int64_t{8388});
    object->setValue("password", std::string("sealed-password"));
    writing.mainContext().save();
    // The id lets a caller check that the record it reads back is the one written here.
    return object->id();
}

TEST_F(ProxyPage, ARowWhosePasswordIsLockedSaysSoAndTryAgainAsksForTheKey) {
    // A store written under a key, opened again while the secret store does not give it.
    const std::string path = dir.file("locked.store");
    // Builds a configuration for the same file with a key source of the caller's choice, where the
    // writer used one that always had the key.
    const auto sealedConfiguration = [&](platform::store::KeyedValueSealer::KeySource key) {
        auto configuration = platform::store::ModelConfiguration::file(path);
        configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>(std::move(key));
        return configuration;
    };
    const UUID id = writeLockedStore(path);
    // Empty for now, which the key source passes on as a refusal. The source captures it by
    // reference, so setting it later is enough for the store to get the key.
    std::optional<Bytes> key;
    int asked = 0;
    auto store = std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), sealedConfiguration([&] {
                                                      ++asked;
                                                      return key;
                                                  }));
    // Attached by hand to this store; page() would attach the fixture's in-memory one.
    outbounds.attach(store);
    ProxyListView view(std::make_unique<ProxyListModel>(store, outbounds, *deletion, *latency, health, *defaults), sheets);
    view.resize(1200, 600);
    view.show();
    QTableView& table = view.table();
    const auto& specs = proxyColumnSpecs();
    const int auth = int(std::find_if(specs.begin(), specs.end(), [](const auto& spec) { return spec.id == rawValue(ProxyColumn::auth); }) -
                         specs.begin());
    ASSERT_EQ(view.model().filteredEntries().size(), 1u);
    // The row is listed although its password cannot be read: only the mark tells of it.
    EXPECT_EQ(table.model()->index(0, auth).data(Qt::ToolTipRole).toString(), "Locked in the secret store");
    AppLanguage::setStoredChoice("zh-Hans");
    EXPECT_EQ(table.model()->index(0, auth).data(Qt::ToolTipRole).toString(), QString::fromUtf8("在密钥存储中锁定"));
    AppLanguage::setStoredChoice("en");

    // The keyboard reaches the same detail: the locked cell is a stop of the row's actions.
    QApplication::setActiveWindow(&view);
    table.setFocus();
    table.setCurrentIndex(table.model()->index(0, 0));
    QAbstractButton* lockedStop = nullptr;
    // Assigned inside the condition, so that the button found by the last poll is the one used
    // next.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return (lockedStop = lockedStopOf(table)) != nullptr; }));
    lockedStop->setFocus();
    QTest::keyClick(lockedStop, Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view.findChild<QFrame*>("lockedDetail") != nullptr; }));
    view.findChild<QFrame*>("lockedDetail")->close();
    // close() leaves the frame to be deleted later, and that is done by a deferred event. Handling
    // it now makes sure that the lookup by name after the click finds the new popover and not this
    // one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, table.visualRect(table.model()->index(0, auth)).center());
    auto* detail = view.findChild<QFrame*>("lockedDetail");
    ASSERT_NE(detail, nullptr);
    auto* again = detail->findChild<QPushButton*>("tryKeyAgain");
    ASSERT_NE(again, nullptr);
    // Drawing the rows may have asked for the key already, so the count is compared with its value
    // just before the click.
    const int before = asked;
    again->click();
    EXPECT_EQ(asked, before + 1) << "Try Again asks even within the pause after a refusal";
    EXPECT_EQ(table.model()->index(0, auth).data(Qt::ToolTipRole).toString(), "Locked in the secret store") << "still refused";

    key = Bytes(32, 9);
    // The popover is opened afresh for the second try, now that the source has the key.
    view.openLockedDetail()->findChild<QPushButton*>("tryKeyAgain")->click();
    vt.runUntilIdle();
    QCoreApplication::processEvents();
    // The mark disappears in the page that is open; neither the store nor the view was made again.
    EXPECT_EQ(table.model()->index(0, auth).data(Qt::ToolTipRole).toString(), "");
    auto record = store->mainContext().fetch(platform::store::FetchDescriptor(ConfigurationModel::proxyServerProfile)).at(0);
    // Read through the same container: the password sealed by the writer comes back whole, from
    // the same record.
    EXPECT_EQ(record->value("password"), Value(std::string("sealed-password")));
    EXPECT_EQ(record->id(), id);
    // The store is a local of this test and ends before TearDown, so the directory lets go of it
    // here.
    outbounds.detach();
}

// In the columns a default window shows (the "Auth" column does not fit it) the row itself shows the lock:
// its name cell names it to a screen reader and in its tool tip, paints it, and opens its detail from a
// click on it or from the keyboard.
TEST_F(ProxyPage, ALockedPasswordIsShownInTheRowsDefaultColumns) {
    const std::string path = dir.file("locked.store");
    writeLockedStore(path);
    auto configuration = platform::store::ModelConfiguration::file(path);
    // This source refuses for the whole test, so the lock stays on the row throughout.
    configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>([] { return std::optional<Bytes>(); });
    auto store = std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), std::move(configuration));
    outbounds.attach(store);
    ProxyListView view(std::make_unique<ProxyListModel>(store, outbounds, *deletion, *latency, health, *defaults), sheets);
    view.resize(760, 500);
    view.show();
    QCoreApplication::processEvents();
    QTableView& table = view.table();
    ASSERT_EQ(view.model().filteredEntries().size(), 1u);
    // Works out the columns from the view's width, as a check of the premise: if the Auth column
    // came to fit, the test would no longer cover the case it is for.
    const ListColumnFit fit = view.model().columns().fit(false, ListColumnFit::availableWidth(double(view.width())));
    EXPECT_TRUE(std::none_of(fit.columns.begin(), fit.columns.end(), [](const ListColumnSpec& spec) { return spec.id == rawValue(ProxyColumn::auth); }))
        << "the case this mends: the Auth column does not fit the window's default width";
    // Found by the text it shows. The -1 stays if no cell has the name, and the ASSERT then stops
    // the test.
    int nameColumn = -1;
    for (int column = 0; column < table.model()->columnCount(); ++column) {
        if (table.model()->index(0, column).data(Qt::DisplayRole).toString() == "Sealed") nameColumn = column;
    }
    ASSERT_GE(nameColumn, 0);
    const QModelIndex name = table.model()->index(0, nameColumn);
    EXPECT_EQ(name.data(Qt::ToolTipRole).toString(), "Locked in the secret store");
    // The text for a screen reader holds both the name and the lock, as the picture of the lock
    // says nothing to it.
    EXPECT_EQ(name.data(Qt::AccessibleTextRole).toString(), "Sealed, Locked in the secret store");
    EXPECT_EQ(name.data(Qt::AccessibleDescriptionRole).toString(), "Locked in the secret store");

    // Its red lock, at the cell's trailing edge, is painted.
    const QRect cell = table.visualRect(name);
    const QImage shot = table.viewport()->grab().toImage();
    bool red = false;
    // Looks only at the strip at the right end of the cell: the width of the lock and the 12
    // points beyond it. Red elsewhere in the row does not count.
    for (int x = cell.right() - proxytable::nameLockWidth - 12; x <= cell.right(); ++x) {
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            const QColor c = shot.pixelColor(x, y);
            // Clearly red and neither green nor blue, with some latitude for smoothed edges. One
            // such pixel is enough.
            red |= c.red() > 200 && c.green() < 120 && c.blue() < 120;
        }
    }
    EXPECT_TRUE(red) << "no lock in the name cell";

    // Aims at the middle of the lock: 12 points in from the cell's edge and half its width
    // further.
    QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, QPoint(cell.right() - proxytable::nameLockWidth / 2 - 12, cell.center().y()));
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view.findChild<QFrame*>("lockedDetail") != nullptr; }));
    view.findChild<QFrame*>("lockedDetail")->close();
    // The closed popover is deleted here, so that the wait after the key press cannot be satisfied
    // by it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QApplication::setActiveWindow(&view);
    table.setFocus();
    table.setCurrentIndex(table.model()->index(0, 0));
    QAbstractButton* lockedStop = nullptr;
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return (lockedStop = lockedStopOf(table)) != nullptr; }));
    // The key goes straight to the button found, which opens the same detail as the click did.
    QTest::keyClick(lockedStop, Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view.findChild<QFrame*>("lockedDetail") != nullptr; }));
    view.findChild<QFrame*>("lockedDetail")->close();
    outbounds.detach();
}

TEST_F(ProxyPage, WhileReorderingEachRowShowsItsGripAndTheOpenHand) {
    proxy(" ", 0); // a blank name leaves the slot's ground bare but for the grip
    proxy("B", 1);
    auto view = page();
    QCoreApplication::processEvents();
    QTableView& table = view->table();
    const QRect first = table.visualRect(table.model()->index(0, 0));
    // The slot before the first cell: 16 points of padding, then the grip's 30.
    const QRect slot(first.left() + 16, first.top(), 30, first.height());
    // Counts the different colours in the slot. One colour means bare ground; more mean that
    // something is painted there, whatever its shape.
    const auto inks = [&] {
        const QImage image = table.viewport()->grab(slot).toImage();
        std::set<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
        return colours.size();
    };
    EXPECT_EQ(inks(), 1u) << "no grip outside reordering";
    QTest::mouseMove(table.viewport(), first.center());
    QCoreApplication::processEvents();
    // Asks whether the viewport has a cursor of its own. cursor() would not tell, as it gives the
    // parent's when none is set.
    EXPECT_FALSE(table.viewport()->testAttribute(Qt::WA_SetCursor));
    view->reorderToggle().click();
    ASSERT_TRUE(view->model().reordering());
    QCoreApplication::processEvents();
    EXPECT_GT(inks(), 1u) << "the grip is drawn";
    // The pointer is moved again after the mode has changed, as the cursor is chosen on movement.
    QTest::mouseMove(table.viewport(), first.center());
    QCoreApplication::processEvents();
    EXPECT_EQ(table.viewport()->cursor().shape(), Qt::OpenHandCursor);
    const int actions = table.model()->columnCount() - 1;
    // Dragging starts from the row, not from its action cell, so the cursor has to be given up
    // there.
    QTest::mouseMove(table.viewport(), table.visualRect(table.model()->index(0, actions)).center());
    QCoreApplication::processEvents();
    EXPECT_FALSE(table.viewport()->testAttribute(Qt::WA_SetCursor)) << "the arrow over the buttons";
}


// The contrast of two colours as the web's accessibility guidelines reckon it: 1 (the same) to 21.
double inkContrast(const QColor& a, const QColor& b) {
    // Relative luminance: each channel is turned from its encoded value into linear light, then
    // weighted, green the most and blue the least. The weights add up to 1, so white has 1 and
    // black 0.
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The lighter of the two goes on top, so the order of the arguments does not matter. White on
    // black gives 1.05 / 0.05 = 21, equal colours give 1.
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST_F(ProxyPage, ASelectedRowKeepsItsBadgeAndLatencyReadableOnTheSelection) {
    const std::vector<std::shared_ptr<platform::store::ModelObject>> records = {
        proxy("Blue badge", 0, "http"), proxy("Text badge", 1, "ssh"), proxy("Teal badge", 2, "shadowsocks"),
        insert(ConfigurationModel::directEntryProfile, {{"name", std::string("LAN")}, {"sortOrder", std::int64_t{3}}})};
    auto view = page();
    QTableView& table = view->table();
    // A reading of each colour: fast (green), slow (orange), stale (grey) and failed (red).
    const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> readings = {{120, 0}, {640, 0}, {80, 1}, {std::nullopt, 0}};
    // Record i gets reading i, so each row pairs one badge with one colour of reading. The second
    // number of a pair is the network generation: 1 instead of 0 makes the 80 ms count as stale.
    for (std::size_t i = 0; i < records.size(); ++i) {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = records[i]->id();
        result.latency = readings[i].first;
        result.networkGeneration = readings[i].second;
        // A result without a time has to carry a reason, or the cell would have no "Timed out" to
        // draw.
        if (!result.latency) {
            result.failure.emplace();
            result.failure->reason = LatencyFailure::Reason::timedOut;
        }
        // Put straight into the tester, without a measurement, so that four different states can
        // stand side by side.
        latency->setResult(result);
    }
    QCoreApplication::processEvents();
    const auto& specs = proxyColumnSpecs();
    const auto columnOf = [&](ProxyColumn column) {
        return int(std::find_if(specs.begin(), specs.end(), [&](const auto& spec) { return spec.id == rawValue(column); }) - specs.begin());
    };
    // The ink of a cell: the pixel that stands out most from the selection under it.
    const auto inkOn = [&](const QImage& row, const QRect& cell, const QColor& ground) {
        // Begins at 1, which is no contrast at all. The maximum is used because smoothed edges
        // blend into the ground, and only the core of a stroke has the full ink colour.
        double best = 1;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x) best = std::max(best, inkContrast(row.pixelColor(x, y), ground));
        return best;
    };
    struct Selection {
        const char* what;
        QColor highlight;
        QColor text;
    };
    // The first is whatever the running style uses; the other two are set, so that a dark
    // selection with white text and a light one with black text are tested under any style.
    const Selection selections[] = {
        {"the style's own", QApplication::palette().color(QPalette::Highlight), QApplication::palette().color(QPalette::HighlightedText)},
        {"a blue like the HTTP badge's", QColor(10, 132, 255), Qt::white},
        {"a light one", QColor(179, 215, 255), Qt::black},
    };
    for (const Selection& selection : selections) {
        QPalette palette = table.palette();
        // Set without a colour group, so it holds for all groups, whether or not the window is
        // active.
        palette.setColor(QPalette::Highlight, selection.highlight);
        palette.setColor(QPalette::HighlightedText, selection.text);
        table.setPalette(palette);
        // Large text's and marks' lowest readable contrast, or the selection's own text's where that is lower.
        const double wanted = std::min(3.0, inkContrast(selection.text, selection.highlight)) * 0.9;
        // For white on the blue selection the contrast is about 3.6, so the limit is 3 and 2.7 is
        // asked for. The factor of 0.9 leaves room for thin strokes whose pixels do not quite
        // reach the full colour.
        for (int row = 0; row < int(records.size()); ++row) {
            SCOPED_TRACE(std::string(selection.what) + ", row " + std::to_string(row));
            table.selectRow(row);
            QCoreApplication::processEvents();
            // One picture from the first cell to the last of the row. Cells are then looked up in
            // it by subtracting the band's corner.
            const QRect band = table.visualRect(table.model()->index(row, 0)).united(table.visualRect(table.model()->index(row, columnOf(ProxyColumn::actions))));
            const QImage image = table.viewport()->grab(band).toImage();
            // Trimmed at the top, right and bottom, so that pixels on the cell's border are not
            // taken for ink.
            const auto inCell = [&](ProxyColumn column) { return table.visualRect(table.model()->index(row, columnOf(column))).translated(-band.topLeft()).adjusted(0, 1, -1, -2); };
            const QRect type = inCell(ProxyColumn::type), reading = inCell(ProxyColumn::latency);
            // Near the corner there is no text, so this pixel must be the plain selection. If the
            // row were not selected, the contrasts below would be measured against a ground that
            // is not there.
            EXPECT_EQ(image.pixelColor(type.left() + 1, type.top() + 1), selection.highlight) << "the row shows its selection";
            EXPECT_GE(inkOn(image, type, selection.highlight), wanted) << "the kind's badge";
            EXPECT_GE(inkOn(image, reading, selection.highlight), wanted) << "the latency reading";
        }
        table.clearSelection();
    }
}

} // namespace
} // namespace muvelo

namespace muvelo {
namespace {

// Every save draws the rows anew: the row the keyboard is on stays current, wherever its entry now
// is, and a focused action button of it keeps the focus.
TEST_F(ProxyPage, TheCurrentRowFollowsItsEntryWhenTheRowsAreDrawnAnew) {
    auto a = proxy("A", 0);
    auto b = proxy("B", 1);
    auto c = proxy("C", 2);
    auto view = page();
    // The page starts wide and is made narrower here; the columns may change, while the current
    // row is followed by entry.
    view->resize(1000, 500);
    view->show();
    QApplication::setActiveWindow(view.get());
    QTableView& table = view->table();
    table.setFocus();
    // C is the last of the three, so that changes to the rows before it can move it.
    table.setCurrentIndex(table.model()->index(2, 0));
    // Looks the row up in the entries shown now, so a current index that stayed in place while the
    // entries moved gives another name.
    const auto currentName = [&] {
        const QModelIndex current = table.currentIndex();
        return current.isValid() ? view->model().filteredEntries()[std::size_t(current.row())].name() : std::string("none");
    };
    ASSERT_EQ(currentName(), "C");
    // Each change is made on top of the one before. The rename leaves C at row 2; the order -1
    // puts it in front of A at 0 and B at 1, so at row 0; deleting B then leaves it there.
    const struct {
        const char* change;
        std::function<void()> make;
        int row;
    } cases[] = {
        {"a rename", [&] { a->setValue("name", std::string("A2")); }, 2},
        {"a new order", [&] { c->setValue("sortOrder", std::int64_t{-1}); }, 0},
        {"a delete", [&] { context.remove(b); }, 0},
    };
    for (const auto& step : cases) {
        step.make();
        // The page learns of a change through the save. The executor and the Qt events after it
        // carry the redraw to its end before the row is checked.
        context.save();
        vt.runUntilIdle();
        QCoreApplication::processEvents();
        EXPECT_EQ(currentName(), "C") << step.change;
        EXPECT_EQ(table.currentIndex().row(), step.row) << step.change;
    }

    // On C's Edit button, the keyboard stays there after a save.
    QAbstractButton* edit = nullptr;
    // Waits until the current row's buttons are laid out, and keeps the visible one named Edit.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        const QList<QAbstractButton*> buttons = table.viewport()->findChildren<QAbstractButton*>();
        for (QAbstractButton* button : buttons) {
            if (button->accessibleName() == "Edit" && button->isVisible()) edit = button;
        }
        return edit != nullptr;
    }));
    edit->setFocus();
    // Changes another row, not C: the redraw comes all the same, since a save draws the rows anew.
    a->setValue("name", std::string("A3"));
    context.save();
    vt.runUntilIdle();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        // Looks for the focused widget by name and not for the button held above, as a redraw may
        // put another button in its place.
        QWidget* focus = QApplication::focusWidget();
        return focus && focus->isVisible() && focus->accessibleName() == "Edit" && currentName() == "C";
    }));
}

} // namespace
} // namespace muvelo
