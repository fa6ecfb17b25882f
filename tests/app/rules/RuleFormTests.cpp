// The rule editor offscreen, on a virtual-time main actor, against real files in a folder of its own, an
// in-memory configuration store and a scripted component scan: typing with the pause, prefixes, a drop,
// the action and outbound, conflicts, the save with child rules, and a failed save.
#include "app/rules/RuleFormPresenter.h"
#include "app/rules/RuleFormView.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Executor.h"
#include "platform/system/Bundle.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "app/uikit/FormTextField.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <QDir>
#include <QFileDialog>

#include <filesystem>
#include <functional>

namespace muvelo {
namespace {

namespace fs = std::filesystem;
using platform::store::ModelContext;

// Fixed identifiers that differ in their last byte alone: the same number gives an equal UUID on
// each call, so a case can compare against uuid(1) or look up uuid(99), which no record here
// carries, without keeping the value.
UUID uuid(uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0xC0;
    bytes[15] = last;
    return UUID(bytes);
}
using Component = ComponentScanner::ScannedComponent;
using ComponentType = ComponentScanner::ComponentType;
using Status = RuleFormModel::PathStatus;

// Leaves a program without a signing identity and counts the questions. The count stands in for
// the number of resolutions: the pause test reads 0 while the wait lasts and 1 once the path has
// been looked at.
class NoIdentities final : public ToolIdentitySource {
public:
    int asked = 0;
    asio::awaitable<Answer> signingIdentifier(std::string) override {
        // An asio awaitable starts suspended, so the count rises when the question is awaited and
        // run, not when the call is made.
        ++asked;
        co_return Answer{};
    }
};

// Finds no installed app by its identifier, so what the resolver learns in these tests has to come
// from the chosen path itself.
class NoLocations final : public InstalledAppLocator {
public:
    std::optional<std::string> applicationPath(const std::string&) override { return std::nullopt; }
};

// Hands back its components once the main actor runs again, or after `delay` on `clock`.
class ScriptedComponents final : public RuleComponentScanning {
public:
    explicit ScriptedComponents(platform::runtime::Clock& clock) : clock(clock) {}
    platform::runtime::Clock& clock;
    // Read when a scan ends, not when it starts, and copied out, so one list serves repeated scans
    // of the same target.
    std::vector<Component> found;
    std::vector<std::string> scanned;
    // Left empty, a scan ends within vt.runUntilIdle(). With a value it ends once the test has
    // advanced the clock that far, which gives time to look at the form while it scans.
    std::optional<platform::runtime::Seconds> delay;
    asio::awaitable<std::vector<Component>> scan(std::string path) override {
        // Noted before the first suspension, so a test can see which path was asked for while the
        // scan is still under way.
        scanned.push_back(path);
        if (delay) {
            co_await platform::runtime::sleepFor(*delay, platform::runtime::ClockKind::continuous, clock);
        } else {
            // Without this hop the coroutine would run to its end with no suspension. Posting to
            // its own executor puts the answer into a later turn, so even an undelayed scan comes
            // back asynchronously.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        co_return found;
    }
};

// A main actor on virtual time over an in-memory configuration store.
struct RuleForm : ::testing::Test {
    // Declaration order matters from here on: the resolver and the scripted scan take this clock,
    // the context comes from the container, and the resolver refers to the two fakes before it.
    // Members are destroyed in reverse, so what is referred to outlives its users.
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    ModelContext& context = container->mainContext();
    NoIdentities identities;
    NoLocations locator;
    AppResolver resolver{identities, locator, vt.clock()};
    ScriptedComponents components{vt.clock()};
    testsupport::TempDir dir;
    std::vector<std::string> activity;
    int pushes = 0;
    // Read at the moment of the save, so a case can let one attempt fail and the next succeed on
    // the same form.
    bool saveFails = false;

    // The form's side effects, turned into fields of the fixture: a save that can be made to fail,
    // activity lines kept as text, pushes counted, and a clock that stands still.
    struct Recorded final : EditingEnvironment {
        RuleForm& test;
        explicit Recorded(RuleForm& test) : test(test) {}
        void save(ModelContext& context) override {
            // Thrown before the context is saved, so a failed attempt leaves the store as it was.
            // The text is what the form's alert has to show.
            if (test.saveFails) throw EditingSaveFailure("The disk is full.");
            context.save();
        }
        void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>& details) override {
            // Title and details become one string to compare, with "-" where no details came.
            // Creating a rule with two children gives: Rule "Viewer" Created: 3 rules.
            test.activity.push_back(title + ": " + details.value_or("-"));
        }
        PushTask startPush(ExtensionPush, ModelContext&) override {
            ++test.pushes;
            // The push is counted when asked for. The task itself does nothing, but it runs on the
            // virtual executor like the rest of the main actor's work.
            return PushTask::spawn(test.vt.executor(), []() -> asio::awaitable<void> { co_return; });
        }
        Date now() override { return Date{500}; }
        void activeConfigurationEdited() override {}
    } editing{*this};

    // The presenter is given this source instead of a finished list. It passes the question on to
    // the fixture, so forms made by the presenter and forms made by addForm() offer the same
    // outbounds.
    struct Outbounds final : RuleFormOutbounds {
        RuleForm& test;
        explicit Outbounds(RuleForm& test) : test(test) {}
        std::vector<OutboundDirectory::Entry> entries() override { return test.outbounds(); }
    } outboundList{*this};

    // work and home are the two configurations that SetUp stores. relay has to be the identifier
    // that outbounds() gives its proxy, because the save test compares the stored reference with
    // it.
    UUID work = uuid(1), home = uuid(2), relay = uuid(9);
    std::string tool, viewer;

    // The order counts: the Qt application must exist before a widget is made, and the virtual
    // main actor and the English texts must be in place before a form is built, since the cases
    // compare exact English strings and step time by hand.
    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
        AppLanguage::setStoredChoice("en");
        // Work is the active configuration and sorts first. That is why a new form starts with
        // Work ticked, and why configurationBoxes()[0] is Work and [1] is Home in the cases below.
        configuration("Work", true, 0, OutboundReference::direct(), work);
        configuration("Home", false, 1, OutboundReference::direct(), home);
        context.save();
        // A lone program: a bin folder is shared, so it has no parts of its own.
        tool = dir.file("bin/tool");
        fs::create_directories(dir.file("bin"));
        // A copy of a real executable rather than an empty file, so the resolver takes it for a
        // program and gives it the identifier "cli:" plus its path.
        fs::copy_file("/bin/true", tool);
        fs::create_directories(dir.file("Viewer.app/Contents"));
        // The bundle's own description supplies the identifier org.example.viewer, the same one
        // the scripted main component carries and the save test expects.
        dir.write("Viewer.app/Contents/Info.plist",
                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>org.example.viewer</string>"
                  "<key>CFBundleName</key><string>Viewer</string></dict></plist>");
        viewer = dir.file("Viewer.app");
        // One main app and two parts. The main app stands for the rule itself, so a form for the
        // viewer counts 2 child components and offers to create 3 rules.
        components.found = {{"0", "org.example.viewer", "Viewer", viewer, ComponentType::mainApp, {}},
                            {"1", "org.example.viewer.helper", "Viewer Helper", viewer + "/Contents/Helper", ComponentType::helperApp, {}},
                            {"2", "cli:" + viewer + "/Contents/bin/convert", "convert", viewer + "/Contents/bin/convert",
                             ComponentType::machOExecutable, {}}};
    }
    void TearDown() override {
        // Forms closed in a case may still wait for their deferred deletion. They have to go while
        // the virtual main actor is installed, and the work they leave behind is run next, before
        // the real main queue and the stored language choice are put back.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
        AppLanguage::setStoredChoice("system");
    }

