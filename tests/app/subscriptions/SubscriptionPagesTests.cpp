// The subscriptions page, its form and its nodes sheet over an in-memory store on virtual time with a
// fake of the updates: rows, the updating state, failure texts and the delete; the form's model with
// its problems as typed, its save and a failed save that keeps the draft; the nodes sheet's model with
// its search, counts, skipped entries, the mark of a node that checks no certificate, the latency
// cells and Test All; each sheet then over its model. Then the whole road on Qt's event loop: a
// subscription added in the form from a list served here, fetched by the real updater over the real
// fetcher, shows its nodes in the sheet.
#include "app/activity/ActivityLogger.h"
#include "app/entities/ProxyGroupProfile.h"
#include "app/entities/SubscriptionContent.h"
#include "app/entities/SubscriptionPool.h"
#include "app/groups/ProxyGroupFormModel.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/health/NetworkChangeMonitor.h"
#include "app/proxies/LatencyFailureMessage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/subscriptions/SubscriptionColumn.h"
#include "app/subscriptions/SubscriptionEditingService.h"
#include "app/subscriptions/SubscriptionFetching.h"
#include "app/subscriptions/SubscriptionListView.h"
#include "app/subscriptions/SubscriptionSheetViews.h"
#include "app/testing/LatencyReading.h"
#include "app/testing/ProxyHealthMonitor.h"
#include "app/testing/ProxyLatencyTester.h"
#include "app/traffic/TrafficThroughput.h"
#include "app/uikit/HelpGlyph.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/Style.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "platform/store/ValueSealer.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TcpPeer.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QProgressBar>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

namespace muvelo {
namespace subscriptionpagestest {

using platform::store::ModelContext;
using Service = SubscriptionEditingService;

// Stands in for the updater: nothing is fetched, each request is logged and a test plays the
// updating state itself through setRunning. The pages and list models register here as observers,
// so one setRunning reaches every live one of them.
struct FakeUpdates final : SubscriptionUpdates {
    std::vector<std::string> calls;
    std::vector<UUID> ids;
    std::set<UUID> running;
    std::vector<SubscriptionUpdater::Observer*> observers;
    void updateAll(ModelContext&) override { calls.push_back("all"); }
    // Logs which way the update was asked for: "after push" when a push task is handed over, as
    // the form does after a save, and "now" when there is none, as the row's own button does. The
    // task itself is not awaited, so the entry is there as soon as the call returns.
    void updateAfter(std::optional<EditingEnvironment::PushTask> push, const UUID& id, ModelContext&) override {
        calls.push_back(push ? "after push" : "now");
        ids.push_back(id);
    }
    bool isUpdating(const UUID& id) const override { return running.contains(id); }
    void addObserver(SubscriptionUpdater::Observer& observer) override { observers.push_back(&observer); }
    // setRunning calls through the raw pointers kept here, so an observer has to take itself off
    // before it is destroyed. Removing one that was never added changes nothing.
    void removeObserver(SubscriptionUpdater::Observer& observer) override { std::erase(observers, &observer); }
    // Tells the observers on every call, also when the set did not change: setting a subscription
    // to false that was not running still reports. The call is synchronous, so a test can check
    // rows and buttons straight after it without running the executor.
    void setRunning(const UUID& id, bool on) {
        if (on) running.insert(id);
        else running.erase(id);
        // The set is changed before this loop, so an observer that asks isUpdating from its
        // callback gets the new state. It must not add or remove observers in there, as that would
        // change the vector under the loop.
        for (auto* observer : observers) observer->updatingChanged();
    }
};

// Writes down which sheet a page asks for instead of opening one. The add and the edit form come
// through the same call and differ only in whether an identifier is given.
struct FakeSheets final : SubscriptionSheets {
    std::vector<std::string> opened;
    void openForm(const std::optional<UUID>& editing, QWidget*) override { opened.push_back(editing ? "edit" : "add"); }
    void openNodes(const UUID&, QWidget*) override { opened.push_back("nodes"); }
};

// A secret store from before that holds nothing: read finds no entry for any identifier, so
// whatever secrets a test reads come from the record. Removals are logged, which lets the delete
// test see that one is asked for even so.
struct NoLegacyItems final : SubscriptionSecretStore {
    std::vector<UUID> removed;
    std::optional<SubscriptionSecrets> read(const UUID&) override { return std::nullopt; }
    void remove(const UUID& id) override { removed.push_back(id); }
};

// Two connected ports; a stored interface not among them is offered after them, marked.
struct FixedInterfaceChoices final : OutboundInterfaceChoiceSource {
    std::vector<OutboundInterfaceChoices::Port> ports{{"eth0", "Ethernet"}, {"wlan0", "Wi-Fi"}};
    // With a stored tun9 the form's picker ends up with four entries (Automatic, Ethernet, Wi-Fi,
    // tun9). With wlan0 stored, which is one of the two ports, or with nothing stored, it has
    // three.
    std::vector<OutboundInterfaceChoice> choices(const std::optional<OutboundInterface>& current) override {
        return OutboundInterfaceChoices::makeChoices(ports, {"eth0", "wlan0"}, current);
    }
};

// The connected names as the test sets them, and how often they were read.
struct CountedInterfaceNames final : ConnectedInterfaceNames {
    std::set<std::string> names{"eth0"};
    int reads = 0;
    // The count lets a test tell a fresh read from a remembered answer: it goes up even when the
    // names are the same as before.
    std::set<std::string> read() override {
        ++reads;
        return names;
    }
};

// Each test takes `takes` seconds of virtual time and measures 42 ms.
struct SlowProbe final : ProxyLatencyTester::Probe {
    // Held by reference, so the clock has to outlive the probe. In the fixture the virtual
    // executor that owns it is declared first and therefore destroyed last.
    platform::runtime::Clock& clock;
    // Tests lean on this one second: half a second in, a test is still running, and another full
    // second later (1.5 in all) it has ended.
    double takes = 1;
    std::vector<UUID> measured;
    explicit SlowProbe(platform::runtime::Clock& clock) : clock(clock) {}
    // Notes the entry before it sleeps, so `measured` counts the tests that were started, not
    // those that ended. What the sleep reports is dropped, so the answer is 42 ms however the
    // sleep came to its end.
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
        measured.push_back(entry);
        (void)co_await platform::runtime::sleepUnlessCancelled(platform::runtime::Seconds(takes),
                                                               platform::runtime::ClockKind::continuous, clock);
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = entry;
        result.latency = 42;
        co_return result;
    }
};

// The month's totals the store would give.
struct FixedMonthTotals final : TrafficThroughput::Totals {
    std::unordered_map<UUID, TrafficCounts> answer;
    int reads = 0;
    // Gives the same answer for any interval. The count of reads is what shows whether the page
    // asked the store again or used what it had.
    asio::awaitable<std::unordered_map<UUID, TrafficCounts>> totals(DateInterval) override {
        ++reads;
        co_return answer;
    }
};

// What every fixture edits through: saves, activity titles, pushes that end at once.
struct RecordingEnvironment final : EditingEnvironment {
    explicit RecordingEnvironment(asio::any_io_executor executor, Date now) : executor(std::move(executor)), at(now) {}
    asio::any_io_executor executor;
    // Stands still until a test sets it, which makes relative texts such as "Updated 5 minutes
    // ago" exact. The figure counts in seconds.
    Date at;
    std::vector<std::string> activity;
    int pushes = 0;
    void save(ModelContext& context) override { context.save(); }
    // Joins title and details into one line, with "-" where there are no details. A delete thus
    // reads `Subscription "A" Deleted | -`, and a test can compare both parts at once.
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
        activity.push_back(title + " | " + details.value_or("-"));
    }
    // The push has an empty body but is still spawned on the executor, so it ends when that
    // executor runs it and not inside this call. The count goes up at once.
    PushTask startPush(ExtensionPush, ModelContext&) override {
        ++pushes;
        return PushTask::spawn(executor, []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return at; }
    void activeConfigurationEdited() override {}
};

// The order of the members carries the setup: the executor comes first because the environment,
// the probe and the tester take their executor or clock from it, the container comes before the
// context it owns, and the folder before the defaults file in it. Destruction runs the other way
// round, so each user goes before what it uses.
struct PagesFixture : ::testing::Test {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    // A reference into the container, valid as long as the container is. What a test changes here
    // and what a page shows from the container are the same data.
    ModelContext& context = container->mainContext();
    RecordingEnvironment environment{vt.executor(), Date{100000}};
    NoLegacyItems legacy;
    FakeUpdates updates;
    FakeSheets sheets;
    OutboundDirectorySource outbounds;
    testsupport::TempDir folder;
    platform::defaults::UserDefaults defaults{folder.file("defaults.json")};
    FixedInterfaceChoices interfaceChoices;
    // Shared with the tester and also kept here, so a test can read which nodes were measured.
    std::shared_ptr<SlowProbe> probe = std::make_shared<SlowProbe>(vt.clock());
    ProxyLatencyTester latency{probe, defaults, vt.clock()};
    ProxyHealthMonitor health;

    // Each form gets the fixture's own context, environment and updates. What one form saves the
    // next one loads, and the calls of several forms add up in the same logs.
    SubscriptionFormModel::Dependencies formDependencies() { return {context, environment, legacy, updates, interfaceChoices}; }

