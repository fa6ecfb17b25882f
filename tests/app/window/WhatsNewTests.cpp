// Which introductions a user is shown, what is marked seen, and the sheet's buttons.
#include "app/health/CrashContext.h"
#include "app/window/MainNavigationView.h"
#include "app/window/WhatsNew.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <map>

namespace muvelo {
namespace {

// Checks which feature introductions are chosen, what is stored as seen, and when the sheet opens.
// The first test runs the choice alone over this in-memory store, which counts writes. The next
// drives the sheet's buttons directly. The last two put MainNavigationView in a window with
// PageServices over a defaults file, where virtual time passes the delay and Qt events open and
// close the sheet. Choosing and marking as seen come first, and showing may follow later if
// something else is in the way.
class FakeDefaults : public SeenFeatureDefaults {
public:
    std::map<std::string, std::vector<std::string>> arrays;
    std::map<std::string, bool> flags;
    int writes = 0;

    // An absent key gives nullopt, which is not the same as an empty list: the tests use it for a
    // user with nothing stored yet.
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const override {
        auto found = arrays.find(key);
        if (found == arrays.end()) return std::nullopt;
        return found->second;
    }
    bool boolValue(const std::string& key) const override {
        auto found = flags.find(key);
        // A flag that was not set reads as false.
        return found != flags.end() && found->second;
    }
    void setStringArray(const std::string& key, std::vector<std::string> value) override {
        // Counts calls, not changes, so writing back the same list would show as well.
        ++writes;
        arrays[key] = std::move(value);
    }
};

TEST(WhatsNew, ShowsWhatWasNotSeenAndMarksEveryFeatureSeenAtOnce) {
    using Strings = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<Strings> stored;
        bool discoveryGuideShown;
        bool suppressed;
        // Expected:
        std::optional<std::string> shown; // the presentation's id
        bool firstLook;
        // With "oldFeature" and "traffic" stored, the three others are shown and the list grows to
        // five sorted ids. The unknown "oldFeature" stays, so ids this build does not know are not
        // lost.
        std::optional<Strings> storedAfter;
    };
    const Strings allSeen{"discovery", "frontProxy", "killSwitch", "traffic"};
    const Case cases[] = {
        {"a new user", std::nullopt, false, false, "discovery,killSwitch,traffic,frontProxy", true, allSeen},
        {"the old discovery guide seen", std::nullopt, true, false, "killSwitch,traffic,frontProxy", false, allSeen},
        {"everything seen", allSeen, false, false, std::nullopt, false, allSeen},
        {"suppressed", std::nullopt, false, true, std::nullopt, false, std::nullopt},
        {"ids of another version kept", Strings{"oldFeature", "traffic"}, false, false,
         "discovery,killSwitch,frontProxy", false,
         Strings{"discovery", "frontProxy", "killSwitch", "oldFeature", "traffic"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDefaults defaults;
        // Set just when the row has a list, so that "a new user" really has no key.
        if (c.stored) defaults.arrays[WhatsNewPresentation::seenKey] = *c.stored;
        // The older flag counts as having seen discovery: that row shows the other three features
        // and is no first look, although no list is stored.
        defaults.flags["DiscoveryGuideShown"] = c.discoveryGuideShown;
        auto presentation = WhatsNewPresentation::next(c.suppressed, defaults, FeatureIntroduction::all());
        // Stops here on a mismatch, since the lines below read c.shown without a further check.
        ASSERT_EQ(presentation.has_value(), c.shown.has_value());
        if (presentation) {
            EXPECT_EQ(presentation->id(), *c.shown);
            EXPECT_EQ(presentation->isFirstLook, c.firstLook);
        } else {
            EXPECT_EQ(defaults.writes, 0) << "nothing shown, nothing written";
        }
        // For the suppressed row this must still be nullopt: holding the sheet back does not mark
        // anything seen, so the features can be shown later.
        EXPECT_EQ(defaults.stringArray(WhatsNewPresentation::seenKey), c.storedAfter);
    }
}

TEST(WhatsNew, TheSheetsHeadingAndAFeaturesButtonThatClosesThenOpensItsPage) {
    testsupport::qtApplication();
    struct Case {
        const FeatureIntroduction* feature;
        NavigationItem page;
    };
    const Case cases[] = {{&FeatureIntroduction::discovery(), NavigationItem::connections},
                          {&FeatureIntroduction::killSwitch(), NavigationItem::rules},
                          {&FeatureIntroduction::traffic(), NavigationItem::traffic},
                          {&FeatureIntroduction::frontProxy(), NavigationItem::proxies}};
    for (const Case& c : cases) {
        std::optional<NavigationItem> opened;
        // A presentation of one feature that is not a first look, which gives the heading "What's
        // New". The callback takes the page to open.
        WhatsNewView sheet({{*c.feature}, false}, [&](NavigationItem page) { opened = page; });
        sheet.show();
        auto labels = sheet.findChildren<QLabel*>();
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "What's New"; }));
        QPushButton* action = nullptr;
        for (QPushButton* button : sheet.findChildren<QPushButton*>()) {
            // The button is found by the title of the feature's own action, so each feature in the
            // table has to have one.
            if (button->text() == QString::fromStdString(c.feature->action->title)) action = button;
        }
        ASSERT_NE(action, nullptr) << c.feature->id;
        action->click();
        EXPECT_FALSE(sheet.isVisible());
        // The order is click, sheet closed, then the page through the event loop. Opening it
        // inside the click would change pages under a sheet that is still closing.
        EXPECT_FALSE(opened.has_value()) << "the page opens after the sheet has closed, not inside the click";
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return opened.has_value(); }));
        EXPECT_EQ(opened, c.page) << c.feature->id;
    }
    // The same view marked as a first look, which changes the heading. No button is pressed here,
    // so it needs no callback.
    WhatsNewView first({FeatureIntroduction::all(), true}, nullptr);
    auto labels = first.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "More Features"; }));
}