    // Inserts without saving, so the caller saves once after its last insertion, as SetUp does
    // after the two configurations.
    void configuration(const std::string& name, bool active, std::int64_t sortOrder, OutboundReference, UUID id) {
        AppConfiguration::Values values;
        values.id = id;
        values.name = name;
        values.isActive = active;
        values.sortOrder = sortOrder;
        AppConfiguration::insert(context, values);
    }
    // A direct rule for an app, pending until the context saves.
    AppRule rule(const UUID& configuration, const std::string& bundleID, std::optional<std::string> path = {},
                 AppType type = AppType::app, std::optional<std::string> ports = {}, std::optional<std::int64_t> order = {}) {
        AppRule::Values values;
        values.bundleID = bundleID;
        // The name is the identifier, so the conflict texts can be predicted from it: a rule
        // stored as "dir:a" is quoted as "dir:a".
        values.appName = bundleID;
        values.configurationID = configuration;
        values.appPath = path;
        values.appType = type;
        values.targetPorts = ports;
        values.sortOrder = order;
        values.createdAt = Date{100};
        return AppRule::insert(context, values);
    }

    // The desktop's entries as MuveloCore reads them, when a case gives them.
    std::unique_ptr<platform::system::DesktopEntryIndex> entries;
    // Describes the fixture as it stands at the moment of the call. The desktop entry index is
    // passed as a plain pointer that the fixture keeps owning, and it is null until desktopEntry()
    // or applications() has run, so a case writes its entries before it makes the form. Cases that
    // need a kill switch filter or a background executor set it on the returned value.
    RuleFormEnvironment environment() {
        return {context, editing, resolver, components, vt.clock(), true, nullptr, {}, entries.get()};
    }
    // Desktop entries in an applications folder of the case's own, their bare programs found in its bin.
    std::string applications() {
        const std::string folder = dir.file("applications");
        // The index is made once for a test and kept, so a pointer handed to an earlier form stays
        // good when a later row adds its entry.
        if (!entries) {
            fs::create_directories(folder);
            platform::system::DesktopEntryIndex::Options options;
            options.applicationFolders = {folder};
            // Limits bare program names to the test's own bin folder: "python3.11" in an Exec line
            // means the copy placed there, whatever the machine has installed.
            options.searchPath = {dir.file("bin")};
            entries = std::make_unique<platform::system::DesktopEntryIndex>(options);
        }
        return folder;
    }
    std::string desktopEntry(const std::string& id, const std::string& exec) {
        applications();
        dir.write("applications/" + id + ".desktop", "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + exec + "\n");
        // The file was written after the index was set up, so the index has to read the folder
        // again before a form can match the entry.
        entries->refresh();
        return dir.file("applications/" + id + ".desktop");
    }
    // One outbound of each kind, group, proxy and subscription, so the picker test can tell which
    // kinds are offered and in which order.
    std::vector<OutboundDirectory::Entry> outbounds() {
        return {OutboundDirectory::Entry::named(uuid(7), "Fallback", ProxyEntryKind{ProxyEntryKind::group, {}}),
                OutboundDirectory::Entry::named(relay, "Relay", ProxyEntryKind{ProxyEntryKind::proxy, {}}),
                OutboundDirectory::Entry::named(uuid(8), "Pool", ProxyEntryKind{ProxyEntryKind::subscription, {}})};
    }
    // A form for a new rule: std::nullopt stands where an edited rule would go. The environment is
    // read here, so anything a case changes in it has to be set up beforehand. The view takes over
    // the model.
    std::unique_ptr<RuleFormView> addForm(std::optional<std::string> id = {},
                                          std::optional<std::string> path = {}) {
        auto model = std::make_unique<RuleFormModel>(environment(), std::nullopt, outbounds(), id, path);
        return std::make_unique<RuleFormView>(std::move(model));
    }
    // Reads through a context made for this call instead of the one the form edits, so the cases
    // judge a save by what the container gives back.
    std::vector<AppRule> storedRules() {
        auto fresh = container->makeContext();
        return AppRule::fetchAll(*fresh);
    }
    // Plays a drag as the widget sees it, the enter first and then the drop. sendEvent delivers at
    // once, so the mime data on the stack, which both events only point to, outlives their
    // handling.
    static void drop(QWidget* target, const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &dropped);
    }
};

TEST_F(RuleForm, ATypedPathIsResolvedOnceAfterThePauseThatFollowsTheLastKeystroke) {
    auto form = addForm();
    EXPECT_EQ(form->model().selectedConfigIDs(), std::set<UUID>{work});
    EXPECT_TRUE(form->dropZone()->isVisibleTo(form.get()));
    // Leaves off the last two letters: the path ends in ".../to" for now. That starts the wait and
    // blocks saving, although nothing has been looked up yet.
    QTest::keyClicks(form->pathField(), QString::fromStdString(tool.substr(0, tool.size() - 2)));
    EXPECT_EQ(form->model().pathStatus(), Status::resolving);
    EXPECT_FALSE(form->saveButton()->isEnabled());
    vt.advance(std::chrono::milliseconds(400));
    QTest::keyClicks(form->pathField(), "ol");
    // Now 899 ms have passed since the first keys but 499 ms since the last. If the pause were
    // counted from the first keystroke, the lookup would already have run at 500 ms.
    vt.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(form->model().pathStatus(), Status::resolving);
    EXPECT_EQ(identities.asked, 0);
    // The 500th millisecond after the last key ends the pause. One question to the identity source
    // shows that the unfinished path was not resolved as well.
    vt.advance(std::chrono::milliseconds(1));
    vt.runUntilIdle();
    EXPECT_EQ(identities.asked, 1);
    EXPECT_EQ(form->model().pathStatus(), Status::resolved);
    EXPECT_EQ(form->model().bundleID(), "cli:" + tool);
    EXPECT_EQ(form->model().appType(), AppType::cli);
    EXPECT_TRUE(form->targetCard()->isVisibleTo(form.get()));
    EXPECT_EQ(form->cardIdentifier()->text().toStdString(), tool);
    EXPECT_EQ(form->cardName()->text(), "tool");

    // A path that names nothing is said so under the row, after the same pause.
    form->pathField()->clear();
    QTest::keyClicks(form->pathField(), QString::fromStdString(dir.file("missing")));
    vt.advance(std::chrono::milliseconds(500));
    vt.runUntilIdle();
    EXPECT_EQ(form->model().pathStatus(), Status::invalid);
    EXPECT_EQ(form->pathHint()->text(), QString::fromUtf8("\u26A0 Path does not exist"));
    // The last good target stays.
    EXPECT_EQ(form->model().bundleID(), "cli:" + tool);
}

TEST_F(RuleForm, PrefixesAreCheckedAtOnce) {
    struct Case {
        const char* typed;
        std::optional<const char*> message;
    };
    // The messages follow what is wrong with the star. In "com.apple*" it has no dot before it and
    // in "com.*.apple" it is not at the end, so both get the placement message. In "com..*" it is
    // placed well, but an empty part stands before it, which is a format error.
    const Case cases[] = {
        {"*", "A lone * matches every app \u2014 set the configuration's default for that"},
        {"com.apple*", "The * goes at the very end, after a dot \u2014 for example com.example.*"},
        {"com.*.apple", "The * goes at the very end, after a dot \u2014 for example com.example.*"},
        {"com..*", "Bundle ID prefix format is invalid \u2014 for example com.example.*"},
        {"  com.apple.*  ", std::nullopt},
    };
    for (const Case& c : cases) {
        RuleFormModel model(environment(), std::nullopt, outbounds());
        // The model is driven without a view, and virtual time is not moved in this test: the
        // status has to be settled when setPathText returns.
        model.loadInitialState();
        // Set before the prefix is entered, so the empty ports checked below show that accepting a
        // prefix clears a filter the form no longer offers.
        model.setTargetPorts("80");
        model.setPathText(c.typed);
        if (c.message) {
            EXPECT_EQ(model.pathStatus(), Status::invalid) << c.typed;
            EXPECT_EQ(model.pathMessage().toStdString(), *c.message) << c.typed;
        } else {
            EXPECT_EQ(model.pathStatus(), Status::resolved);
            EXPECT_EQ(model.bundleID(), "com.apple.*");
            EXPECT_EQ(model.appType(), AppType::bundlePrefix);
            EXPECT_EQ(model.targetPorts(), "");
            // The text is kept as typed, with its blanks, while the identifier is trimmed: "
            // com.apple.*  " stays in the path and gives "com.apple.*" as the identifier.
            EXPECT_EQ(model.appPath(), c.typed);
            EXPECT_FALSE(model.showsAdvancedOptions());
        }
    }
}

TEST_F(RuleForm, ADroppedFileIsResolvedAtOnceAndAFailedOneWhileTheFieldHoldsOtherTextRaisesTheAlert) {
    auto form = addForm();
    // Two files are dropped and the first one becomes the target. No time is advanced before the
    // check, so a drop does not wait for the typing pause.
    drop(form->dropZone(), {QUrl::fromLocalFile(QString::fromStdString(tool)), QUrl::fromLocalFile("/etc/hostname")});
    vt.runUntilIdle();
    EXPECT_EQ(form->model().bundleID(), "cli:" + tool);
    EXPECT_EQ(form->pathField()->text().toStdString(), tool);
    EXPECT_FALSE(form->errorAlert());

    form->clearButton()->click();
    EXPECT_TRUE(form->dropZone()->isVisibleTo(form.get()));
    EXPECT_EQ(form->pathField()->text(), "");
    // No time passes after these keys, so the field is still in its pause, with text of its own,
    // when the missing file is dropped.
    QTest::keyClicks(form->pathField(), "/some/other/text");
    drop(form->dropZone(), {QUrl::fromLocalFile(QString::fromStdString(dir.file("gone")))});
    vt.runUntilIdle();
    // A hint under the field would seem to speak of the typed text. The dropped path is another
    // one, so its failure is told in an alert.
    ASSERT_TRUE(form->errorAlert());
    EXPECT_EQ(form->errorAlert()->informativeText(), "Path does not exist");
    // The field was still waiting: it is resolved again, on its own.
    EXPECT_EQ(form->model().pathStatus(), Status::invalid);
    EXPECT_EQ(form->model().appPath(), "/some/other/text");
}

// The chooser opens in the home folder and takes a file or a folder: Open on a folder chooses it.
TEST_F(RuleForm, TheChooserTakesAFileOrAFolder) {
    const std::string folder = dir.file("install");
    std::filesystem::create_directories(folder);
    for (const bool chooseFolder : {true, false}) {
        SCOPED_TRACE(chooseFolder ? "a folder" : "a file");
        auto form = addForm();
        form->show();
        form->selectFileButton()->click();
        // The chooser is found as a child of the form, which works because the click has already
        // created it without blocking the test.
        auto* chooser = form->findChild<QFileDialog*>();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(chooser->directory().absolutePath(), QDir::homePath());
        // The folder goes first, so that the selection is made in the directory that holds the
        // test's files.
        chooser->setDirectory(QString::fromStdString(dir.path()));
        chooser->selectFile(QString::fromStdString(chooseFolder ? folder : tool));
        // QFileDialog declares accept() as protected. Calling it by name through the meta-object
        // reaches the same override as the dialog's own button.
        QMetaObject::invokeMethod(chooser, "accept");
        vt.runUntilIdle();
        EXPECT_EQ(form->model().appPath(), chooseFolder ? folder : tool);
        // The text placed in the field may still be in its pause, since no time was advanced, so
        // the check is that the target was not refused, not that it has been resolved.
        EXPECT_NE(form->model().pathStatus(), Status::invalid);
    }
}

// The Advanced Options header marks a filter that is set, folded or not, and only then.
TEST_F(RuleForm, TheAdvancedOptionsHeaderMarksASetFilter) {
    auto form = addForm();
    form->show();
    ASSERT_TRUE(form->model().showsAdvancedOptions());
    EXPECT_FALSE(form->advancedOptionsDot()->isVisibleTo(form.get()));
    // Set through the model instead of by typing, so the box stays folded and the dot has to
    // appear without it being opened.
    form->model().setTargetPorts("443");
    EXPECT_FALSE(form->model().advancedOptionsExpanded());
    EXPECT_TRUE(form->advancedOptionsDot()->isVisibleTo(form.get())) << "seen with the box folded";
    form->model().setTargetPorts("  ");
    EXPECT_FALSE(form->advancedOptionsDot()->isVisibleTo(form.get())) << "blank is no filter";
}

// The filter fields take lines, not tabs: Tab moves on through the form, so the keyboard reaches Save.
TEST_F(RuleForm, TabLeavesTheFilterFieldsForTheNextControl) {
    auto form = addForm();
    form->show();
    form->model().setAdvancedOptionsExpanded(true);
    QCoreApplication::processEvents();
    for (const char* name : {"Target Hosts", "Target Ports"}) {
        SCOPED_TRACE(name);
        QPlainTextEdit* field = nullptr;
        // The editors are told apart by their accessible names, the names a screen reader speaks,
        // so the case also fails if a field loses its name.
        for (auto* editor : form->findChildren<QPlainTextEdit*>()) {
            if (editor->accessibleName() == name) field = editor;
        }
        ASSERT_TRUE(field);
        // A widget that is not yet on screen does not take the focus at once. Waiting for it to
        // show keeps the Tab check from failing for that reason.
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return field->isVisible(); }));
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_TRUE(field->toPlainText().isEmpty()) << "no tab typed into the filter";
        EXPECT_FALSE(field->hasFocus());
    }
}