    // The application object has to exist before the first widget. The main actor is moved to
    // virtual time before anything of the app is built by a test, so work sent to it waits until
    // the test runs the executor. English is set because most expected texts are written in it.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        AppLanguage::setStoredChoice("en");
        outbounds.attach(container);
    }
    // Work still queued is run first, while the directory is attached and the virtual main actor
    // is in place. The main actor is then put back on the real queue, since the executor it points
    // to here goes away with the fixture and the process may run other tests after this one.
    void TearDown() override {
        vt.runUntilIdle();
        outbounds.detach();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // Creates a subscription through the service, without the environment, so it leaves no
    // activity line and no push behind for a test to subtract. By the time it returns the executor
    // is idle and the directory has had its chance to take in the new row.
    SubscriptionProfile subscription(const std::string& name, std::int64_t sortOrder) {
        SubscriptionDraft draft;
        draft.name = name;
        auto profile = Service::create(draft, link(name), context, Date{10});
        // Set straight on the record, replacing whatever position the service gave, so a test can
        // create rows in one order and expect them in another.
        profile.record().setValue("sortOrder", sortOrder);
        context.save();
        vt.runUntilIdle();
        return profile;
    }
    // `fetched` and `failed` build the link again from the profile's current name, so the link
    // they report matches the stored one as long as a test has changed neither the name nor the
    // link.
    static std::string link(const std::string& name) { return "https://" + name + ".example/list"; }

    // The port is 443 for each node. `unchecked` has an effect on trojan nodes alone, as the other
    // types get no TLS options here that could carry it.
    static SubscriptionNode node(const std::string& name, ProxyType type, const std::string& host, bool unchecked = false) {
        SubscriptionNode node;
        node.name = name;
        node.type = type;
        node.host = host;
        node.port = 443;
        if (type == ProxyType::trojan) {
            ProxyTLSOptions tls;
            tls.skipsCertificateVerification = unchecked;
            node.tls = tls;
        }
        return node;
    }

    // Plays a successful update without a network: it hands the service a finished import result
    // for the profile's link. The result is taken by value, so the secrets added below stay out of
    // the caller's list, which may be applied again later in the same test.
    void fetched(SubscriptionProfile& profile, SubscriptionImportResult result, std::optional<SubscriptionUsage> usage = {}) {
        // Secrets are keyed by node name, so two nodes of one name would share an entry. The value
        // itself is of no interest to the tests here.
        for (const auto& n : result.nodes) result.secrets[n.name] = "pw";
        Service::apply(Service::Update::content(link(profile.name()), std::move(result), std::move(usage), std::nullopt), profile,
                       context, ChangeOrigin::window, {environment, legacy});
        vt.runUntilIdle();
    }
    // Plays an update that ended in `reason`. Called after `fetched`, it leaves a row that has
    // nodes and usage as well as a failure; called on a new subscription, a row whose first update
    // failed.
    void failed(SubscriptionProfile& profile, SubscriptionUpdateFailure::Reason reason) {
        Service::apply(Service::Update::failed(link(profile.name()), reason, std::nullopt), profile, context, ChangeOrigin::window,
                       {environment, legacy});
        vt.runUntilIdle();
    }
};

// ---- the page ----

TEST_F(PagesFixture, RowsFollowTheDirectoryWithCountsStatusAndFailures) {
    // Created in the order B, A, C with sort positions 1, 0, 2. Rows that came in order of
    // creation would put B first and fail below.
    auto b = subscription("B", 1);
    auto a = subscription("A", 0);
    auto c = subscription("C", 2);
    SubscriptionImportResult list;
    list.nodes = {node("HK 1", ProxyType::trojan, "hk.example"), node("JP 1", ProxyType::trojan, "jp.example")};
    list.skipped = {{std::string("x"), std::string("vmess"), {SubscriptionSkipReason::Kind::unsupportedType, "vmess"}}};
    // Usage is given in bytes: 1048576 and 524288 make 1.5 MB together, and 1073741824 is 1 GB,
    // which gives the "Used 1.5 MB of 1 GB" checked below.
    fetched(b, list, SubscriptionUsage{1048576, 524288, 1073741824, std::nullopt});
    failed(c, SubscriptionUpdateFailure::Reason::unreachable);
    auto d = subscription("D", 3);
    SubscriptionImportResult one;
    one.nodes = {node("SG 1", ProxyType::trojan, "sg.example")};
    fetched(d, one);

    // The one-node texts hold no number to fill in: Qt warns of every such fill.
    static std::vector<std::string> warnings;
    // The vector is static, so it keeps its content if the test is repeated in one process; it has
    // to start empty each time.
    warnings.clear();
    // Qt takes a plain function pointer as its message handler, and a lambda turns into one only
    // if it captures nothing. That is why the warnings go to a static vector rather than a local
    // one.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings.push_back(text.toStdString());
    });
    // The texts of the rows are made while the model is built, so the handler needs to be in place
    // for this line alone. It is put back before the check, so later Qt messages go their usual
    // way.
    SubscriptionListModel model(container, outbounds, updates, environment, legacy, defaults);
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, std::vector<std::string>{});
    const auto& rows = model.rows();
    ASSERT_EQ(rows.size(), 4u);
    // D has a single node and takes the singular, while A below reads "0 nodes": zero goes with
    // the plural.
    EXPECT_EQ(rows[3].nodesText, "1 node");
    EXPECT_EQ(rows[0].name, "A");
    EXPECT_EQ(rows[1].name, "B");
    EXPECT_EQ(rows[2].name, "C");
    EXPECT_EQ(rows[0].nodesText, "0 nodes");
    EXPECT_EQ(rows[0].status, QString::fromUtf8("No policy group uses it \u00B7 Not updated yet"));
    EXPECT_TRUE(rows[0].failureTitle.isEmpty());
    EXPECT_EQ(rows[1].nodes, 2);
    // Start and end are checked apart because the time that follows "Updated" is not pinned down
    // here. The skipped count comes last in the line.
    EXPECT_TRUE(rows[1].status.startsWith(QString::fromUtf8("No policy group uses it \u00B7 Used 1.5 MB of 1 GB \u00B7 Updated ")))
        << rows[1].status.toStdString();
    EXPECT_TRUE(rows[1].status.endsWith(QString::fromUtf8(" \u00B7 1 node skipped"))) << rows[1].status.toStdString();
    // A first update that failed: the failure's step and title, no state text.
    EXPECT_EQ(rows[2].status, "No policy group uses it");
    EXPECT_EQ(rows[2].failureTitle, SubscriptionTexts::headline(SubscriptionUpdateFailure::Reason::unreachable, AppLanguage::english));
    EXPECT_EQ(rows[2].failureTitle, "Download failed: Unreachable") << rows[2].failureTitle.toStdString();
    EXPECT_FALSE(rows[2].failureMessage.isEmpty());

    // The mark opens the failure's message.
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    page.show();
    // Column 2 of the table holds the status cell, a widget with named children, so the mark is
    // found by its object name. Row 2 is C, the subscription that failed.
    auto* mark = page.table().cellWidget(2, 2)->findChild<QToolButton*>("failure");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->text(), rows[2].failureTitle);
    EXPECT_EQ(page.table().cellWidget(0, 2)->findChild<QToolButton*>("failure"), nullptr);
    mark->click();
    // The popover is a child of the mark that opened it, so it can be looked for there and not
    // among the top-level windows.
    auto* popover = mark->findChild<QFrame*>("failurePopover");
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(popover->findChild<QLabel*>()->text(), rows[2].failureMessage);
    popover->close();
}

// Runs on its own sealed store in a file instead of the fixture's container in memory: the record
// is written with a key, then opened again by a container whose key source at first has none to
// give.
TEST_F(PagesFixture, ARowWhoseLinkIsLockedSaysSoInsteadOfItsFailureAndTryAgainAsksForTheKey) {
    const std::string path = folder.file("locked.store");
    // Both containers are set up through this lambda, so they open the same file and differ in
    // their key source only.
    const auto sealedConfiguration = [&](platform::store::KeyedValueSealer::KeySource key) {
        auto configuration = platform::store::ModelConfiguration::file(path);
        configuration.sealer = std::make_shared<platform::store::KeyedValueSealer>(std::move(key));
        return configuration;
    };
    {
        // The block closes the writing container before the file is opened again, so the second
        // one has to read the sealed values from the file.
        ModelContainer writing(ConfigurationMigrationPlan::plan(), sealedConfiguration([] { return std::optional(Bytes(32, 9)); }));
        SubscriptionDraft draft;
        draft.name = "Sealed";
        Service::create(draft, link("sealed"), writing.mainContext(), Date{10});
        writing.mainContext().save();
    }
    // Empty means the key source has no key to give. The lambda below captures this and the
    // counter by reference, so the test can hand over the key later without opening the store
    // anew.
    std::optional<Bytes> key;
    int asked = 0;
    auto store = std::make_shared<ModelContainer>(ConfigurationMigrationPlan::plan(), sealedConfiguration([&] {
                                                      ++asked;
                                                      return key;
                                                  }));
    // The directory is moved to the sealed store for the length of this test and goes back to the
    // fixture's container at the end, since this store is gone by the time the fixture is torn
    // down.
    outbounds.detach();
    outbounds.attach(store);
    auto record = store->mainContext().fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)).at(0);
    SubscriptionProfile profile(record);
    ASSERT_TRUE(profile.secretsLocked());
    // Three outcomes have to stay apart: no secrets at all is an empty optional, secrets that are
    // there are returned, and secrets that cannot be opened throw. Code that took a locked record
    // for an empty one would treat the subscription as having no link.
    EXPECT_THROW(profile.readSecrets(legacy), SecretsLockedError) << "locked is not \"no link\"";

    SubscriptionListView page(std::make_unique<SubscriptionListModel>(store, outbounds, updates, environment, legacy, defaults), sheets);
    page.show();
    ASSERT_EQ(page.model().rows().size(), 1u);
    EXPECT_TRUE(page.model().rows()[0].secretsLocked);
    EXPECT_EQ(page.model().rows()[0].failureTitle, "Locked in the secret store");
    auto* mark = page.table().cellWidget(0, 2)->findChild<QToolButton*>("failure");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->text(), "Locked in the secret store");
    auto* again = page.table().cellWidget(0, 2)->findChild<QPushButton*>("tryKeyAgain");
    ASSERT_NE(again, nullptr);
    // Opening the store and drawing the page may have asked for the key already, so only the
    // difference is checked: one click makes one more request.
    const int before = asked;
    again->click();
    EXPECT_EQ(asked, before + 1);
    EXPECT_TRUE(page.model().rows()[0].secretsLocked) << "still refused";

    // The bytes the record was sealed with. With them the next try can open it.
    key = Bytes(32, 9);
    // Looked up again and not taken from `again`, since a row that was drawn anew has new widgets.
    page.table().cellWidget(0, 2)->findChild<QPushButton*>("tryKeyAgain")->click();
    vt.runUntilIdle();
    EXPECT_FALSE(page.model().rows()[0].secretsLocked);
    EXPECT_TRUE(page.model().rows()[0].failureTitle.isEmpty());
    EXPECT_EQ(page.table().cellWidget(0, 2)->findChild<QPushButton*>("tryKeyAgain"), nullptr);
    // The profile made before the key was there reads its secrets now, without being fetched a
    // second time.
    ASSERT_TRUE(profile.readSecrets(legacy));
    EXPECT_EQ(profile.readSecrets(legacy)->url, link("sealed"));
    outbounds.detach();
    outbounds.attach(container);
}

TEST_F(PagesFixture, UpdatingShowsOnTheRowAndUpdateAllGoesToTheUpdater) {
    auto a = subscription("A", 0);
    // Two models live side by side, this one for its rows and its signal and the page's own for
    // the widgets. Both observe the same fake, so one setRunning moves both.
    SubscriptionListModel model(container, outbounds, updates, environment, legacy, defaults);
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    int changes = 0;
    QObject::connect(&model, &SubscriptionListModel::rowsChanged, [&] { ++changes; });
    updates.setRunning(a.id(), true);
    // One report gives one signal, and it arrives during the setRunning call, as the executor was
    // not run in between.
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(model.rows()[0].updating);
    EXPECT_TRUE(model.rows()[0].status.endsWith(QString::fromUtf8("Updating\u2026")));
    EXPECT_FALSE(page.rowButton(0, "update")->isEnabled()) << "busy while the updater holds it";
    EXPECT_NE(page.rowButton(0, "update")->findChild<QProgressBar*>("updating"), nullptr) << "and shows it in the button";
    // The progress bar takes the place of the icon, so the button must not hold both; when the
    // update ends the icon is back and the bar is gone.
    EXPECT_TRUE(page.rowButton(0, "update")->icon().isNull());
    updates.setRunning(a.id(), false);
    EXPECT_TRUE(page.rowButton(0, "update")->isEnabled());
    EXPECT_EQ(page.rowButton(0, "update")->findChild<QProgressBar*>("updating"), nullptr);
    EXPECT_FALSE(page.rowButton(0, "update")->icon().isNull());
    EXPECT_TRUE(model.rows()[0].status.endsWith("Not updated yet"));

    page.updateAllButton().click();
    page.rowButton(0, "update")->click();
    // The row's button passes no push task, hence "now": nothing was saved that the update would
    // have to wait for.
    EXPECT_EQ(updates.calls, (std::vector<std::string>{"all", "now"}));
    page.nodesButton(0)->click();
    page.rowButton(0, "edit")->click();
    page.addButton().click();
    EXPECT_EQ(sheets.opened, (std::vector<std::string>{"nodes", "edit", "add"}));
}

TEST_F(PagesFixture, EmptyPageAndDelete) {
    {
        // This page lives in a block of its own, so it is gone before the first subscription is
        // added, and only the model below follows the delete.
        SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
        EXPECT_EQ(page.currentBody(), page.emptyBody());
        EXPECT_FALSE(page.updateAllButton().isEnabled());
    }
    // Its secrets moved into the record long ago: the flag is off, yet an item may have been left behind.
    auto a = subscription("A", 0);
    SubscriptionListModel model(container, outbounds, updates, environment, legacy, defaults);
    EXPECT_EQ(model.deleteConfirmationMessage(a.id()),
              QString("Are you sure you want to delete \"A\"? This action cannot be undone."));
    // Copied before the delete, since the identifier is needed afterwards to check the log and to
    // try again with a record that no longer exists.
    const UUID id = a.id();
    EXPECT_EQ(model.deleteSubscription(id).kind, SubscriptionListModel::DeleteOutcome::Kind::deleted);
    vt.runUntilIdle();
    EXPECT_TRUE(model.rows().empty());
    EXPECT_EQ(environment.activity.back(), "Subscription \"A\" Deleted | -");
    // The subscription was created without the environment, so this one push is the delete's.
    EXPECT_EQ(environment.pushes, 1);
    EXPECT_EQ(legacy.removed, std::vector<UUID>{id}) << "any legacy item goes with the record, whatever the flag says";
    // A second delete of the same identifier, as from a row that is already outdated, ends as
    // `ignored` and not as a failure, and the confirmation has no text to offer for it.
    EXPECT_EQ(model.deleteSubscription(id).kind, SubscriptionListModel::DeleteOutcome::Kind::ignored);
    EXPECT_FALSE(model.deleteConfirmationMessage(id));
}

