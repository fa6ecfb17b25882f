// The Policy Groups page and the group sheet, over an in-memory store: the page's rows in the
// directory's order with the member in use, the delete and its refusal, the reorder; the sheet's draft,
// its rows by kind, its message line and its save; offscreen, what the widgets show of both.
#include "GroupPagesFixture.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/SubscriptionPool.h"
#include "app/groups/ProxyGroupFormModel.h"
#include "app/groups/ProxyGroupFormView.h"
#include "app/groups/ProxyGroupListModel.h"
#include "app/groups/ProxyGroupListView.h"
#include "app/groups/ProxyGroupMembersView.h"
#include "app/proxies/LatencyCell.h"
#include "app/uikit/ListColumnViews.h"
#include "app/uikit/Style.h"
#include "app/store/ConfigurationSchema.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

// Readable texts in the failures of this file's comparisons.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace muvelo {
namespace grouppagestest {

using Kind = ProxyGroupKind;

// Holds what the page, sheet and picker models work with for the length of a test. Models and
// views are locals of the test bodies, so they are destroyed before these members. A test changes
// a member such as fallback, core.running or environment.failsWith and then looks at how an
// existing model or view reacts.
struct GroupPages : PageStoreFixture {
    std::vector<std::string> events;
    // Writes down saves, activity entries and pushes in the order they are asked for, so a test
    // can check that a change is saved before it is logged and logged before it is pushed.
    struct Recorded final : EditingEnvironment {
        GroupPages& test;
        explicit Recorded(GroupPages& test) : test(test) {}
        std::optional<std::string> failsWith; // what a save throws while set
        // The attempt is noted before it can throw. A failed save therefore leaves "save" in
        // events while context.save() is not reached.
        void save(ModelContext& context) override {
            test.events.push_back("save");
            if (failsWith) throw std::runtime_error(*failsWith);
            context.save();
        }
        // Title and details become one text, with a dash for missing details: deleting Holder
        // gives 'Policy Group "Holder" Deleted | -'.
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            test.events.push_back(title + " | " + details.value_or("-"));
        }
        // Sends nothing: the task is a coroutine that returns at once, spawned on the virtual
        // executor, so whatever waits for the end of a push goes on when the test drives vt.
        PushTask startPush(ExtensionPush, ModelContext&) override {
            test.events.push_back("push");
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return Date{900}; }
        void activeConfigurationEdited() override {}
    } environment{*this};
    // Changes only when readDirectory() sets it, unless a test attaches it to the container; from
    // then on it follows what is saved there.
    OutboundDirectorySource outbounds;
    ProxyGroupStatusStore statuses;
    testsupport::TempDir folder;
    // Kept in a file of the test's own folder, so column choices and widths stay out of the user's
    // settings. The path comes from folder, which therefore has to be declared first.
    platform::defaults::UserDefaults defaults{folder.file("defaults.json")};
    // MuveloCore as the picker's test asks it.
    struct Core final : ProxyGroupMemberTest::Extension {
        // Turned off by tests to take the path where the app tests the members itself. It is a
        // plain flag, so changing it notifies nobody.
        bool running = true;
        // Requests in the order they came: "test" for a group test and "stats" for a refresh of
        // the statistics.
        std::vector<std::string> asked;
        bool isRunning() const override { return running; }
        asio::awaitable<void> requestTest(UUID) override {
            asked.push_back("test");
            co_return;
        }
        // What a refresh of the statistics publishes, when given.
        ProxyGroupStatusStore* publishTo = nullptr;
        // Published by a refresh only while publishTo is set too; with either one missing, the
        // refresh is just noted in asked.
        std::optional<ProxyGroupStatusStore::Reported> reply;
        asio::awaitable<void> refreshStatistics() override {
            asked.push_back("stats");
            if (publishTo && reply) publishTo->receive(*reply);
            co_return;
        }
    } core;
    // Runs on the virtual clock. After a group test it refreshes the statistics twice, and the
    // tests advance eight seconds to get past both refreshes.
    ProxyGroupMemberTest memberTest{core, vt.clock()};
    std::optional<UUID> fallback; // Discovery's, as stored
    // Reads fallback at the time of the call, so a test can set or clear it after the model has
    // been made.
    ProxyGroupListModel::DiscoveryFallback discoveryFallback = [this] { return fallback; };

    // The base comes first, since it installs the main actor on virtual time. The Qt application
    // has to exist before the first widget is constructed.
    void SetUp() override {
        PageStoreFixture::SetUp();
        testsupport::qtApplication();
    }
    DirectEntryProfile direct(const std::string& name) {
        DirectEntryProfile::Values values;
        values.name = name;
        return DirectEntryProfile::insert(context, values);
    }
    // Takes a snapshot of the store. Unless the directory is attached, a group added afterwards
    // stays out of the page until this is called again.
    void readDirectory() { outbounds.setDirectory(OutboundDirectory::fetch(context)); }
    // Makes the page's model without the app's latency tester. Tests that need one construct the
    // model themselves and pass it as the last argument.
    std::unique_ptr<ProxyGroupListModel> page() {
        return std::make_unique<ProxyGroupListModel>(container, outbounds, statuses, environment, discoveryFallback, &memberTest, MainActor(vt.executor(), vt.clock()));
    }
    // Inserts without saving. The selection is the chosen member of a Select group and the pinned
    // member of a group that picks by itself. Without an order the group is stored with no sort
    // number.
    ProxyGroupProfile group(const std::string& name, Kind kind, std::vector<OutboundReference> members,
                            std::optional<OutboundReference> selection = std::nullopt, std::optional<std::int64_t> order = std::nullopt) {
        ProxyGroupProfile::Values values;
        values.name = name;
        values.sortOrder = order;
        auto g = ProxyGroupProfile::insert(context, values);
        ProxyGroupSettings settings;
        settings.kind = kind;
        settings.members = std::move(members);
        settings.selection = selection;
        g.setSettings(settings);
        return g;
    }
};

// Each of the three groups gets its member in use from a different source: a pin in the first, the
// order of the members in the second, a report from MuveloCore in the third.
TEST_F(GroupPages, RowsFollowTheDirectoryAndShowTheMemberInUse) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id());
    auto first = group("Zeta", Kind::fallback, {A, B}, B, 0);   // pinned to Osaka
    auto second = group("Alpha", Kind::select, {A, B}, std::nullopt, 1);
    auto reported = group("Beta", Kind::urlTest, {A, B}, std::nullopt, 2);
    context.save();
    readDirectory();
    group("Unlisted", Kind::select, {A}); // saved after the directory was read
    context.save();
    // Names Osaka for Beta, with a test result of 42 ms. Osaka is the second member, so the row
    // cannot have taken it from the order of the members.
    statuses.receive(ProxyGroupStatusStore::Reported{
        {reported.id().uuidString(), ProxyGroupStatus{b.id().uuidString(), {{b.id().uuidString(), {std::int64_t{42}, {}, {}, {}, {}, Date{}}}}, false}}});

    auto model = page();
    ASSERT_EQ(model->rows().size(), 3u) << "only what the directory lists";
    // Sort orders 0, 1 and 2 put Zeta before Alpha, so rows sorted by name would fail here.
    EXPECT_EQ(model->rows()[0].group, first);
    EXPECT_EQ(model->rows()[0].currentName, "Osaka");
    EXPECT_TRUE(model->rows()[0].pinned);
    EXPECT_EQ(model->rows()[1].currentName, "Tokyo") << "no choice: the first member";
    EXPECT_EQ(model->rows()[2].currentName, "Osaka") << "what MuveloCore reports comes first";
    ASSERT_TRUE(model->rows()[2].latency);
    EXPECT_EQ(model->rows()[2].latency->milliseconds, 42);
    EXPECT_EQ(model->rows()[2].memberCount, 2u);

    ProxyGroupListView view(std::move(model), defaults);
    view.resize(1000, 500);
    view.show();
    ASSERT_EQ(view.rows().size(), 3u);
    // The widget turns the model's values into words: the kind urlTest reads "Fastest", the count
    // 2 reads "2 members" and the latency 42 reads "42 ms".
    EXPECT_EQ(ProxyGroupListView::rowTexts(*view.rows()[2]),
              (QStringList{"Beta", "Fastest", "Osaka", "2 members", "42 ms"}));
    EXPECT_TRUE(view.rows()[2]->findChild<QLabel*>("arrow"));
    EXPECT_EQ(ProxyGroupListView::rowTexts(*view.rows()[0]).at(2), "Osaka");
    EXPECT_TRUE(view.rows()[0]->findChild<QLabel*>("pinned")) << "held to Osaka";
    EXPECT_TRUE(view.reorderToggle().isEnabled());
    EXPECT_FALSE(view.showsEmptyState());

    // Hiding the optional type column is kept under the page's list name.
    view.columns().setChosen(false, "type");
    // Asks to hide a column that is not optional; the request must change neither the row nor the
    // stored choice.
    view.columns().setChosen(false, "name");
    EXPECT_EQ(view.rows()[0]->cell("type"), nullptr);
    // Delivers the pending deferred deletes, so cells taken out of the rows are really gone and
    // the name read below comes from a cell that was kept.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_NE(view.rows()[0]->cell("name"), nullptr) << "the name always shows";
    EXPECT_EQ(ProxyGroupListView::rowTexts(*view.rows()[0]).at(0), "Zeta") << "the cells that stay are kept whole";
    // Of the optional columns, latency and members are left after type was hidden. The name is not
    // written down as a choice, because it shows regardless.
    EXPECT_EQ(defaults.stringArray("listColumns.policyGroups.chosen"), (std::optional<std::vector<std::string>>({"latency", "members"})));
}

// Covers both sides of the empty state: without a group it shows, with a single one it does not,
// and in both cases there is nothing to reorder.
TEST_F(GroupPages, TheEmptyPageAndASingleGroupCannotBeReordered) {
    readDirectory();
    ProxyGroupListView empty(page(), defaults);
    EXPECT_TRUE(empty.showsEmptyState());
    EXPECT_FALSE(empty.reorderToggle().isEnabled());
    group("Only", Kind::select, {OutboundReference::direct()});
    context.save();
    // The directory was last read while the store was empty, so it has to be read again before the
    // second view can have the new group.
    readDirectory();
    ProxyGroupListView one(page(), defaults);
    EXPECT_FALSE(one.showsEmptyState());
    EXPECT_FALSE(one.reorderToggle().isEnabled());
}

