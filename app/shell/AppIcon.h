#pragma once

// The app's icon, drawn: the window's, the desktop entry's images and the tray's four states. The
// scalable file installed beside the images (app/desktop/muvelo.svg) draws the same shapes.

#include <QIcon>
#include <QImage>

class QPainter;

namespace muvelo {

enum class AppIconState {
    // The app itself: the window and the desktop's menu.
    plain,
    // The tray, after MuveloCore's state: running, not running, failed, and stopped outside the app
    // (it is there, only not running, until the user starts it again).
    running,
    stopped,
    failed,
    stoppedOutside,
};

// Paints the icon into the square (0, 0, side, side).
void paintAppIcon(QPainter& painter, qreal side, AppIconState state);
// The icon as an image of `side` x `side` pixels (ARGB32, premultiplied).
QImage appIconImage(int side, AppIconState state);
// The sizes the desktop entry's images and the tray's pixmaps come in.
inline constexpr int appIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

QIcon muveloIcon(AppIconState state = AppIconState::plain);

} // namespace muvelo