// Delete asks first; a delete that fails leaves the subscription and says why, a refused one too.
TEST_F(PagesFixture, AFailedDeleteSaysWhyAndKeepsTheSubscription) {
    auto a = subscription("A", 0);
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    // Asks for the delete, presses the Delete button of the confirmation and returns the alert
    // that came after it. Null means that none came: either no alert is open or the one found is
    // still the confirmation.
    const auto confirm = [&]() -> QMessageBox* {
        page.requestDelete(a.id());
        QMessageBox* confirmation = page.openAlert();
        EXPECT_TRUE(confirmation);
        // Written out by hand because the ASSERT macros return without a value and so cannot be
        // used in a lambda that returns a pointer.
        if (!confirmation) return nullptr;
        EXPECT_EQ(confirmation->text(), "Delete Subscription");
        for (QAbstractButton* button : confirmation->buttons()) {
            if (button->text() == "Delete") button->click();
        }
        // Whatever the answer leaves to the event loop, such as closing the confirmation or
        // opening the next alert, has to happen before the open alert is asked for again.
        QCoreApplication::processEvents();
        QMessageBox* shown = page.openAlert();
        return shown == confirmation ? nullptr : shown;
    };
    // A record left unsaved that the store refuses: every save of the context fails.
    context.insert(ConfigurationModel::proxyServerProfile, UUID::random());
    QMessageBox* failure = confirm();
    ASSERT_TRUE(failure) << "a failed delete said nothing";
    EXPECT_EQ(failure->text(), "Cannot Delete Subscription");
    EXPECT_TRUE(failure->informativeText().contains("needs a value")) << failure->informativeText().toStdString();
    failure->close();
    vt.runUntilIdle();
    // The record must still count as present after the failed save, and the row with it. No push
    // may have gone out either, as nothing was stored that it could announce.
    EXPECT_FALSE(a.isDeleted());
    EXPECT_EQ(page.model().rows().size(), 1u);
    EXPECT_EQ(environment.pushes, 0);

    // The test does not take the bad record out itself. That this second delete is expected to
    // work means the failed one has to leave the context without its unsaved changes; otherwise
    // the same refusal would come again.
    EXPECT_EQ(confirm(), nullptr) << "a delete that worked shows nothing more";
    vt.runUntilIdle();
    EXPECT_TRUE(page.model().rows().empty());
}

// "Create Policy Group…" sits on the rows no group takes nodes from, only on a page that can make one,
// resting while reordering; it asks for the sheet of its own row's subscription.
TEST_F(PagesFixture, CreatePolicyGroupShowsOnUnusedRowsOfAPageThatOffersIt) {
    // Logs the subscription each request names, so that a click on row 1 can be told from one that
    // names another row's subscription.
    struct Creation final : SubscriptionGroupCreation {
        std::vector<UUID> asked;
        void openCreateGroup(const UUID& subscription, QWidget*) override { asked.push_back(subscription); }
    } creation;
    auto taken = subscription("Taken", 0);
    auto free = subscription("Free", 1);
    ProxyGroupProfile::Values values;
    values.name = "Nodes";
    ProxyGroupSettings settings;
    // This source is what makes Taken used: the group's settings name the subscription, and no
    // single node of it needs to be picked.
    settings.subscriptionSources = {taken.id()};
    ProxyGroupProfile::insert(context, values).setSettings(settings);
    context.save();
    vt.runUntilIdle();

    SubscriptionListView plain(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    ASSERT_EQ(plain.model().rows().size(), 2u);
    EXPECT_EQ(plain.createGroupButton(1), nullptr) << "a page given no creation offers none";

    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets,
                              &creation);
    EXPECT_EQ(page.createGroupButton(0), nullptr) << "a group takes Taken's nodes";
    QPushButton* create = page.createGroupButton(1);
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(create->text(), QString::fromUtf8("Create Policy Group\u2026"));
    EXPECT_TRUE(create->isEnabled());
    create->click();
    EXPECT_EQ(creation.asked, std::vector<UUID>{free.id()});
    page.reorderToggle().click();
    // Looked up again after the toggle, as `create` belongs to the rows drawn before it.
    ASSERT_NE(page.createGroupButton(1), nullptr);
    EXPECT_FALSE(page.createGroupButton(1)->isEnabled()) << "rests while reordering";
    page.reorderToggle().click();

    // The failure mark is never shrunk, at any width of the status column: the status line gives way
    // first, then the link steps aside; what is shown is whole, in order and inside the cell.
    failed(free, SubscriptionUpdateFailure::Reason::unreachable);
    vt.runUntilIdle();
    page.resize(900, 300);
    page.show();
    // Goes from wide to narrow. No width is tied to a hidden link here: at each step the mark has
    // to be whole, and the link is checked only if it is still shown.
    for (double width : {420.0, 300.0, 240.0}) {
        page.model().columns().setWidth(width, "status");
        // The layout places the cell's children when events are handled, so their geometry is read
        // only after this.
        QApplication::processEvents();
        QWidget* cell = page.table().cellWidget(1, 2);
        ASSERT_NE(cell, nullptr);
        auto* mark = cell->findChild<QToolButton*>("failure");
        QPushButton* link = page.createGroupButton(1);
        ASSERT_NE(mark, nullptr);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(mark->width(), mark->sizeHint().width()) << width << ": the mark is whole";
        EXPECT_LE(mark->geometry().right(), cell->width()) << width;
        // A hidden link keeps its last geometry, which says nothing about the current layout, so
        // its place is checked only while it is visible.
        if (link->isVisible()) {
            EXPECT_LE(mark->geometry().right(), link->geometry().left()) << width;
            EXPECT_LE(link->geometry().right(), cell->width()) << width << ": the link stays whole inside the cell";
            EXPECT_EQ(link->width(), link->sizeHint().width()) << width;
        }
    }
    page.model().columns().setWidth(420, "status");
    QApplication::processEvents();
    EXPECT_TRUE(page.createGroupButton(1)->isVisible()) << "with room again, the link is back";
}

// At the status column's default width the failure mark of each reason is whole, in both languages,
// beside the row's status and its link: the status line is what is cut.
TEST_F(PagesFixture, AtTheDefaultWidthTheFailureMarkIsWholeAndTheStatusGivesWay) {
    struct Row {
        const char* name;
        SubscriptionUpdateFailure::Reason reason;
    };
    const Row rows[] = {
        {"reading failed: empty", SubscriptionUpdateFailure::Reason::empty},
        {"download failed: timed out", SubscriptionUpdateFailure::Reason::timedOut},
        {"download failed: unreachable", SubscriptionUpdateFailure::Reason::unreachable},
    };
    struct Creation final : SubscriptionGroupCreation {
        void openCreateGroup(const UUID&, QWidget*) override {}
    } creation;
    // Numbers the names over both languages. The subscriptions of earlier rounds stay in the
    // store, so by the last of the six rounds there are provider1 to provider6, and each needs a
    // name of its own.
    int made = 0;
    for (const char* language : {"zh-Hans", "en"}) {
        AppLanguage::setStoredChoice(language);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(language) + ": " + r.name);
            const std::string name = "provider" + std::to_string(++made);
            // They all share sort position 0, so the order between them is not relied on; the row
            // is found by its name further down.
            auto profile = subscription(name, 0);
            SubscriptionImportResult list;
            list.nodes = {node("HK 1", ProxyType::trojan, "hk.example")};
            // In bytes, 5 GB and 15 GB used of 100 GB. This makes the status line long enough to
            // run out of room beside the mark and the link.
            fetched(profile, list, SubscriptionUsage{5368709120, 16106127360, 107374182400, std::nullopt});
            // Applied after a good update, so the row keeps its nodes and its usage and has the
            // failure on top.
            failed(profile, r.reason);
            SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults),
                                      sheets, &creation);
            page.resize(1100, 300);
            page.show();
            QApplication::processEvents();
            // No stored width means the default of 280. If a width were stored that differs, the
            // checks below would be about another layout, so the test stops here.
            ASSERT_EQ(page.model().columns().widths().count("status") ? page.model().columns().widths().at("status") : 280.0, 280.0)
                << "the column's default width";
            int shown = -1;
            for (std::size_t i = 0; i < page.model().rows().size(); ++i)
                if (page.model().rows()[i].name == QString::fromStdString(name)) shown = int(i);
            ASSERT_GE(shown, 0);
            QWidget* cell = page.table().cellWidget(shown, 2);
            ASSERT_NE(cell, nullptr);
            auto* mark = cell->findChild<QToolButton*>("failure");
            ASSERT_NE(mark, nullptr);
            EXPECT_EQ(mark->text(), SubscriptionTexts::headline(r.reason, AppLanguage::currentChoice()));
            EXPECT_EQ(mark->width(), mark->sizeHint().width()) << "never shrunk";
            // Its title as the mark paints it, between the two symbols and their gaps (12 + 4 points each).
            EXPECT_EQ(mark->fontMetrics().elidedText(mark->text(), Qt::ElideRight, mark->width() - 2 * 16), mark->text());
            EXPECT_LE(mark->geometry().right(), cell->width());
            auto* status = cell->findChild<QLabel*>("status");
            ASSERT_NE(status, nullptr);
            // The status may give way entirely. Only when some of it is left is there a place and
            // a cut to check.
            if (status->isVisible() && status->width() > 0) {
                EXPECT_GE(status->geometry().left(), mark->geometry().right()) << "the status follows the mark";
                // The tooltip holds the full status text, so a label narrower than that text
                // measured in its own font shows just a part of it.
                EXPECT_LT(status->width(), status->fontMetrics().horizontalAdvance(status->toolTip())) << "and is what is cut";
            }
        }
    }
}

// A Select group over a subscription's nodes names them in its sheet, read from the subscription's pool
// as the store has it; a choice whose node left the pool while the sheet was open shows as missing, not as
// its identifier, until another is picked.
TEST_F(PagesFixture, AGroupSheetNamesItsSubscriptionNodesAndAChoiceWhoseNodeIsGone) {
    auto nodes = subscription("Nodes", 0);
    SubscriptionImportResult list;
    list.nodes = {node("HK 1", ProxyType::socks5, "hk.example"), node("JP 1", ProxyType::socks5, "jp.example")};
    fetched(nodes, list);
    // A copy, taken while both nodes are in the pool. Later checks need the identifier of HK 1
    // after it has left the pool.
    const std::vector<SubscriptionPool::Member> members = nodes.pool().members;
    ASSERT_EQ(members.size(), 2u);
    ProxyGroupProfile::Values values;
    values.name = "Pick";
    ProxyGroupSettings settings;
    settings.kind = ProxyGroupKind::select;
    settings.subscriptionSources = {nodes.id()};
    // The stored choice is the first member, HK 1. The sheets below are not saved, so the second
    // language starts from this same choice.
    settings.selection = OutboundReference::entry(members[0].id);
    ProxyGroupProfile group = ProxyGroupProfile::insert(context, values);
    group.setSettings(settings);
    context.save();
    vt.runUntilIdle();

    for (AppLanguage::Case language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
        SCOPED_TRACE(language == AppLanguage::english ? "English" : "Chinese");
        AppLanguage::setStoredChoice(language == AppLanguage::english ? "en" : "zh-Hans");
        auto owned = std::make_unique<ProxyGroupFormModel>(group, context, outbounds.directory(), environment);
        // The sheet owns the model from the next line on; the reference stays good as long as the
        // sheet does, since moving the unique_ptr does not move the model.
        ProxyGroupFormModel& model = *owned;
        ProxyGroupFormView sheet(std::move(owned), "http://test.example/");
        auto* picker = sheet.findChild<QComboBox*>("selection");
        ASSERT_NE(picker, nullptr);
        // Reads the picker's entries anew at each call, so it can be used before and after the
        // sheet has redrawn them.
        const auto items = [picker] {
            QStringList texts;
            for (int i = 0; i < picker->count(); ++i) texts << picker->itemText(i);
            return texts;
        };
        const QString first = AppLanguage::localized("First Member", language);
        EXPECT_EQ(items(), (QStringList{first, "HK 1", "JP 1"}));
        EXPECT_EQ(picker->currentText(), "HK 1");
        EXPECT_FALSE(model.staleSelection());

        // The list comes back without HK 1 while the sheet is open; the next change draws the sheet anew.
        SubscriptionImportResult shorter;
        // JP 1 keeps its identifier through this update: picking it further down has to give
        // members[1].id, which was read before.
        shorter.nodes = {node("JP 1", ProxyType::socks5, "jp.example")};
        fetched(nodes, shorter);
        model.setName("Pick again");
        const QString missing = AppLanguage::localized("Missing member", language);
        // A missing translation would most likely come back as the English key, and the
        // comparisons below would then pass without showing anything about the Chinese text.
        if (language == AppLanguage::simplifiedChinese) EXPECT_NE(missing, "Missing member") << "translated";
        EXPECT_EQ(items(), (QStringList{first, "JP 1", missing}));
        EXPECT_EQ(picker->currentText(), missing);
        ASSERT_TRUE(model.staleSelection());
        EXPECT_EQ(model.staleSelection()->reference, OutboundReference::entry(members[0].id));
        EXPECT_FALSE(picker->currentText().contains(QString::fromStdString(members[0].id.uuidString()), Qt::CaseInsensitive));
        picker->setCurrentIndex(1);
        // QComboBox sends `activated` for a choice made by the user and not for setCurrentIndex,
        // so the test sends it itself. Index 1 is JP 1 in the list First Member, JP 1, Missing
        // member.
        emit picker->activated(1);
        EXPECT_EQ(model.draft().settings.selection, OutboundReference::entry(members[1].id));
        EXPECT_EQ(items(), (QStringList{first, "JP 1"})) << "the missing choice goes once another is picked";
        EXPECT_FALSE(model.staleSelection());

        // The member rows name what they cannot find the same way.
        model.addMember(OutboundReference::entry(UUID::random()));
        EXPECT_EQ(model.memberName(model.draft().settings.members.back()), missing);
        // Puts HK 1 back for the next round. There it has to be found under the stored choice
        // again, so a node that left and came back in the list is expected to have its earlier
        // identifier.
        fetched(nodes, list);
        AppLanguage::setStoredChoice("en");
    }
}