// The page adds no group: neither its header nor its empty state offers one. A group made in the
// sheet the dashboard opens takes the empty state's place.
TEST_F(GroupPages, ThePageAddsNoGroupAndOneAddedElsewhereTakesTheEmptyStatesPlace) {
    auto tokyo = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    context.save();
    // Once attached, the directory follows the container, so what the sheet saves below reaches
    // the page that is already open without a call of readDirectory().
    outbounds.attach(container);
    ProxyGroupListView view(page(), defaults);
    view.resize(1000, 500);
    view.show();
    ASSERT_TRUE(view.showsEmptyState());
    QStringList offered;
    for (const QAbstractButton* button : view.findChildren<QAbstractButton*>()) {
        // A tool tip may run over several lines, so only the first one is taken as the button's
        // name.
        if (button->isVisibleTo(&view)) offered << button->toolTip().section(QLatin1Char('\n'), 0, 0);
    }
    EXPECT_EQ(offered, (QStringList{"Columns", "Reorder"})) << "the columns menu and the reorder toggle alone";

    ProxyGroupFormView sheet(std::make_unique<ProxyGroupFormModel>(std::nullopt, context, outbounds.directory(), environment, nullptr,
                                                                   &statuses),
                             {});
    EXPECT_EQ(sheet.model().title(), "Add Policy Group");
    // Typed into the field instead of set on the model, so the way from the widget into the draft
    // is covered as well.
    QTest::keyClicks(&sheet.nameField(), "First");
    sheet.model().addMember(OutboundReference::entry(tokyo.id()));
    ASSERT_TRUE(sheet.saveButton().isEnabled()) << sheet.messageLabel().text().toStdString();
    sheet.saveButton().click();
    // The page takes up the saved group through work on the virtual executor, which has to run
    // before Qt's events are waited for.
    vt.runUntilIdle();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return !view.showsEmptyState() && view.rows().size() == 1; }));
    ASSERT_EQ(view.rows().size(), 1u);
    EXPECT_EQ(ProxyGroupListView::rowTexts(*view.rows()[0]).first(), "First");
    // Stops following the store before TearDown runs what is still queued.
    outbounds.detach();
}

// From a subscription's row: a Select group named after it that takes its nodes and has no members of
// its own, savable as it opens; a subscription deleted meanwhile leaves the plain add draft.
TEST_F(GroupPages, TheSheetTakingASubscriptionsNodesStartsAsASelectGroupNamedAfterIt) {
    // Stored without contentData, so this subscription has no nodes. The draft takes just its name
    // and its id.
    auto object = context.insert(ConfigurationModel::subscriptionProfile, UUID::random());
    object->setValue("name", std::string("Provider"));
    object->setValue("isEnabled", true);
    object->setValue("createdAt", Date{1});
    object->setValue("updatedAt", Date{1});
    context.save();
    readDirectory();
    const SubscriptionProfile provider(object);
    {
        ProxyGroupFormView sheet(ProxyGroupFormModel::takingNodes(provider, context, outbounds.directory(), environment), {});
        // The sheet owns the model handed to it, so this reference stays valid for as long as the
        // sheet lives.
        const ProxyGroupFormModel& form = sheet.model();
        EXPECT_EQ(form.title(), "Add Policy Group");
        EXPECT_FALSE(form.isEditing());
        ProxyGroupSettings expected;
        expected.kind = Kind::select;
        expected.subscriptionSources = {provider.id()};
        EXPECT_EQ(form.draft().name, "Provider");
        EXPECT_EQ(form.draft().settings, expected) << "every other field at its initial value";
        EXPECT_TRUE(form.canSave());
        EXPECT_EQ(sheet.nameField().text(), "Provider");
        EXPECT_EQ(sheet.kindPicker().currentText(), "Select");
        const auto boxes = sheet.findChildren<QCheckBox*>();
        const auto source = std::find_if(boxes.begin(), boxes.end(), [](QCheckBox* box) { return box->text() == "Provider"; });
        ASSERT_NE(source, boxes.end());
        EXPECT_TRUE((*source)->isChecked());
        // Made after the footer, the box still comes before it in Tab's order, as it sits above it.
        std::vector<QWidget*> chain;
        // The focus chain is a circle, so the walk ends on coming back to the name field. The
        // limit of 500 ends it should the circle not lead back there.
        for (QWidget* at = sheet.nameField().nextInFocusChain(); at != &sheet.nameField() && chain.size() < 500; at = at->nextInFocusChain())
            chain.push_back(at);
        // A widget missing from the chain gets the place chain.size(), behind those that are in
        // it. A source box that Tab cannot reach therefore fails the comparison with the Save
        // button.
        const auto place = [&chain](const QWidget* widget) { return std::find(chain.begin(), chain.end(), widget) - chain.begin(); };
        EXPECT_LT(place(*source), place(&sheet.saveButton()));
        EXPECT_LT(place(&sheet.kindPicker()), place(*source));
        EXPECT_TRUE(sheet.memberRows().isEmpty());
        // The sheet is not shown in this test, so visibility is asked relative to it: isVisibleTo
        // tells whether the label would appear together with the sheet.
        const auto labels = sheet.findChildren<QLabel*>("noMembers");
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                                [&sheet](QLabel* label) { return label->isVisibleTo(&sheet) && label->text() == "No members yet."; }));
        sheet.saveButton().click();
        // A QDialog starts with the result Rejected, so a refused save fails here, and the message
        // label then supplies the reason.
        EXPECT_EQ(sheet.result(), QDialog::Accepted) << sheet.messageLabel().text().toStdString();
        const auto stored = ProxyGroupProfile::fetchAll(context);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored.front().settings(), expected);
    }
    // Removes the stored object while provider still wraps it. takingNodes has to notice the
    // deletion and must not fill the draft with the old name and id.
    context.remove(object);
    const auto gone = ProxyGroupFormModel::takingNodes(provider, context, outbounds.directory(), environment);
    EXPECT_TRUE(gone->draft().name.empty());
    // urlTest is the kind a plain add draft starts with, where a subscription's draft would have
    // Select.
    EXPECT_EQ(gone->draft().settings.kind, Kind::urlTest);
    EXPECT_TRUE(gone->draft().settings.subscriptionSources.empty());
}

TEST_F(GroupPages, DeletingAGroupInUseGivesTheUsageMessageAndAFailedDeleteSaysWhy) {
    auto used = group("Used", Kind::select, {OutboundReference::direct()});
    // Holder has Used as a member, which is what keeps Used from being deleted.
    auto holder = group("Holder", Kind::select, {OutboundReference::entry(used.id())});
    context.save();
    readDirectory();
    auto model = page();
    EXPECT_EQ(model->deleteMessage(used), "Are you sure you want to delete \"Used\"? This action cannot be undone.");
    // deleteGroup returns the text to show when it refuses or fails, and nothing when the group is
    // deleted. This refusal comes before a save is tried, as the empty events show.
    const auto refusal = model->deleteGroup(used);
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->contains("Holder")) << refusal->toStdString();
    EXPECT_TRUE(events.empty());
    // A delete that fails says why, and the group stays.
    environment.failsWith = "The disk is full.";
    EXPECT_EQ(model->deleteGroup(holder), QString("The disk is full."));
    // The failed save must also take back the delete itself: the object counts as not deleted and,
    // once the queue has run, its row is still there.
    EXPECT_FALSE(holder.isDeleted());
    EXPECT_EQ(events, std::vector<std::string>{"save"}) << "nothing logged as done, nothing pushed";
    vt.runUntilIdle();
    EXPECT_EQ(model->rows().size(), 2u);
    environment.failsWith.reset();
    events.clear();
    EXPECT_FALSE(model->deleteGroup(holder));
    // The activity entry and the push come after the save, so neither happens for a delete that
    // did not reach the store.
    EXPECT_EQ(events, (std::vector<std::string>{"save", "Policy Group \"Holder\" Deleted | -", "push"}));
    vt.runUntilIdle();
    ASSERT_EQ(model->rows().size(), 1u);
    EXPECT_EQ(model->rows()[0].group.name(), "Used");
}

TEST_F(GroupPages, DiscoverysFallbackGroupIsNotDeletedWhileItIsTheFallback) {
    auto chosen = group("Fallback", Kind::select, {OutboundReference::direct()});
    context.save();
    readDirectory();
    auto model = page();
    // The model already exists at this point. It asks the callback when a delete is requested, so
    // both this value and the reset below take effect without a new model.
    fallback = chosen.id();
    EXPECT_TRUE(model->deleteGroup(chosen).has_value());
    EXPECT_TRUE(events.empty());
    fallback.reset();
    EXPECT_FALSE(model->deleteGroup(chosen).has_value());
    vt.runUntilIdle();
    EXPECT_TRUE(model->rows().empty());
}

// A group whose member in use is a subscription's node names it by the node, not by its id.
TEST_F(GroupPages, ARowNamesANodeInUseByItsName) {
    auto object = context.insert(ConfigurationModel::subscriptionProfile, UUID::random());
    object->setValue("name", std::string("Provider"));
    object->setValue("isEnabled", true);
    object->setValue("createdAt", Date{1});
    object->setValue("updatedAt", Date{1});
    // The node is kept encoded in contentData, so the directory has to read it from there to find
    // what the group's source offers.
    SubscriptionContent content;
    SubscriptionNode node;
    node.name = "HK 1";
    node.type = ProxyType::trojan;
    node.host = "node.example.net";
    node.port = 443;
    content.nodes.push_back(node);
    object->setValue("contentData", content.encoded());
    ProxyGroupProfile::Values values;
    values.name = "Nodes";
    auto nodes = ProxyGroupProfile::insert(context, values);
    ProxyGroupSettings settings;
    settings.kind = Kind::select;
    settings.subscriptionSources = {object->id()};
    nodes.setSettings(settings);
    context.save();
    readDirectory();
    auto model = page();
    ASSERT_EQ(model->rows().size(), 1u);
    // The group has no members of its own, so the count of 1 and the name below both come from the
    // subscription's node.
    EXPECT_EQ(model->rows()[0].memberCount, 1u);
    EXPECT_EQ(model->rows()[0].currentName, "HK 1");
}

// While reordering each row shows its grip; a grip dragged onto another row puts its group there.
TEST_F(GroupPages, AGripDroppedOnAnotherRowMovesItsGroupThere) {
    group("A", Kind::select, {OutboundReference::direct()});
    group("B", Kind::select, {OutboundReference::direct()});
    group("C", Kind::select, {OutboundReference::direct()});
    context.save();
    outbounds.attach(container);
    ProxyGroupListView view(page(), defaults);
    view.resize(1000, 500);
    view.show();
    EXPECT_EQ(view.rows()[0]->slotView(), nullptr) << "no grip outside the reordering mode";
    view.reorderToggle().setChecked(true);
    QCoreApplication::processEvents();
    QWidget* grip = view.rows()[2]->slotView();
    ASSERT_NE(grip, nullptr);
    // The events go to the grip that was pressed, so the drop point is needed in the grip's
    // coordinates. The centre of row 0 is mapped to the screen and back, which gives a negative y,
    // since row 0 lies above the grip in row 2.
    const QPoint onto = grip->mapFromGlobal(view.rows()[0]->mapToGlobal(view.rows()[0]->rect().center()));
    QTest::mousePress(grip, Qt::LeftButton, {}, grip->rect().center());
    // No move event is sent in between; the release point alone decides where the group goes.
    QTest::mouseRelease(grip, Qt::LeftButton, {}, onto);
    vt.runUntilIdle();
    QStringList names;
    for (ListColumnsRow* row : view.rows()) names << ProxyGroupListView::rowTexts(*row).first();
    // The dropped group takes the place of the row it lands on and pushes the others down: A, B, C
    // becomes C, A, B.
    EXPECT_EQ(names, (QStringList{"C", "A", "B"}));
    outbounds.detach();
}

