// The desktop app's entry: the application object, the main actor, the launch, the scenes, the
// delegate, then the event loop until quit.
//
//   Muvelo [-appLanguage system|en|zh-Hans] [-MuveloScreenshots <folder>]
//
// "-appLanguage" sets the interface language for this run (over the one saved in the user defaults). "-MuveloScreenshots" saves a picture of
// every page, menu and alert that exists in both languages into the folder and ends the app.

#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/health/HeartbeatService.h"
#include "app/health/ProxyStartupService.h"
#include "app/launch/AppDelegate.h"
#include "app/launch/AppScenes.h"
#include "app/launch/ConfigurationWiring.h"
#include "app/launch/ExtensionWiring.h"
#include "app/launch/HealthWiring.h"
#include "app/launch/KillSwitchWiring.h"
#include "app/launch/LiveLaunchServices.h"
#include "app/launch/MuveloApp.h"
#include "app/launch/Screenshots.h"
#include "app/launch/SettingsWiring.h"
#include "app/launch/StatusNotifierTray.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/shell/SingleInstance.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AppInstance.h"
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
    std::optional<std::string> screenshots = argumentValue(argc, argv, "-MuveloScreenshots");

    MainActorExecutor::install(&application);
    AppLanguage::applyToApplication();

    // The extension manager's host is this copy's MuveloCore, beside the app.
    {
        const std::string self = platform::system::ownExecutablePath();
        platform::provider::SystemExtensionConfiguration host;
        host.coreExecutable = self.substr(0, self.find_last_of('/') + 1) + "MuveloCore";
        host.coreArguments = {"--source=local"};
        host.bundledVersion = MUVELO_VERSION;
        host.bundledShortVersion = MUVELO_VERSION;
        LiveExtensionPlatform::shared().configureHost(std::move(host));
    }
    wireExtensionManager(ExtensionManager::shared(), ProxyStartupService::shared(), HeartbeatService::shared());
    LiveConfiguration& configuration = wireConfiguration(ExtensionManager::shared(), ProxyStartupService::shared());
    wireKillSwitch(configuration);
    wireSettings(configuration, application);

    LiveLaunchServices services(configuration);
    MuveloApp app(services, configuration);
    AppScenes scenes(app, QSystemTrayIcon::isSystemTrayAvailable());
    AppDelegate delegate(scenes);
    delegate.applicationDidFinishLaunching();
    liveHealth(configuration).startCrashContext();
    if (SingleInstance* instance = services.singleInstance()) {
        // A later copy's request brings this one forward, its main window included.
        QObject::connect(instance, &SingleInstance::activationRequested, &scenes, &AppScenes::showMainWindow);
    }

    int status = 0;
    if (screenshots) {
        status = saveScreenshots(scenes, *screenshots) ? 0 : 1;
    } else {
        // The panel's tray where it hosts status notifier items, also one that starts after the app.
        StatusNotifierTray panelTray(scenes, MainActor::current().executor());
        // Least version: the dashboard's install button completes it. Until then every launch asks for
        // MuveloCore's host (this copy's MuveloCore beside the app, with the local source); one already
        // running is only read.
        std::string self = platform::system::ownExecutablePath();
        std::string core = self.substr(0, self.find_last_of('/') + 1) + "MuveloCore";
        if (platform::system::pathExists(core)) ExtensionManager::shared().requests().requestInstall();
        scenes.showMainWindow();
        status = QApplication::exec();
    }
    delegate.applicationWillTerminate();
    platform::runtime::stopSharedExecutors();
    return status;
}