TEST_F(PagesFixture, AltArrowsMoveTheCurrentSubscriptionOnlyInReorderMode) {
    auto a = subscription("A", 0);
    auto b = subscription("B", 1);
    auto c = subscription("C", 2);
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    page.show();
    QTableWidget& table = page.table();
    // Sends the key to the table as a user would: focus, then the current row, then the key with
    // Alt. The store's changes are delivered by running the executor, so the names read next are
    // the new ones.
    const auto press = [&](int row, Qt::Key key) {
        table.setFocus();
        table.setCurrentCell(row, 0);
        QTest::keyClick(&table, key, Qt::AltModifier);
        vt.runUntilIdle();
    };
    const auto names = [&] {
        std::vector<QString> shown;
        for (const auto& row : page.model().rows()) shown.push_back(row.name);
        return shown;
    };
    press(0, Qt::Key_Down);
    EXPECT_EQ(names(), (std::vector<QString>{"A", "B", "C"})) << "outside reorder mode nothing moves";
    page.reorderToggle().click();
    ASSERT_TRUE(page.model().reordering());
    press(0, Qt::Key_Up);
    EXPECT_EQ(names(), (std::vector<QString>{"A", "B", "C"})) << "the first row goes no higher";
    press(0, Qt::Key_Down);
    EXPECT_EQ(names(), (std::vector<QString>{"B", "A", "C"}));
    // The move is written to the store and not just shown: B and A have swapped positions 0 and 1,
    // and C, which did not move, still has 2.
    EXPECT_EQ(std::get<std::int64_t>(b.record().value("sortOrder")), 0);
    EXPECT_EQ(std::get<std::int64_t>(a.record().value("sortOrder")), 1);
    EXPECT_EQ(std::get<std::int64_t>(c.record().value("sortOrder")), 2);
    EXPECT_EQ(table.currentRow(), 1) << "the moved row stays current";
    // The rows are drawn anew after the move, so focus may return only once events are handled.
    // Without it a second press of the same key would go nowhere.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return table.hasFocus(); }));
    EXPECT_EQ(table.accessibleDescription(), "Moved to 2 of 3");
}

TEST_F(PagesFixture, ColumnsAndReorder) {
    // The raw values are the names under which widths and choices are kept, so each column has to
    // come back from its own. The lookup minds the case: "Name" below finds nothing.
    for (SubscriptionColumn column : {SubscriptionColumn::name, SubscriptionColumn::nodes, SubscriptionColumn::status,
                                      SubscriptionColumn::interface, SubscriptionColumn::actions}) {
        EXPECT_EQ(subscriptionColumnFromRawValue(rawValue(column)), column);
    }
    EXPECT_EQ(subscriptionColumnFromRawValue("Name"), std::nullopt);
    // All defaults in 700 points (668 available): Nodes fits, Network Interface does not.
    const ListColumnFit fit = ListColumnFit::make(subscriptionColumnSpecs(), {"nodes", "interface"}, {}, false, 668);
    EXPECT_EQ(fit.width("nodes"), 84);
    EXPECT_EQ(fit.width("interface"), 0);
    // A stored width is held to the column's limit: the name asks for 1000 and gets 420, though
    // 5000 points are there.
    EXPECT_EQ(ListColumnFit::make(subscriptionColumnSpecs(), {}, {{"name", 1000}, {"actions", 300}}, false, 5000).width("name"), 420);

    auto a = subscription("A", 0);
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    EXPECT_FALSE(page.reorderToggle().isEnabled()) << "one row";
    auto b = subscription("B", 1);
    auto c = subscription("C", 2);
    ASSERT_EQ(page.model().rows().size(), 3u);
    EXPECT_TRUE(page.reorderToggle().isEnabled());
    page.reorderToggle().click();
    EXPECT_TRUE(page.model().reordering());
    EXPECT_FALSE(page.rowButton(0, "delete")->isEnabled()) << "actions rest while reordering";
    // Moves row 2, which is C, in front of row 0, so A, B, C becomes C, A, B.
    page.model().moveRows({2}, 0);
    vt.runUntilIdle();
    std::vector<QString> names;
    for (const auto& row : page.model().rows()) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<QString>{"C", "A", "B"}));
    EXPECT_EQ(std::get<std::int64_t>(c.record().value("sortOrder")), 0);
    EXPECT_EQ(std::get<std::int64_t>(b.record().value("sortOrder")), 2) << "every row numbered anew";

    // A chosen interface that is not connected shows in red with why; unknown connections say nothing.
    OutboundInterface wired;
    // The port's name is what is matched against the connected names, while the row shows the
    // display name. So "enp3s0" in the set below counts as connected although the row reads
    // "Ethernet".
    wired.name = "enp3s0";
    wired.displayName = "Ethernet";
    c.setOutboundInterface(wired);
    context.save();
    vt.runUntilIdle();
    page.model().setConnectedInterfaces({"wlp2s0"});
    // Refers into the model's current rows. It is used up before the next setConnectedInterfaces,
    // after which the rows are read from the model again.
    const auto& first = page.model().rows()[0];
    EXPECT_EQ(first.interface, "Ethernet");
    EXPECT_TRUE(first.interfaceDisconnected);
    EXPECT_EQ(page.table().item(0, 3)->toolTip(), "This network interface isn't connected.");
    page.model().setConnectedInterfaces({"enp3s0"});
    EXPECT_FALSE(page.model().rows()[0].interfaceDisconnected);
    EXPECT_TRUE(page.table().item(0, 3)->toolTip().isEmpty());
    // Row 1 is A, which has no interface chosen: the cell stays empty and has no warning, whatever
    // is connected.
    EXPECT_TRUE(page.model().rows()[1].interface.isEmpty());

    // The hidden optional column leaves the table.
    page.resize(1200, 400);
    page.model().columns().setChosen(false, "interface");
    EXPECT_TRUE(page.table().isColumnHidden(3));
    page.model().columns().setChosen(true, "interface");
    EXPECT_FALSE(page.table().isColumnHidden(3));
}

// ---- the form ----

TEST_F(PagesFixture, TheFormModelShowsProblemsAsTypedAndSavesAnAdd) {
    // No identifier means an add. The fields are there only after load, which also sets the
    // default interval of 24 hours checked below.
    SubscriptionFormModel form(formDependencies(), std::nullopt);
    form.load();
    EXPECT_EQ(form.title(), "Add Subscription");
    int changes = 0;
    QObject::connect(&form, &SubscriptionFormModel::draftChanged, [&] { ++changes; });
    // Saving is barred although no problem is shown: an empty form is incomplete, but nothing has
    // been typed yet that could be called wrong.
    EXPECT_FALSE(form.canSave());
    EXPECT_EQ(form.problemText(AppLanguage::english), std::nullopt) << "an empty name and an empty link say nothing yet";
    EXPECT_EQ(form.draft().settings.intervalHours, 24);
    form.setName("Provider");
    form.setAddress("ftp://x");
    EXPECT_TRUE(form.problemText(AppLanguage::english).value_or("").contains("https://"));
    // The blanks and the line break come along when a link is pasted. They are no problem to the
    // check, and the stored link further down is without them.
    form.setAddress(" https://provider.example/list \n");
    EXPECT_EQ(form.problemText(AppLanguage::english), std::nullopt);
    // An open parenthesis alone does not compile as a regular expression. Such a filter bars the
    // save, as it could not be applied to a node later.
    form.setIncludeFilter("(");
    EXPECT_TRUE(form.problemText(AppLanguage::english).value_or("").contains("is not a regular expression"));
    EXPECT_FALSE(form.canSave());
    form.setIncludeFilter("HK|JP");
    // The name, two links and two filters make five. A setter that told twice or not at all would
    // show here.
    EXPECT_EQ(changes, 5) << "each change told once";
    // An empty field stands for no value, and none was set before, so the draft is the same as
    // before and no change is told.
    form.setNamePrefix("");
    EXPECT_EQ(form.draft().settings.namePrefix, std::nullopt) << "empty text is no prefix";
    EXPECT_EQ(changes, 5) << "no prefix was there already";
    ASSERT_TRUE(form.canSave());
    EXPECT_TRUE(form.save(AppLanguage::english));

    auto found = context.fetch(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile));
    ASSERT_EQ(found.size(), 1u);
    SubscriptionProfile saved(found.front());
    EXPECT_EQ(saved.name(), "Provider");
    EXPECT_EQ(saved.settings().includeFilter, std::optional<std::string>("HK|JP"));
    EXPECT_EQ(saved.secrets()->url, "https://provider.example/list") << "stored trimmed";
    EXPECT_EQ(environment.activity.size(), 1u);
    // rfind with position 0 tests whether the text starts with the title. The details after the
    // bar are left open.
    EXPECT_EQ(environment.activity[0].rfind("Subscription \"Provider\" Created | ", 0), 0u) << environment.activity[0];
    EXPECT_EQ(updates.calls, std::vector<std::string>{"after push"}) << "the first fetch waits for the push";
    EXPECT_EQ(updates.ids, std::vector<UUID>{saved.id()});
}

TEST_F(PagesFixture, AFailedSaveKeepsTheDraftAndTheRecordAndAnEditClearsItsMessage) {
    subscription("Taken", 0);
    SubscriptionFormModel form(formDependencies(), std::nullopt);
    form.load();
    form.setName("Taken");
    form.setAddress("https://other.example/");
    // Connected after the fields are filled, so the one change counted below is the failed save
    // itself.
    int changes = 0;
    QObject::connect(&form, &SubscriptionFormModel::draftChanged, [&] { ++changes; });
    EXPECT_FALSE(form.save(AppLanguage::english));
    EXPECT_EQ(changes, 1) << "the sheet hears the failure";
    EXPECT_EQ(form.problemText(AppLanguage::english),
              QString::fromUtf8("A subscription named \"Taken\" already exists. Choose another name."));
    EXPECT_EQ(form.draft().name, "Taken");
    EXPECT_EQ(form.address(), "https://other.example/");
    // One subscription is still the only one: the failed save left no half-made record in the
    // context, and below no update was asked for either.
    EXPECT_EQ(context.fetchCount(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)), 1);
    EXPECT_TRUE(updates.calls.empty());
    form.setName("Taken 2");
    EXPECT_EQ(form.problemText(AppLanguage::english), std::nullopt) << "an edit clears the failure";
    EXPECT_TRUE(form.save(AppLanguage::english));
    EXPECT_EQ(context.fetchCount(platform::store::FetchDescriptor(ConfigurationModel::subscriptionProfile)), 2);
}