TEST_F(GroupPages, AltArrowsMoveTheFocusedRowOnlyInReorderModeAndItKeepsTheFocus) {
    auto a = group("A", Kind::select, {OutboundReference::direct()});
    auto b = group("B", Kind::select, {OutboundReference::direct()});
    auto c = group("C", Kind::select, {OutboundReference::direct()});
    context.save();
    outbounds.attach(container);
    ProxyGroupListView view(page(), defaults);
    view.resize(1000, 500);
    view.show();
    view.activateWindow();
    const auto names = [&] {
        QStringList shown;
        for (ListColumnsRow* row : view.rows()) shown << ProxyGroupListView::rowTexts(*row).first();
        return shown;
    };
    // After the key, the virtual executor runs first so that the move reaches the store and the
    // directory, then Qt's events run for the rows drawn from it. Rows are looked up by index on
    // each press, because a move replaces them.
    const auto press = [&](std::size_t row, Qt::Key key) {
        view.rows()[row]->setFocus();
        QTest::keyClick(view.rows()[row], key, Qt::AltModifier);
        vt.runUntilIdle();
        QCoreApplication::processEvents();
    };
    // The toggle is still off here, so the same key that moves a row further down must do nothing.
    press(0, Qt::Key_Down);
    EXPECT_EQ(names(), (QStringList{"A", "B", "C"})) << "outside reorder mode nothing moves";
    view.reorderToggle().setChecked(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view.reorderToggle().toolTip().contains("Alt+Up"));
    press(0, Qt::Key_Up);
    EXPECT_EQ(names(), (QStringList{"A", "B", "C"})) << "the first row goes no higher";
    press(0, Qt::Key_Down);
    EXPECT_EQ(names(), (QStringList{"B", "A", "C"}));
    // One move numbers the whole list, although none of the groups had a sort number before: B
    // gets 0, A gets 1 and C stays third with 2.
    EXPECT_EQ(b.sortOrder(), 0);
    EXPECT_EQ(a.sortOrder(), 1);
    EXPECT_EQ(c.sortOrder(), 2);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view.rows()[1]->hasFocus(); })) << "the moved row keeps the focus";
    // The new place is put in words for screen readers, counted from one: index 1 of three rows is
    // "2 of 3".
    EXPECT_EQ(view.rows()[1]->accessibleDescription(), "Moved to 2 of 3");
    outbounds.detach();
}

TEST_F(GroupPages, MovingTheLastOfThreeToTheTopNumbersEveryGroup) {
    auto a = group("A", Kind::select, {OutboundReference::direct()});
    auto b = group("B", Kind::select, {OutboundReference::direct()});
    auto c = group("C", Kind::select, {OutboundReference::direct()});
    context.save();
    outbounds.attach(container); // the app's follows the store
    auto model = page();
    // Takes the index of the row and the index it is to end at: from 2 to 0 turns A, B, C into C,
    // A, B.
    model->moveGroup(2, 0);
    vt.runUntilIdle();
    EXPECT_EQ(c.sortOrder(), 0);
    EXPECT_EQ(a.sortOrder(), 1);
    EXPECT_EQ(b.sortOrder(), 2);
    ASSERT_EQ(model->rows().size(), 3u);
    EXPECT_EQ(model->rows()[0].group.name(), "C");
    outbounds.detach();
}

TEST_F(GroupPages, TheAddSheetStartsAsAFastestGroupAndSaysNothingUntilThereIsSomethingToSay) {
    readDirectory();
    // page() gives a temporary that is destroyed at the end of this statement, so the form has to
    // work on without the model that made it.
    auto form = page()->makeForm(std::nullopt);
    EXPECT_EQ(form->title(), "Add Policy Group");
    EXPECT_EQ(form->draft().settings.kind, Kind::urlTest);
    EXPECT_EQ(form->draft().settings.intervalSeconds, 600);
    EXPECT_EQ(form->draft().settings.toleranceMilliseconds, 100);
    EXPECT_EQ(form->draft().settings.timeoutMilliseconds, 5000);
    EXPECT_TRUE(form->draft().settings.notifiesOnChange);
    EXPECT_FALSE(form->canSave());
    EXPECT_FALSE(form->message()) << "an empty name says nothing";
    form->setName("Work");
    EXPECT_FALSE(form->canSave());
    EXPECT_FALSE(form->message()) << "no members yet says nothing";
    // A random id belongs to no entry of the directory, which makes this a member that no longer
    // exists. Unlike an empty name or an empty list, that is worth a message.
    form->addMember(OutboundReference::entry(UUID::random()));
    EXPECT_EQ(form->message(), "A member no longer exists. Remove it from the group.");
    form->removeMember(0);
    form->addMember(OutboundReference::direct());
    EXPECT_TRUE(form->canSave());
    ASSERT_TRUE(form->save());
    // The save is at index 0 and the activity entry follows it, with the group's kind as its raw
    // value and its members by name.
    EXPECT_EQ(events.at(1), "Policy Group \"Work\" Created | url-test: DIRECT");
}

TEST_F(GroupPages, ChangingTheKindClearsTheChoiceAndAFailedSaveShowsUntilTheNextChange) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto other = direct("Taken");
    auto g = group("G", Kind::select, {OutboundReference::entry(a.id())}, OutboundReference::entry(a.id()));
    context.save();
    readDirectory();
    auto form = page()->makeForm(g);
    EXPECT_EQ(form->title(), "Edit Policy Group");
    EXPECT_EQ(form->draft().settings.selection, OutboundReference::entry(a.id()));
    // Leaves Select and comes back. The selection was dropped on the way out and is not brought
    // back by returning to the old kind.
    form->setKind(Kind::urlTest);
    form->setKind(Kind::select);
    EXPECT_EQ(form->draft().settings.selection, std::nullopt) << "First Member again";
    // "Taken" belongs to a direct entry, so a group's name has to differ from the names of other
    // entries too, not just from those of groups.
    form->setName("Taken");
    EXPECT_FALSE(form->save());
    EXPECT_EQ(form->message(), "A proxy or policy group named \"Taken\" already exists. Choose another name.");
    // The name is free, so the message of the failed save goes and no other takes its place.
    form->setName("Taken2");
    EXPECT_EQ(form->message(), std::nullopt);
    const auto menu = form->addMenu();
    ASSERT_EQ(menu.sections.size(), 1u) << "the direct entry alone; not the group itself nor its member";
    EXPECT_EQ(menu.sections[0].at(0).name, "Taken");
    EXPECT_EQ(menu.specials.size(), 2u) << "DIRECT and REJECT";
    // The one proxy in the store is a member already, and neither the direct entry nor the special
    // members may go into this kind, so nothing is left to offer.
    form->setKind(Kind::loadBalance);
    EXPECT_TRUE(form->addMenu().isEmpty()) << "load balancing takes proxies only";
}

// Each member row's buttons move it up or down a place (none past either end) or remove it; names
// from a subscription show as typed.
TEST_F(GroupPages, TheSheetsRowButtonsReorderTheMembers) {
    auto a = proxy("<b>A</b>", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("B", ProxyType::socks5, "10.0.0.2", 1080);
    auto g = group("G", Kind::select, {OutboundReference::entry(a.id()), OutboundReference::entry(b.id()), OutboundReference::direct()});
    context.save();
    readDirectory();
    ProxyGroupFormView sheet(page()->makeForm(g), {});
    // Returns true when the button was found, enabled and clicked. False stands for a disabled
    // button as well as for one that is not there.
    const auto press = [&](int row, const char* name) {
        // A change of the members makes the rows anew. The replaced ones are deleted first, or
        // findChildren could still return them and shift the indexes.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QList<QWidget*> rows;
        for (QWidget* widget : sheet.findChildren<QWidget*>("memberRow")) rows << widget;
        for (QToolButton* button : rows[row]->findChildren<QToolButton*>()) {
            if (button->accessibleName() != name) continue;
            if (!button->isEnabled()) return false;
            button->click();
            return true;
        }
        return false;
    };
    EXPECT_EQ(sheet.memberRows(), (QStringList{"<b>A</b>", "B", "DIRECT"}));
    EXPECT_FALSE(press(0, "Move Up")) << "the first cannot go up";
    EXPECT_TRUE(press(0, "Move Down"));
    EXPECT_EQ(sheet.memberRows(), (QStringList{"B", "<b>A</b>", "DIRECT"}));
    EXPECT_TRUE(press(2, "Move Up"));
    EXPECT_EQ(sheet.memberRows(), (QStringList{"B", "DIRECT", "<b>A</b>"}));
    EXPECT_FALSE(press(2, "Move Down")) << "the last cannot go down";
    for (QLabel* label : sheet.findChildren<QLabel*>("memberName")) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(press(0, "Remove"));
    EXPECT_EQ(sheet.memberRows(), (QStringList{"DIRECT", "<b>A</b>"}));
}

TEST_F(GroupPages, TheSheetShowsTheRowsOfEachKind) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto g = group("G", Kind::select, {OutboundReference::entry(a.id()), OutboundReference::direct()});
    context.save();
    readDirectory();
    ProxyGroupFormView sheet(page()->makeForm(g), "http://example.com/204");
    EXPECT_EQ(sheet.nameField().text(), "G");
    EXPECT_EQ(sheet.memberRows(), (QStringList{"Tokyo", "DIRECT"}));
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    struct Row {
        Kind kind;
        QStringList rows;
    };
    // One sheet goes through the kinds in turn, so a row left over from the kind before would show
    // up in the comparison.
    for (const Row& row : std::vector<Row>{
             {Kind::select, {"Selected"}},
             {Kind::urlTest, {"Test URL", "Interval (s)", "Tolerance (ms)", "Timeout (ms)", "Notify When the Member Changes"}},
             {Kind::fallback, {"Test URL", "Interval (s)", "Timeout (ms)", "Notify When the Member Changes"}},
             {Kind::loadBalance, {"Strategy", "Test URL", "Interval (s)", "Timeout (ms)"}},
         }) {
        sheet.model().setKind(row.kind);
        EXPECT_EQ(sheet.kindRows(), row.rows) << rawValue(row.kind);
    }
    // The loop ended on load balancing, which takes proxies only. DIRECT, kept from the Select
    // group, therefore blocks the save until it is removed at index 1 below.
    EXPECT_FALSE(sheet.saveButton().isEnabled()) << "load balancing with DIRECT";
    EXPECT_TRUE(sheet.messageLabel().isVisibleTo(&sheet));
    EXPECT_EQ(sheet.messageLabel().text(), "A load balancing group can contain only proxies.");
    sheet.model().removeMember(1);
    EXPECT_TRUE(sheet.saveButton().isEnabled());
    EXPECT_FALSE(sheet.messageLabel().isVisibleTo(&sheet));
}

} // namespace grouppagestest
} // namespace muvelo

