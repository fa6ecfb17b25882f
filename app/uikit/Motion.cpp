/*
 * Runs the hover fade and the enter and leave transitions on Qt animations. An entering widget is
 * shown at once and painted through a temporary effect that is removed at the end; a leaving one
 * is replaced by a picture of itself, so the real widget can be hidden or deleted straight away.
 * Transitions share an object name, by which a newer one stops an older one on the same widget and
 * finishTransitions finds those still running. Cleanup hangs on the finished signal, so it runs
 * when a transition reaches its end.
 */
#include "app/uikit/Motion.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <cmath>
#include <utility>

namespace muvelo {

namespace {

// What finishTransitions looks for, so that other animations (a chevron's turn, a scroll) are left alone.
const char* const transitionName = "muveloTransition";

// Progress runs from 0 to 1 and the callers turn it into shift, opacity or height. The owner is
// the animation's parent, so the animation dies with it.
QVariantAnimation* makeTransition(QObject& owner, const Transition& transition) {
    auto* animation = new QVariantAnimation(&owner);
    animation->setObjectName(transitionName);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(transition.durationMs);
    animation->setEasingCurve(transition.curve);
    return animation;
}

// A transition already moving this widget stops where it is: the newest one wins.
void stopTransitionsOf(QWidget& widget) {
    for (QVariantAnimation* running : widget.findChildren<QVariantAnimation*>(transitionName, Qt::FindDirectChildrenOnly)) {
        // Stopping midway does not emit finished, so the old effect stays on the widget until the
        // caller replaces or removes it. The animation deletes itself later, not inside this loop.
        running->stop();
    }
}

// The box layout under `layout` that holds `widget` directly, and where.
std::pair<QBoxLayout*, int> boxHolding(QLayout& layout, const QWidget& widget) {
    for (int i = 0; i < layout.count(); ++i) {
        QLayoutItem* item = layout.itemAt(i);
        if (item == nullptr) continue;
        if (item->widget() == &widget) {
            auto* box = qobject_cast<QBoxLayout*>(&layout);
            // A widget held by another kind of layout, such as a grid, gives null and -1, the same
            // answer as one that is not found.
            return {box, box != nullptr ? i : -1};
        }
        if (QLayout* nested = item->layout()) {
            if (auto found = boxHolding(*nested, widget); found.first != nullptr) return found;
        }
    }
    return {nullptr, -1};
}

} // namespace

HoverFade::HoverFade(QWidget& target) : QObject(&target), target_(target), animation_(new QVariantAnimation(this)) {
    animation_->setDuration(durationMs);
    animation_->setEasingCurve(QEasingCurve::OutQuad);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        level_ = value.toDouble();
        target_.update();
    });
}

void HoverFade::setHovered(bool hovered) {
    if (hovered == hovered_) return;
    hovered_ = hovered;
    animation_->stop();
    const double end = hovered ? 1.0 : 0.0;
    // An unseen target jumps to the end level, so it does not start fading when it is shown later.
    if (!target_.isVisible()) {
        level_ = end;
        target_.update();
        return;
    }
    // Starting from the present level avoids a jump: if the pointer leaves at 0.4, the level runs
    // from 0.4 to 0, still over the full duration.
    animation_->setStartValue(level_);
    animation_->setEndValue(end);
    animation_->start();
}

SlideFadeEffect::SlideFadeEffect(QObject* parent) : QGraphicsEffect(parent) {}

void SlideFadeEffect::setState(QPointF shift, double opacity) {
    shift_ = shift;
    opacity_ = opacity;
    update();
}

void SlideFadeEffect::draw(QPainter* painter) {
    QPoint offset;
    const QPixmap picture = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    painter->save();
    // The clip stays at the widget's own bounds while the picture is shifted, so the part moved
    // past an edge is cut off instead of painting over neighbours.
    painter->setClipRect(sourceBoundingRect(Qt::LogicalCoordinates));
    painter->setOpacity(opacity_);
    painter->drawPixmap(QPointF(offset) + shift_, picture);
    painter->restore();
}

