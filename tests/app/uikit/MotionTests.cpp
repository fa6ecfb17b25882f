#include "app/uikit/Motion.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace muvelo {
namespace {

// The wash eases out over its 0.12 seconds, a change midway turns back from where it is, and off screen
// it takes the new level at once. The animation's clock is set by hand: nothing waits.
TEST(Motion, AHoverFadeEasesTowardsThePointerAndTurnsBackFromWhereItIs) {
    testsupport::qtApplication();
    QWidget target;
    HoverFade fade(target);
    fade.setHovered(true);
    EXPECT_EQ(fade.level(), 1.0) << "a hidden view takes the level at once";
    EXPECT_NE(fade.animation().state(), QAbstractAnimation::Running);
    fade.setHovered(false);

    target.show();
    fade.setHovered(true);
    QVariantAnimation& animation = fade.animation();
    ASSERT_EQ(animation.state(), QAbstractAnimation::Running);
    EXPECT_EQ(animation.duration(), 120);
    EXPECT_EQ(animation.easingCurve().type(), QEasingCurve::OutQuad);
    animation.setCurrentTime(60);
    const double midway = fade.level();
    EXPECT_GT(midway, 0.5) << "an ease-out is past half at half time";
    EXPECT_LT(midway, 1.0);

    fade.setHovered(false);
    EXPECT_DOUBLE_EQ(animation.startValue().toDouble(), midway);
    EXPECT_DOUBLE_EQ(animation.endValue().toDouble(), 0.0);
    animation.setCurrentTime(120);
    EXPECT_EQ(fade.level(), 0.0);
    EXPECT_FALSE(fade.isHovered());
}

struct Column {
    QWidget window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    QPushButton* above = new QPushButton("above", &window);
    QLabel* banner = new QLabel("banner", &window);
    QPushButton* below = new QPushButton("below", &window);
    Column() {
        layout->addWidget(above);
        layout->addWidget(banner);
        layout->addWidget(below);
        banner->setFixedHeight(40);
    }
    QLabel* picture() const { return window.findChild<QLabel*>("transitionPicture"); }
};

// A banner's visibility changes at once, whatever the motion: one that leaves is hidden at once and its
// picture takes its place in the column, closing it as it fades; one that comes is shown at once and
// moves in from above while it fades in. Off screen nothing moves.
TEST(Motion, ABannerComesAndGoesAtOnceWhileItsPictureMovesFromTheTopEdge) {
    testsupport::qtApplication();
    {
        Column column;
        setBannerShown(*column.banner, false);
        EXPECT_TRUE(column.banner->isHidden());
        EXPECT_EQ(column.picture(), nullptr) << "nothing moves off screen";
        setBannerShown(*column.banner, true);
        EXPECT_FALSE(column.banner->isHidden());
        EXPECT_EQ(column.banner->graphicsEffect(), nullptr);
    }

    Column column;
    column.window.show();
    QApplication::processEvents();
    setBannerShown(*column.banner, false);
    EXPECT_TRUE(column.banner->isHidden());
    QLabel* picture = column.picture();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(column.layout->indexOf(picture), 1) << "in the banner's place";
    EXPECT_EQ(picture->height(), 40);
    auto* running = column.window.findChild<QVariantAnimation*>("muveloTransition");
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->duration(), bannerTransition.durationMs);
    running->setCurrentTime(bannerTransition.durationMs / 2);
    EXPECT_LT(picture->maximumHeight(), 40);
    EXPECT_GT(picture->maximumHeight(), 0);
    finishTransitions(column.window);
    EXPECT_TRUE(picture->isHidden()) << "gone at the end";

    setBannerShown(*column.banner, true);
    EXPECT_FALSE(column.banner->isHidden());
    auto* effect = qobject_cast<SlideFadeEffect*>(column.banner->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->opacity(), 0.0);
    EXPECT_LT(effect->shift().y(), 0) << "from above";
    EXPECT_EQ(effect->shift().x(), 0);
    finishTransitions(column.window);
    EXPECT_EQ(column.banner->graphicsEffect(), nullptr) << "painted plainly once settled";
}

} // namespace
} // namespace muvelo
