// The look applied to the whole application, on Qt's offscreen platform.
#include "app/settings/AppearanceMode.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/settings/SettingsTestSupport.h"
#include "tests/support/QtApplication.h"

#include <QApplication>
#include <QPalette>
#include <QWidget>

namespace muvelo::settingstest {
namespace {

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
        if (row.stored) defaults.set(AppearanceDefaults::key, *row.stored);
        else defaults.removeObject(AppearanceDefaults::key);
        EXPECT_EQ(AppearanceDefaults::stored(defaults), row.mode) << row.stored.value_or("(unset)");
    }
    EXPECT_EQ(defaults.string(AppearanceDefaults::key), "system"); // nothing rewritten
    EXPECT_EQ(displayName(AppearanceMode::dark), "Dark");
}

TEST(AppearanceMode, WindowsTakeTheChosenLightnessAndSystemGivesTheStartingLookBack) {
    QApplication& application = testsupport::qtApplication();
    const QPalette starting = QApplication::palette();
    ApplicationAppearance appearance(application);
    QWidget window;
    auto lightness = [&] {
        QApplication::processEvents();
        return window.palette().color(QPalette::Window).lightness();
    };

    appearance.apply(AppearanceMode::dark);
    EXPECT_LT(lightness(), 100);
    EXPECT_GT(window.palette().color(QPalette::WindowText).lightness(), 160);
    appearance.apply(AppearanceMode::light);
    EXPECT_GT(lightness(), 180);
    EXPECT_LT(window.palette().color(QPalette::WindowText).lightness(), 100);
    appearance.apply(AppearanceMode::dark);
    appearance.apply(AppearanceMode::system);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), starting.color(QPalette::Window));
}

} // namespace
} // namespace muvelo::settingstest