TEST_F(RuleForm, ActionProxyConflictsAndSaveStoreTheRulesWithTheirChildren) {
    // A rule with the viewer's identifier in the active configuration, saved before the form
    // exists, so that the new form meets a conflict as soon as its target is resolved.
    rule(work, "org.example.viewer");
    context.save();
    auto form = addForm();
    // A submitted path skips the pause.
    QTest::keyClicks(form->pathField(), QString::fromStdString(viewer));
    QTest::keyClick(form->pathField(), Qt::Key_Return);
    vt.runUntilIdle();
    EXPECT_EQ(form->model().bundleID(), "org.example.viewer");
    ASSERT_EQ(components.scanned, std::vector<std::string>{viewer});
    // Taken in the active configuration: the hard row, and no save.
    EXPECT_TRUE(form->conflictLabel()->isVisibleTo(form.get()));
    EXPECT_TRUE(form->conflictLabel()->text().contains("Rule for \"org.example.viewer\" already exists"));
    EXPECT_FALSE(form->saveButton()->isEnabled());
    EXPECT_EQ(form->childComponentsHeader()->text(), "2 Child Components");
    EXPECT_EQ(form->saveButton()->text(), "Create 3 Rules");

    ASSERT_EQ(form->configurationBoxes().size(), 2u);
    // The first click unticks Work and the second ticks Home, which moves the new rule from the
    // configuration that already has one to a configuration without one.
    form->configurationBoxes()[0]->click();
    form->configurationBoxes()[1]->click();
    EXPECT_EQ(form->model().selectedConfigIDs(), std::set<UUID>{home});
    // The whole row is the target: a click on its name, or between its parts, ticks it too.
    ASSERT_EQ(form->configurationRows().size(), 2u);
    QWidget* row = form->configurationRows()[0];
    auto* name = row->findChild<QLabel*>();
    // A row may hold more labels than its name, so the one that reads "Work" is looked for. The
    // first label serves as a fallback.
    for (QLabel* label : row->findChildren<QLabel*>()) {
        if (label->text() == "Work") name = label;
    }
    ASSERT_TRUE(name);
    QTest::mouseClick(name, Qt::LeftButton);
    EXPECT_EQ(form->model().selectedConfigIDs(), (std::set<UUID>{work, home}));
    EXPECT_TRUE(form->configurationBoxes()[0]->isChecked());
    // Four pixels from the right edge is beyond the name and the box. This click unticks Work
    // again, which leaves Home alone and takes the conflict row away.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 4, row->height() / 2));
    EXPECT_EQ(form->model().selectedConfigIDs(), std::set<UUID>{home});
    EXPECT_EQ(form->configurationBoxes()[0]->accessibleName(), "Work") << "the box is named by its configuration";
    EXPECT_FALSE(form->conflictLabel()->isVisibleTo(form.get()));

    // Proxy with no outbound chosen keeps the save off; the picker offers groups, then proxies, no
    // subscriptions.
    form->actionButton(ProxyMode::proxy)->click();
    EXPECT_FALSE(form->saveButton()->isEnabled());
    QComboBox* picker = form->proxyPicker();
    QStringList items;
    for (int i = 0; i < picker->count(); ++i) items << picker->itemText(i);
    // The empty strings are the separators, which have no text of their own: the placeholder, then
    // the group, then the proxy. "Pool" is a subscription and is missing.
    EXPECT_EQ(items, (QStringList{QString::fromUtf8("Select Proxy\u2026"), "", "Fallback", "", "Relay"}));
    picker->setCurrentIndex(picker->findText("Relay"));
    // QComboBox sends activated when the user chooses, not when the index is set in code, so the
    // signal is sent by hand to play the choice.
    emit picker->activated(picker->currentIndex());
    EXPECT_EQ(form->model().selectedProxyID(), relay);
    form->killSwitchToggle()->click();
    EXPECT_TRUE(form->model().killSwitchIsOn());
    // Direct makes the switch read off without forgetting the choice: going back to Proxy shows it
    // ticked again with no further click.
    form->actionButton(ProxyMode::direct)->click();
    EXPECT_FALSE(form->killSwitchToggle()->isChecked());
    EXPECT_FALSE(form->proxyPicker()->isVisibleTo(form.get()));
    form->actionButton(ProxyMode::proxy)->click();
    EXPECT_TRUE(form->killSwitchToggle()->isChecked());
    QTest::keyClicks(form->aliasField(), "Photos");
    ASSERT_TRUE(form->saveButton()->isEnabled());

    form->show();
    form->saveButton()->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    const auto stored = storedRules();
    // The rule stored at the start plus three new ones, the viewer's own and one for each of its
    // two parts.
    ASSERT_EQ(stored.size(), 4u);
    int children = 0;
    for (const AppRule& r : stored) {
        if (r.configurationID() != home) continue;
        if (r.parentRuleID()) {
            ++children;
        } else {
            EXPECT_EQ(r.customName(), "Photos");
            EXPECT_EQ(r.outboundReference(), OutboundReference::fromMode(ProxyMode::proxy, relay));
            EXPECT_TRUE(r.killSwitch());
        }
        // Checked outside the branch, so it holds for the children as well: they go through the
        // same outbound as their parent.
        EXPECT_EQ(r.outboundReference(), OutboundReference::fromMode(ProxyMode::proxy, relay));
    }
    EXPECT_EQ(children, 2);
    // Three rules made by one save give one activity line and one push, not one per rule.
    EXPECT_EQ(activity, std::vector<std::string>{"Rule \"Viewer\" Created: 3 rules"});
    EXPECT_EQ(pushes, 1);
}