TEST_F(PagesFixture, EditUpdatesOnlyWhenTheLinkOrUserAgentChanged) {
    auto a = subscription("A", 0);
    // Each call makes a new form, so every step starts from what the step before it stored. The
    // address it loads has to be the stored link, otherwise saving an unrelated field would change
    // the link too.
    auto edit = [&](const std::function<void(SubscriptionFormModel&)>& change) {
        SubscriptionFormModel form(formDependencies(), a.id());
        form.load();
        EXPECT_EQ(form.title(), "Edit Subscription");
        EXPECT_EQ(form.address(), SubscriptionProfile(a).secrets()->url);
        change(form);
        EXPECT_TRUE(form.save(AppLanguage::english)) << form.problemText(AppLanguage::english).value_or("").toStdString();
    };
    // A prefix changes how the nodes are named here and not what the server sends, so nothing is
    // fetched for it.
    edit([](SubscriptionFormModel& form) { form.setNamePrefix("A\u00B7"); });
    EXPECT_TRUE(updates.calls.empty());
    EXPECT_EQ(a.settings().namePrefix, std::optional<std::string>("A\u00B7"));
    EXPECT_EQ(environment.activity.back().rfind("Subscription \"A\" Modified | ", 0), 0u) << environment.activity.back();
    edit([](SubscriptionFormModel& form) { form.setAddress("https://moved.example/list"); });
    EXPECT_EQ(updates.calls, std::vector<std::string>{"after push"});
    EXPECT_EQ(a.secrets()->url, "https://moved.example/list");
    // The activity line names the field that changed.
    EXPECT_NE(environment.activity.back().find("address"), std::string::npos) << environment.activity.back();
    edit([](SubscriptionFormModel& form) { form.setUserAgent("Agent/2"); });
    EXPECT_EQ(updates.calls.size(), 2u);
    // The agent goes from "Agent/2" to none. The server may answer another agent with another
    // list, so this counts as a change and starts the third update.
    edit([](SubscriptionFormModel& form) { form.setUserAgent(""); });
    EXPECT_EQ(a.settings().userAgent, std::nullopt) << "empty text is the default User-Agent";
    EXPECT_EQ(updates.calls.size(), 3u) << "back to the default is a change too";
}

// The sheet over its model: the fields as loaded, every field forwarded, the problem row and Save as
// the model says, and a failed save that keeps the sheet open.
TEST_F(PagesFixture, TheFormSheetShowsItsModelAndStaysOpenOnAFailedSave) {
    subscription("Taken", 0);
    SubscriptionFormView form(std::make_unique<SubscriptionFormModel>(formDependencies(), std::nullopt));
    form.show();
    EXPECT_FALSE(form.saveButton().isEnabled());
    EXPECT_TRUE(form.problemRow().isHidden()) << "an empty name and an empty link say nothing yet";
    EXPECT_EQ(form.intervalPicker().currentText(), "Every Day");
    form.nameField().setText("Taken");
    form.linkField().setText("ftp://x");
    EXPECT_FALSE(form.problemRow().isHidden());
    EXPECT_EQ(form.problemLine().text(), form.model().problemText(AppLanguage::english));
    form.linkField().setText("https://other.example/");
    form.includeField().setText("HK");
    form.excludeField().setText("Expire");
    form.prefixField().setText("T\u00B7");
    form.userAgentField().setText("Agent/1");
    // The entry is found by its data, which for this picker is a 64-bit number; the cast has to
    // match the type it was stored with. The texts depend on the language and are not used.
    form.intervalPicker().setCurrentIndex(form.intervalPicker().findData(qint64(SubscriptionDraft::intervalChoices.front())));
    form.udpPicker().setCurrentIndex(form.udpPicker().findData(int(SubscriptionUDPOverride::off)));
    // Refers into the model's draft, which the fields above have filled already. A field that was
    // not forwarded would show its default here.
    const SubscriptionSettings& settings = form.model().draft().settings;
    EXPECT_EQ(form.model().address(), "https://other.example/");
    EXPECT_EQ(settings.includeFilter, std::optional<std::string>("HK"));
    EXPECT_EQ(settings.excludeFilter, std::optional<std::string>("Expire"));
    EXPECT_EQ(settings.namePrefix, std::optional<std::string>("T\u00B7"));
    EXPECT_EQ(settings.userAgent, std::optional<std::string>("Agent/1"));
    EXPECT_EQ(settings.intervalHours, SubscriptionDraft::intervalChoices.front());
    EXPECT_EQ(settings.udp, SubscriptionUDPOverride::off);
    // A name that is taken does not bar Save: the clash is found when the store is asked, so the
    // button is enabled and the message comes after the click.
    ASSERT_TRUE(form.saveButton().isEnabled());
    form.saveButton().click();
    EXPECT_TRUE(form.isVisible()) << "the sheet stays open";
    EXPECT_EQ(form.problemLine().text(),
              QString::fromUtf8("A subscription named \"Taken\" already exists. Choose another name."));
    form.nameField().setText("Taken 2");
    EXPECT_TRUE(form.problemRow().isHidden()) << "an edit clears the failure";
    form.saveButton().click();
    // Accepted is set when the save worked and closes the sheet; after the failed one above it was
    // still open.
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

// ---- the nodes sheet ----

TEST_F(PagesFixture, NodesSearchCountsSkippedAndTheUncheckedMark) {
    auto a = subscription("A", 0);
    SubscriptionImportResult list;
    // Chosen so that one search meets a name and a host: "HK fast" has it in the name, JP in the
    // host hk-relay.example. Only the first trojan node has its certificate check turned off, and
    // US is there for the filter to remove.
    list.nodes = {node("HK fast", ProxyType::trojan, "a.example", true), node("JP", ProxyType::trojan, "hk-relay.example"),
                  node("US", ProxyType::socks5, "us.example"), node("V6", ProxyType::trojan, "2001:db8::1")};
    // The first entry has neither name nor type, as happens when the list's entry was too broken
    // to read them. The sheet shows a dash for the missing name.
    list.skipped = {{std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::invalid, "server"}},
                    {std::string("V"), std::string("vmess"), {SubscriptionSkipReason::Kind::unsupportedType, "vmess"}}};
    list.skippedNotListed = 4;
    list.nodesNotKept = 7;
    fetched(a, list);
    SubscriptionSettings settings = a.settings();
    // Set after the update, so the filter works on nodes that are already stored: four are kept,
    // the filter leaves out US and three are shown.
    settings.excludeFilter = "US";
    a.setSettings(settings);
    context.save();

    SubscriptionNodesModel model(context, a.id(), latency, health);
    EXPECT_EQ(model.title(), "A");
    EXPECT_EQ(model.rows({}).size(), 3u);
    ASSERT_EQ(model.rows("V6").size(), 1u);
    EXPECT_EQ(model.rows("V6")[0].address, "[2001:db8::1]:443") << "an IPv6 host in brackets";
    // Blanks and tabs around the search are dropped before it is compared, so this is the same as
    // "hk".
    const auto hk = model.rows(" \thk  ");
    ASSERT_EQ(hk.size(), 2u) << "the name in any case, or the host";
    EXPECT_TRUE(hk[0].unverified);
    EXPECT_FALSE(hk[1].unverified);
    EXPECT_EQ(hk[1].address, "hk-relay.example:443");
    EXPECT_TRUE(model.rows("nothing").empty());
    int changes = 0;
    QObject::connect(&model, &SubscriptionNodesModel::changed, [&] { ++changes; });
    model.setSearch("jp");
    ASSERT_EQ(model.rows().size(), 1u) << "the rows of the search typed";
    EXPECT_EQ(model.rows()[0].name, "JP");
    EXPECT_EQ(changes, 1);
    // The figures come from two places: the first line counts what filters and the limit of 1000
    // leave out of the stored nodes, the second repeats the 7 the import reported as not kept.
    EXPECT_EQ(model.countLines(AppLanguage::english),
              (std::vector<QString>{"1 node left out by the filters, 0 past the limit of 1000.",
                                    "7 more nodes were not kept: a subscription keeps 10000, those its filters keep first."}));
    const auto skipped = model.skipped(AppLanguage::english);
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].name, QString::fromUtf8("\u2014"));
    EXPECT_TRUE(skipped[0].type.isEmpty());
    EXPECT_EQ(skipped[1].reason, SubscriptionTexts::message(list.skipped[1].reason, AppLanguage::english));
    EXPECT_EQ(model.skippedFooter(AppLanguage::english), QString("4 more skipped nodes are not listed."));

    // The mark is words and a tooltip in both languages.
    for (AppLanguage::Case language : {AppLanguage::english, AppLanguage::simplifiedChinese}) {
        EXPECT_FALSE(SubscriptionNodesModel::unverifiedMark(language).isEmpty());
        EXPECT_FALSE(SubscriptionNodesModel::unverifiedHelp(language).isEmpty());
    }
    EXPECT_NE(SubscriptionNodesModel::unverifiedMark(AppLanguage::simplifiedChinese),
              SubscriptionNodesModel::unverifiedMark(AppLanguage::english));
    EXPECT_NE(SubscriptionNodesModel::unverifiedHelp(AppLanguage::simplifiedChinese),
              SubscriptionNodesModel::unverifiedHelp(AppLanguage::english));

    // Gone meanwhile: the model tells, and has nothing to show or test.
    context.remove(a.record().shared_from_this());
    context.save();
    vt.runUntilIdle();
    // The first change was the search; the second comes from the save that took the subscription
    // away.
    EXPECT_EQ(changes, 2) << "a store save";
    EXPECT_EQ(model.title(), "");
    EXPECT_TRUE(model.rows().empty());
    EXPECT_TRUE(model.countLines(AppLanguage::english).empty());
    EXPECT_FALSE(model.canTestAll());
    model.testAll();
    EXPECT_TRUE(probe->measured.empty()) << "a subscription gone tests nothing";
}

