#pragma once

// What the catalogue walks share: the whole screenshot catalogue of the running app, in English, with
// `watcher` filtering every event of the application while it is drawn.

#include "app/launch/AppScenes.h"
#include "app/launch/MuveloApp.h"
#include "app/onboarding/OnboardingView.h"
#include "app/screenshots/Screenshots.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <QObject>

namespace muvelo::cataloguewalk {

// Whether every picture was saved.
inline bool walkTheCatalogue(QObject& watcher) {
    testsupport::isolateUserFolders();
    QApplication& application = testsupport::qtApplication();
    MainActorExecutor::install(&application);
    platform::defaults::UserDefaults::standard().set(onboardingCompletedKey, true);
    testsupport::QuietLaunchServices services;
    testsupport::TestConfiguration appConfiguration(MainActor::current(), testsupport::TestConfiguration::Lifetime::process);
    MuveloApp app(services, *appConfiguration);
    AppScenes scenes(app, false);
    testsupport::TempDir folder;
    application.installEventFilter(&watcher);
    const bool saved = saveScreenshots(scenes, folder.path() + "/pictures", {AppLanguage::english});
    application.removeEventFilter(&watcher);
    scenes.mainWindow().close();
    return saved;
}

} // namespace muvelo::cataloguewalk