// The content filter as the rule editor asks it, recorded.
struct RecordedKillSwitchFilter final : RuleKillSwitchFilter {
    bool available = true;
    // No value means that the state is not known yet, which is different from notInstalled and is
    // treated differently by the form.
    std::optional<State> current;
    bool consent = false;
    // The message the quiet installation ends with. No value means that it succeeds.
    std::optional<QString> quietFailure;
    std::vector<std::string> calls;
    std::function<void()> installed;
    bool extensionAvailable() override { return available; }
    std::optional<State> state() override { return current; }
    bool hasConsent() override { return consent; }
    void enableQuietly(std::function<void(std::optional<QString>)> done) override {
        calls.push_back("quiet");
        // Answers before the call returns, so a case can check the switch straight after the
        // click. A quiet failure therefore also opens the sheet within that same click.
        done(quietFailure);
    }
    void openInstallSheet(QWidget*, const std::optional<QString>& failure, std::function<void()> onInstalled) override {
        calls.push_back("sheet" + (failure ? ": " + failure->toStdString() : std::string()));
        // The sheet is not shown. Its completion is kept, and the case calls it to play a user who
        // finishes the installation; until then the switch has to stay off.
        installed = std::move(onInstalled);
    }
    void readAgain() override { calls.push_back("read again"); }
    QAbstractButton* makeShortfallMark(RuleKillSwitchShortfall, std::function<void()>, QWidget*) override { return nullptr; }
    // A stand-in for the kill switch's warning: a button named by its cause that runs its fix.
    int warningsMade = 0;
    QWidget* makeShortfallWarning(RuleKillSwitchShortfall shortfall, std::function<void()> onFix, QWidget* parent) override {
        ++warningsMade;
        auto* warning = new QPushButton(parent);
        warning->setAccessibleName(QString("warning: ") + ruleKillSwitchShortfallName(shortfall));
        // Connected without a receiver, so the connection lasts as long as the button. The fix is
        // owned by the connection and goes away with it.
        QObject::connect(warning, &QPushButton::clicked, [onFix = std::move(onFix)] { onFix(); });
        return warning;
    }
    std::shared_ptr<void> followState(std::function<void()> changed) override {
        follower = std::move(changed);
        // There is no subscription to hold, so nothing ends the following when the form lets go of
        // it. moved() may therefore be called only while the form that registered last is alive.
        return nullptr;
    }
    // The filter's state moved: what a follower hears.
    void moved(std::optional<State> now) {
        // The new state has to be stored before the follower runs, because the follower is told
        // that something changed but not what, and asks for state() itself.
        current = now;
        if (follower) follower();
    }
    std::function<void()> follower;
};

// Turning the switch on: at once while the filter is in effect, quietly with the user's earlier
// consent (the sheet with the failure when that fails), else through the sheet; on only once in effect.
TEST_F(RuleForm, TheKillSwitchTurnsOnOnlyOnceTheFilterIsInEffect) {
    using State = RuleKillSwitchFilter::State;
    struct Case {
        const char* name;
        bool available;
        std::optional<State> state;
        bool consent;
        std::optional<QString> quietFailure;
        bool onAtOnce;
        std::vector<std::string> calls;
    };
    // The third row shows the longest way: consent leads to the quiet installation, that fails
    // with "Denied.", and the sheet opens with the message, so the calls are "quiet" and "sheet:
    // Denied." and the switch stays off. An unavailable extension or an unknown state goes
    // straight to the sheet, even with consent.
    const std::vector<Case> cases{
        {"in effect", true, State::enabled, false, std::nullopt, true, {}},
        {"off, agreed before", true, State::disabled, true, std::nullopt, true, {"quiet"}},
        {"missing, agreed before, the quiet install fails", true, State::notInstalled, true, QString("Denied."), false, {"quiet", "sheet: Denied."}},
        {"missing, never agreed", true, State::notInstalled, false, std::nullopt, false, {"sheet"}},
        {"extension not available", false, State::disabled, true, std::nullopt, false, {"sheet"}},
        {"filter state not known yet", true, std::nullopt, true, std::nullopt, false, {"sheet"}},
    };
    for (const Case& c : cases) {
        RecordedKillSwitchFilter filter;
        filter.available = c.available;
        filter.current = c.state;
        filter.consent = c.consent;
        filter.quietFailure = c.quietFailure;
        RuleFormEnvironment env = environment();
        env.killSwitchFilter = &filter;
        RuleFormView form(std::make_unique<RuleFormModel>(env, std::nullopt, outbounds(), std::nullopt, std::nullopt));
        // The switch belongs to the Proxy action and reads off for a direct rule, so this has to
        // come before the click on it.
        form.actionButton(ProxyMode::proxy)->click();
        form.killSwitchToggle()->click();
        EXPECT_EQ(form.model().killSwitchIsOn(), c.onAtOnce) << c.name;
        // A check box ticks itself when clicked. Where the model does not turn on, the view has to
        // put the box back, so the two are compared separately.
        EXPECT_EQ(form.killSwitchToggle()->isChecked(), c.onAtOnce) << c.name << ": the switch springs back";
        EXPECT_EQ(filter.calls, c.calls) << c.name;
        // Filled only in the rows that opened the sheet. After this step the switch is on in each
        // row, so the next click is a click that turns it off.
        if (filter.installed) {
            filter.installed();
            EXPECT_TRUE(form.model().killSwitchIsOn()) << c.name << ": the sheet's installation turns it on";
        }
        form.killSwitchToggle()->click();
        EXPECT_FALSE(form.model().killSwitchIsOn()) << c.name << ": off without asking";
        // The list has not grown, so turning the switch off asks nothing of the filter.
        EXPECT_EQ(filter.calls, c.calls) << c.name;
    }
}

