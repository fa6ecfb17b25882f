// The window state reader on Qt's offscreen platform: what it measures, when, and that it writes the
// page's value only on a change.
#include "app/uikit/WindowStateReader.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QtWaits.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QVBoxLayout>

namespace muvelo {
namespace {

using testsupport::eventuallyProcessingEvents;

TEST(WindowStateReaderTest, ShownFollowsShowingMinimisingAndSheetsAndWritesOnlyChanges) {
    testsupport::qtApplication();
    QWidget window;
    window.resize(300, 200);
    auto* page = new QWidget(&window);
    // Starts true although the window was never shown, so the first measurement has something to
    // correct; with false here it would write nothing and the wait for one write would fail.
    bool shown = true;
    int writes = 0;
    trackWindowShown(page, [&] { return shown; }, [&](bool value) {
        shown = value;
        ++writes;
    });
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return writes == 1; })) << "a window never shown is not on screen";
    EXPECT_FALSE(shown);

    window.show();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return shown; }));
    window.showMinimized();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return !shown; })) << "minimising is noticed";
    window.showNormal();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return shown; })) << "and so is coming back";

    QDialog sheet(&window);
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    QApplication::processEvents();
    window.hide();
    QApplication::processEvents();
    EXPECT_TRUE(WindowStateProbe::windowShown(&window)) << "a window carrying a sheet counts as shown";
    // Counted while the sheet still holds the value at true, so the only write allowed after this
    // is the single change to false when the sheet goes.
    const int before = writes;
    sheet.hide();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return !shown; })) << "the sheet's end is measured";
    EXPECT_EQ(writes, before + 1);

    // Equal measurements write nothing.
    const int settled = writes;
    // The window is hidden already, so this changes nothing. The queue is run before the count is
    // read, because a write still waiting in it would otherwise slip past the comparison.
    window.hide();
    ASSERT_TRUE(testsupport::queuedEventsHaveRun()) << "what hiding the window queued";
    EXPECT_EQ(writes, settled);
    EXPECT_FALSE(WindowStateProbe::windowShown(nullptr));
    EXPECT_FALSE(WindowStateProbe::windowUnoccluded(nullptr));
}

TEST(WindowStateReaderTest, AViewMovedToAnotherWindowFollowsThatWindow) {
    testsupport::qtApplication();
    QWidget first;
    QWidget second;
    // The page starts in a window that is still hidden, with the value already false, so the later
    // wait for true can be met only by the second window.
    auto* page = new QWidget(&first);
    bool shown = false;
    auto* probe = trackWindowShown(page, [&] { return shown; }, [&](bool value) { shown = value; });
    second.show();
    ASSERT_TRUE(testsupport::windowExposed(second));
    EXPECT_EQ(probe->observedWindow(), &first);
    page->setParent(&second);
    page->show();
    EXPECT_EQ(probe->observedWindow(), &second);
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return shown; }));
    // The two windows change in opposite ways: the first, now on screen, would hold the value at
    // true if it were still the one measured.
    first.show();
    second.hide();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return !shown; })) << "the old window is no longer watched";

    bool exposed = false;
    QWidget third;
    trackWindowUnoccluded(&third, [&] { return exposed; }, [&](bool value) { exposed = value; });
    third.show();
    ASSERT_TRUE(eventuallyProcessingEvents([&] { return exposed; }));
}

} // namespace
} // namespace muvelo