namespace muvelo {
namespace grouppagestest {

// The picker's latency column shows the group's last test as MuveloCore reported it: the time of a
// member that answered, the reason for one that did not, nothing for a member not tested.
TEST_F(GroupPages, ThePickerShowsEachMembersLastGroupTest) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    auto c = proxy("Kyoto", ProxyType::socks5, "10.0.0.3", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id()), C = OutboundReference::entry(c.id());
    auto fallback = group("Fallback", Kind::fallback, {A, B, C});
    context.save();
    readDirectory();
    ProxyGroupTestResult down;
    // A test result carries either a time or a failure. Tokyo gets the failure, Osaka 42 ms, and
    // Kyoto has no entry in the report at all.
    down.failure = ProxyGroupTestFailure::unreachable;
    statuses.receive(ProxyGroupStatusStore::Reported{
        {fallback.id().uuidString(), ProxyGroupStatus{b.id().uuidString(), {{A.text(), down}, {B.text(), {std::int64_t{42}, {}, {}, {}, {}, Date{}}}}, false}}});
    auto model = page();
    ProxyGroupMembersView picker(model->makeMembers(fallback));
    // rowLines() writes a row as its choice mark, its name, the kind after "<" and the latency
    // after "~". Kyoto was not tested, so its line ends with the kind.
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5 ~Unreachable", "[ ] Osaka <SOCKS5 ~42 ms", "[ ] Kyoto <SOCKS5"}));
}

// A member the group has not tested shows the app's own test of it, and follows each new one; the
// group's result comes first.
TEST_F(GroupPages, ThePickerFallsBackOnTheAppsOwnTest) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id());
    auto fallback = group("Fallback", Kind::fallback, {A, B});
    context.save();
    readDirectory();
    // The group's report covers Tokyo alone, which leaves Osaka to the app's own tester.
    statuses.receive(ProxyGroupStatusStore::Reported{
        {fallback.id().uuidString(), ProxyGroupStatus{std::nullopt, {{A.text(), {std::int64_t{42}, {}, {}, {}, {}, Date{}}}}, false}}});
    // The results below are set by hand through setResult(), so this probe is there because the
    // tester has to be given one.
    struct Unused final : ProxyLatencyTester::Probe {
        asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID&, const std::string&) override {
            co_return ProxyLatencyTester::LatencyResult{};
        }
    };
    ProxyLatencyTester tester(std::make_shared<Unused>(), defaults, vt.clock());
    const auto measured = [&](const UUID& id, std::int64_t milliseconds) {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = id;
        result.latency = milliseconds;
        tester.setResult(result);
    };
    // The tester has 7 ms for Tokyo and 30 ms for Osaka, while the group reported 42 ms for Tokyo.
    // The picker must therefore show 42 and 30, and the 7 must not appear.
    measured(a.id(), 7);
    measured(b.id(), 30);
    ProxyGroupListModel model(container, outbounds, statuses, environment, discoveryFallback, &memberTest,
                              MainActor(vt.executor(), vt.clock()), nullptr, &tester);
    ProxyGroupMembersView picker(model.makeMembers(fallback));
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5 ~42 ms", "[ ] Osaka <SOCKS5 ~30 ms"}));
    measured(b.id(), 55);
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5 ~42 ms", "[ ] Osaka <SOCKS5 ~55 ms"}));
}

// Names come from subscriptions: markup in one is shown as typed, never rendered: the group's in a
// plain-text label, the members' drawn by the list as the text they are.
TEST_F(GroupPages, ThePickerShowsMarkupInNamesAsPlainText) {
    auto a = proxy("<b>x</b>", ProxyType::socks5, "10.0.0.1", 1080);
    auto marked = group("<i>g</i>", Kind::select, {OutboundReference::entry(a.id())});
    context.save();
    readDirectory();
    auto model = page();
    ProxyGroupMembersView picker(model->makeMembers(marked));
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] <b>x</b> <SOCKS5"}));
    EXPECT_EQ(picker.memberList().model()->index(0, 0).data().toString(), "<b>x</b>");
    // Counts the labels that hold the group's name, so the loop cannot pass by finding none to
    // check.
    int shown = 0;
    for (const QLabel* label : picker.findChildren<QLabel*>()) {
        if (label->text() != "<i>g</i>") continue;
        ++shown;
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(shown, 1);
}

// A subscription's nodes are named and told by their pool (their protocol as the kind): the picker reads
// each once, not through the store for every member.
TEST_F(GroupPages, ThePickerNamesSubscriptionNodesByTheirPool) {
    // This id is in no stored object; the subscription exists just in the pools passed to the
    // picker's model. The names and protocols expected below thus cannot have come from the store.
    const UUID subscription = UUID::random();
    SubscriptionContent content;
    for (const char* name : {"HK 1", "JP 2"}) {
        SubscriptionNode node;
        node.name = name;
        node.type = ProxyType::trojan;
        node.host = "node.example.net";
        node.port = 443;
        content.nodes.push_back(node);
    }
    SubscriptionPools pools;
    pools.emplace(subscription, SubscriptionPool(content, SubscriptionSettings{}, subscription));
    ProxyGroupProfile::Values values;
    values.name = "Nodes";
    auto nodes = ProxyGroupProfile::insert(context, values);
    ProxyGroupSettings settings;
    settings.kind = Kind::select;
    settings.subscriptionSources = {subscription};
    settings.members = {OutboundReference::direct()};
    nodes.setSettings(settings);
    context.save();
    readDirectory();
    ProxyGroupMembersView picker(std::make_unique<ProxyGroupMembersModel>(nodes, pools, context, outbounds.directory(), statuses, environment,
                                                                          nullptr, MainActor(vt.executor(), vt.clock())));
    // The group's own member comes first and the nodes follow in the order of their content.
    // DIRECT has the mark because no choice is stored and it is the first member.
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] DIRECT", "[ ] HK 1 <Trojan", "[ ] JP 2 <Trojan"}));
    EXPECT_EQ(picker.rowSymbols(), (std::vector<QString>{"arrow.right", "server.rack", "server.rack"}));
    // The search ignores case, so "jp" finds "JP 2". A Select group has no Automatic row to keep,
    // and DIRECT is filtered out although it has the mark.
    picker.model().setSearch("jp");
    EXPECT_EQ(picker.rowLines(), (QStringList{"[ ] JP 2 <Trojan"}));
}

// A row's choice mark chooses its member; the rest of the row does not.
TEST_F(GroupPages, ThePickersChoiceMarkChoosesItsRow) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    auto fastest = group("Fastest", Kind::fallback, {OutboundReference::entry(a.id()), OutboundReference::entry(b.id())});
    context.save();
    readDirectory();
    auto model = page();
    ProxyGroupMembersView picker(model->makeMembers(fastest));
    picker.show();
    // The list has to be laid out before visualRect() can give the place of a row, so the events
    // of show() run first.
    QCoreApplication::processEvents();
    QListView& list = picker.memberList();
    // A fallback group has the Automatic row at index 0, which puts Tokyo at 1 and Osaka at 2.
    const QRect osaka = list.visualRect(list.model()->index(2, 0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(osaka.center().x(), osaka.center().y()));
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5", "[ ] Osaka <SOCKS5"})) << "not on the mark";
    // Ten pixels in from the row's left edge lands on the choice mark; the middle of the row,
    // clicked above, does not.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(osaka.left() + 10, osaka.center().y()));
    EXPECT_EQ(picker.rowLines(), (QStringList{"[ ] Automatic", "[ ] Tokyo <SOCKS5", "[x] Osaka <SOCKS5"}));
    // Choosing the Automatic row takes the pin off Osaka again.
    EXPECT_TRUE(picker.chooseRow(0));
    EXPECT_EQ(picker.rowLines().front(), "[x] Automatic");
}

// The keyboard chooses as a click on the choice mark does: the current row's mark is a switch of the
// row's actions, named by the member, and its latency opens the detail.
TEST_F(GroupPages, ThePickersKeysChooseAMemberAndOpenItsLatency) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::shadowsocks, "10.0.0.2", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id());
    auto chosen = group("Chosen", Kind::select, {A, B});
    context.save();
    readDirectory();
    ProxyGroupTestResult down;
    down.failure = ProxyGroupTestFailure::unreachable;
    // Tokyo is reported in use but has no test result. Osaka has a failed one, so its row offers
    // both a choice to make and a latency to open.
    statuses.receive(ProxyGroupStatusStore::Reported{{chosen.id().uuidString(), ProxyGroupStatus{a.id().uuidString(), {{B.text(), down}}, false}}});
    auto model = page();
    ProxyGroupMembersView picker(model->makeMembers(chosen));
    picker.show();
    QApplication::setActiveWindow(&picker);
    QListView& list = picker.memberList();
    list.setFocus();
    // A Select group has no Automatic row, so index 1 is Osaka, the second member.
    list.setCurrentIndex(list.model()->index(1, 0));
    // The controls of the current row are buttons inside the list's viewport, told apart by their
    // accessible names. Gives null while none with that name is visible, which is what the waits
    // below poll for.
    const auto stop = [&](const QString& name) -> QAbstractButton* {
        for (QAbstractButton* button : list.viewport()->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && button->accessibleName() == name) return button;
        }
        return nullptr;
    };
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stop("Osaka") != nullptr; })) << "no stop for the row's choice";
    QAbstractButton* mark = stop("Osaka");
    EXPECT_EQ(mark->toolTip(), "Use this member");
    EXPECT_TRUE(mark->isCheckable());
    EXPECT_FALSE(mark->isChecked());
    mark->setFocus();
    QTest::keyClick(mark, Qt::Key_Space);
    // The press runs once the key is over; the choice is saved on the main actor.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        vt.runUntilIdle();
        return chosen.settings()->selection == B;
    })) << "Space chose nothing";
    EXPECT_TRUE(std::find(events.begin(), events.end(), "Policy Group \"Chosen\" Modified | selected: Osaka") != events.end())
        << ::testing::PrintToString(events);
    // The choice draws the row anew, so the button behind mark may be gone. The focused widget is
    // asked for again and recognised by its name.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        QWidget* focus = QApplication::focusWidget();
        return focus && focus->isVisible() && focus->accessibleName() == "Osaka";
    })) << "the row drawn anew keeps the keyboard on its mark";

    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return stop("Unreachable") != nullptr; })) << "no stop for the latency";
    // For a failed test the latency button is named by the reason shown in the row, here
    // "Unreachable".
    QAbstractButton* latency = stop("Unreachable");
    latency->setFocus();
    QTest::keyClick(latency, Qt::Key_Space);
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return picker.findChild<QFrame*>("latencyDetail") != nullptr; }));
    picker.findChild<QFrame*>("latencyDetail")->close();
}