// One node left out, not kept or not listed reads in the singular; two in the plural. Chinese has no plural.
TEST_F(PagesFixture, TheSheetsCountsSayOneNodeInTheSingular) {
    struct Case {
        const char* name;
        const char* leftOut; // the exclude filter
        std::int64_t notKept, notListed;
        std::vector<QString> english;
        QString footer;
        std::vector<QString> chinese;
    };
    const Case cases[] = {
        {"One", "^A1$", 1, 1,
         {"1 node left out by the filters, 0 past the limit of 1000.",
          "1 more node was not kept: a subscription keeps 10000, those its filters keep first."},
         "1 more skipped node is not listed.",
         {QString::fromUtf8("筛选排除了 1 个节点，0 个超出了 1000 个的上限。"),
          QString::fromUtf8("另有 1 个节点未保留：一个订阅最多保留 10000 个，先保留筛选通过的节点。")}},
        {"Two", "^A", 2, 2,
         {"2 nodes left out by the filters, 0 past the limit of 1000.",
          "2 more nodes were not kept: a subscription keeps 10000, those its filters keep first."},
         "2 more skipped nodes are not listed.",
         {QString::fromUtf8("筛选排除了 2 个节点，0 个超出了 1000 个的上限。"),
          QString::fromUtf8("另有 2 个节点未保留：一个订阅最多保留 10000 个，先保留筛选通过的节点。")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = subscription(c.name, 0);
        SubscriptionImportResult list;
        list.nodes = {node("A1", ProxyType::socks5, "a1.example"), node("A2", ProxyType::socks5, "a2.example"),
                      node("B", ProxyType::socks5, "b.example")};
        list.skipped = {{std::string("V"), std::string("vmess"), {SubscriptionSkipReason::Kind::unsupportedType, "vmess"}}};
        list.skippedNotListed = c.notListed;
        list.nodesNotKept = c.notKept;
        fetched(a, list);
        SubscriptionSettings settings = a.settings();
        settings.excludeFilter = c.leftOut;
        a.setSettings(settings);
        context.save();

        SubscriptionNodesModel model(context, a.id(), latency, health);
        EXPECT_EQ(model.countLines(AppLanguage::english), c.english);
        EXPECT_EQ(model.skippedFooter(AppLanguage::english), c.footer);
        EXPECT_EQ(model.countLines(AppLanguage::simplifiedChinese), c.chinese);
    }
}


TEST_F(PagesFixture, TestAllMeasuresThePoolWithCellsThatFollowTheTester) {
    auto a = subscription("A", 0);
    SubscriptionImportResult list;
    list.nodes = {node("HK", ProxyType::trojan, "hk.example"), node("JP", ProxyType::trojan, "jp.example"),
                  node("US", ProxyType::trojan, "us.example")};
    fetched(a, list);
    SubscriptionNodesModel model(context, a.id(), latency, health);
    int changes = 0;
    QObject::connect(&model, &SubscriptionNodesModel::changed, [&] { ++changes; });
    const std::vector<UUID> members = model.memberIDs();
    ASSERT_EQ(members.size(), 3u);
    // An empty cell and not a dash or a zero: a node that was never tested must not look like one
    // with a result.
    EXPECT_EQ(model.latency(members[0], AppLanguage::english), SubscriptionNodeLatency{}) << "no result yet: nothing";
    EXPECT_TRUE(model.canTestAll());

    // A search hides a member; Test All still takes the whole pool.
    model.setSearch("hk");
    // Starts all tests at once. After half a second the probe has been asked for all three nodes
    // while none has answered yet, so the cells can be seen in their running state.
    model.testAll();
    vt.advance(platform::runtime::Seconds(0.5));
    EXPECT_EQ(probe->measured.size(), 3u);
    EXPECT_GT(changes, 1) << "the tests starting";
    EXPECT_FALSE(model.canTestAll()) << "members under test";
    ASSERT_EQ(model.rows().size(), 1u);
    EXPECT_EQ(model.latency(model.rows()[0].id, AppLanguage::english).text, QString::fromUtf8("\u2026"));
    // Now 1.5 seconds in, past the one second a test takes, so all three results are there.
    vt.advance(platform::runtime::Seconds(1));
    const auto& results = latency.results();
    ASSERT_EQ(results.size(), 3u);
    // The fixture's tester follows no network monitor, so its generation is 0. The expected texts
    // come from the reading itself and not from literals, which ties the cell to what the rest of
    // the app shows.
    const LatencyReading reading = LatencyReading::of(results.begin()->second, 0);
    const QString shown = reading.cellText(AppLanguage::english);
    EXPECT_TRUE(shown.contains("42")) << shown.toStdString();
    for (const UUID& id : members) {
        const SubscriptionNodeLatency cell = model.latency(id, AppLanguage::english);
        EXPECT_EQ(cell.text, shown);
        EXPECT_EQ(cell.hint, reading.hintText(AppLanguage::english));
        EXPECT_EQ(cell.reading, reading) << "what the cell draws";
    }
    EXPECT_TRUE(model.canTestAll());

    // One member under test, started elsewhere: Test All waits; the other cells keep their results.
    platform::runtime::Task<void>::spawn(vt.executor(), latency.test(members[0]));
    vt.advance(platform::runtime::Seconds(0.5));
    EXPECT_FALSE(model.canTestAll());
    EXPECT_EQ(model.latency(members[0], AppLanguage::english).text, QString::fromUtf8("\u2026"));
    EXPECT_EQ(model.latency(members[1], AppLanguage::english).text, shown);
    vt.advance(platform::runtime::Seconds(1));
    EXPECT_TRUE(model.canTestAll());

    // A result from before the last network change reads as stale once the network settles.
    NetworkChangeMonitor networkChanges(nullptr, MainActor::current());
    // A second tester that is tied to a network monitor and uses the same probe. It needs a model
    // of its own, since a model reads the tester it was given.
    ProxyLatencyTester followingNetwork{probe, defaults, vt.clock(), nullptr, &networkChanges};
    SubscriptionNodesModel following(context, a.id(), followingNetwork, health);
    following.testAll();
    vt.advance(platform::runtime::Seconds(2));
    const QString freshHint = following.latency(members[0], AppLanguage::english).hint;
    NetworkPathSignature wired;
    wired.status = "satisfied";
    wired.interfaces = {"eth0 wiredEthernet"};
    NetworkPathSignature wireless = wired;
    wireless.interfaces = {"wlan0 wifi"};
    // The monitor takes its first path as the starting point. The change from wired to wireless on
    // the next line is the one that counts, so the generation ends at 1 and not 2.
    networkChanges.pathUpdated(wired);
    networkChanges.pathUpdated(wireless);
    // A change counts only after the network has been quiet for the settle time, so the clock goes
    // one second past it.
    vt.advance(platform::runtime::Seconds(NetworkChangeMonitor::settleSeconds + 1));
    ASSERT_EQ(networkChanges.generation(), 1);
    // The result was measured at generation 0 and the tester is now at 1. The figure is kept, and
    // the difference is what makes the reading stale.
    const auto& staleResult = followingNetwork.results().at(members[0]);
    const LatencyReading stale = LatencyReading::of(staleResult, followingNetwork.currentNetworkGeneration());
    EXPECT_TRUE(stale.isStale);
    const SubscriptionNodeLatency staleCell = following.latency(members[0], AppLanguage::english);
    EXPECT_EQ(staleCell.hint, stale.hintText(AppLanguage::english));
    EXPECT_NE(staleCell.hint, freshHint);
    EXPECT_EQ(staleCell.reading, stale);

    // A pool of no members: nothing to test.
    auto empty = subscription("Empty", 1);
    SubscriptionNodesModel none(context, empty.id(), latency, health);
    EXPECT_FALSE(none.canTestAll());
}

// The nodes sheet over its model: the rows with the mark and its tooltip, the search forwarded, the
// skipped entries, the latency cells and Test All as the model says, all drawn again when it changes.
TEST_F(PagesFixture, TheNodesSheetShowsItsModelAndForwardsTheSearchAndTestAll) {
    auto a = subscription("A", 0);
    SubscriptionImportResult list;
    list.nodes = {node("HK fast", ProxyType::trojan, "a.example", true), node("JP", ProxyType::trojan, "hk-relay.example")};
    list.skipped = {{std::nullopt, std::nullopt, {SubscriptionSkipReason::Kind::invalid, "server"}},
                    {std::string("V"), std::string("vmess"), {SubscriptionSkipReason::Kind::unsupportedType, "vmess"}}};
    fetched(a, list);
    SubscriptionNodesView sheet(std::make_unique<SubscriptionNodesModel>(context, a.id(), latency, health));
    EXPECT_EQ(sheet.header().text(), "A");
    ASSERT_EQ(sheet.nodes().topLevelItemCount(), 2);
    QTreeWidgetItem* first = sheet.nodes().topLevelItem(0);
    constexpr int certificate = SubscriptionNodesView::certificateColumn;
    constexpr int cell = SubscriptionNodesView::latencyColumn;
    // The column shows an icon without text, so a screen reader gets its words from this role.
    // They are also the start of the tooltip, before the longer explanation.
    EXPECT_EQ(first->data(certificate, Qt::AccessibleTextRole).toString(), "Certificate not checked");
    EXPECT_FALSE(first->icon(certificate).isNull());
    EXPECT_TRUE(first->toolTip(certificate).startsWith("Certificate not checked"));
    EXPECT_TRUE(first->toolTip(certificate).endsWith(SubscriptionNodesModel::unverifiedHelp(AppLanguage::english)));
    EXPECT_TRUE(sheet.nodes().topLevelItem(1)->icon(certificate).isNull());
    EXPECT_TRUE(sheet.nodes().topLevelItem(1)->toolTip(certificate).isEmpty());
    EXPECT_TRUE(first->text(cell).isEmpty()) << "no result yet: nothing";
    EXPECT_TRUE(style::digitsShareOneWidth(first->font(SubscriptionNodesView::addressColumn))) << "ports line up";
    EXPECT_EQ(sheet.skipped().topLevelItemCount(), 2);
    // Nothing was filtered, cut or dropped from this list, so the counts line takes no room.
    EXPECT_TRUE(sheet.countsText().isHidden());
    sheet.searchField().setText("jp");
    EXPECT_EQ(sheet.model().search(), "jp");
    EXPECT_EQ(sheet.nodes().topLevelItemCount(), 1);
    EXPECT_EQ(sheet.skipped().topLevelItemCount(), 2) << "the search leaves the skipped entries";
    // Cleared so that both nodes are rows again and row 0 is the first member of the pool, as the
    // latency checks below assume.
    sheet.searchField().clear();

    ASSERT_TRUE(sheet.testAllButton().isEnabled());
    sheet.testAllButton().click();
    vt.advance(platform::runtime::Seconds(0.5));
    EXPECT_EQ(probe->measured.size(), 2u);
    EXPECT_FALSE(sheet.testAllButton().isEnabled()) << "members under test";
    EXPECT_EQ(sheet.nodes().topLevelItem(0)->text(cell), QString::fromUtf8("\u2026"));
    vt.advance(platform::runtime::Seconds(1));
    // Takes the model's answer for the pool's first member and compares the drawn cell with it, so
    // the view is checked for showing its model and not for the wording.
    const SubscriptionNodeLatency shown = sheet.model().latency(a.pool().members[0].id, AppLanguage::english);
    EXPECT_EQ(sheet.nodes().topLevelItem(0)->text(cell), shown.text);
    EXPECT_EQ(sheet.nodes().topLevelItem(0)->toolTip(cell), shown.hint);
    ASSERT_TRUE(shown.reading);
    EXPECT_EQ(shown.reading->dot(), LatencyReading::Dot::green) << "a fast result";
    EXPECT_TRUE(sheet.testAllButton().isEnabled());

    // Gone meanwhile: nothing to show.
    context.remove(a.record().shared_from_this());
    context.save();
    vt.runUntilIdle();
    EXPECT_EQ(sheet.header().text(), "");
    EXPECT_EQ(sheet.nodes().topLevelItemCount(), 0);
    EXPECT_FALSE(sheet.testAllButton().isEnabled());
}

// The nodes sheet's latency is the app's latency cell: the dot in the reading's colour before its text
// (green, orange from 300 ms, red for a failure, grey for a network since left), and a click on the cell
// opens the reading's detail over that cell, or under it where the screen leaves no room; a node under
// test opens none.
// A test's result draws the nodes anew: the row the keyboard is on stays current, and its latency's
// detail opens from the keyboard as a click opens it.
TEST_F(PagesFixture, TheNodesSheetsKeysKeepTheirRowAndOpenTheLatencyDetail) {
    auto a = subscription("A", 0);
    SubscriptionImportResult list;
    for (const char* name : {"One", "Two", "Three"}) list.nodes.push_back(node(name, ProxyType::socks5, "n.example"));
    fetched(a, list);
    SubscriptionNodesView sheet(std::make_unique<SubscriptionNodesModel>(context, a.id(), latency, health));
    const std::vector<UUID> members = sheet.model().memberIDs();
    ASSERT_EQ(members.size(), 3u);
    sheet.show();
    // Qt gives the keyboard focus to widgets of the active window only, so the sheet has to be
    // made active before setFocus can work.
    QApplication::setActiveWindow(&sheet);
    QTreeWidget& nodes = sheet.nodes();
    nodes.setFocus();
    // The middle row, so that a selection which fell back to the first or the last row would be
    // noticed.
    nodes.setCurrentItem(nodes.topLevelItem(1));
    const auto currentName = [&] { return nodes.currentItem() ? nodes.currentItem()->text(SubscriptionNodesView::nameColumn) : QString("none"); };
    ASSERT_EQ(currentName().toLower(), "two");
    ProxyLatencyTester::LatencyResult result;
    result.proxyID = members[1];
    result.failure = LatencyFailure{LatencyFailure::Reason::timedOut};
    // Puts a finished result into the tester without running a probe. It reaches the sheet as the
    // end of a real test would and makes it draw its rows again.
    latency.setResult(result);
    QCoreApplication::processEvents();
    EXPECT_EQ(currentName().toLower(), "two") << "a result drew the rows anew and lost the keyboard's row";

    QAbstractButton* stop = nullptr;
    // The latency's keyboard stop is a button inside the tree's viewport, found by its accessible
    // name, which is the cell's text. It may appear only after events were handled, so it is
    // waited for.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        for (QAbstractButton* button : nodes.viewport()->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && button->accessibleName() == "Timed out") stop = button;
        }
        return stop != nullptr;
    })) << "no stop for the latency";
    EXPECT_EQ(stop->toolTip(), "Why the latency test failed");
    stop->setFocus();
    // Space presses the focused button. It has to open the same detail as a mouse click on the
    // cell.
    QTest::keyClick(stop, Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.latencyDetail() != nullptr; }));
    sheet.latencyDetail()->close();
}