// The warning follows the filter while the sheet is open, MuveloCore's silence included: the kill
// switch's own warning for the cause, made once per cause, whose fix opens the sheet or asks again.
TEST_F(RuleForm, ASwitchThatIsOnWhileTheFilterIsMissingOffOrUnconfirmedSaysSoAndOffersTheFix) {
    using State = RuleKillSwitchFilter::State;
    RecordedKillSwitchFilter filter;
    filter.current = State::enabled;
    RuleFormEnvironment env = environment();
    env.killSwitchFilter = &filter;
    RuleFormView form(std::make_unique<RuleFormModel>(env, std::nullopt, outbounds(), std::nullopt, std::nullopt));
    form.actionButton(ProxyMode::proxy)->click();
    EXPECT_FALSE(form.killSwitchWarning()->isVisibleTo(&form)) << "off: nothing to say";
    ASSERT_NE(form.killSwitchHelp(), nullptr);
    EXPECT_TRUE(form.killSwitchHelp()->isVisibleTo(&form)) << "the help mark explains the switch";
    form.killSwitchToggle()->click();
    ASSERT_TRUE(form.model().killSwitchIsOn());
    EXPECT_FALSE(form.killSwitchWarning()->isVisibleTo(&form)) << "in effect";
    EXPECT_EQ(filter.warningsMade, 0);

    // The rows are steps on one form, not separate cases. The last two show that a warning goes
    // away both when the filter is in effect again and when its state becomes unknown.
    const struct {
        std::optional<State> state;
        const char* warning;
    } rows[] = {
        {State::notInstalled, "warning: filterMissing"},
        {State::disabled, "warning: filterOff"},
        {State::unconfirmed, "warning: unconfirmed"},
        {State::enabled, nullptr},
        {std::nullopt, nullptr},
    };
    int made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.warning ? row.warning : "none");
        filter.moved(row.state);
        EXPECT_EQ(form.killSwitchWarning()->isVisibleTo(&form), row.warning != nullptr);
        QWidget* warning = form.killSwitchShortfallWarning();
        ASSERT_EQ(warning != nullptr, row.warning != nullptr);
        if (!row.warning) continue;
        EXPECT_EQ(warning->accessibleName(), row.warning);
        EXPECT_TRUE(warning->isVisibleTo(&form));
        EXPECT_TRUE(form.killSwitchWarning()->isAncestorOf(warning)) << "under the switch";
        // One new warning for each of the three causes, counted over the whole walk: 1, 2, 3. The
        // steps without a warning make none.
        EXPECT_EQ(filter.warningsMade, ++made);
        // A change that has nothing to do with the filter makes the form update. Comparing the
        // widget's address then shows that the warning was kept, not replaced by an equal one,
        // which would lose the focus.
        form.model().setTargetPorts("443");
        EXPECT_EQ(form.killSwitchShortfallWarning(), warning) << "the same cause keeps its warning";
        form.model().setTargetPorts("");
    }
    // Changed behind the follower's back, so the form has to read the state afresh when the action
    // changes.
    filter.current = State::disabled;
    form.actionButton(ProxyMode::direct)->click();
    EXPECT_FALSE(form.killSwitchWarning()->isVisibleTo(&form)) << "a direct rule's switch reads off";
    form.actionButton(ProxyMode::proxy)->click();
    ASSERT_TRUE(form.killSwitchWarning()->isVisibleTo(&form));
    qobject_cast<QPushButton*>(form.killSwitchShortfallWarning())->click();
    EXPECT_EQ(filter.calls, std::vector<std::string>{"sheet"}) << "the fix opens the sheet with no failure";
    filter.moved(State::unconfirmed);
    // Fetched again instead of kept from above: another cause brings another widget, and the old
    // pointer may no longer be good.
    qobject_cast<QPushButton*>(form.killSwitchShortfallWarning())->click();
    EXPECT_EQ(filter.calls, (std::vector<std::string>{"sheet", "read again"})) << "nothing to install: MuveloCore is asked again";
}

TEST_F(RuleForm, OverlappingPathsOnlyWarnAndNameTheirRules) {
    struct Case {
        int rules;
        std::string shown;
    };
    // The folder that holds the whole test, and so the tool as well: each rule stored for it
    // overlaps with the tool's path.
    const std::string folder = dir.path();
    // One rule is named in full, two are listed, and from five the first two are named and dots
    // stand for the rest, while the count stays exact.
    const Case cases[] = {
        {1, "Path overlaps with \"dir:a\" \u2014 higher-priority rule wins"},
        {2, "Path overlaps with 2 rules: dir:a, dir:b"},
        {5, "Path overlaps with 5 rules: dir:a, dir:b..."},
    };
    for (const Case& c : cases) {
        // Takes away the rules of the row before, so that the counts do not add up to 3 and 8.
        // fetchAll returns a list of its own, which is not disturbed by the removals.
        for (const AppRule& r : AppRule::fetchAll(context)) context.remove(r.object());
        // The letter and the sort order both follow i, so "dir:a" and "dir:b" come first and the
        // shortened text can be foretold.
        for (int i = 0; i < c.rules; ++i) rule(work, std::string("dir:") + static_cast<char>('a' + i), folder, AppType::directory, {}, i);
        context.save();
        auto form = addForm();
        drop(form->dropZone(), {QUrl::fromLocalFile(QString::fromStdString(tool))});
        vt.runUntilIdle();
        // The drop also fills the path field, which looks at its text again after the pause.
        // Passing that point means the conflict row is read in its settled state.
        vt.advance(std::chrono::milliseconds(500));
        vt.runUntilIdle();
        EXPECT_EQ(form->model().conflictRow(), RuleFormModel::ConflictRow::soft) << c.rules;
        EXPECT_EQ(form->model().conflictText().toStdString(), c.shown);
        EXPECT_TRUE(form->conflictLabel()->isVisibleTo(form.get()));
        form->actionButton(ProxyMode::direct)->click();
        EXPECT_TRUE(form->saveButton()->isEnabled()) << c.rules;
    }
}