// A Select group's mark follows the user's choice at once, while MuveloCore's last report still names
// the old member, and so does the group's row; once the push has ended, the report fetched after it
// decides: the new member when MuveloCore took it, the old one when it did not.
TEST_F(GroupPages, ASelectGroupsMarkFollowsTheChoiceAtOnceThenMuveloCoresWord) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::shadowsocks, "10.0.0.2", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id());
    auto chosen = group("Chosen", Kind::select, {A, B});
    context.save();
    readDirectory();
    // Names the member in use and carries no test results, so the lines compared below have no
    // latency part.
    const auto report = [&](const UUID& current) {
        return ProxyGroupStatusStore::Reported{{chosen.id().uuidString(), ProxyGroupStatus{current.uuidString(), {}, false}}};
    };
    // From here on a refresh of the statistics publishes core.reply, which is how MuveloCore's
    // answer to a choice gets to the picker in this test.
    core.publishTo = &statuses;
    struct Row {
        const char* name;
        UUID reportedAfter;
        QStringList finally;
    };
    // Both cases start on Osaka and choose Tokyo. They differ in the member reported after the
    // push, and with it in where the mark ends up.
    const Row rows[] = {
        {"MuveloCore took the choice", a.id(), {"[x] Tokyo <SOCKS5", "[ ] Osaka <Shadowsocks"}},
        {"MuveloCore kept the old member", b.id(), {"[ ] Tokyo <SOCKS5", "[x] Osaka <Shadowsocks"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Puts the report, and below it the stored selection, back on Osaka, since the case before
        // chose Tokyo and left that in the store.
        statuses.receive(report(b.id()));
        ProxyGroupSettings settings = *chosen.settings();
        settings.selection = B;
        chosen.setSettings(settings);
        context.save();
        auto model = page();
        vt.runUntilIdle();
        ProxyGroupMembersView picker(model->makeMembers(chosen));
        ASSERT_EQ(picker.rowLines(), (QStringList{"[ ] Tokyo <SOCKS5", "[x] Osaka <Shadowsocks"}));
        core.reply = report(r.reportedAfter);
        core.asked.clear();
        // The virtual executor has not run since the choice, so the checks that follow see the
        // state before the push has ended and before a report can have come.
        picker.model().choose(A);
        EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Tokyo <SOCKS5", "[ ] Osaka <Shadowsocks"})) << "at once, before any report";
        ASSERT_EQ(model->rows().size(), 1u);
        EXPECT_EQ(model->rows()[0].currentName, "Tokyo") << "the group's row too";
        // Runs the push to its end and then the refresh it leads to, which hands core.reply to
        // statuses.
        vt.runUntilIdle();
        EXPECT_EQ(core.asked, std::vector<std::string>{"stats"}) << "the statistics are asked for once the push has ended";
        EXPECT_EQ(picker.rowLines(), r.finally);
        // The page's row has to agree with the picker: a mark on the first line means Tokyo,
        // otherwise Osaka is in use.
        EXPECT_EQ(model->rows()[0].currentName, r.finally[0].startsWith("[x]") ? "Tokyo" : "Osaka");
    }
    core.publishTo = nullptr;
    core.reply.reset();
}

TEST_F(GroupPages, ThePickerChoosesPinsAndSearches) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::shadowsocks, "10.0.0.2", 1080);
    auto wired = direct("Wired");
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id()), W = OutboundReference::entry(wired.id());
    auto chosen = group("Chosen", Kind::select, {A, B, W});
    auto fastest = group("Fastest", Kind::fallback, {A, B});
    context.save();
    readDirectory();
    // Both groups report Osaka in use, with different effects: the Select group's mark moves to
    // Osaka, while the fallback group keeps its mark on Automatic, because nothing is pinned
    // there.
    statuses.receive(ProxyGroupStatusStore::Reported{
        {chosen.id().uuidString(), ProxyGroupStatus{b.id().uuidString(), {}, false}},
        {fastest.id().uuidString(), ProxyGroupStatus{b.id().uuidString(), {}, false}}});
    auto model = page();

    ProxyGroupMembersView select(model->makeMembers(chosen));
    EXPECT_EQ(select.rowLines(), (QStringList{"[ ] Tokyo <SOCKS5", "[x] Osaka <Shadowsocks", "[ ] Wired <Direct"}))
        << "no Automatic row; the chosen mark follows what MuveloCore reports";

    ProxyGroupMembersView automatic(model->makeMembers(fastest));
    EXPECT_EQ(automatic.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5", "[ ] Osaka <Shadowsocks"}));
    automatic.model().choose(A);
    EXPECT_EQ(automatic.rowLines(), (QStringList{"[ ] Automatic", "[x] Tokyo <SOCKS5", "[ ] Osaka <Shadowsocks"}));
    automatic.model().choose(A); // already pinned: nothing
    automatic.model().choose(std::nullopt);
    // Three choices lead to two runs of save, entry and push. Choosing Tokyo a second time changes
    // nothing, and taking the pin away is logged as "automatic".
    EXPECT_EQ(events, (std::vector<std::string>{"save", "Policy Group \"Fastest\" Modified | pinned to: Tokyo", "push", "save",
                                                "Policy Group \"Fastest\" Modified | automatic", "push"}));
    // A search made of blanks filters nothing, so Automatic and both members remain.
    automatic.model().setSearch("  ");
    EXPECT_EQ(automatic.rowLines().size(), 3);
    automatic.model().setSearch("osa");
    EXPECT_EQ(automatic.rowLines(), (QStringList{"[x] Automatic", "[ ] Osaka <Shadowsocks"})) << "Automatic stays";
    // A reference that is not among the members is refused, and the model keeps the reason as its
    // error for the view to show.
    automatic.model().choose(OutboundReference::block());
    EXPECT_EQ(automatic.model().selectError(), "The member is not in the group.");

    EXPECT_TRUE(automatic.testAllButton().isEnabled());
    automatic.testAllButton().click();
    vt.runUntilIdle();
    EXPECT_FALSE(automatic.testAllButton().isEnabled()) << "one test at a time";
    // Eight seconds take in both refreshes that follow a test. The button is free again after the
    // second one, not as soon as the test request has returned.
    vt.advance(platform::runtime::Seconds(8));
    EXPECT_EQ(core.asked, (std::vector<std::string>{"test", "stats", "stats"}));
    EXPECT_TRUE(automatic.testAllButton().isEnabled());
    core.running = false;
    // Changing core.running announces nothing. Clearing the search is the change that makes the
    // view look again at whether a test is possible.
    automatic.model().setSearch("");
    EXPECT_FALSE(automatic.testAllButton().isEnabled()) << "only while MuveloCore runs";
}

} // namespace grouppagestest
} // namespace muvelo

namespace muvelo {
namespace grouppagestest {

TEST_F(GroupPages, SubscriptionSourcesAreTakenOnceInTheOrderSwitchedOnWithTheirNodeCount) {
    // Stores a subscription without content and returns its id. With no nodes behind either one,
    // the count shown below is 0 even with both switched on.
    const auto subscription = [this](const std::string& name) {
        auto object = context.insert(ConfigurationModel::subscriptionProfile, UUID::random());
        object->setValue("name", name);
        object->setValue("isEnabled", true);
        object->setValue("createdAt", Date{1});
        object->setValue("updatedAt", Date{1});
        return object->id();
    };
    const UUID a = subscription("A"), b = subscription("B");
    context.save();
    readDirectory();
    ProxyGroupFormView sheet(page()->makeForm(std::nullopt), {});
    ProxyGroupFormModel& form = sheet.model();
    EXPECT_FALSE(sheet.nodeCountLabel().isVisibleTo(&sheet)) << "nothing switched on";
    // Switched on as b, a and b again. The order is that of the first switching on, and the
    // repeated b neither moves nor doubles its source.
    form.setSource(b, true);
    form.setSource(a, true);
    form.setSource(b, true);
    EXPECT_EQ(form.draft().settings.subscriptionSources, (std::vector<UUID>{b, a}));
    EXPECT_TRUE(sheet.nodeCountLabel().isVisibleTo(&sheet));
    EXPECT_EQ(sheet.nodeCountLabel().text(), "0 nodes from subscriptions");
    form.setSource(b, false);
    EXPECT_EQ(form.draft().settings.subscriptionSources, (std::vector<UUID>{a}));
    form.setNodeFilter("  ");
    EXPECT_EQ(form.draft().settings.nodeFilter, "  ") << "stored as typed";
    // An empty text means no filter and is kept as nullopt. Blanks, by contrast, are a filter as
    // typed.
    form.setNodeFilter("");
    EXPECT_EQ(form.draft().settings.nodeFilter, std::nullopt);
    form.setName("Nodes");
    EXPECT_TRUE(form.canSave()) << "a source alone is enough";
}

} // namespace grouppagestest
} // namespace muvelo

namespace muvelo {
namespace grouppagestest {

// The app's tester over a probe whose every measurement takes a second of virtual time and answers as
// the test gives it: the time it waits is what a view shows as a test under way.
struct SlowProbe final : ProxyLatencyTester::Probe {
    platform::runtime::Clock& clock;
    // What an entry answers. An entry that is missing here, or has an empty value, answers with 25
    // ms.
    std::map<UUID, std::optional<LatencyFailure>> failures;
    // Filled before the wait, so it also holds entries whose measurement is still under way.
    std::vector<UUID> measured;
    explicit SlowProbe(platform::runtime::Clock& clock) : clock(clock) {}
    asio::awaitable<ProxyLatencyTester::LatencyResult> measure(const UUID& entry, const std::string&) override {
        measured.push_back(entry);
        // Sleeps on the clock it was given, which the tests take from vt: a measurement stays
        // under way until the test advances the time by a second.
        co_await platform::runtime::sleepUnlessCancelled(platform::runtime::Seconds(1), platform::runtime::ClockKind::continuous, clock);
        ProxyLatencyTester::LatencyResult result;
        if (const auto failure = failures.find(entry); failure != failures.end() && failure->second) result.failure = failure->second;
        else result.latency = 25;
        co_return result;
    }
};

// The open picker follows MuveloCore's reports as they come: the mark of the member in use moves to
// the one now reported, and the group's own results replace what was shown.
TEST_F(GroupPages, TheOpenPickerFollowsTheGroupsOwnStatus) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id());
    auto fastest = group("Fastest", Kind::urlTest, {A, B});
    context.save();
    readDirectory();
    auto model = page();
    ProxyGroupMembersView picker(model->makeMembers(fastest));
    // With no report and no pin there is no member in use, although the group has two members; -1
    // stands for none.
    EXPECT_EQ(picker.inUseRow(), -1) << "nothing reported yet";
    const auto report = [&](const UUID& current, std::int64_t milliseconds) {
        statuses.receive(ProxyGroupStatusStore::Reported{
            {fastest.id().uuidString(), ProxyGroupStatus{current.uuidString(), {{current.uuidString(), {milliseconds, {}, {}, {}, {}, Date{}}}}, false}}});
    };
    report(a.id(), 12);
    // Rows count from the Automatic row at 0, so Tokyo is 1. The row in use is apart from the
    // choice mark, which stays on Automatic since a report pins nothing.
    EXPECT_EQ(picker.inUseRow(), 1);
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5 ~12 ms", "[ ] Osaka <SOCKS5"}));
    // This report has a result for Osaka alone. Tokyo's 12 ms has to go with it, because a new
    // report replaces the one before and is not merged into it.
    report(b.id(), 9);
    EXPECT_EQ(picker.inUseRow(), 2) << "the mark moves with the report";
    EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5", "[ ] Osaka <SOCKS5 ~9 ms"}));
    statuses.receive(std::nullopt);
    EXPECT_EQ(picker.inUseRow(), -1) << "MuveloCore stopped";
}