// The pages' services as the app gives them, over the defaults given.
struct PageServices final : MainWindowServices {
    platform::defaults::UserDefaults& defaults;
    StandardSeenFeatureDefaults& seen;
    int& crashNotices;
    PageServices(platform::defaults::UserDefaults& defaults, StandardSeenFeatureDefaults& seen, int& crashNotices)
        : defaults(defaults), seen(seen), crashNotices(crashNotices) {}
    // These tests look at the sheet and the selected item, not at page contents, so no page widget
    // is supplied.
    QWidget* makePage(NavigationItem, AppNavigation&) override { return nullptr; }
    SidebarPages sidebarPages() override { return SidebarPages{}; }
    void recordPage(NavigationItem) override {}
    // Reads the flag and removes it in one step, so a second call returns false and the notice is
    // not presented twice.
    bool takePendingCrashNotice() override {
        if (!defaults.boolForKey(ExtensionCrashHarvester::pendingNoticeKey)) return false;
        defaults.removeObject(ExtensionCrashHarvester::pendingNoticeKey);
        return true;
    }
    asio::awaitable<void> presentCrashNotice(AppNavigation&) override {
        // Runs when the coroutine is awaited, so the count is of notices really presented, not
        // just asked for.
        ++crashNotices;
        co_return;
    }
    void reportBug(AppNavigation&) override {}
    SeenFeatureDefaults& whatsNewDefaults() override { return seen; }
};

