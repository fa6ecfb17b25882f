// A cold launch of the app to its first shown main window, on Qt's offscreen platform, against a bare Qt
// window program of the same build. Each iteration starts a fresh process of this program, which runs
// either the app's launch (MuveloApp over the live services, its scenes and delegate) or a bare
// QMainWindow, and exits as soon as that window has been shown. Goal: the launch costs at most 3x the
// bare window.
//
//   bench_applaunch                 the two benchmarks and their ratio
//   bench_applaunch --launch app    one launch (what each iteration runs)
#include "BenchSupport.h"

#include "app/activity/ActivityLogger.h"
#include "app/extension/ExtensionManager.h"
#include "app/extension/LiveExtensionPlatform.h"
#include "app/launch/AppDelegate.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "app/launch/LiveLaunchServices.h"
#include "app/launch/MuveloApp.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/LaunchRecoveryHold.h"
#include "app/window/DesktopNotificationCenter.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/Executor.h"
#include "platform/system/AppInstance.h"
#include "platform/system/ProcessRunner.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <cstring>
#include <memory>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace {

using namespace muvelo;

// The live services, but run from the build folder and without touching a running copy's lock.
class BenchLaunchServices : public LiveLaunchServices {
public:
    using LiveLaunchServices::LiveLaunchServices;
    bool isTestHost() override { return true; }
    bool isRunningFromInstallLocation() override { return true; }
};

// Ends the process's event loop once `window` has been shown.
void quitWhenShown(QWidget& window) {
    struct Watcher : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Show) QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            return false;
        }
    };
    window.installEventFilter(new Watcher);
}

int launch(int argc, char** argv, const std::string& what) {
    int qtArgc = 3;
    char name[] = "bench_applaunch", option[] = "-platform", platform[] = "offscreen";
    char* qtArgv[] = {name, option, platform, nullptr};
    (void)argc;
    (void)argv;
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (what == "bare") {
        QMainWindow window;
        window.resize(860, 646);
        quitWhenShown(window);
        window.show();
        return QApplication::exec();
    }
    MainActorExecutor::install(&application);
    AppLanguage::applyToApplication();
    DesktopNotificationCenter notificationCenter;
    std::unique_ptr<UserNotifier> notifier = UserNotifier::desktop(notificationCenter, MainActor::current());
    ActivityLogger activity;
    LaunchRecoveryHold recoveryHold;
    LiveExtensionPlatform extensionPlatform;
    ExtensionManager manager(extensionPlatform, platform::defaults::UserDefaults::standard(), activity,
                             recoveryHold);
    AppGraph configuration(manager, extensionPlatform, activity, *notifier, application, MainActor::current());
    BenchLaunchServices services(configuration);
    MuveloApp app(services, configuration);
    AppScenes scenes(app, false);
    AppDelegate delegate(scenes, notificationCenter);
    delegate.applicationDidFinishLaunching();
    quitWhenShown(scenes.mainWindow());
    scenes.showMainWindow();
    int status = QApplication::exec();
    delegate.applicationWillTerminate();
    // As main() ends: no worker runs on into the app's objects or the statics exit destroys.
    platform::runtime::stopSharedExecutors();
    return status;
}

void coldLaunch(benchmark::State& state, const char* what) {
    const std::string self = platform::system::ownExecutablePath();
    for (auto _ : state) {
        auto result = platform::system::ProcessRunner::run(self, {"--launch", what},
                                                           platform::system::CapturedStream::standardOutput,
                                                           std::chrono::seconds(60));
        if (result.exitCode != 0) {
            state.SkipWithError("the launch did not end by itself");
            return;
        }
    }
}

void BM_AppColdLaunchToWindow(benchmark::State& state) { coldLaunch(state, "app"); }
void BM_BareQtWindowColdLaunch(benchmark::State& state) { coldLaunch(state, "bare"); }

BENCHMARK(BM_AppColdLaunchToWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareQtWindowColdLaunch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--launch") == 0) return launch(argc, argv, argv[2]);
    // The launches open their stores and user defaults on disk: in a folder of the run's own, never the
    // user's. The first launch makes them; the others open what it left, as a launch does.
    char pattern[] = "/tmp/muvelo-bench-XXXXXX";
    const std::string scratch = ::mkdtemp(pattern);
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
        const std::string folder = scratch + "/" + variable;
        ::mkdir(folder.c_str(), 0700);
        ::setenv(variable, folder.c_str(), 1);
    }
    muvelo::bench::RatioReporter reporter(muvelo::bench::Ratios{{"BM_AppColdLaunchToWindow/min_time:2.000/real_time",
                                           "BM_BareQtWindowColdLaunch/min_time:2.000/real_time"}});
    const int status = muvelo::bench::runBenchmarks(argc, argv, &reporter);
    platform::system::ProcessRunner::run("/bin/rm", {"-rf", scratch}, platform::system::CapturedStream::standardOutput,
                                         std::chrono::seconds(60));
    return status;
}
