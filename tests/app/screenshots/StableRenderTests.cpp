// Two renders of the scenes whose pictures once moved with the clock, a motion or a busy indicator (the
// connections page's times, the traffic page's charts, the coexistence banner coming in, the uninstall's
// progress) draw the same pixels with time passing between them; and the comparison does see a clock that
// moves, so that its sameness means something.
#include "app/screenshots/AutomationScreenshots.h"
#include "app/screenshots/ConnectionPageScreenshots.h"
#include "app/screenshots/PictureClock.h"
#include "app/screenshots/PictureSettling.h"
#include "app/screenshots/SettingsPageScreenshots.h"
#include "app/screenshots/TrafficPageScreenshots.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/foundation/Date.h"
#include "platform/runtime/Clock.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace muvelo {
namespace {

struct StableRender : ::testing::Test {
    testsupport::TempDir folder;

    void SetUp() override {
        testsupport::isolateUserFolders();
        MainActorExecutor::install(&testsupport::qtApplication());
        AppLanguage::setStoredChoice("en");
        AppLanguage::applyToApplication();
    }

    // Renders into a fresh folder under the test's own.
    QDir render(const QString& name, const std::function<bool(const QDir&)>& scenes) {
        QDir into(QString::fromStdString(folder.path()));
        EXPECT_TRUE(into.mkpath(name));
        into.cd(name);
        const StillSurroundings still;
        EXPECT_TRUE(scenes(into)) << "a picture was not saved";
        return into;
    }
};

std::map<QString, QImage> pictures(const QDir& folder) {
    std::map<QString, QImage> found;
    for (const QString& name : folder.entryList({QStringLiteral("*.png")}, QDir::Files)) {
        found[name] = QImage(folder.filePath(name)).convertToFormat(QImage::Format_ARGB32);
    }
    return found;
}

// The pictures whose pixels or sizes differ between the two renders, and those only one of them holds.
std::vector<std::string> differing(const QDir& first, const QDir& second) {
    const std::map<QString, QImage> before = pictures(first);
    const std::map<QString, QImage> after = pictures(second);
    std::vector<std::string> names;
    for (const auto& [name, image] : before) {
        const auto other = after.find(name);
        if (other == after.end() || image.isNull() || other->second != image) names.push_back(name.toStdString());
    }
    for (const auto& [name, image] : after) {
        if (before.count(name) == 0) names.push_back(name.toStdString());
    }
    return names;
}

// Handles events until the machine's wall clock is in a later second than `from`: a text of seconds drawn
// from that clock reads otherwise.
bool aSecondHasPassed(Date from) {
    return testsupport::eventuallyProcessingEvents(
        [&] { return std::floor(Date::now().timeIntervalSince1970()) > std::floor(from.timeIntervalSince1970()); });
}

TEST_F(StableRender, TheScenesOfTimesMotionsAndBusyIndicatorsDrawTheSamePixelsTwice) {
    PictureClock clock;
    const auto scenes = [&clock](const QDir& into) {
        bool saved = saveConnectionPageScreenshots(into, "-en", clock);
        saved = saveTrafficPageScreenshots(into, "-en", clock) && saved;
        saved = saveAutomationScreenshots(into, "-en", clock) && saved;
        return saveSettingsPageScreenshots(into, "-en") && saved;
    };
    const Date started = Date::now();
    const QDir first = render("first", scenes);
    ASSERT_TRUE(aSecondHasPassed(started));
    const QDir second = render("second", scenes);

    for (const char* name : {"connections-page-en.png", "traffic-page-en.png", "banner-coexistence-dark-en.png",
                             "settings-uninstalling-light-en.png"}) {
        EXPECT_TRUE(first.exists(name)) << name;
    }
    EXPECT_EQ(differing(first, second), std::vector<std::string>{});
}

TEST_F(StableRender, TheComparisonSeesTheTimesOfAClockThatMoves) {
    const auto scenes = [](const QDir& into) { return saveConnectionPageScreenshots(into, "-en", platform::runtime::Clock::system()); };
    const Date started = Date::now();
    const QDir first = render("first", scenes);
    ASSERT_TRUE(aSecondHasPassed(started));
    const QDir second = render("second", scenes);
    const std::vector<std::string> changed = differing(first, second);
    EXPECT_NE(std::find(changed.begin(), changed.end(), "connections-page-en.png"), changed.end());
}

} // namespace
} // namespace muvelo