// "Test All" and a row's Test ask MuveloCore while it runs and are off until its second refresh; while
// it is stopped the app tests the members itself, and both stay off while its tester works on them,
// the row's latency cell turning meanwhile and then showing the result with its reason.
TEST_F(GroupPages, MembersAreTestedThroughMuveloCoreOrByTheAppWhileItIsStopped) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    const auto A = OutboundReference::entry(a.id()), B = OutboundReference::entry(b.id());
    auto fallback = group("Fallback", Kind::fallback, {A, B});
    context.save();
    readDirectory();
    auto probe = std::make_shared<SlowProbe>(vt.clock());
    // Tokyo will time out, while Osaka has no entry here and answers with 25 ms. The stopped cases
    // below thus see one failure and one time.
    probe->failures[a.id()] = LatencyFailure{LatencyFailure::Reason::timedOut};
    ProxyLatencyTester tester(probe, defaults, vt.clock());
    ProxyGroupListView view(std::make_unique<ProxyGroupListModel>(container, outbounds, statuses, environment, discoveryFallback, &memberTest,
                                                                  MainActor(vt.executor(), vt.clock()), nullptr, &tester),
                            defaults);
    view.resize(1000, 500);
    view.show();
    ASSERT_EQ(view.rows().size(), 1u);
    // Looked up anew on each call, because the rows can be drawn again during a test and a button
    // kept from before would then be gone.
    const auto rowTest = [&] { return ProxyGroupListView::rowButton(*view.rows()[0], "testMembers"); };
    const auto cell = [&] { return ProxyGroupListView::latencyCell(*view.rows()[0]); };
    ProxyGroupMembersView picker(view.model().makeMembers(fallback));

    struct Case {
        const char* name;
        bool running;
        std::function<QAbstractButton*()> button;
    };
    const auto testAll = [&]() -> QAbstractButton* { return &picker.testAllButton(); };
    // Either button is pressed once with MuveloCore running and once with it stopped. Which side
    // did the test is read from what was noted: core.asked in the first case, probe->measured in
    // the second.
    for (const Case& c : std::vector<Case>{{"the row's Test", true, rowTest}, {"Test All", true, testAll},
                                           {"the row's Test", false, rowTest}, {"Test All", false, testAll}}) {
        SCOPED_TRACE(std::string(c.name) + (c.running ? " while MuveloCore runs" : " while it is stopped"));
        core.running = c.running;
        core.asked.clear();
        probe->measured.clear();
        // Results of the case before would still show in the picker, and the texts below could
        // then be old ones.
        tester.clearResults();
        ASSERT_TRUE(rowTest()->isEnabled());
        ASSERT_TRUE(picker.testAllButton().isEnabled());
        c.button()->click();
        // Starts the test without letting time pass, so both paths are caught here while the test
        // is still under way.
        vt.runUntilIdle();
        EXPECT_FALSE(c.button()->isEnabled()) << "one test of the group at a time";
        if (c.running) {
            EXPECT_TRUE(probe->measured.empty());
            vt.advance(platform::runtime::Seconds(8));
            EXPECT_EQ(core.asked, (std::vector<std::string>{"test", "stats", "stats"}));
        } else {
            EXPECT_TRUE(core.asked.empty());
            EXPECT_FALSE(rowTest()->isEnabled() || picker.testAllButton().isEnabled()) << "both follow the tester";
            EXPECT_TRUE(cell()->isTesting()) << "the cell turns while the app tests";
            EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5 ~\u2026", "[ ] Osaka <SOCKS5 ~\u2026"}));
            // A single second is enough for both members, although each measurement takes that
            // long, so the tester works on them side by side.
            vt.advance(platform::runtime::Seconds(1));
            // Compared as sets, because the order in which the members are measured is left open.
            EXPECT_EQ((std::set<UUID>(probe->measured.begin(), probe->measured.end())), (std::set<UUID>{a.id(), b.id()}));
            EXPECT_EQ(picker.rowLines(), (QStringList{"[x] Automatic", "[ ] Tokyo <SOCKS5 ~Timed out", "[ ] Osaka <SOCKS5 ~25 ms"}));
            ASSERT_FALSE(cell()->isTesting());
            EXPECT_EQ(cell()->text(), "Timed out") << "the first member is in use";
            QFrame* detail = cell()->openDetail();
            ASSERT_NE(detail, nullptr);
            EXPECT_TRUE(detail->findChild<QLabel*>()) << "the reason's sentence";
            detail->close();
        }
        EXPECT_TRUE(rowTest()->isEnabled());
        EXPECT_TRUE(picker.testAllButton().isEnabled());
    }
}

// The table's header titles the columns; each column starts at its width, the latency and actions
// centred in theirs; a width dragged to is kept under the page's list name and the rows follow it;
// the members button tells the count and opens the picker.
TEST_F(GroupPages, TheTableTitlesFitsAndKeepsItsColumns) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto g = group("Alpha", Kind::select, {OutboundReference::entry(a.id()), OutboundReference::direct()});
    context.save();
    readDirectory();
    ProxyGroupListView view(page(), defaults);
    view.resize(1000, 500);
    view.show();
    QStringList titles;
    for (const char* id : {"name", "type", "current", "members", "latency", "actions"}) {
        QWidget* title = view.header().row().cell(id);
        ASSERT_NE(title, nullptr) << id;
        // A header cell is either the label itself or a widget around one. A cell with neither
        // gives an empty title and fails the comparison below.
        const auto* label = qobject_cast<QLabel*>(title) ? qobject_cast<QLabel*>(title) : title->findChild<QLabel*>();
        titles << (label ? label->text() : QString());
    }
    EXPECT_EQ(titles, (QStringList{"Name", "Type", "Current", "Members", "Latency", "Actions"}));
    ListColumnsRow& row = *view.rows()[0];
    struct Width {
        const char* id;
        int width;
    };
    // The widths the columns start with, checked before the test changes one.
    for (const Width& w : std::vector<Width>{{"name", 140}, {"type", 84}, {"current", 180}, {"members", 90}, {"latency", 104}, {"actions", 100}})
        EXPECT_EQ(row.frame(w.id).width(), w.width) << w.id;
    // Measured against the frame of the column, not against the row. One pixel is allowed, since
    // the centres of odd and even widths round differently.
    for (const char* centred : {"type", "members", "latency", "actions"}) {
        EXPECT_NEAR(row.cell(centred)->geometry().center().x(), row.frame(centred).center().x(), 1) << centred;
    }
    view.columns().setWidth(220, "name");
    // The actions column has a fixed width, so 300 must change neither its 100 nor the stored
    // widths, which hold the name's 220 alone.
    view.columns().setWidth(300, "actions");
    EXPECT_EQ(view.rows()[0]->frame("name").width(), 220);
    EXPECT_EQ(view.rows()[0]->frame("actions").width(), 100) << "fixed";
    EXPECT_EQ(defaults.numberDictionary("listColumns.policyGroups.widths"), (std::map<std::string, double>{{"name", 220}}));

    // A kind wider than a narrowed column shrinks, but to no less than three quarters.
    group("Balance", Kind::loadBalance, {OutboundReference::entry(a.id())});
    context.save();
    readDirectory();
    // Narrower than the 84 the column starts with, so "Load Balance" no longer fits at the usual
    // caption size.
    view.columns().setWidth(60, "type");
    QCoreApplication::processEvents(); // new rows show once the event loop runs
    ASSERT_EQ(view.rows().size(), 2u);
    const auto* balance = qobject_cast<QLabel*>(view.rows()[1]->cell("type"));
    ASSERT_NE(balance, nullptr);
    EXPECT_EQ(balance->text(), "Load Balance");
    EXPECT_LT(balance->font().pointSizeF(), style::caption().pointSizeF());
    // The text may shrink down to exactly three quarters; the 0.01 allows for rounding of the
    // point size.
    EXPECT_GE(balance->font().pointSizeF(), 0.75 * style::caption().pointSizeF() - 0.01);

    auto* members = qobject_cast<QPushButton*>(ProxyGroupListView::rowButton(*view.rows()[0], "members"));
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->text(), "2 members");
    EXPECT_EQ(members->toolTip(), "Show the members");
    members->click();
    // The click returns with the picker open as a child of the view, so the test can find it there
    // and close it with accept().
    ASSERT_NE(view.findChild<ProxyGroupMembersView*>(), nullptr);
    view.findChild<ProxyGroupMembersView*>()->accept();
    // Reordering turns off the controls that would open or test a group, so each button is looked
    // up again in the rows of the new mode.
    view.reorderToggle().setChecked(true);
    EXPECT_FALSE(ProxyGroupListView::rowButton(*view.rows()[0], "members")->isEnabled()) << "not while reordering";
    EXPECT_FALSE(ProxyGroupListView::rowButton(*view.rows()[0], "testMembers")->isEnabled());
}

// The sheet's members show their kind's symbol and their latency (the group's own result before the
// app's, no cell without one); "Add Member" divides policy groups, proxies, direct entries and the
// two special members; a problem's message comes with its symbol.
TEST_F(GroupPages, TheSheetsMembersShowTheirSymbolAndLatencyAndAddMemberIsDivided) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    auto wired = direct("Wired");
    auto spare = direct("Spare");
    auto nested = group("Nested", Kind::select, {OutboundReference::direct()});
    auto other = group("Other", Kind::select, {OutboundReference::direct()});
    // Stands for a member whose entry is gone. It keeps its row in the sheet, with the same symbol
    // as a proxy and no latency.
    const UUID gone = UUID::random();
    auto g = group("G", Kind::fallback,
                   {OutboundReference::entry(a.id()), OutboundReference::entry(wired.id()), OutboundReference::entry(nested.id()),
                    OutboundReference::direct(), OutboundReference::entry(gone)});
    context.save();
    readDirectory();
    statuses.receive(ProxyGroupStatusStore::Reported{
        {g.id().uuidString(), ProxyGroupStatus{std::nullopt, {{a.id().uuidString(), {std::int64_t{42}, {}, {}, {}, {}, Date{}}}}, false}}});
    auto probe = std::make_shared<SlowProbe>(vt.clock());
    ProxyLatencyTester tester(probe, defaults, vt.clock());
    // The tester has 7 ms for Tokyo and 3 ms for Wired. The group itself reported 42 ms for Tokyo,
    // so the sheet is to show 42 and 3.
    for (const auto& [id, milliseconds] : std::vector<std::pair<UUID, std::int64_t>>{{a.id(), 7}, {wired.id(), 3}}) {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = id;
        result.latency = milliseconds;
        tester.setResult(result);
    }
    ProxyGroupListModel model(container, outbounds, statuses, environment, discoveryFallback, &memberTest, MainActor(vt.executor(), vt.clock()),
                              nullptr, &tester);
    ProxyGroupFormView sheet(model.makeForm(g), {});
    EXPECT_EQ(sheet.memberSymbols(), (std::vector<QString>{"server.rack", "network", "square.stack.3d.up", "arrow.right", "server.rack"}));
    QStringList latency;
    // Members without a latency still have a cell, but a hidden one, which is written here as a
    // dash. That keeps the places of the list equal to those of the members.
    for (LatencyCell* cell : sheet.memberLatencyCells()) latency << (cell->isVisibleTo(&sheet) ? cell->text() : "-");
    EXPECT_EQ(latency, (QStringList{"42 ms", "3 ms", "-", "-", "-"})) << "the group's own result first";
    ProxyGroupTestResult down;
    down.failure = ProxyGroupTestFailure::unreachable;
    // The new report has Tokyo failing. That failure has to replace the 42 ms, and the tester's 7
    // ms must not step in for it.
    statuses.receive(ProxyGroupStatusStore::Reported{{g.id().uuidString(), ProxyGroupStatus{std::nullopt, {{a.id().uuidString(), down}}, false}}});
    EXPECT_EQ(sheet.memberLatencyCells().front()->text(), "Unreachable") << "follows the reports";

    sheet.model().setKind(Kind::select);
    QMenu* menu = sheet.addMemberButton().menu();
    // The menu's entries are made when it is about to show. Emitting the signal fills it without
    // opening a popup.
    emit menu->aboutToShow();
    QStringList entries;
    for (QAction* action : menu->actions()) entries << (action->isSeparator() ? "--" : action->text());
    // Tokyo, Wired, Nested and DIRECT are members and G is the group being edited. What remains is
    // one entry in each of the four parts, with a separator between them.
    EXPECT_EQ(entries, (QStringList{"Other", "--", "Osaka", "--", "Spare", "--", "REJECT"}))
        << "members and the group itself are not offered";
    sheet.model().setKind(Kind::loadBalance);
    // The same menu object is filled again after the change of kind. With a single part left there
    // is no separator.
    emit menu->aboutToShow();
    entries.clear();
    for (QAction* action : menu->actions()) entries << (action->isSeparator() ? "--" : action->text());
    EXPECT_EQ(entries, (QStringList{"Osaka"})) << "proxies alone";
    // The direct entry, the nested group and DIRECT are still members, which load balancing does
    // not accept, so the message and its symbol appear together.
    EXPECT_TRUE(sheet.messageLabel().isVisibleTo(&sheet));
    EXPECT_TRUE(sheet.messageSymbol().isVisibleTo(&sheet));
}

