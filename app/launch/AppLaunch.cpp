#include "app/launch/AppLaunch.h"

#include "app/activity/ActivityLogger.h"
#include "app/diagnostics/CoreLogFile.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LaunchAlerts.h"
#include "app/launch/SystemHostApp.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/shell/SingleInstance.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/provider/SystemHostUnit.h"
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
    // the app drives it rather than start its own; one installed for this user is theirs also while it
    // does not answer (stopped, or killed and not yet back).
    if (pp::installedSystemHostOfThisUser()) {
        extensionPlatform.chooseSystemHost();
        AppLog::extension().notice("The system host is installed for this user: the app drives it");
    } else if (pp::connectToServingHost(systemHostSocket) == pp::HostMode::system) {
        extensionPlatform.chooseSystemHost();
        AppLog::extension().notice("MuveloCore runs as the system host for this user: the app drives it");
    }
    extensionPlatform.noteLaunched();
    platform::provider::SystemExtensionConfiguration host;
    host.coreExecutable = coreExecutable;
    host.coreArguments = {"--source=local"};
    // This copy's own setup program installs and removes the system host, through pkexec.
    host.hostSetupExecutable = coreExecutable.substr(0, coreExecutable.find_last_of('/') + 1) + pp::hostSetupProgramName;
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
                     bool trayAvailable, DataPlaneHeartbeatTargets probeTargets, MainActor actor)
    : coreExecutable_(coreExecutable),
      manager_(launchManager(extensionPlatform_, coreExecutable, systemHostSocket, activity_, recoveryHold_)),
      notifier_(UserNotifier::desktop(notificationCenter_, actor)),
      configuration_(std::make_unique<AppGraph>(*manager_, extensionPlatform_, activity_, *notifier_, application, actor,
                                                std::move(probeTargets))) {
    services_ = std::make_unique<LiveLaunchServices>(*configuration_);
    app_ = std::make_unique<MuveloApp>(*services_, *configuration_);
    scenes_ = std::make_unique<AppScenes>(*app_, trayAvailable);
    delegate_ = std::make_unique<AppDelegate>(*scenes_, notificationCenter_);
    // Installed for this user, the system host takes requests only from its own copy of the app: this
    // one ends the MuveloCore it started itself and reopens as that copy.
    extensionPlatform_.setSystemHostInstalledHandler([this] {
        const auto copy = systemHostAppToRunInstead(QCoreApplication::applicationVersion().toStdString());
        if (!copy) return;
        AppLog::extension().notice("The system host is installed: Muvelo reopens as its copy " + *copy);
        extensionPlatform_.endUserHostLeftBehind([copy = *copy](bool) { (void)relaunchAs(copy); });
    });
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
    panelTray_ = std::make_unique<StatusNotifierTray>(*scenes_, configuration_->actor().executor());
    // Least version: the dashboard's install button completes it. Until then every launch asks for
    // MuveloCore's host (this copy's MuveloCore beside the app, with the local source); one already
    // running is only read.
    if (platform::system::pathExists(coreExecutable_)) manager_->requests().requestInstallAtLaunch();
    scenes_->showMainWindow();
}

void AppLaunch::terminate() {
    panelTray_.reset();
    delegate_->applicationWillTerminate();
}

} // namespace muvelo
