// What the tables' cells draw with the kit: a dot and its text centred as one with the room for a mark,
// a capsule tinted with its text's colour, and a centred line cut to its box.
#include "app/uikit/CellPainting.h"
#include "app/uikit/Style.h"
#include "tests/support/QtApplication.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>

namespace muvelo {
namespace {

const QColor cellRed(255, 59, 48);
const QColor cellBlue(0, 122, 255);

QImage cellImage(const std::function<void(QPainter&)>& paint) {
    QImage image(240, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter);
    return image;
}

// The first and last columns that hold a pixel other than white, in rows top to bottom.
struct Ink {
    int left = -1;
    int right = -1;
};
Ink inkIn(const QImage& image, int top = 0, int bottom = -1) {
    if (bottom < 0) bottom = image.height() - 1;
    Ink ink;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = top; y <= bottom; ++y) {
            if (image.pixel(x, y) == qRgb(255, 255, 255)) continue;
            if (ink.left < 0) ink.left = x;
            ink.right = x;
            break;
        }
    }
    return ink;
}

bool near(QRgb pixel, const QColor& color, int slack = 3) {
    return std::abs(qRed(pixel) - color.red()) <= slack && std::abs(qGreen(pixel) - color.green()) <= slack &&
           std::abs(qBlue(pixel) - color.blue()) <= slack;
}

TEST(CellPainting, ADotAndItsTextAreCentredAsOneWithTheRoomOfTheirMark) {
    testsupport::qtApplication();
    const QRect box(20, 0, 200, 40);
    struct Case {
        const char* what;
        int dot;
        QString text;
        int mark;
    };
    const Case cases[] = {
        {"a reading", 8, "42 ms", 0},
        {"a reading with its explanation's mark", 8, "Auth failed", 12},
        {"the small dot of a match time", 6, "5 minutes ago", 0},
        {"no text", 8, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QFont font = style::callout();
        const int textWidth = QFontMetrics(font).horizontalAdvance(c.text);
        int mark = 0;
        const QImage image = cellImage([&](QPainter& painter) {
            mark = cellpaint::dotLabel(painter, box, {c.dot, cellRed, c.text, cellBlue, font, c.mark});
        });
        const int total = c.dot + 4 + textWidth + (c.mark > 0 ? 4 + c.mark : 0);
        const int left = box.center().x() - total / 2;
        EXPECT_EQ(mark, left + c.dot + 4 + textWidth + 4) << "the mark goes 4 points after the text";
        // The dot starts the whole, in its colour at its middle, on the cell's middle line.
        const Ink ink = inkIn(image);
        EXPECT_NEAR(ink.left, left, 1);
        EXPECT_TRUE(near(image.pixel(left + c.dot / 2, box.center().y()), cellRed));
        const Ink dotRow = inkIn(image, box.center().y() - c.dot / 2 - 1, box.center().y() - c.dot / 2 - 1);
        EXPECT_EQ(dotRow.left, -1) << "nothing above the dot's top";
        // The text ends where the room for the mark begins, and no ink reaches into it.
        if (!c.text.isEmpty()) EXPECT_LE(ink.right, left + c.dot + 4 + textWidth + 1);
        else EXPECT_LE(ink.right, left + c.dot);
    }
}

TEST(CellPainting, ATintedCapsuleIsRoundAtItsEndsWithItsTextInItsColour) {
    testsupport::qtApplication();
    const QRectF capsule(40, 8, 120, 24);
    const QImage image = cellImage(
        [&](QPainter& painter) { cellpaint::tintedCapsule(painter, capsule, cellBlue, 0.15, QStringLiteral("WWWW"), style::caption()); });
    // The tint over white, away from the text.
    QColor tint;
    tint.setRgbF(1 - 0.15f * (1 - cellBlue.redF()), 1 - 0.15f * (1 - cellBlue.greenF()), 1 - 0.15f * (1 - cellBlue.blueF()));
    EXPECT_TRUE(near(image.pixel(52, 20), tint)) << "inside the capsule, left of the text";
    EXPECT_EQ(image.pixel(41, 9), qRgb(255, 255, 255)) << "the corner is cut by the round end";
    EXPECT_EQ(image.pixel(38, 20), qRgb(255, 255, 255)) << "nothing outside";
    // The text sits in the middle, in the capsule's colour at full strength.
    const Ink text = inkIn(image.copy(QRect(60, 12, 80, 16)));
    ASSERT_GE(text.left, 0);
    bool strong = false;
    for (int x = 60; x < 140 && !strong; ++x)
        for (int y = 12; y < 28 && !strong; ++y) strong = near(image.pixel(x, y), cellBlue, 40);
    EXPECT_TRUE(strong);
    EXPECT_NEAR((text.left + text.right) / 2.0 + 60, capsule.center().x(), 2);
}

TEST(CellPainting, ACentredLineIsCutAtItsEndToFourPointsLessThanItsBox) {
    testsupport::qtApplication();
    struct Case {
        const char* what;
        QString text;
        bool cut;
    };
    const Case cases[] = {
        {"a short name", "Dock", false},
        {"a long name", "A network interface with a name far longer than its column", true},
    };
    const QRect box(40, 0, 120, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QFont font = style::callout();
        const QImage image = cellImage([&](QPainter& painter) { cellpaint::centredLine(painter, box, c.text, cellRed, font); });
        const Ink ink = inkIn(image);
        ASSERT_GE(ink.left, 0);
        EXPECT_GE(ink.left, box.left() + 1);
        EXPECT_LE(ink.right, box.right() - 1);
        EXPECT_NEAR((ink.left + ink.right) / 2.0, box.center().x(), 3);
        const int shown = ink.right - ink.left + 1;
        const int natural = QFontMetrics(font).horizontalAdvance(c.text);
        if (c.cut) EXPECT_LT(shown, natural);
        else EXPECT_NEAR(shown, natural, 3);
    }
}

} // namespace
} // namespace muvelo