QVariantAnimation* enterMoving(QWidget& widget, QPointF from, const Transition& transition) {
    stopTransitionsOf(widget);
    widget.show();
    // Off screen there is nothing to see; another effect on the widget is not replaced.
    if (!widget.isVisible() || (widget.graphicsEffect() != nullptr && qobject_cast<SlideFadeEffect*>(widget.graphicsEffect()) == nullptr)) {
        return nullptr;
    }
    auto* effect = new SlideFadeEffect();
    // The starting state is set before the effect is attached, so the widget is not painted once
    // in full at its final place.
    effect->setState(from, 0);
    // The widget takes ownership of the effect and deletes the one it had.
    widget.setGraphicsEffect(effect);
    QVariantAnimation* animation = makeTransition(widget, transition);
    QPointer<SlideFadeEffect> moving(effect);
    QObject::connect(animation, &QVariantAnimation::valueChanged, effect, [moving, from](const QVariant& value) {
        const double t = value.toDouble();
        if (moving) moving->setState(from * (1 - t), t);
    });
    QPointer<QWidget> target(&widget);
    QObject::connect(animation, &QAbstractAnimation::finished, &widget, [target, moving] {
        // Only this transition's own effect is removed; one attached since then stays.
        if (target && moving && target->graphicsEffect() == moving) target->setGraphicsEffect(nullptr);
    });
    // The returned animation deletes itself once it stops, so a caller must not keep a bare
    // pointer past that.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

QVariantAnimation* leaveMoving(QWidget& widget, QPointF to, const Transition& transition) {
    QWidget* parent = widget.parentWidget();
    if (parent == nullptr || !widget.isVisible() || widget.width() <= 0 || widget.height() <= 0) return nullptr;
    stopTransitionsOf(widget);
    if (widget.graphicsEffect() != nullptr && qobject_cast<SlideFadeEffect*>(widget.graphicsEffect()) != nullptr) {
        // A half-run entrance is dropped before the grab, or the picture would be taken shifted
        // and faded.
        widget.setGraphicsEffect(nullptr);
    }
    auto* picture = new QLabel(parent);
    picture->setObjectName("transitionPicture");
    picture->setAttribute(Qt::WA_TransparentForMouseEvents);
    picture->setPixmap(widget.grab());
    const QSize size = widget.size();
    auto [box, index] = parent->layout() != nullptr ? boxHolding(*parent->layout(), widget) : std::pair<QBoxLayout*, int>{nullptr, -1};
    const bool inBox = box != nullptr && index >= 0;
    if (inBox) {
        // The picture keeps its bottom edge as its place closes, so it moves out through its top.
        picture->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        picture->setFixedSize(size);
        // The picture goes in just ahead of the widget, which still holds its own place until the
        // caller hides it.
        box->insertWidget(index, picture);
    } else {
        picture->setGeometry(widget.geometry());
    }
    auto* effect = new SlideFadeEffect();
    picture->setGraphicsEffect(effect);
    picture->show();
    if (!inBox) picture->raise();
    // The parent owns this animation, not the widget, so that it keeps running after the widget is
    // deleted.
    QVariantAnimation* animation = makeTransition(*parent, transition);
    QPointer<QLabel> moving(picture);
    QObject::connect(animation, &QVariantAnimation::valueChanged, picture, [moving, effect, to, size, inBox](const QVariant& value) {
        if (!moving) return;
        const double t = value.toDouble();
        if (inBox) {
            // The layout closes the gap as the picture shrinks: a height of 40 at t = 0.25 becomes
            // 30, at opacity 0.75. There is no shift here, as the bottom alignment already makes
            // the motion.
            moving->setFixedHeight(static_cast<int>(std::lround(size.height() * (1 - t))));
            effect->setState(QPointF(), 1 - t);
        } else {
            effect->setState(to * t, 1 - t);
        }
    });
    QObject::connect(animation, &QAbstractAnimation::finished, parent, [moving] {
        if (!moving) return;
        moving->hide();
        moving->deleteLater();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

void setBannerShown(QWidget& banner, bool shown) {
    // isHidden reads the banner's own flag, so the test also holds while its window is not on
    // screen.
    if (shown == !banner.isHidden()) return;
    if (shown) {
        enterMoving(banner, QPointF(0, -banner.sizeHint().height()), bannerTransition);
        return;
    }
    // The picture has to be taken while the banner is still visible, hence before hide.
    leaveMoving(banner, QPointF(0, -banner.height()), bannerTransition);
    banner.hide();
}

void finishTransitions(QObject& root) {
    // Finishing one transition runs its handlers, so guarded pointers let an animation deleted
    // meanwhile be skipped.
    QList<QPointer<QVariantAnimation>> running;
    for (QVariantAnimation* animation : root.findChildren<QVariantAnimation*>(transitionName)) running.append(animation);
    for (const QPointer<QVariantAnimation>& animation : running) {
        // Jumping to the full duration applies the last value and emits finished, which removes
        // effects and hides pictures; a plain stop would leave them midway.
        if (animation && animation->state() == QAbstractAnimation::Running) animation->setCurrentTime(animation->totalDuration());
    }
}

} // namespace muvelo
