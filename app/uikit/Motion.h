#pragma once

// The kit's small motions: a hover wash that eases in and out, and transitions that move a view in from
// (out to) an edge while it fades. Each runs on a Qt animation owned by the view it moves; tests drive an
// animation's clock with setCurrentTime, and pictures of the app call finishTransitions first.

#include <QEasingCurve>
#include <QGraphicsEffect>
#include <QObject>
#include <QPointF>
#include <QVariantAnimation>

class QWidget;

namespace muvelo {

// A view's hover level, 0 (pointer away) to 1 (pointer over), eased towards the pointer's state. A child
// of `target`, which it repaints as the level moves.
class HoverFade : public QObject {
    Q_OBJECT
public:
    static constexpr int durationMs = 120;

    explicit HoverFade(QWidget& target);

    double level() const noexcept { return level_; }
    bool isHovered() const noexcept { return hovered_; }
    // Eases from the level now to the new state's (a change midway turns back from where it is).
    void setHovered(bool hovered);
    QVariantAnimation& animation() noexcept { return *animation_; }

private:
    QWidget& target_;
    QVariantAnimation* animation_;
    double level_ = 0;
    bool hovered_ = false;
};

// Paints its widget shifted by `shift` (clipped to the widget's own bounds) at `opacity`.
class SlideFadeEffect : public QGraphicsEffect {
    Q_OBJECT
public:
    explicit SlideFadeEffect(QObject* parent = nullptr);
    void setState(QPointF shift, double opacity);
    QPointF shift() const noexcept { return shift_; }
    double opacity() const noexcept { return opacity_; }

protected:
    void draw(QPainter* painter) override;

private:
    QPointF shift_;
    double opacity_ = 1;
};

// How long a banner or a page step takes to come or go.
struct Transition {
    int durationMs;
    QEasingCurve curve;
};

// A notice's insertion and removal: moving in from (out to) the top edge with a fade.
inline const Transition bannerTransition{350, QEasingCurve::InOutQuad};
// The onboarding steps' change.
inline const Transition stepTransition{300, QEasingCurve::InOutQuad};

// Shows `widget` at once; while its window is on screen it then moves in from `from` (a shift, in
// points, from its place) and fades in. Returns the animation, or null when nothing moves.
QVariantAnimation* enterMoving(QWidget& widget, QPointF from, const Transition& transition);

// A picture of `widget` where it stands, which moves to `to` and fades out, then goes away. In a box
// layout the picture takes the widget's place and gives its height back as it leaves. Call before hiding
// or deleting the widget; null (and nothing shown) when its window is not on screen.
QVariantAnimation* leaveMoving(QWidget& widget, QPointF to, const Transition& transition);

// Shows or hides a banner with the top-edge transition; the widget's visibility changes at once.
void setBannerShown(QWidget& banner, bool shown);

// Runs every transition under `root` to its end, so that a picture shows the settled page.
void finishTransitions(QObject& root);

} // namespace muvelo