// A check over many stored paths runs off the main thread. While it runs the bar claims nothing and the
// form does not save; a report made for an earlier form is dropped, and the form's own then shows.
TEST_F(RuleForm, AConflictCheckOverManyPathsRunsOffTheMainThreadAndOnlyTheLatestFormsReportShows) {
    // The concurrent executor the checks run on, run by hand here.
    platform::runtime::testing::VirtualTimeExecutor checks;
    fs::create_directories(dir.file("one"));
    fs::create_directories(dir.file("two"));
    const std::string first = dir.file("one/first"), second = dir.file("two/second");
    fs::copy_file("/bin/true", first);
    fs::copy_file("/bin/true", second);
    // The two targets differ in their outcome: the first has a rule of its own and must give the
    // hard row, the second lies in a folder with a rule and must give the soft one. A report shown
    // for the wrong form would be noticed.
    rule(work, "cli:" + first, first, AppType::cli, {}, 0);
    rule(work, "dir:two", dir.file("two"), AppType::directory, {}, 1);
    // Bulk that matches neither target. Together with the two rules above it makes 402 stored
    // paths, enough for the check to leave the main thread.
    for (int i = 0; i < 400; ++i) {
        const std::string elsewhere = dir.file("elsewhere/" + std::to_string(i));
        rule(work, "cli:" + elsewhere, elsewhere, AppType::cli, {}, 2 + i);
    }
    context.save();
    RuleFormEnvironment env = environment();
    env.background = checks.executor();
    RuleFormView form(std::make_unique<RuleFormModel>(env, std::nullopt, outbounds()));
    form.actionButton(ProxyMode::direct)->click();
    // ASSERT_EQ returns from the lambda alone, so it needs a lambda without a result, and a
    // failure here is recorded without ending the test.
    const auto resolve = [&](const std::string& path) {
        drop(form.dropZone(), {QUrl::fromLocalFile(QString::fromStdString(path))});
        vt.runUntilIdle();
        vt.advance(std::chrono::milliseconds(500));
        vt.runUntilIdle();
        ASSERT_EQ(form.model().pathStatus(), Status::resolved);
    };
    // Runs the waiting checks first and then the main actor, which receives their report. The
    // count tells whether a check was waiting at all.
    const auto runChecks = [&] {
        const std::size_t ran = checks.runUntilIdle();
        vt.runUntilIdle();
        return ran;
    };
    const auto shows = [&](RuleFormModel::ConflictRow row, const std::string& text, bool saves) {
        EXPECT_EQ(form.model().conflictRow(), row);
        EXPECT_EQ(form.conflictLabel()->isVisibleTo(&form), row != RuleFormModel::ConflictRow::none);
        // The label puts a mark in front of the model's text, so the end of it is compared.
        if (row != RuleFormModel::ConflictRow::none) EXPECT_TRUE(form.conflictLabel()->text().endsWith(QString::fromStdString(text)));
        EXPECT_EQ(form.saveButton()->isEnabled(), saves);
    };

    resolve(first);
    {
        SCOPED_TRACE("while the first form's check runs");
        shows(RuleFormModel::ConflictRow::none, "", false);
    }
    // The target changes while the first check still waits in its executor, so its report will
    // arrive for a form that is no longer shown.
    resolve(second);
    // The first check ends here and its report is dropped. The second has not run yet, although
    // the executor was run until idle: it is started once the earlier report is back, which is why
    // a further round is needed.
    EXPECT_GT(runChecks(), 0u);
    {
        SCOPED_TRACE("the first form's report came after the second form");
        shows(RuleFormModel::ConflictRow::none, "", false);
    }
    EXPECT_GT(runChecks(), 0u);
    {
        SCOPED_TRACE("the second form's own report");
        shows(RuleFormModel::ConflictRow::soft, "Path overlaps with \"dir:two\" \u2014 higher-priority rule wins", true);
    }
    EXPECT_EQ(runChecks(), 0u) << "no check is left over";

    // Back to a target that was checked before, but whose report was dropped: it is checked again,
    // and until that ends the bar claims nothing.
    resolve(first);
    shows(RuleFormModel::ConflictRow::none, "", false);
    runChecks();
    {
        SCOPED_TRACE("back to the first form");
        shows(RuleFormModel::ConflictRow::hard, "Rule for \"cli:" + first + "\" already exists", false);
    }
}

// Without the switch the section still shows whenever the target has parts of its own, and a target
// without any shows none and makes one rule. While the scan runs the section's header shows its
// indicator and "Child Components"; once it is done the count, with the rows in a box that grows with
// them up to 200 points and scrolls beyond.
TEST_F(RuleForm, ADesktopEntryShowsItsComponentsWithoutTheSwitch) {
    const std::string entry = dir.file("viewer.desktop");
    dir.write("viewer.desktop", "[Desktop Entry]\nName=Viewer\nExec=" + tool + " %U\n");
    // Makes the program itself, numbered 0, and the given number of parts after it. The program is
    // not a child, so found(2) gives three components, 2 children and 3 rules.
    const auto found = [&](int children) {
        std::vector<Component> made{{"0", "tool", "tool", tool, ComponentType::mainApp, {}}};
        for (int i = 1; i <= children; ++i) {
            const std::string name = "part" + std::to_string(i);
            made.push_back({std::to_string(i), name, name, dir.file(name), ComponentType::machOExecutable, {}});
        }
        return made;
    };
    struct Case {
        const char* what;
        std::vector<Component> found;
        bool shown;
        const char* header;
        const char* save;
        bool scrolls;
    };
    // The last two rows differ in the scan's answer, the program alone or nothing, but must look
    // the same: no section and one rule. Thirty parts are there to make the list taller than its
    // limit.
    const Case cases[] = {
        {"two other programs", found(2), true, "2 Child Components", "Create 3 Rules", false},
        {"thirty other programs", found(30), true, "30 Child Components", "Create 31 Rules", true},
        {"the program alone", found(0), false, "", "Create Rule", false},
        {"nothing", {}, false, "", "Create Rule", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        components.found = c.found;
        components.scanned.clear();
        // Long enough to look at the form while it scans. The five seconds advanced later cover
        // this scan, the half-second pause and a second scan after it.
        components.delay = std::chrono::seconds(1);
        auto form = addForm();
        form->show();
        form->model().resolveChosenPath(entry);
        // Runs what is ready without moving the clock, so the scan has started and waits in its
        // delay.
        vt.runUntilIdle();
        ASSERT_TRUE(form->model().isScanning());
        EXPECT_TRUE(form->scanningLabel()->isVisibleTo(form.get())) << "the bar says the scan runs";
        EXPECT_TRUE(form->childComponentsBox()->isVisibleTo(form.get())) << "so does the section";
        EXPECT_TRUE(form->childComponentsProgress()->isVisibleTo(form.get()));
        EXPECT_EQ(form->childComponentsHeader()->text(), "Child Components");
        EXPECT_FALSE(form->childComponentsList()->isVisibleTo(form.get())) << "no list while scanning";
        // The field's own look after its pause may scan once more; the last scan's answer stands.
        vt.advance(std::chrono::seconds(5));
        vt.runUntilIdle();
        ASSERT_FALSE(form->model().isScanning());
        ASSERT_FALSE(components.scanned.empty());
        for (const std::string& scanned : components.scanned) EXPECT_EQ(scanned, entry);
        EXPECT_EQ(form->model().appType(), AppType::app);
        EXPECT_EQ(form->model().showsChildComponents(), c.shown);
        EXPECT_EQ(form->childComponentsHeader()->isVisibleTo(form.get()), c.shown);
        EXPECT_FALSE(form->childComponentsProgress()->isVisibleTo(form.get()));
        if (c.shown) {
            EXPECT_EQ(form->childComponentsHeader()->text().toStdString(), c.header);
            QScrollArea* list = form->childComponentsList();
            ASSERT_TRUE(list->isVisibleTo(form.get()));
            // The rows come on screen with the next turn of the event loop, and the box follows them.
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] {
                const int wanted = list->widget()->sizeHint().height();
                return wanted > 0 && list->height() == std::min(wanted, RuleFormView::maximumChildListHeight);
            }));
            EXPECT_LE(list->height(), RuleFormView::maximumChildListHeight);
            // The rows need more height than the box has only when the limit cut it short. The
            // scroll bar's range has to agree with that.
            EXPECT_EQ(list->widget()->sizeHint().height() > list->height(), c.scrolls);
            EXPECT_EQ(list->verticalScrollBar()->maximum() > 0, c.scrolls);
        }
        EXPECT_EQ(form->saveButton()->text().toStdString(), c.save);
    }
}

