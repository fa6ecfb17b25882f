// The look applied to the whole application, on Qt's offscreen platform.
#include "app/settings/AppearanceMode.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/settings/SettingsTestSupport.h"
#include "tests/support/FakeDesktopServices.h"
#include "tests/support/Eventually.h"
#include "tests/support/PrivateSessionBus.h"
#include "tests/support/QtApplication.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace muvelo::settingstest {
namespace {

// Each row goes through one shared store and is read back with AppearanceDefaults::stored. Only
// the exact lower-case names choose a look; "Dark" with a capital, an empty text and a missing key
// all read as system.
TEST(AppearanceMode, OnlyTheExactStoredTextsChooseALook) {
    TemporaryFolder folder;
    platform::defaults::UserDefaults defaults(folder.path + "/defaults.json");
    struct Row {
        std::optional<std::string> stored;
        AppearanceMode mode;
    };
    for (const Row& row : std::vector<Row>{{std::nullopt, AppearanceMode::system},
                                           {"", AppearanceMode::system},
                                           {"Dark", AppearanceMode::system},
                                           {"dark", AppearanceMode::dark},
                                           {"light", AppearanceMode::light},
                                           {"system", AppearanceMode::system}}) {
        // A missing key and an empty text are separate rows, so the unset one removes the key
        // instead of storing "".
        if (row.stored) defaults.set(AppearanceDefaults::key, *row.stored);
        else defaults.removeObject(AppearanceDefaults::key);
        EXPECT_EQ(AppearanceDefaults::stored(defaults), row.mode) << row.stored.value_or("(unset)");
    }
    EXPECT_EQ(defaults.string(AppearanceDefaults::key), "system"); // nothing rewritten
    // The name shown to people is capitalised, unlike the stored text: "Dark" is displayed but
    // would not be accepted from the defaults.
    EXPECT_EQ(displayName(AppearanceMode::dark), "Dark");
}

TEST(AppearanceMode, WindowsTakeTheChosenLightnessAndSystemGivesTheStartingLookBack) {
    QApplication& application = testsupport::qtApplication();
    const QPalette starting = QApplication::palette();
    ApplicationAppearance appearance(application);
    QWidget window;
    // Events are handled before the colour is read, so that the palette change has reached the
    // window. The result runs from 0 (black) to 255 (white).
    auto lightness = [&] {
        QApplication::processEvents();
        return window.palette().color(QPalette::Window).lightness();
    };

    appearance.apply(AppearanceMode::dark);
    EXPECT_LT(lightness(), 100);
    // The text colour is read straight from the palette because lightness() on the line before has
    // already handled the events; keep that order.
    EXPECT_GT(window.palette().color(QPalette::WindowText).lightness(), 160);
    appearance.apply(AppearanceMode::light);
    EXPECT_GT(lightness(), 180);
    EXPECT_LT(window.palette().color(QPalette::WindowText).lightness(), 100);
    // Going back to system starts from dark, so the restored colour has to come from a real
    // change. Coming from light, a starting look that is light too could hide a palette that was
    // never restored.
    appearance.apply(AppearanceMode::dark);
    appearance.apply(AppearanceMode::system);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), starting.color(QPalette::Window));
}

// A style sheet naming the palette's colours takes them when it is polished: a new look polishes every
// open widget's sheet again, so none keeps the colours of the look it was made in.
TEST(AppearanceMode, StyleSheetsNamingThePalettesColoursTakeTheNewLook) {
    QApplication& application = testsupport::qtApplication();
    ApplicationAppearance appearance(application);
    // The palette belongs to the whole application, so the system look is put back on every way
    // out of the test. Being declared after `appearance`, this is destroyed before it, while the
    // reference still holds.
    struct Restore {
        ApplicationAppearance& appearance;
        ~Restore() { appearance.apply(AppearanceMode::system); }
    } restore{appearance};
    appearance.apply(AppearanceMode::light);
    QWidget window;
    auto* label = new QLabel(QStringLiteral("named"), &window);
    label->setStyleSheet(QStringLiteral("QLabel { color: palette(text); background: palette(base); }"));
    // Showing the window and handling events lets the sheet take the light colours first; the loop
    // then starts with dark, so each pass is a change from the look before.
    window.show();
    QApplication::processEvents();
    for (const AppearanceMode mode : {AppearanceMode::dark, AppearanceMode::light, AppearanceMode::dark}) {
        appearance.apply(mode);
        QApplication::processEvents();
        // A sheet's `color` ends up in the label's WindowText role and its `background` in Window,
        // which is why these are compared with the application's Text and Base.
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QApplication::palette().color(QPalette::Text)) << rawValue(mode);
        EXPECT_EQ(label->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Base)) << rawValue(mode);
    }
    // The sheet must still name palette roles; fixed colours written into it would not follow the
    // next look.
    EXPECT_EQ(label->styleSheet(), QStringLiteral("QLabel { color: palette(text); background: palette(base); }"));
}

// "System" follows the desktop portal's colour scheme as it changes; light and dark chosen in the app
// stay whatever the portal says; without a portal, system is the starting look.
TEST(AppearanceMode, SystemFollowsThePortalsColourScheme) {
    QApplication& application = testsupport::qtApplication();
    const QPalette starting = QApplication::palette();
    testsupport::TempDir dir;
    // A bus of the test's own keeps the real desktop's portal and its preference out of the
    // results.
    testsupport::PrivateSessionBus bus(dir);
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not start";
    QWidget window;
    auto windowLightness = [&] {
        QApplication::processEvents();
        return window.palette().color(QPalette::Window).lightness();
    };
    {
        testsupport::FakeDesktopServices portal(bus.address(), {true, true, false, 1});
        ASSERT_TRUE(testsupport::eventually([&] { return portal.ready(); }));
        ApplicationAppearance appearance(application, bus.address());
        appearance.apply(AppearanceMode::system);
        EXPECT_TRUE(testsupport::eventually([&] { return windowLightness() < 100; })) << "the desktop prefers dark";
        // The scheme is set again on each try, so the wait does not depend on one announcement
        // arriving while the appearance already listens. In the portal's numbering 1 prefers dark
        // and 2 prefers light.
        EXPECT_TRUE(testsupport::eventually([&] {
            portal.setColorScheme(2);
            return windowLightness() > 180;
        })) << "the desktop turned light";
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), starting.color(QPalette::Window));

        appearance.apply(AppearanceMode::light);
        portal.setColorScheme(1);
        // Waiting until the dark preference has arrived gives the next check its meaning: without
        // it, the window could be light merely because the change was still on its way.
        EXPECT_TRUE(testsupport::eventually([&] {
            QApplication::processEvents();
            return appearance.desktopPrefersDark();
        }));
        EXPECT_GT(windowLightness(), 180) << "light chosen in the app stays light";
        // No wait here: the preference received while light was chosen must have been kept and be
        // used at once.
        appearance.apply(AppearanceMode::system);
        EXPECT_LT(windowLightness(), 100);
        appearance.apply(AppearanceMode::light);
    }
    // The block has ended, so the first portal and its appearance are gone before this pair is
    // made on the same bus; the dark preference must not carry over.
    testsupport::FakeDesktopServices none(bus.address(), {false, true, false, 0});
    ApplicationAppearance appearance(application, bus.address());
    appearance.apply(AppearanceMode::system);
    EXPECT_GT(windowLightness(), 180);
    EXPECT_FALSE(appearance.desktopPrefersDark());
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), starting.color(QPalette::Window));
}

} // namespace
} // namespace muvelo::settingstest