// The presentation by the main window's pages, on user defaults of their own and in virtual time.
TEST(WhatsNew, TheWindowPresentsItOnceAfterAPendingCrashNoticeAndAfterTheLaunchsOwnPresentation) {
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    int crashNotices = 0;
    // Both views in this test add to the same crashNotices, while each gets its own defaults.
    auto services = [&](platform::defaults::UserDefaults& defaults, StandardSeenFeatureDefaults& seen) {
        return std::make_shared<PageServices>(defaults, seen, crashNotices);
    };
    auto sheetOf = [](MainNavigationView& view) { return view.whatsNewSheet(); };

    // A pending crash notice goes first; then the sheet of every feature, all marked seen at once.
    testsupport::TempDir dir;
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    StandardSeenFeatureDefaults seen(defaults);
    // Has to be stored before the window shows, as the view asks for a pending notice when it
    // presents.
    defaults.set(ExtensionCrashHarvester::pendingNoticeKey, true);
    QWidget window;
    // The second argument says whether a launch presentation is still unanswered; false lets the
    // view go ahead by itself. The window owns the view.
    auto* first = new MainNavigationView(services(defaults, seen), false, MainActor(vt.executor(), vt.clock()),
                                         SidebarMetrics::current(), &window);
    window.resize(1000, 700);
    window.show();
    // Events come before the clock moves, so that the delay started by showing the window is
    // already waiting when time passes it.
    QApplication::processEvents();
    vt.advance(platform::runtime::Seconds(MainNavigationView::whatsNewDelaySeconds));
    // Virtual time ends the delay, but the sheet itself opens with Qt events, so both have to be
    // driven.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return sheetOf(*first) != nullptr; }));
    EXPECT_FALSE(defaults.boolValue(ExtensionCrashHarvester::pendingNoticeKey));
    EXPECT_EQ(crashNotices, 1);
    // The sheet belongs to the window and not to the view inside it, so it is modal over the whole
    // window.
    EXPECT_EQ(sheetOf(*first)->parentWidget(), &window);
    EXPECT_TRUE(sheetOf(*first)->isModal());
    EXPECT_EQ(defaults.stringArray(WhatsNewPresentation::seenKey),
              (std::vector<std::string>{"discovery", "frontProxy", "killSwitch", "traffic"}));
    // Its Kill Switch button closes it, then selects the rules page.
    QPushButton* killSwitch = nullptr;
    for (QPushButton* button : sheetOf(*first)->findChildren<QPushButton*>()) {
        if (button->text() == "Open the Rules Page") killSwitch = button;
    }
    ASSERT_NE(killSwitch, nullptr);
    killSwitch->click();
    // Waits for both effects together, since the rules page is selected after the sheet closes.
    ASSERT_TRUE(testsupport::eventuallyProcessingEvents(
        [&] { return first->navigation().selectedItem() == NavigationItem::rules && sheetOf(*first) == nullptr; }));
    // Shown again, the window finds nothing new to present.
    window.hide();
    window.show();
    QApplication::processEvents();
    vt.advance(platform::runtime::Seconds(1));
    // The condition is never true, so this just runs events for 50 milliseconds; a sheet wrongly
    // opened late would appear within that time.
    testsupport::eventuallyProcessingEvents([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(sheetOf(*first), nullptr) << "presented once";
    EXPECT_EQ(crashNotices, 1);

    // While a store recovery is unanswered nothing is decided or marked; its end presents what is new.
    testsupport::TempDir other;
    platform::defaults::UserDefaults fresh(other.file("defaults.json"));
    StandardSeenFeatureDefaults freshSeen(fresh);
    // With discovery stored, three features are still new. An empty result below is therefore due
    // to the hold and not to a lack of anything to show.
    fresh.set(WhatsNewPresentation::seenKey, std::vector<std::string>{"discovery"});
    QWidget second;
    // Built with the launch presentation pending, as while a recovery alert waits for its answer.
    auto* held = new MainNavigationView(services(fresh, freshSeen), true, MainActor(vt.executor(), vt.clock()),
                                        SidebarMetrics::current(), &second);
    second.resize(1000, 700);
    second.show();
    QApplication::processEvents();
    vt.advance(platform::runtime::Seconds(1));
    testsupport::eventuallyProcessingEvents([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(sheetOf(*held), nullptr);
    // Marking them seen during the hold would lose the introductions if the app quit before
    // showing them.
    EXPECT_EQ(fresh.stringArray(WhatsNewPresentation::seenKey), std::vector<std::string>{"discovery"});
    held->setLaunchPresentationPending(false);
    // The sheet is there as soon as the hold ends, with no event run or further delay.
    ASSERT_NE(sheetOf(*held), nullptr);
    auto labels = sheetOf(*held)->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "What's New"; }));
    sheetOf(*held)->close();
    // Lets waits left on the virtual clock end while the windows and services they may use still
    // exist.
    vt.advance(platform::runtime::Seconds(30));
}


// What's New comes over no other sheet: one open on the window, or a dialog that holds the whole app,
// keeps it waiting until that one is gone, however it goes. A dialog that holds nothing does not.
TEST(WhatsNew, ItWaitsUntilNoOtherSheetIsOpen) {
    testsupport::qtApplication();
    platform::runtime::testing::VirtualTimeExecutor vt;
    struct Case {
        const char* name;
        Qt::WindowModality modality;
        // A dialog can go in two ways: close() hides it and leaves the object, delete destroys it.
        // The waiting sheet has to notice both.
        bool deleted; // else closed
        bool waits;
    };
    const Case cases[] = {
        {"a sheet on the window, closed", Qt::WindowModal, false, true},
        {"a dialog holding the app, deleted", Qt::ApplicationModal, true, true},
        {"a dialog holding nothing", Qt::NonModal, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
        StandardSeenFeatureDefaults seen(defaults);
        int crashNotices = 0;
        QWidget window;
        auto* view = new MainNavigationView(std::make_shared<PageServices>(defaults, seen, crashNotices), false,
                                            MainActor(vt.executor(), vt.clock()), SidebarMetrics::current(), &window);
        window.resize(1000, 700);
        window.show();
        QApplication::processEvents();
        // Opened after the view has started but before its delay ends, so the dialog is already up
        // when the sheet falls due.
        auto* other = new QDialog(&window);
        // Set before show(), because Qt ignores a change of modality on a window that is visible.
        other->setWindowModality(c.modality);
        other->show();
        vt.advance(platform::runtime::Seconds(MainNavigationView::whatsNewDelaySeconds));
        testsupport::eventuallyProcessingEvents([] { return false; }, std::chrono::milliseconds(50));
        // The choice is made on time even when a dialog is in the way; it is the sheet alone that
        // waits.
        ASSERT_TRUE(view->whatsNew().has_value()) << "decided and marked seen";
        if (!c.waits) {
            EXPECT_NE(view->whatsNewSheet(), nullptr);
            delete other;
            continue;
        }
        EXPECT_EQ(view->whatsNewSheet(), nullptr) << "not over the open one";
        if (c.deleted) {
            delete other;
        } else {
            other->close();
        }
        ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return view->whatsNewSheet() != nullptr; }));
        EXPECT_TRUE(view->whatsNewSheet()->isVisible());
        // close() left this dialog alive, while in the other case it was destroyed above and a
        // second delete would be invalid.
        if (!c.deleted) delete other;
    }
}

} // namespace
} // namespace muvelo
