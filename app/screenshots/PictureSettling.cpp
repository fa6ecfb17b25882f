#include "app/screenshots/PictureSettling.h"

#include <QAbstractAnimation>
#include <QAnimationGroup>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <functional>

namespace muvelo {

namespace {

// Long enough for a machine busy with other work; a step that does not come by then is drawn as it is.
constexpr int stepMilliseconds = 5000;

// Handles what is already due: posted layouts, polishes, queued calls and the timers that have come.
void handleDue() {
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents(QEventLoop::AllEvents);
    }
}

// Handles events, asleep while none comes, until `done` holds or the step's time has passed.
bool waitUntil(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    // Wakes the wait now and then, so that a condition that no event announces is looked at again.
    QTimer wake;
    wake.start(10);
    while (!done()) {
        if (waited.elapsed() >= stepMilliseconds) return false;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A window the desktop makes active when it opens: not a menu, a popup or a tooltip, nor one that
// shows without taking the focus.
bool takesActivation(const QWidget& window) {
    switch (window.windowType()) {
    case Qt::Window:
    case Qt::Dialog:
    case Qt::Sheet:
        break;
    default:
        return false;
    }
    return !window.testAttribute(Qt::WA_ShowWithoutActivating) && !window.windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus);
}

// Ends every motion under `root` that has an end, and holds every endless one (a busy indicator's) at its
// first frame. Returns whether any motion was still running.
bool stillAnimations(QObject& root) {
    QList<QPointer<QAbstractAnimation>> found;
    for (QAbstractAnimation* animation : root.findChildren<QAbstractAnimation*>()) found.append(animation);
    bool moving = false;
    for (const QPointer<QAbstractAnimation>& animation : found) {
        // A group's parts follow the group; a part gone with its ended group is skipped.
        if (!animation || animation->group() != nullptr || animation->state() == QAbstractAnimation::Stopped) continue;
        if (animation->totalDuration() < 0) {
            if (animation->state() == QAbstractAnimation::Running) animation->pause();
            if (animation && animation->currentTime() != 0) animation->setCurrentTime(0);
            continue;
        }
        moving = true;
        animation->setCurrentTime(animation->totalDuration());
        if (animation && animation->state() != QAbstractAnimation::Stopped) animation->stop();
    }
    return moving;
}

} // namespace

StillSurroundings::StillSurroundings()
    : cursorFlashTime_(QGuiApplication::styleHints()->cursorFlashTime()), pointer_(QCursor::pos()) {
    // A blinking cursor is drawn or not as the moment of the picture falls; one that stays is drawn always.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    // The pointer in a corner of the screen: no button or row is drawn hovered because a window opened
    // under the pointer.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QPoint corner = screen->geometry().bottomRight();
        QCursor::setPos(screen, corner);
        waitUntil([&] { return QCursor::pos(screen) == corner; });
    }
}

StillSurroundings::~StillSurroundings() {
    QGuiApplication::styleHints()->setCursorFlashTime(cursorFlashTime_);
    QCursor::setPos(pointer_);
}

void settleForPicture(QWidget& widget) {
    QWidget& window = *widget.window();
    handleDue();
    if (window.isVisible()) {
        // A grab before the display server has shown the window can find it at the size every new window
        // starts with (640 × 480) rather than its own.
        QWindow* handle = window.windowHandle();
        waitUntil([&] { return handle == nullptr || handle->isExposed(); });
        const QSize own = window.size().expandedTo(window.minimumSize()).boundedTo(window.maximumSize());
        if (own != window.size()) {
            window.resize(own);
            handleDue();
        }
        // Active, as a window is when it opens, with its first focus drawn: the display server makes it
        // active some time after it is shown.
        if (takesActivation(window) && !window.isActiveWindow() && QGuiApplication::focusWindow() != handle) {
            window.activateWindow();
            waitUntil([&] { return window.isActiveWindow() || QGuiApplication::focusWindow() == handle; });
        }
    }
    // A motion's end may start another (a banner's, once the page it enters has laid out).
    for (int round = 0; round < 10 && stillAnimations(window); ++round) handleDue();
    handleDue();
}

bool saveSettledPicture(QWidget& widget, const QDir& folder, const QString& name) {
    settleForPicture(widget);
    return widget.grab().save(folder.filePath(name + ".png"), "PNG");
}

void processEventsFor(int milliseconds) {
    QTimer end;
    end.setSingleShot(true);
    end.start(milliseconds);
    while (end.isActive()) QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool saveShownPicture(QWidget& widget, const QDir& folder, const QString& name) {
    widget.show();
    processEventsFor(300);
    const bool saved = saveSettledPicture(widget, folder, name);
    widget.hide();
    return saved;
}

void settleScene() {
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void waitForScene(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < milliseconds) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

bool saveScenePicture(QWidget& widget, const QDir& folder, const QString& name) {
    settleScene();
    return saveSettledPicture(widget, folder, name);
}

} // namespace muvelo