// A member's latency detail opens at the cell clicked, over it (or under it where the screen leaves no
// room above), in the group's row, the group sheet's members and the member picker alike.
TEST_F(GroupPages, AMembersLatencyDetailOpensAtTheCellClicked) {
    auto a = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("Osaka", ProxyType::socks5, "10.0.0.2", 1080);
    auto g = group("G", Kind::fallback, {OutboundReference::entry(a.id()), OutboundReference::entry(b.id())});
    context.save();
    readDirectory();
    auto probe = std::make_shared<SlowProbe>(vt.clock());
    ProxyLatencyTester tester(probe, defaults, vt.clock());
    // Both members have timed out in the app's tester and no group report exists, so the row, the
    // sheet and the picker all have the same text to click on.
    for (const UUID& id : {a.id(), b.id()}) {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = id;
        result.failure = LatencyFailure{LatencyFailure::Reason::timedOut};
        tester.setResult(result);
    }
    ProxyGroupListView view(std::make_unique<ProxyGroupListModel>(container, outbounds, statuses, environment, discoveryFallback, &memberTest,
                                                                  MainActor(vt.executor(), vt.clock()), nullptr, &tester),
                            defaults);
    view.resize(1000, 500);
    view.show();
    ASSERT_EQ(view.rows().size(), 1u);
    ProxyGroupFormView sheet(view.model().makeForm(g), {});
    sheet.show();
    ProxyGroupMembersView picker(view.model().makeMembers(g));
    picker.resize(520, 420);
    picker.show();
    QCoreApplication::processEvents();

    // `cell` in screen coordinates; the click lands on its centre, or at `click` within it.
    const auto expectAt = [](QFrame* detail, const QRect& cell, const QPoint& click) {
        ASSERT_NE(detail, nullptr);
        const QRect placed = detail->geometry();
        // Horizontally the detail has to cover the click and be centred on the cell to within a
        // pixel; vertically it has to touch the cell.
        EXPECT_GE(click.x(), placed.left());
        EXPECT_LE(click.x(), placed.right());
        EXPECT_LE(std::abs(placed.center().x() - cell.center().x()), 1) << placed.center().x() << " " << cell.center().x();
        // QRect::bottom() is the last row inside the rectangle. Opened above, the detail ends one
        // row before the cell's top, hence the + 1. Opened below, its first row lies on the cell's
        // last one.
        EXPECT_TRUE(placed.bottom() + 1 == cell.top() || placed.top() == cell.bottom())
            << placed.top() << ".." << placed.bottom() << " cell " << cell.top() << ".." << cell.bottom();
        detail->close();
    };
    // For cells that are widgets of their own, as in the page's row and in the sheet. The picker's
    // latency belongs to a list row and is clicked by its position further down.
    const auto clickCell = [&](LatencyCell* cell) {
        ASSERT_NE(cell, nullptr);
        ASSERT_EQ(cell->text(), "Timed out");
        QTest::mouseClick(cell, Qt::LeftButton, {}, cell->rect().center());
        expectAt(cell->detail(), QRect(cell->mapToGlobal(QPoint(0, 0)), cell->size()), cell->mapToGlobal(cell->rect().center()));
        // The keyboard opens the same detail: Tab stops on the cell, Space opens it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The detail closed by expectAt() goes with a deferred delete. Had it not been delivered,
        // the detail that Space opens could be mistaken for the old one.
        ASSERT_EQ(cell->detail(), nullptr);
        EXPECT_EQ(cell->focusPolicy(), Qt::TabFocus);
        cell->setFocus();
        QTest::keyClick(cell, Qt::Key_Space);
        expectAt(cell->detail(), QRect(cell->mapToGlobal(QPoint(0, 0)), cell->size()), cell->mapToGlobal(cell->rect().center()));
    };
    {
        SCOPED_TRACE("the group's row");
        clickCell(ProxyGroupListView::latencyCell(*view.rows()[0]));
        // After the members button, before Test.
        QAbstractButton* members = ProxyGroupListView::rowButton(*view.rows()[0], "members");
        ASSERT_NE(members, nullptr);
        // The chain also contains widgets that Tab passes over, so the walk goes on to the next
        // one that takes the focus by Tab. Coming back to the members button would end it as well.
        QWidget* next = members->nextInFocusChain();
        while (next && next != members && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
        EXPECT_EQ(next, ProxyGroupListView::latencyCell(*view.rows()[0]));
    }
    {
        SCOPED_TRACE("the sheet's second member");
        ASSERT_EQ(sheet.memberLatencyCells().size(), 2u);
        clickCell(sheet.memberLatencyCells()[1]);
    }
    {
        SCOPED_TRACE("the picker's last member");
        QListView& list = picker.memberList();
        const int last = list.model()->rowCount() - 1;
        ASSERT_EQ(picker.rowLines().back(), "[ ] Osaka <SOCKS5 ~Timed out");
        const QRect row = list.visualRect(list.model()->index(last, 0));
        // The latency sits at the row's trailing edge.
        const QPoint click(row.right() - 20, row.center().y());
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, click);
        QFrame* detail = picker.findChild<QFrame*>("latencyDetail");
        ASSERT_NE(detail, nullptr) << "a click on the latency opens its detail";
        // visualRect() is relative to the viewport, while the geometry of the detail is in screen
        // coordinates, so the row is mapped before the two are compared.
        const QRect onScreen(list.viewport()->mapToGlobal(row.topLeft()), row.size());
        const QRect placed = detail->geometry();
        EXPECT_GT(placed.center().x(), onScreen.center().x()) << "over the latency, not the row's or the list's middle";
        EXPECT_GE(list.viewport()->mapToGlobal(click).x(), placed.left());
        EXPECT_LE(list.viewport()->mapToGlobal(click).x(), placed.right());
        EXPECT_TRUE(placed.bottom() + 1 == onScreen.top() || placed.top() == onScreen.bottom())
            << placed.top() << ".." << placed.bottom() << " row " << onScreen.top() << ".." << onScreen.bottom();
        detail->close();
    }
}

// The sheets opened outside the page, the dashboard's add and a subscription's "Create Policy Group",
// read their members' latency from the app's tester as the page's edit sheet does, and follow it.
TEST_F(GroupPages, TheSheetsOpenedOutsideThePageShowTheirMembersLatencyFromTheAppsTester) {
    auto tokyo = proxy("Tokyo", ProxyType::socks5, "10.0.0.1", 1080);
    auto object = context.insert(ConfigurationModel::subscriptionProfile, UUID::random());
    object->setValue("name", std::string("Provider"));
    object->setValue("isEnabled", true);
    object->setValue("createdAt", Date{1});
    object->setValue("updatedAt", Date{1});
    context.save();
    readDirectory();
    auto probe = std::make_shared<SlowProbe>(vt.clock());
    ProxyLatencyTester tester(probe, defaults, vt.clock());
    const auto measured = [&](std::int64_t milliseconds) {
        ProxyLatencyTester::LatencyResult result;
        result.proxyID = tokyo.id();
        result.latency = milliseconds;
        tester.setResult(result);
    };
    measured(7);
    struct Opener {
        const char* name;
        std::function<std::unique_ptr<ProxyGroupFormModel>()> make;
    };
    // Neither opener goes through ProxyGroupListModel. Each passes statuses and the tester to the
    // form model directly, and that is what this test covers.
    const std::vector<Opener> openers{
        {"the dashboard's add",
         [&] { return std::make_unique<ProxyGroupFormModel>(std::nullopt, context, outbounds.directory(), environment, nullptr, &statuses, &tester); }},
        {"a subscription's nodes",
         [&] { return ProxyGroupFormModel::takingNodes(SubscriptionProfile(object), context, outbounds.directory(), environment, &statuses, &tester); }},
    };
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.name);
        // The case before left the tester at 9 ms, so the starting value is set again before the
        // next sheet opens.
        measured(7);
        ProxyGroupFormView sheet(opener.make(), {});
        // Added by hand in both cases: the add draft starts empty, and the subscription has no
        // stored content to take nodes from.
        sheet.model().addMember(OutboundReference::entry(tokyo.id()));
        ASSERT_EQ(sheet.memberLatencyCells().size(), 1u);
        EXPECT_EQ(sheet.memberLatencyCells().front()->text(), "7 ms");
        measured(9);
        EXPECT_EQ(sheet.memberLatencyCells().front()->text(), "9 ms") << "follows the tester";
    }
}