TEST_F(PagesFixture, TheNodesSheetsLatencyShowsTheDotAndOpensItsDetailAtTheCell) {
    auto a = subscription("A", 0);
    SubscriptionImportResult list;
    for (const char* name : {"Fast", "Slow", "Failed", "Stale", "Busy"}) list.nodes.push_back(node(name, ProxyType::socks5, "n.example"));
    fetched(a, list);
    SubscriptionNodesView sheet(std::make_unique<SubscriptionNodesModel>(context, a.id(), latency, health));
    const std::vector<UUID> members = sheet.model().memberIDs();
    ASSERT_EQ(members.size(), 5u);
    const QColor background = sheet.nodes().palette().color(QPalette::Base);
    // The row's own colour under a grey that is drawn translucent.
    const auto over = [](const QColor& color, const QColor& under) {
        const double alpha = color.alphaF();
        return QColor::fromRgbF(float(color.redF() * alpha + under.redF() * (1 - alpha)), float(color.greenF() * alpha + under.greenF() * (1 - alpha)),
                                float(color.blueF() * alpha + under.blueF() * (1 - alpha)));
    };
    struct Case {
        const char* name;
        ProxyLatencyTester::LatencyResult result;
        QColor dot;  // invalid: the secondary text's grey
        QString text;
        QString detailLine;
    };
    const LatencyFailure timedOut{LatencyFailure::Reason::timedOut};
    std::vector<Case> cases{
        {"fast", {}, QColor(52, 199, 89), "299 ms", "Latency (incl. handshake)"},
        {"slow", {}, QColor(255, 149, 0), "300 ms", "Latency (incl. handshake)"},
        {"failed", {}, QColor(255, 59, 48), "Timed out", latencyFailureMessage(timedOut, AppLanguage::english)},
        {"stale", {}, QColor(), "50 ms", AppLanguage::localized("Measured on the network you were on before. Test again for a reading on this one.",
                                                                 AppLanguage::english)},
    };
    // 299 and 300 lie on either side of the step from green to orange. 0 marks the case that gets
    // a failure in place of a figure.
    const std::int64_t figures[] = {299, 300, 0, 50};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ProxyLatencyTester::LatencyResult& result = cases[i].result;
        result.proxyID = members[i];
        if (figures[i]) result.latency = figures[i];
        else result.failure = timedOut;
        // Measured on a network before the one the tester knows now.
        if (cases[i].dot == QColor()) result.networkGeneration = latency.currentNetworkGeneration() + 1;
        latency.setResult(result);
    }
    // The fifth node is put under test for real. The clock stops at 0.25 seconds and virtual time
    // does not move with Qt's events, so it stays under test through all the clicks below.
    platform::runtime::Task<void>::spawn(vt.executor(), latency.test(members[4]));
    vt.advance(platform::runtime::Seconds(0.25));
    sheet.show();
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.nodes().viewport()->isVisible(); }));
    QTreeWidget& nodes = sheet.nodes();
    QWidget* viewport = nodes.viewport();
    // Taken once before any click, so neither a selected row nor an open detail is in the picture
    // the colours are read from.
    const QImage drawn = viewport->grab().toImage();
    constexpr int column = SubscriptionNodesView::latencyColumn;

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        QTreeWidgetItem* item = nodes.topLevelItem(int(i));
        ASSERT_EQ(item->text(SubscriptionNodesView::nameColumn).toLower(), QString(c.name)) << "one node per case, in the pool's order";
        EXPECT_EQ(item->text(column), c.text);
        const QRect cell = nodes.visualRect(nodes.model()->index(int(i), column));
        // The row's colour inside the cell's edge (where a style may frame the current item); the first
        // other colour across its middle is the dot's rim.
        const int y = cell.center().y();
        // Walks along the cell's middle line from 4 points inside its left edge until the colour
        // differs from the row's. Starting inside keeps a frame at the edge from being taken for
        // the dot.
        int x = cell.left() + 4;
        const QColor row = drawn.pixelColor(x, y);
        while (x < cell.right() && drawn.pixelColor(x, y) == row) ++x;
        ASSERT_LT(x, cell.center().x()) << "something drawn left of the middle";
        // Four points further in than the rim, where the dot has its full colour and no longer the
        // smoothed edge mixed with the row.
        const QColor dot = drawn.pixelColor(x + 4, y);
        // The grey is drawn translucent, so what appears on screen depends on the row beneath it,
        // which may be shaded differently from its neighbours. It is therefore mixed with the
        // colour read from this very row.
        const QColor expected = c.dot.isValid() ? c.dot : over(style::secondaryText(nodes.palette()), row);
        // The three channel differences are added up and may come to 12 in all, which allows for
        // rounding but not for another of the dot colours.
        EXPECT_LE(std::abs(dot.red() - expected.red()) + std::abs(dot.green() - expected.green()) + std::abs(dot.blue() - expected.blue()), 12)
            << dot.name().toStdString() << " for " << expected.name().toStdString() << " (row " << row.name().toStdString() << ", base "
            << background.name().toStdString() << ")";

        QTest::mouseClick(viewport, Qt::LeftButton, {}, cell.center());
        QFrame* detail = sheet.latencyDetail();
        ASSERT_NE(detail, nullptr) << "a click on the cell opens its detail";
        const QRect onScreen(viewport->mapToGlobal(cell.topLeft()), cell.size());
        const QRect placed = detail->geometry();
        EXPECT_LE(std::abs(placed.center().x() - onScreen.center().x()), 1) << placed.center().x() << " " << onScreen.center().x();
        // QRect::bottom() is the last row inside the rectangle. For a cell at top 100 and height
        // 20 it is 119: a detail above ends at 99, and one below starts at 119.
        EXPECT_TRUE(placed.bottom() + 1 == onScreen.top() || placed.top() == onScreen.bottom())
            << placed.top() << ".." << placed.bottom() << " cell " << onScreen.top() << ".." << onScreen.bottom();
        QStringList lines;
        for (const QLabel* label : detail->findChildren<QLabel*>()) lines << label->text();
        EXPECT_TRUE(lines.contains(c.detailLine)) << lines.join(" | ").toStdString();
        detail->close();
        // The closed detail is deleted by the event loop. Until it is gone, latencyDetail could
        // still give the old one to the next case.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheet.latencyDetail() == nullptr; })) << "deleted once closed";
    }

    SCOPED_TRACE("under test");
    EXPECT_EQ(nodes.topLevelItem(4)->text(column), QString::fromUtf8("\u2026"));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, nodes.visualRect(nodes.model()->index(4, column)).center());
    EXPECT_EQ(sheet.latencyDetail(), nullptr) << "nothing to tell while the test runs";
    // The test ends with its figure, which the cell then tells.
    vt.advance(platform::runtime::Seconds(1));
    EXPECT_EQ(nodes.topLevelItem(4)->text(column), "42 ms");
    EXPECT_NE(sheet.openLatencyDetail(4), nullptr);
    sheet.close();
}

// A node's dot: green only for a reading that delivers well, orange for any other, none without one; the
// sheet redraws it as reports come in, and keeps the column's room when there is none.
TEST_F(PagesFixture, TheNodesSheetsHealthDotFollowsTheDeliveryReadings) {
    auto a = subscription("A", 0);
    SubscriptionImportResult list;
    list.nodes = {node("HK", ProxyType::trojan, "hk.example"), node("JP", ProxyType::trojan, "jp.example")};
    fetched(a, list);
    SubscriptionNodesView sheet(std::make_unique<SubscriptionNodesModel>(context, a.id(), latency, health));
    const std::vector<UUID> members = sheet.model().memberIDs();
    ASSERT_EQ(members.size(), 2u);
    constexpr int dot = SubscriptionNodesView::healthColumn;
    EXPECT_EQ(sheet.model().health(members[0]), SubscriptionNodeHealth::none);
    // A null icon would take no room and shift the names in rows without a dot, so such a row gets
    // a transparent picture instead.
    EXPECT_FALSE(sheet.nodes().topLevelItem(0)->icon(dot).isNull()) << "a clear square keeps the room";
    EXPECT_TRUE(sheet.nodes().topLevelItem(0)->data(dot, Qt::AccessibleTextRole).toString().isEmpty());

    struct Case {
        const char* name;
        ProxyDeliveryHealth reading;
        SubscriptionNodeHealth shown;
    };
    // The cases sit on the limits. 3 of 30 flows failing leaves 27, exactly 90 %, which is
    // healthy; 11 of 100 leaves 89 %, which is not. With 29 flows and no failure there are too few
    // to call it healthy.
    const Case cases[] = {
        {"delivers 90 % of 30 flows", {30, 3, 0}, SubscriptionNodeHealth::healthy},
        {"fewer than 30 flows", {29, 0, 0}, SubscriptionNodeHealth::unhealthy},
        {"just under 90 %", {100, 11, 0}, SubscriptionNodeHealth::unhealthy},
        {"mostly empty", {100, 80, 0}, SubscriptionNodeHealth::unhealthy},
        {"cannot be reached", {2, 0, 5}, SubscriptionNodeHealth::unhealthy},
    };
    for (const Case& c : cases) {
        // Reports for the first node alone. The second one has to stay without a dot, which shows
        // that a report is matched by identifier.
        health.setHealth({{members[0], c.reading}});
        EXPECT_EQ(sheet.model().health(members[0]), c.shown) << c.name;
        EXPECT_EQ(sheet.model().health(members[1]), SubscriptionNodeHealth::none) << c.name;
        EXPECT_EQ(sheet.nodes().topLevelItem(0)->data(dot, Qt::AccessibleTextRole).toString(),
                  c.shown == SubscriptionNodeHealth::healthy ? "Healthy" : "Not delivering well")
            << c.name << ": drawn again on the report";
    }
    // The last case left the first node unhealthy, so this is the orange dot. The middle of the 16
    // × 16 picture is compared below by which channel is stronger, not by exact colours.
    const QImage orange = sheet.nodes().topLevelItem(0)->icon(dot).pixmap(16, 16).toImage();
    health.setHealth({{members[0], ProxyDeliveryHealth{30, 0, 0}}});
    const QImage green = sheet.nodes().topLevelItem(0)->icon(dot).pixmap(16, 16).toImage();
    const QImage clear = sheet.nodes().topLevelItem(1)->icon(dot).pixmap(16, 16).toImage();
    EXPECT_GT(green.pixelColor(8, 8).green(), green.pixelColor(8, 8).red());
    EXPECT_GT(orange.pixelColor(8, 8).red(), orange.pixelColor(8, 8).blue());
    EXPECT_EQ(clear.pixelColor(8, 8).alpha(), 0);
}

TEST_F(PagesFixture, TheFormPicksAnInterfaceKeepingTheStoredOneAndItsFallBack) {
    auto a = subscription("A", 0);
    // tun9 is not among the two connected ports. The last field is the fall-back flag, which has
    // to live through a change of interface below.
    a.setOutboundInterface(OutboundInterface{"tun9", "tun9", true});
    context.save();
    SubscriptionFormView form(std::make_unique<SubscriptionFormModel>(formDependencies(), a.id()));
    QComboBox& picker = form.interfacePicker();
    ASSERT_EQ(picker.count(), 4);
    EXPECT_EQ(picker.itemText(0), "Automatic");
    EXPECT_EQ(picker.itemText(1), "Ethernet");
    EXPECT_EQ(picker.itemText(2), "Wi-Fi");
    EXPECT_TRUE(picker.itemText(3).startsWith("tun9")) << "offered though not connected";
    EXPECT_NE(picker.itemText(3), "tun9") << "and marked";
    EXPECT_EQ(picker.currentIndex(), 3);

    picker.setCurrentIndex(2);
    // The picker offers a name and a display name and knows nothing of the flag. The `true` in the
    // draft has to be carried over from the stored interface.
    ASSERT_TRUE(form.model().draft().outboundInterface);
    EXPECT_EQ(*form.model().draft().outboundInterface, (OutboundInterface{"wlan0", "Wi-Fi", true})) << "the stored flag stays";
    form.saveButton().click();
    vt.runUntilIdle();
    // Read through a newly made profile over the same record, so it is the stored value that is
    // compared.
    EXPECT_EQ(SubscriptionProfile(a.record().shared_from_this()).outboundInterface(), (OutboundInterface{"wlan0", "Wi-Fi", true}));
    EXPECT_EQ(updates.calls, std::vector<std::string>{}) << "an interface change starts no update";

    SubscriptionFormView again(std::make_unique<SubscriptionFormModel>(formDependencies(), a.id()));
    EXPECT_EQ(again.interfacePicker().count(), 3) << "the stored one is connected now";
    // Automatic is no interface at all: the draft holds an empty optional, and after the save so
    // does the record.
    again.interfacePicker().setCurrentIndex(0);
    EXPECT_FALSE(again.model().draft().outboundInterface);
    again.saveButton().click();
    vt.runUntilIdle();
    EXPECT_FALSE(SubscriptionProfile(a.record().shared_from_this()).outboundInterface());

    SubscriptionFormView added(std::make_unique<SubscriptionFormModel>(formDependencies(), std::nullopt));
    EXPECT_EQ(added.interfacePicker().count(), 3);
    EXPECT_EQ(added.interfacePicker().currentIndex(), 0);
}

