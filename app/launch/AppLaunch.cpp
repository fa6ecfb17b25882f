#include "app/launch/AppLaunch.h"

#include "app/activity/ActivityLogger.h"
#include "app/diagnostics/CoreLogFile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppGraph.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/shell/SingleInstance.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/TunnelManager.h"
#include "platform/system/FileRead.h"

#include <QCoreApplication>
#include <QObject>

#include <utility>

namespace muvelo {

namespace {

// The extension manager's host is this copy's MuveloCore, set before the manager's first state check.
std::unique_ptr<ExtensionManager> launchManager(LiveExtensionPlatform& extensionPlatform, const std::string& coreExecutable,
                                                const std::string& systemHostSocket, ActivityLogger& activity,
                                                LaunchRecoveryHold& recoveryHold) {
    namespace pp = platform::provider;
    // A system host root runs for this user is the one whose transparent capture can hold kill-switch apps:
    // the app drives it rather than start its own.
    if (pp::connectToServingHost(systemHostSocket) == pp::HostMode::system) {
        AppLog::extension().notice("MuveloCore runs as the system host for this user: the app drives it");
    }
    platform::provider::SystemExtensionConfiguration host;
    host.coreExecutable = coreExecutable;
    host.coreArguments = {"--source=local"};
    // Beside the configuration it saves: where the diagnostics read it and a failed start's words are.
    host.coreLogFile = CoreLogFile::ofUserHost();
    // The version main() gave the application object.
    host.bundledVersion = QCoreApplication::applicationVersion().toStdString();
    host.bundledShortVersion = host.bundledVersion;
    extensionPlatform.configureHost(std::move(host));
    return std::make_unique<ExtensionManager>(extensionPlatform, platform::defaults::UserDefaults::standard(), activity, recoveryHold);
}

} // namespace

AppLaunch::AppLaunch(QApplication& application, const std::string& coreExecutable, const std::string& systemHostSocket,
                     bool trayAvailable, DataPlaneHeartbeatTargets probeTargets)
    : coreExecutable_(coreExecutable),
      manager_(launchManager(extensionPlatform_, coreExecutable, systemHostSocket, activity_, recoveryHold_)),
      notifier_(UserNotifier::desktop(notificationCenter_, MainActor::current())),
      configuration_(std::make_unique<AppGraph>(*manager_, extensionPlatform_, activity_, *notifier_, application, MainActor::current(),
                                                std::move(probeTargets))) {
    services_ = std::make_unique<LiveLaunchServices>(*configuration_);
    app_ = std::make_unique<MuveloApp>(*services_, *configuration_);
    scenes_ = std::make_unique<AppScenes>(*app_, trayAvailable);
    delegate_ = std::make_unique<AppDelegate>(*scenes_, notificationCenter_);
    delegate_->applicationDidFinishLaunching();
    configuration_->health().startCrashContext();
    if (SingleInstance* instance = services_->singleInstance()) {
        // A later copy's request brings this one forward, its main window included.
        QObject::connect(instance, &SingleInstance::activationRequested, scenes_.get(), &AppScenes::showMainWindow);
    }
}

AppLaunch::~AppLaunch() {
    panelTray_.reset();
    delegate_.reset();
    scenes_.reset();
    app_.reset();
    services_.reset();
    configuration_.reset();
}

void AppLaunch::openForUse() {
    // The panel's tray where it hosts status notifier items, also one that starts after the app.
    panelTray_ = std::make_unique<StatusNotifierTray>(*scenes_, MainActor::current().executor());
    // Least version: the dashboard's install button completes it. Until then every launch asks for
    // MuveloCore's host (this copy's MuveloCore beside the app, with the local source); one already
    // running is only read.
    if (platform::system::pathExists(coreExecutable_)) manager_->requests().requestInstall();
    scenes_->showMainWindow();
}

void AppLaunch::terminate() {
    panelTray_.reset();
    delegate_->applicationWillTerminate();
}

} // namespace muvelo