// While reordering, the row Alt+Up and Alt+Down move is marked with a tint of the selection colour;
// the mark goes with the focus, and no row has one outside the mode.
TEST_F(GroupPages, TheRowTheKeysMoveIsMarkedWhileReordering) {
    group("A", Kind::select, {OutboundReference::direct()});
    group("B", Kind::select, {OutboundReference::direct()});
    group("C", Kind::select, {OutboundReference::direct()});
    context.save();
    outbounds.attach(container);
    ProxyGroupListView view(page(), defaults);
    view.resize(1000, 500);
    view.show();
    view.activateWindow();
    // The mark is a tint of the selection colour over the page, light enough for the row's texts: a
    // colour on the way from the page's to the selection's, well short of the selection's itself.
    const QColor highlight = view.palette().color(QPalette::Highlight);
    const QColor window = view.palette().color(QPalette::Window);
    // Projects a pixel's shift away from the page colour onto the line to the selection colour.
    // share is how far along it lies, 0 at the page and 1 at the selection; off is the largest
    // distance from that line in one channel. With 240 for the page and 40 for the selection in
    // each channel, a pixel of 200 has share 0.2 and off 0, so it counts as tinted.
    const auto tinted = [&](const QColor& pixel) {
        const double toward[3] = {double(highlight.red() - window.red()), double(highlight.green() - window.green()),
                                  double(highlight.blue() - window.blue())};
        const double moved[3] = {double(pixel.red() - window.red()), double(pixel.green() - window.green()),
                                 double(pixel.blue() - window.blue())};
        const double length = toward[0] * toward[0] + toward[1] * toward[1] + toward[2] * toward[2];
        const double share = (moved[0] * toward[0] + moved[1] * toward[1] + moved[2] * toward[2]) / length;
        double off = 0;
        for (int i = 0; i < 3; ++i) off = std::max(off, std::abs(moved[i] - share * toward[i]));
        // Below 0.1 a pixel is as good as the page's own colour, and above 0.6 it is too close to
        // the full selection colour. Up to 6 steps aside leave room for rounding and keep out
        // other colours, such as most text.
        return share >= 0.1 && share <= 0.6 && off <= 6;
    };
    // Which rows show the tint over a good part of themselves.
    const auto marked = [&] {
        std::vector<bool> rows;
        for (ListColumnsRow* row : view.rows()) {
            // The row as the page shows it: its own drawing over the page's colour.
            const QPixmap drawn = row->grab();
            // Format_RGB32 keeps no transparency, so a translucent tint drawn onto the filled
            // image ends up as the blended colour that tinted() measures.
            QImage image(drawn.size(), QImage::Format_RGB32);
            image.fill(window);
            QPainter(&image).drawPixmap(0, 0, drawn);
            int painted = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) painted += tinted(image.pixelColor(x, y));
            // More than a quarter of the row has to be tinted: of 1000 by 40 pixels, more than
            // 10000. A thin focus frame or a few tinted pixels in the text are not enough.
            rows.push_back(painted * 4 > image.width() * image.height());
        }
        return rows;
    };
    view.rows()[0]->setFocus();
    QCoreApplication::processEvents();
    EXPECT_EQ(marked(), (std::vector<bool>{false, false, false})) << "outside reorder mode the rows take no focus";

    view.reorderToggle().setChecked(true);
    QCoreApplication::processEvents();
    view.rows()[0]->setFocus();
    // Polled, since the focus and the drawing that depends on it may reach the row through later
    // events.
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return marked() == std::vector<bool>{true, false, false}; }));
    QTest::keyClick(view.rows()[0], Qt::Key_Down, Qt::AltModifier);
    vt.runUntilIdle();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return marked() == std::vector<bool>{false, true, false}; }))
        << "the mark moves with the row";
    view.rows()[2]->setFocus();
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return marked() == std::vector<bool>{false, false, true}; }));
    // Row 2 has the mark up to here. Leaving the mode has to clear it although the test moves the
    // focus nowhere else.
    view.reorderToggle().setChecked(false);
    EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return marked() == std::vector<bool>{false, false, false}; }));
    outbounds.detach();
}

} // namespace grouppagestest
} // namespace muvelo

namespace muvelo {
namespace grouppagestest {

// The sheet's member rows and subscription boxes are made anew on each change: a key that moves,
// removes or switches one leaves the focus on its match, so the next key goes on from there.
TEST_F(GroupPages, TheSheetsKeysKeepTheirPlaceInTheRowsTheyRebuild) {
    auto a = proxy("A", ProxyType::socks5, "10.0.0.1", 1080);
    auto b = proxy("B", ProxyType::socks5, "10.0.0.2", 1080);
    // Two proxies and DIRECT give three rows, enough for a row to be first, in the middle and last
    // while its buttons are pressed.
    auto g = group("G", Kind::select, {OutboundReference::entry(a.id()), OutboundReference::entry(b.id()), OutboundReference::direct()});
    auto provider = context.insert(ConfigurationModel::subscriptionProfile, UUID::random());
    provider->setValue("name", std::string("Provider"));
    provider->setValue("isEnabled", true);
    provider->setValue("createdAt", Date{1});
    provider->setValue("updatedAt", Date{1});
    context.save();
    readDirectory();
    ProxyGroupFormView sheet(page()->makeForm(g), {});
    sheet.show();
    QApplication::setActiveWindow(&sheet);
    // Finds the rows again on each call, because a change of the members makes them anew. Gives
    // null when the row has no button of that name.
    const auto button = [&](int row, const QString& name) -> QToolButton* {
        for (QToolButton* b : sheet.findChildren<QWidget*>("memberRow")[row]->findChildren<QToolButton*>()) {
            if (b->accessibleName() == name) return b;
        }
        return nullptr;
    };
    // Which row's which button holds the focus: "B Move Down".
    const auto focused = [&]() -> std::string {
        // A button of a member row has that row as its parent. Focus anywhere else is returned as
        // text with the widget's object name, so a failed step tells where the focus went.
        QWidget* focus = QApplication::focusWidget();
        QWidget* row = focus ? focus->parentWidget() : nullptr;
        if (!focus || !row || row->objectName() != "memberRow" || !focus->isVisible()) {
            return focus ? "elsewhere: " + focus->objectName().toStdString() : "none";
        }
        return row->findChild<QLabel*>("memberName")->text().toStdString() + " " + focus->accessibleName().toStdString();
    };
    // Space goes to whatever has the focus at that moment, as it would for a user. The replaced
    // rows are then deleted, so the next search finds the new ones alone.
    const auto pressFocused = [&] {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    button(0, "Move Down")->setFocus();
    ASSERT_EQ(focused(), "A Move Down");
    // Starts from A, B, DIRECT with the focus on A's Move Down. Two presses bring A to the end,
    // where Move Down has nothing to do and the focus passes to Move Up. The third press therefore
    // moves A up again, giving B, A, DIRECT.
    const struct {
        QStringList members;
        std::string focus;
    } steps[] = {
        {{"B", "A", "DIRECT"}, "A Move Down"},
        {{"B", "DIRECT", "A"}, "A Move Up"}, // the last goes no lower
        {{"B", "A", "DIRECT"}, "A Move Up"},
    };
    for (const auto& step : steps) {
        pressFocused();
        EXPECT_EQ(sheet.memberRows(), step.members);
        // Space on whatever took the focus instead could open a menu and wait.
        ASSERT_EQ(focused(), step.focus);
    }
    // Row 2 is DIRECT after the steps above. Its removal leaves B and A, and since no row follows,
    // the focus goes back to A.
    button(2, "Remove")->setFocus();
    pressFocused();
    EXPECT_EQ(sheet.memberRows(), (QStringList{"B", "A"}));
    ASSERT_EQ(focused(), "A Remove") << "the last row's Remove goes to the row now last";

    QCheckBox* box = nullptr;
    // Boxes that were replaced may still be children of the sheet for a while, so the visible one
    // is taken.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
        for (QCheckBox* shown : sheet.findChildren<QCheckBox*>()) {
            if (shown->text() == "Provider" && shown->isVisible()) box = shown;
        }
        return box != nullptr;
    }));
    box->setFocus();
    pressFocused();
    EXPECT_EQ(sheet.model().draft().settings.subscriptionSources, std::vector<UUID>{provider->id()});
    // Switching the source made the boxes anew, so the pointer in box is not used again. The new
    // box is whatever has the focus now.
    auto* remade = qobject_cast<QCheckBox*>(QApplication::focusWidget());
    ASSERT_TRUE(remade && remade->isVisible()) << "the focus left the subscription boxes";
    EXPECT_EQ(remade->text(), "Provider");
    EXPECT_TRUE(remade->isChecked());
    // The same key switches the source off through the new box, which shows that it works on the
    // draft and does not just look checked.
    pressFocused();
    EXPECT_TRUE(sheet.model().draft().settings.subscriptionSources.empty());
    remade = qobject_cast<QCheckBox*>(QApplication::focusWidget());
    ASSERT_TRUE(remade && remade->isVisible());
    EXPECT_FALSE(remade->isChecked());
}

} // namespace grouppagestest
} // namespace muvelo

namespace muvelo {
namespace grouppagestest {

// A save or a status report draws the rows anew: the focus stays on its group's control in the new
// rows, and a group gone leaves it on the row that took its place.
TEST_F(GroupPages, TheFocusKeepsItsGroupsControlWhenTheRowsAreDrawnAnew) {
    // Explicit sort numbers keep the rows in this order throughout, also when a name changes on
    // the way.
    auto a = group("A", Kind::select, {OutboundReference::direct()}, std::nullopt, 0);
    auto b = group("B", Kind::select, {OutboundReference::direct()}, std::nullopt, 1);
    auto c = group("C", Kind::select, {OutboundReference::direct()}, std::nullopt, 2);
    context.save();
    outbounds.attach(container);
    ProxyGroupListView view(page(), defaults);
    view.resize(1000, 500);
    view.show();
    QApplication::setActiveWindow(&view);
    // Looks through the rows of the moment and gives null while no group has that name. Callers
    // ask again after a change instead of keeping the pointer.
    const auto rowOf = [&](const std::string& name) -> ListColumnsRow* {
        for (ListColumnsRow* row : view.rows()) {
            if (ProxyGroupListView::rowTexts(*row).first().toStdString() == name) return row;
        }
        return nullptr;
    };
    // Makes the change, saves it and runs the virtual executor, so the attached directory and the
    // page have taken it up before the focus is looked at.
    const auto saved = [&](const std::function<void()>& change) {
        change();
        context.save();
        vt.runUntilIdle();
    };
    // The cases build on one another. The first renames C to C2, under which the second looks it
    // up, and the third deletes A, after which B is the first row.
    const struct {
        std::string group;
        const char* button;
        std::function<void()> change;
        std::string expectedGroup;
        const char* expectedButton;
    } cases[] = {
        {"B", "edit", [&] { saved([&] { b.setName("B"); c.setName("C2"); }); }, "B", "edit"},
        {"C2", "members", [&] {
             // Nothing is saved in this case: a report alone draws the rows anew. It concerns A,
             // while the focus is on C2 and has to stay there.
             statuses.receive(ProxyGroupStatusStore::Reported{
                 {a.id().uuidString(), ProxyGroupStatus{OutboundReference::direct().text(), {}, false}}});
         }, "C2", "members"},
        {"A", "delete", [&] { saved([&] { context.remove(a.object()); }); }, "B", "members"},
    };
    for (const auto& step : cases) {
        // A row drawn anew shows once the events have run, and a hidden button could not take the
        // focus, so visibility is waited for first.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            ListColumnsRow* row = rowOf(step.group);
            return row && ProxyGroupListView::rowButton(*row, step.button) && ProxyGroupListView::rowButton(*row, step.button)->isVisible();
        }));
        ProxyGroupListView::rowButton(*rowOf(step.group), step.button)->setFocus();
        // These pointers are compared and not followed, since the old rows may already be deleted
        // after the change.
        const std::vector<ListColumnsRow*> before = view.rows();
        step.change();
        ASSERT_NE(view.rows(), before) << "the rows were drawn anew";
        // The focus is compared with the button found in the present rows, so one left on a
        // replaced button does not pass. After A is deleted it is on B's members button and not on
        // B's delete button, so repeating the key does not ask for another delete.
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] {
            ListColumnsRow* row = rowOf(step.expectedGroup);
            QWidget* focus = QApplication::focusWidget();
            return row && focus && focus == ProxyGroupListView::rowButton(*row, step.expectedButton) && focus->isVisible();
        })) << step.group << " " << step.button;
    }
    outbounds.detach();
}

} // namespace grouppagestest
} // namespace muvelo
