#pragma once

// Header-only; include as "tests/support/QtApplication.h". The app's tests run their windows on Qt's
// offscreen platform, chosen here on the command line so that nothing depends on a display.

#include "tests/support/Eventually.h"
#include "tests/support/PrivateUserFolders.h"

#include <QApplication>

#include <chrono>

namespace muvelo::testsupport {

// The one application object of a test program, made on first use and kept until the process ends.
inline QApplication& qtApplication() {
    static int argc = 3;
    static char name[] = "muvelo-tests";
    static char option[] = "-platform";
    static char platform[] = "offscreen";
    static char* argv[] = {name, option, platform, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Runs the Qt event loop of this thread until `condition` holds (at most `limit`); returns whether it held.
template <class Condition>
bool eventuallyProcessingEvents(Condition condition, std::chrono::steady_clock::duration limit = eventuallyLimit) {
    qtApplication();
    return eventually(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            return condition();
        },
        limit);
}

} // namespace muvelo::testsupport