TEST_F(PagesFixture, TheStatusSaysThisMonthsTrafficAndWhenItWasUpdatedInBothLanguages) {
    auto a = subscription("A", 0);
    auto b = subscription("B", 1);
    SubscriptionImportResult list;
    list.nodes = {node("HK", ProxyType::trojan, "hk.example")};
    fetched(a, list);
    fetched(b, list);
    FixedMonthTotals totals;
    // In bytes, 1048576 and 524288 make the 1.5 MB shown below. B has an entry whose figures are
    // all zero, which has to read like no traffic.
    totals.answer = {{a.id(), TrafficCounts{1048576, 524288, 3}}, {b.id(), TrafficCounts{0, 0, 0}}};
    TrafficThroughput throughput(totals, vt.executor(), vt.clock());
    CountedInterfaceNames names;
    // The updates above were applied at 100000, so 310 seconds have passed, and the text rounds
    // them down to 5 minutes.
    environment.at = Date{100000 + 5 * 60 + 10};
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults,
                                                                      SubscriptionListModel::Live{&throughput, nullptr, &names}),
                              sheets);
    SubscriptionListModel& model = page.model();
    // Building the page does not read the totals. Until it is shown the row simply leaves the
    // month's part out and shows no zero for it.
    EXPECT_EQ(model.rows()[0].status.toStdString(), "No policy group uses it \u00B7 Updated 5 minutes ago") << "before the first read";
    page.show();
    // The totals are read by a coroutine on the virtual executor, so the answer is in the rows
    // only after it has run.
    vt.runUntilIdle();
    EXPECT_EQ(totals.reads, 1);
    ASSERT_EQ(model.rows().size(), 2u);
    EXPECT_EQ(model.rows()[0].status.toStdString(), "No policy group uses it \u00B7 This computer this month: 1.5 MB \u00B7 Updated 5 minutes ago");
    EXPECT_TRUE(model.rows()[0].hasMonthTraffic);
    EXPECT_NE(page.table().cellWidget(0, 2)->findChild<HelpGlyph*>("monthTrafficHelp"), nullptr);
    EXPECT_EQ(model.rows()[1].status.toStdString(), "No policy group uses it \u00B7 Updated 5 minutes ago") << "all zero: no traffic";
    EXPECT_EQ(page.table().cellWidget(1, 2)->findChild<HelpGlyph*>("monthTrafficHelp"), nullptr);

    // Shown again within the minute: no second read.
    page.hide();
    page.show();
    vt.runUntilIdle();
    EXPECT_EQ(totals.reads, 1);

    // The other language, a day later by the handed clock.
    AppLanguage::setStoredChoice("zh-Hans");
    environment.at = Date{100000 + 86400 + 60};
    // Moving the handed date or the language tells nobody, so the rows have to be made again. One
    // day and one minute after the update reads as yesterday.
    model.reload();
    EXPECT_EQ(model.rows()[0].status.toStdString(), "没有策略组使用 \u00B7 这台电脑本月：1.5 MB \u00B7 昨天更新");
    AppLanguage::setStoredChoice("en");
}

TEST_F(PagesFixture, ANetworkChangeReadsTheInterfacesAgainOnlyWhileThePageShows) {
    auto a = subscription("A", 0);
    a.setOutboundInterface(OutboundInterface{"wlan0", "Wi-Fi", false});
    context.save();
    NetworkChangeMonitor networkChanges(nullptr, MainActor::current());
    CountedInterfaceNames names;
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults,
                                                                      SubscriptionListModel::Live{nullptr, &networkChanges, &names}),
                              sheets);
    SubscriptionListModel& model = page.model();
    // Unknown is not the same as not connected: until the names were read once, no interface may
    // be marked as missing, even though wlan0 is not in the set.
    EXPECT_FALSE(model.connectedInterfaces()) << "unknown until first read";
    EXPECT_FALSE(model.rows()[0].interfaceDisconnected);
    page.show();
    // Showing the page is what reads the names the first time. Only eth0 is there, so wlan0 is
    // marked from now on.
    EXPECT_EQ(names.reads, 1);
    EXPECT_TRUE(model.rows()[0].interfaceDisconnected);

    NetworkPathSignature before;
    before.status = "satisfied";
    before.interfaces = {"eth0 wiredEthernet"};
    NetworkPathSignature after = before;
    after.interfaces = {"eth0 wiredEthernet", "wlan0 wifi"};
    networkChanges.pathUpdated(before);  // the first update after the start counts as none
    // Set before the change is reported, so that the read after the settle time finds wlan0
    // connected.
    names.names = {"eth0", "wlan0"};
    networkChanges.pathUpdated(after);
    vt.advance(platform::runtime::Seconds(NetworkChangeMonitor::settleSeconds + 1));
    ASSERT_EQ(networkChanges.generation(), 1);
    EXPECT_EQ(names.reads, 2);
    EXPECT_FALSE(model.rows()[0].interfaceDisconnected);

    page.hide();
    networkChanges.pathUpdated(before);
    vt.advance(platform::runtime::Seconds(NetworkChangeMonitor::settleSeconds + 1));
    // The monitor did count this change, so the unchanged number of reads below is down to the
    // hidden page and not to a change that was missed.
    ASSERT_EQ(networkChanges.generation(), 2);
    EXPECT_EQ(names.reads, 2) << "a hidden page reads nothing";
}

// ---- the whole road ----

// One list of nodes, answered to every GET.
class ListServer {
public:
    // The body is declared before the peer, so it is in place when the first connection calls
    // serve and is destroyed after the peer.
    explicit ListServer(std::string body) : body_(std::move(body)), peer_([this](int fd) { serve(fd); }, 8) {}
    std::string url() const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + "/list"; }

private:
    // Handles one connection: waits for the end of the request's headers, sends the list and
    // returns. Method and path are not looked at.
    void serve(int fd) {
        std::string request;
        char buffer[4096];
        // Searches the whole request read so far, so the blank line that ends the headers is found
        // even if it is split over two reads.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // 0 means the client closed and a negative value a failed read. Either way there is no
            // complete request to answer.
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        // The length tells the client where the body ends, and "Connection: close" that no second
        // request will be served on this connection.
        platform::net::test::TcpPeer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/yaml\r\nContent-Length: " +
                                                       std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
    }
    std::string body_;
    platform::net::test::TcpPeer peer_;
};

TEST(SubscriptionPagesRoad, AnAddedSubscriptionIsFetchedAndItsNodesShow) {
    // Three entries can be used, in both inline and block style. The fourth has no server and must
    // end up among the skipped ones without costing the others.
    ListServer server(
        "proxies:\n"
        "  - {name: HK socks, type: socks5, server: 127.0.0.1, port: 1080}\n"
        "  - name: JP ss\n"
        "    type: ss\n"
        "    server: 127.0.0.1\n"
        "    port: 8388\n"
        "    cipher: aes-256-gcm\n"
        "    password: secret\n"
        "  - {name: SG trojan, type: trojan, server: 127.0.0.1, port: 8443, password: p, skip-cert-verify: true}\n"
        "  - {name: no server, type: socks5, port: 1}\n");
    testsupport::qtApplication();
    // This test uses no virtual time: the main actor runs on Qt's event loop, so work sent to it
    // is done while the test handles events.
    MainActorExecutor::install(&testsupport::qtApplication());
    AppLanguage::setStoredChoice("en");
    {
        std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
        ModelContext& context = container->mainContext();
        RecordingEnvironment environment(MainActor::current().executor(), Date::now());
        NoLegacyItems legacy;
        SubscriptionFetcherFetching fetching;
        // Reading the list runs on the shared executor and the results come back through the main
        // actor, so the page is touched from Qt's thread only.
        SubscriptionImportReading reading(platform::runtime::Executor::shared().executor());
        SubscriptionUpdater updater({{environment, legacy}, fetching, reading, MainActor::current().clock(), MainActor::current().executor()});
        UpdaterSubscriptionUpdates updates(updater);
        OutboundDirectorySource outbounds;
        outbounds.attach(container);
        testsupport::TempDir folder;
        platform::defaults::UserDefaults defaults{folder.file("defaults.json")};
        FixedInterfaceChoices interfaceChoices;
        // Needed to build the nodes sheet. No latency test is started here, so the probe is not
        // asked.
        ProxyLatencyTester latency{std::make_shared<SlowProbe>(MainActor::current().clock()), defaults, MainActor::current().clock()};
        ProxyHealthMonitor health;
        // The real sheets this time. They are opened as children of the page, which is how
        // findChild gets hold of the form and later of the nodes sheet.
        PresentedSubscriptionSheets sheets(context, environment, legacy, updates, latency, health, interfaceChoices);
        SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
        page.resize(900, 500);
        page.show();

        page.addButton().click();
        auto* form = page.findChild<SubscriptionFormView*>();
        ASSERT_NE(form, nullptr);
        form->nameField().setText("Local");
        form->linkField().setText(QString::fromStdString(server.url()));
        form->saveButton().click();
        // Save returns before the list is fetched, so the result is waited for while events run,
        // for 60 seconds at most. Three nodes and no running update together mean the row has
        // settled; on a timeout its status text is printed.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            return page.model().rows().size() == 1 && page.model().rows()[0].nodes == 3 && !page.model().rows()[0].updating;
        }, std::chrono::seconds(60))) << (page.model().rows().empty() ? "no row" : page.model().rows()[0].status.toStdString());
        EXPECT_TRUE(page.model().rows()[0].failureTitle.isEmpty());

        page.nodesButton(0)->click();
        auto* sheet = page.findChild<SubscriptionNodesView*>();
        ASSERT_NE(sheet, nullptr);
        ASSERT_EQ(sheet->nodes().topLevelItemCount(), 3);
        EXPECT_EQ(sheet->nodes().topLevelItem(0)->text(0), "HK socks");
        // Checks a node from the second entry, so the order of the list is kept and an address is
        // made from the server and port given there.
        EXPECT_EQ(sheet->nodes().topLevelItem(1)->text(2), "127.0.0.1:8388");
        EXPECT_EQ(sheet->nodes().topLevelItem(2)->data(SubscriptionNodesView::certificateColumn, Qt::AccessibleTextRole).toString(),
                  "Certificate not checked");
        EXPECT_EQ(sheet->skipped().topLevelItemCount(), 1);
        sheet->close();
        // Done by hand before the block ends, while the container the directory is attached to
        // still exists.
        outbounds.detach();
    }
    // Outside the block, so everything that was built on the Qt main actor is gone before it is
    // replaced by the one later tests expect.
    MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
}

} // namespace subscriptionpagestest
} // namespace muvelo

namespace muvelo {
namespace subscriptionpagestest {

// Any change of the rows (another subscription's update starting or ending) draws them anew: the
// focus stays on its control in the new rows, or on the row's next one while its own rests.
TEST_F(PagesFixture, TheFocusKeepsItsControlWhenTheRowsAreDrawnAnew) {
    auto a = subscription("A", 0);
    auto b = subscription("B", 1);
    SubscriptionListView page(std::make_unique<SubscriptionListModel>(container, outbounds, updates, environment, legacy, defaults), sheets);
    page.resize(1000, 400);
    page.show();
    QApplication::setActiveWindow(&page);
    // Finds the button at the time of the call. Drawing the rows anew replaces the buttons, so a
    // pointer kept from before the redraw must not be used.
    const auto control = [&](int row, const std::string& name) -> QAbstractButton* {
        if (name == "nodes") return page.nodesButton(row);
        return page.rowButton(row, name.c_str());
    };
    const struct {
        std::string focus;   // a control of A's row
        UUID updating;       // whose update starts
        std::string expected; // A's control that has the focus then
    } cases[] = {
        {"edit", b.id(), "edit"},
        {"nodes", b.id(), "nodes"},
        {"delete", b.id(), "delete"},
        {"update", a.id(), "edit"}, // A's own update rests its button
    };
    for (const auto& step : cases) {
        // Both are reset at the start of each round, so the round begins with enabled buttons
        // whatever the one before left running.
        updates.setRunning(a.id(), false);
        updates.setRunning(b.id(), false);
        // A widget that is not visible yet cannot take the focus, so the newly drawn button is
        // waited for first.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return control(0, step.focus) && control(0, step.focus)->isVisible(); }));
        control(0, step.focus)->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), control(0, step.focus));
        // Draws the rows anew under the focused button. If the focus were not put back, it would
        // be lost with the old button, and a keyboard user would have to start over each time an
        // update begins or ends elsewhere.
        updates.setRunning(step.updating, true);
        // Looked up after the update started, so this is the button in the new rows and not the
        // one that had the focus before.
        QAbstractButton* expected = control(0, step.expected);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return QApplication::focusWidget() == expected && expected->isVisible(); }))
            << step.focus << " while " << (step.updating == a.id() ? "A" : "B") << " updates";
    }
}

} // namespace subscriptionpagestest
} // namespace muvelo
