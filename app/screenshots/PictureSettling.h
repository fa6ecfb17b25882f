#pragma once

// What makes a picture of the app the same on every render of one tree: a window is drawn once it has
// settled (laid out, on screen at its own size, active with its first focus where it takes focus, its
// motions at their end and its busy indicators at their first frame), and the run's surroundings hold
// still (the pointer away from every window, text cursors that do not blink).

#include <QPoint>

#include <functional>

class QDir;
class QString;
class QWidget;

namespace muvelo {

// Holds the surroundings still while it lives; what it changed is put back after.
class StillSurroundings {
public:
    StillSurroundings();
    ~StillSurroundings();
    StillSurroundings(const StillSurroundings&) = delete;
    StillSurroundings& operator=(const StillSurroundings&) = delete;

private:
    int cursorFlashTime_;
    QPoint pointer_;
};

// Waits (within a few seconds for each step) until the window of `widget` has settled.
void settleForPicture(QWidget& widget);

// Settles `widget`, then saves its picture as "<name>.png" in `folder`.
bool saveSettledPicture(QWidget& widget, const QDir& folder, const QString& name);

// Handles the events that come within `milliseconds`, asleep while none is due: the pause a picture
// leaves for work that lands a little later.
void processEventsFor(int milliseconds);
// Shows `widget`, leaves it that pause of 300 ms, saves it as "<name>.png" in `folder` and hides it again.
bool saveShownPicture(QWidget& widget, const QDir& folder, const QString& name);

// Handles what a scene's last step posted, a few short rounds.
void settleScene();
// Handles events until `done` holds or `milliseconds` have passed.
void waitForScene(const std::function<bool()>& done, int milliseconds);
// Lets the scene's last step land, then saves `widget` settled as "<name>.png" in `folder`.
bool saveScenePicture(QWidget& widget, const QDir& folder, const QString& name);

} // namespace muvelo
