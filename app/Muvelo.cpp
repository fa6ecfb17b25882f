// The desktop app's entry: the application object, the main actor, the launch, the scenes, the
// delegate, then the event loop until quit.
//
//   Muvelo [-appLanguage system|en|zh-Hans] [-MuveloScreenshots <folder>]
//
// "-appLanguage" sets the interface language for this run (over the one saved in the user defaults). "-MuveloScreenshots" saves a picture of
// every page, menu and alert that exists in both languages into the folder and ends the app.

#include "app/diagnostics/CoreLogFile.h"
#include "app/launch/AppLaunch.h"
#include "app/launch/SystemHostApp.h"
#include "app/screenshots/PictureClock.h"
#include "app/screenshots/PictureProbeFixture.h"
#include "app/screenshots/Screenshots.h"
#include "app/shell/AppIcon.h"
#include "platform/provider/HostPaths.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AppInstance.h"
#include "platform/system/CrashRecords.h"
#include "platform/system/FileRead.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <optional>
#include <string>

namespace {

std::optional<std::string> argumentValue(int argc, char** argv, std::string_view name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return std::string(argv[i + 1]);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    using namespace muvelo;
    // The system host installed for this user takes requests only from its own copy of the app: this
    // copy becomes that one when it is of the same version.
    if (!argumentValue(argc, argv, "-MuveloScreenshots")) {
        if (const auto copy = systemHostAppToRunInstead(MUVELO_VERSION)) (void)platform::system::runInstead(*copy, argv);
    }
    // A fatal signal leaves a short record (the signal and the call stack) in this user's crash folder,
    // beside MuveloCore's, with a name of the app's own that the harvester of MuveloCore's records skips.
    if (const auto folder = platform::system::crashRecordFolder())
        platform::system::installCrashRecordWriter(*folder, "com.ravik.Muvelo-", MUVELO_VERSION);
    std::optional<std::string> screenshots = argumentValue(argc, argv, "-MuveloScreenshots");
    // Where the app's lines do not go to the journal (started from a shell, say), they go to a log file
    // of its own as well, which a diagnostics report carries beside MuveloCore's.
    if (!screenshots) CoreLogFile::keepAppLines(CoreLogFile::ofApp());
    // The user defaults with this run's arguments on top ("-appLanguage zh-Hans" wins over the file).
    platform::defaults::UserDefaults::installStandard(std::vector<std::string>(argv, argv + argc));
    QApplication application(argc, argv);
    QApplication::setApplicationName("Muvelo");
    QApplication::setApplicationVersion(MUVELO_VERSION);
    QApplication::setWindowIcon(muveloIcon());
    // The desktop entry scripts/run installs: the desktop takes its name and icon for the windows.
    QGuiApplication::setDesktopFileName(QStringLiteral("muvelo"));
    // Closing the main window leaves the app running in the tray (or reachable from its desktop entry).
    QApplication::setQuitOnLastWindowClosed(false);

    const MainActor actor = MainActorExecutor::install(&application);
    AppLanguage::applyToApplication();

    // Pictures probe a listener on loopback, never the public hosts, and their pages tell the time of
    // one fixed instant.
    std::optional<PictureProbeFixture> pictureProbes;
    PictureClock pictureClock;
    if (screenshots) pictureProbes.emplace();
    // MuveloCore's host is this copy's MuveloCore, beside the app.
    const std::string self = platform::system::ownExecutablePath();
    AppLaunch launch(application, self.substr(0, self.find_last_of('/') + 1) + "MuveloCore",
                     platform::provider::HostPaths::forMode(platform::provider::HostMode::system).controlSocket,
                     QSystemTrayIcon::isSystemTrayAvailable(), pictureProbes ? pictureProbes->targets() : DataPlaneHeartbeatTargets{},
                     screenshots ? MainActor(actor.executor(), pictureClock) : actor);

    int status = 0;
    if (screenshots) {
        status = saveScreenshots(launch.scenes(), *screenshots) ? 0 : 1;
    } else {
        launch.openForUse();
        // A logout or `kill` ends the event loop, so the termination steps below run.
        launch.scenes().endOnStopSignals();
        status = QApplication::exec();
    }
    launch.terminate();
    pictureProbes.reset();
    platform::runtime::stopSharedExecutors();
    return status;
}
