#pragma once

// Header-only; include as "tests/support/QtWaits.h". Waits on this thread's Qt event loop for a state,
// never for a stretch of time: the moment a check that something did not happen may be made, and a
// window's exposure or activation with the patience of the other waits, not Qt's five seconds.

#include "tests/support/QtApplication.h"

#include <QObject>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <chrono>

namespace muvelo::testsupport {

// Runs the event loop until a zero-time timer queued now has fired. A widget's later reaction comes
// from the loop through a zero-time timer or a posted event, which the loop runs in the order they
// were queued: whatever was queued before this has run too. False only after the usual limit.
inline bool queuedEventsHaveRun() {
    qtApplication();
    QObject context;
    bool fired = false;
    QTimer::singleShot(0, &context, [&fired] { fired = true; });
    return eventuallyProcessingEvents([&fired] { return fired; });
}

inline constexpr int windowWaitMilliseconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(eventuallyLimit).count());

inline bool windowExposed(QWidget& widget) { return QTest::qWaitForWindowExposed(&widget, windowWaitMilliseconds); }
inline bool windowActive(QWidget& widget) { return QTest::qWaitForWindowActive(&widget, windowWaitMilliseconds); }

} // namespace muvelo::testsupport