// A desktop entry that starts an interpreter names no program of its own: the editor says why, refuses
// the rule that would show a route no traffic takes, and offers the script the entry runs, whose rule
// applies; an entry that names its own program is taken as it is.
TEST_F(RuleForm, AnEntryThatStartsAnInterpreterIsRefusedWithWhyAndItsScriptOffered) {
    // The same bytes as the tool under another name, so what makes it an interpreter here is the
    // name it goes by.
    fs::copy_file("/bin/true", dir.file("bin/python3.11"));
    dir.write("fetch.py", "print('fetch')\n");
    // The canonical path, with links resolved, because the offered path and the saved identifier
    // are compared with it letter for letter, and the temporary folder may lie behind a link.
    const std::string script = fs::canonical(dir.file("fetch.py")).string();
    components.found = {};
    struct Row {
        const char* name;
        std::string id;
        std::string exec;
        bool refused;
        std::optional<std::string> offered;
        std::string finally;  // the identifier saved
    };
    // The first row is refused but can be repaired: its script takes the entry's place and is
    // saved as "python3:" plus the path, without the minor version. The second runs the
    // interpreter with no script, so there is nothing to offer, and its empty last field ends the
    // row before a save.
    const Row rows[] = {
        {"an interpreter running a script", "fetcher", "python3.11 " + script, true, script, "python3:" + script},
        {"the interpreter's own entry", "python3.11", dir.file("bin/python3.11"), true, {}, ""},
        {"the app's own program", "toolbox", tool + " %U", false, {}, "toolbox"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Written before the form is made: the form is given the index, and the entry has to be in
        // it when the path is resolved.
        const std::string entry = desktopEntry(r.id, r.exec);
        auto form = addForm();
        form->show();
        form->actionButton(ProxyMode::direct)->click();
        form->model().resolveChosenPath(entry);
        // One second is more than the half-second pause, so the field's own look at the path is
        // over as well and the banner is in its final state.
        vt.advance(std::chrono::seconds(1));
        vt.runUntilIdle();
        ASSERT_EQ(form->model().pathStatus(), Status::resolved) << form->pathHint()->text().toStdString();
        ASSERT_TRUE(form->model().entryReach().has_value());
        EXPECT_EQ(form->entryBanner()->isVisibleTo(form.get()), r.refused);
        EXPECT_EQ(form->saveButton()->isEnabled(), !r.refused);
        if (r.refused) {
            EXPECT_TRUE(form->entryBannerText()->text().contains("python3.11")) << form->entryBannerText()->text().toStdString();
            EXPECT_EQ(form->conflictLabel()->text(), QString::fromUtf8("\u26A0 Muvelo can't tell this app's traffic by its desktop entry"));
        }
        EXPECT_EQ(form->entryBannerButton()->isVisibleTo(form.get()), r.offered.has_value());
        if (r.offered) {
            EXPECT_EQ(form->entryBannerButton()->text(), "Use the Script");
            // Takes the script as the new target on the same form. The direct action chosen
            // earlier stays, so the save becomes possible with no further step.
            form->entryBannerButton()->click();
            vt.advance(std::chrono::seconds(1));
            vt.runUntilIdle();
            EXPECT_EQ(form->model().appPath(), *r.offered);
            EXPECT_EQ(form->model().appType(), AppType::script);
            EXPECT_FALSE(form->entryBanner()->isVisibleTo(form.get()));
            EXPECT_TRUE(form->saveButton()->isEnabled());
        }
        if (r.finally.empty()) continue;
        EXPECT_EQ(form->model().bundleID(), r.finally);
        form->saveButton()->click();
        EXPECT_EQ(form->result(), QDialog::Accepted);
    }
}

// MuveloCore matches a rule for a file or a folder before any rule for a desktop entry: the editor
// warns when one hides the other for the entry's program, whichever comes second.
TEST_F(RuleForm, ARuleForAProgramsFileOrFolderHidesTheRuleForItsEntryAndTheEditorSaysSo) {
    const std::string entry = desktopEntry("toolbox", tool + " %U");
    struct Row {
        const char* name;
        std::string storedID;
        std::optional<std::string> storedPath;
        AppType storedType;
        std::string chosen;
        QString warning;
    };
    // In the first two rows the stored rule covers the program that the chosen entry runs, by its
    // file and by its folder, and the new rule would be hidden. The third has the roles exchanged:
    // the new rule for the file hides the stored one for the entry, and the text says so from that
    // side.
    const Row rows[] = {
        {"a rule for the program, then its entry", "cli:" + tool, tool, AppType::cli, entry,
         QString::fromUtf8("\u24D8 \u201Ccli:%1\u201D comes first for this app's program: it decides the traffic, not this rule")
             .arg(QString::fromStdString(tool))},
        {"a rule for the program's folder, then its entry", "dir:" + dir.file("bin"), dir.file("bin"), AppType::directory, entry,
         QString::fromUtf8("\u24D8 \u201Cdir:%1\u201D comes first for this app's program: it decides the traffic, not this rule")
             .arg(QString::fromStdString(dir.file("bin")))},
        {"a rule for the entry, then its program", "toolbox", entry, AppType::app, tool,
         QString::fromUtf8("\u24D8 This rule comes first for the program of \u201Ctoolbox\u201D: it decides that app's traffic")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a single stored rule. One left from the row before would overlap too and
        // change the text.
        for (const AppRule& stored : AppRule::fetchAll(context)) context.remove(stored.object());
        rule(work, r.storedID, r.storedPath, r.storedType);
        context.save();
        auto form = addForm();
        form->show();
        form->actionButton(ProxyMode::direct)->click();
        form->model().resolveChosenPath(r.chosen);
        vt.advance(std::chrono::seconds(1));
        vt.runUntilIdle();
        ASSERT_EQ(form->model().pathStatus(), Status::resolved);
        EXPECT_EQ(form->model().conflictRow(), RuleFormModel::ConflictRow::soft);
        EXPECT_EQ(form->conflictLabel()->text(), r.warning);
        EXPECT_TRUE(form->saveButton()->isEnabled()) << "both rules may be meant";
    }
}

// A program chosen by its file outside the installers' folders (a folder of downloads or of tools, whose
// other programs are not its parts) and a lone one in a shared bin folder are not scanned and save alone;
// an installed app's parts come through its desktop entry (above).
TEST_F(RuleForm, AProgramChosenByItsFileOutsideAnInstallersFolderSavesAlone) {
    // Three programs in one folder. The helper and the updater are neighbours that must not turn
    // into child rules when the editor is chosen.
    for (const char* program : {"Editor/editor", "Editor/helpers/renderer", "Editor/updater"}) {
        fs::create_directories(fs::path(dir.file(program)).parent_path());
        fs::copy_file("/bin/true", dir.file(program));
    }
    const SignatureExtractor signatures(SignatureExtractor::Identities{});
    // The real scanner, walked directly on the files, instead of a scripted answer.
    const ComponentScanner scanner(signatures, platform::runtime::Executor::shared().executor());
    struct Case {
        std::string program;
        bool scanned;
        const char* header;
        const char* save;
        std::size_t children;
    };
    const Case cases[] = {
        {dir.file("Editor/editor"), false, "", "Create Rule", 0},
        {tool, false, "", "Create Rule", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Gives the fake what the real scanner finds, so if the form did ask for a scan, the
        // result would be a true one and would show in the header.
        components.found = scanner.walk(c.program).allComponents();
        components.scanned.clear();
        auto form = addForm();
        form->show();
        form->model().resolveChosenPath(c.program);
        vt.advance(std::chrono::seconds(1));
        vt.runUntilIdle();
        ASSERT_FALSE(form->model().isScanning());
        EXPECT_EQ(form->model().appType(), AppType::cli);
        EXPECT_EQ(!components.scanned.empty(), c.scanned);
        EXPECT_EQ(form->childComponentsHeader()->isVisibleTo(form.get()), c.scanned);
        if (c.scanned) EXPECT_EQ(form->childComponentsHeader()->text().toStdString(), c.header);
        EXPECT_EQ(form->saveButton()->text().toStdString(), c.save);
        form->actionButton(ProxyMode::direct)->click();
        form->saveButton()->click();
        EXPECT_EQ(form->result(), QDialog::Accepted);
        std::optional<UUID> parent;
        for (const AppRule& stored : storedRules()) {
            // The rows save into the same store, so the parent is picked by its path among the
            // rules that have no parent.
            if (!stored.parentRuleID() && stored.appPath() == c.program) parent = stored.id();
        }
        // Needed before the count: with an empty parent the comparison below would match the rules
        // that have no parent.
        ASSERT_TRUE(parent);
        std::size_t children = 0;
        for (const AppRule& stored : storedRules()) children += stored.parentRuleID() == parent ? 1 : 0;
        EXPECT_EQ(children, c.children);
    }
}

TEST_F(RuleForm, AScanThatEndsAfterTheTargetChangedLeavesNoComponents) {
    auto form = addForm();
    // Longer than the typing pause, so the target is cleared while the scan is clearly still
    // running.
    components.delay = std::chrono::seconds(10);
    form->model().resolveChosenPath(viewer);
    vt.runUntilIdle();
    ASSERT_TRUE(form->model().isScanning());
    EXPECT_TRUE(form->scanningLabel()->isVisibleTo(form.get())) << "the bar says the scan runs";
    form->clearButton()->click();
    // Lets the old scan reach its end and hand back the viewer's three components, which the form
    // has to ignore because its target is gone.
    vt.advance(std::chrono::seconds(10));
    vt.runUntilIdle();
    ASSERT_EQ(components.scanned.size(), 1u);
    EXPECT_FALSE(form->model().isScanning());
    EXPECT_TRUE(form->model().scannedComponents().empty());
    EXPECT_EQ(form->saveButton()->text(), "Create Rule");
}

TEST_F(RuleForm, AVersionedPathOffersItsFolderAndTheButtonRetargetsTheRule) {
    // The version folder sits under "versions" in the tool's own folder. The suggestion names the
    // segment "1.2.3", and the rule it offers is for ".../tools", above both, so it also covers
    // versions installed later.
    fs::create_directories(dir.file("tools/versions/1.2.3/bin"));
    fs::copy_file("/bin/true", dir.file("tools/versions/1.2.3/bin/tool"));
    auto form = addForm();
    drop(form->dropZone(), {QUrl::fromLocalFile(QString::fromStdString(dir.file("tools/versions/1.2.3/bin/tool")))});
    vt.runUntilIdle();
    ASSERT_TRUE(form->versionBanner()->isVisibleTo(form.get()));
    ASSERT_TRUE(form->model().versionSuggestion());
    EXPECT_EQ(form->model().versionSuggestion()->versionSegment, "1.2.3");
    EXPECT_EQ(form->bannerButton()->text(), "Use Directory");
    form->bannerButton()->click();
    vt.runUntilIdle();
    EXPECT_EQ(form->model().appType(), AppType::directory);
    EXPECT_EQ(form->model().bundleID(), "dir:" + dir.file("tools"));
    EXPECT_FALSE(form->versionBanner()->isVisibleTo(form.get()));
}

TEST_F(RuleForm, EditModeOffersTheSpawnedProcessesSwitchOnlyToAnAppRuleWithoutIt) {
    struct Case {
        AppType type;
        bool inherits;
        bool offered;
    };
    const Case cases[] = {{AppType::app, false, true}, {AppType::app, true, false}, {AppType::cli, false, false}};
    for (const Case& c : cases) {
        // The type's number and the "i" give each of the three rules an identifier of its own, so
        // no row meets the rule of an earlier one.
        AppRule stored = rule(work, "org.example.app" + std::to_string(static_cast<int>(c.type)) + (c.inherits ? "i" : ""), std::nullopt, c.type);
        stored.setSpawnedProcessesInherit(c.inherits);
        context.save();
        // Passing a stored rule where the other cases pass std::nullopt is what puts the form into
        // edit mode.
        RuleFormView form(std::make_unique<RuleFormModel>(environment(), stored, outbounds()));
        EXPECT_EQ(form.spawnedSwitch()->isVisibleTo(&form), c.offered) << rawValue(c.type) << c.inherits;
        // These rules carry no ports or hosts, so the advanced options start folded. A stored
        // filter opens them, as the last test shows.
        EXPECT_FALSE(form.model().advancedOptionsExpanded());
    }
}

TEST_F(RuleForm, AFailedSaveKeepsTheEditorOpenWithTheErrorAndEveryField) {
    auto form = addForm();
    form->show();
    drop(form->dropZone(), {QUrl::fromLocalFile(QString::fromStdString(tool))});
    vt.runUntilIdle();
    // The field took the target's path, which is looked at again after the pause.
    EXPECT_EQ(form->model().pathStatus(), Status::resolving);
    vt.advance(std::chrono::milliseconds(500));
    vt.runUntilIdle();
    EXPECT_EQ(form->model().pathStatus(), Status::resolved);
    form->actionButton(ProxyMode::block)->click();
    QTest::keyClicks(form->aliasField(), "Tool");
    // Set after the form is complete, so the save button is enabled and the failure comes from the
    // store, not from a check in the form.
    saveFails = true;
    form->saveButton()->click();
    EXPECT_TRUE(form->isVisible());
    EXPECT_NE(form->result(), QDialog::Accepted);
    ASSERT_TRUE(form->errorAlert());
    EXPECT_EQ(form->errorAlert()->text(), "Error");
    EXPECT_EQ(form->errorAlert()->informativeText(), "The disk is full.");
    EXPECT_EQ(form->aliasField()->text(), "Tool");
    EXPECT_EQ(form->model().proxyMode(), ProxyMode::block);
    // The attempt failed before anything was written, so the store holds no half-made rule.
    EXPECT_TRUE(storedRules().empty());

    // Closing the alert and trying again saves.
    form->errorAlert()->button(QMessageBox::Ok) ? form->errorAlert()->button(QMessageBox::Ok)->click()
                                                : form->errorAlert()->buttons().front()->click();
    EXPECT_FALSE(form->errorAlert());
    saveFails = false;
    form->saveButton()->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    // One rule and not two: the rule from the failed attempt was not left behind to be stored
    // along with the second try.
    EXPECT_EQ(storedRules().size(), 1u);
}

TEST_F(RuleForm, EditModeLoadsTheRuleAndSavesItsChanges) {
    // The port filter is there for a reason: it makes the form open with its advanced options
    // unfolded.
    const AppRule stored = rule(work, "cli:/usr/bin/curl", "/usr/bin/curl", AppType::cli, "443");
    context.save();
    RuleFormPresenter presenter(environment(), outboundList);
    // The sheet is returned as a plain pointer and takes care of its own end. It has no parent
    // here, so the test must not delete it.
    RuleFormView* form = presenter.presentEdit(stored.id(), nullptr);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->titleLabel()->text(), "Edit Rule");
    // The target and the configuration of a stored rule are settled, so the controls for choosing
    // them are hidden in edit mode.
    EXPECT_FALSE(form->pathField()->isVisibleTo(form));
    EXPECT_FALSE(form->clearButton()->isVisibleTo(form));
    EXPECT_FALSE(form->configurationCard()->isVisibleTo(form));
    EXPECT_TRUE(form->model().advancedOptionsExpanded());
    EXPECT_EQ(form->saveButton()->text(), "Save");
    EXPECT_EQ(form->model().proxyMode(), ProxyMode::direct);
    form->actionButton(ProxyMode::block)->click();
    form->saveButton()->click();
    vt.runUntilIdle();
    const auto saved = storedRules();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().outboundReference(), OutboundReference::block());
    // An identifier that no rule has opens no sheet, and the caller gets null instead of a form
    // for a new rule.
    EXPECT_EQ(presenter.presentEdit(uuid(99), nullptr), nullptr);
    // The closed sheet goes away.
    QPointer<RuleFormView> gone(form);
    // No event loop runs in the test, so the deferred deletion is delivered by hand. The QPointer
    // turns null when the sheet is destroyed, which a plain pointer could not show.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
}

} // namespace
} // namespace muvelo
