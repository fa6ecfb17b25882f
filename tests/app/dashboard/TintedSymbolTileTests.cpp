// The tinted symbol tile: as large as asked, its rounded square tinted with the tone at 12% opacity
// (the corners left clear), and the tone's symbol only within its inset and only while shown.
#include "app/dashboard/TintedSymbolTile.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QImage>

namespace muvelo {
namespace {

QImage drawn(TintedSymbolTile& tile) {
    QImage image(tile.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    tile.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Whether any pixel of `box` differs from the tint.
bool marked(const QImage& image, const QRect& box, QRgb tint) {
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (image.pixel(x, y) != tint) return true;
    return false;
}

TEST(TintedSymbolTile, TintsItsRoundedSquareAndDrawsTheSymbolInsideItsInsetWhileShown) {
    testsupport::qtApplication();
    const QColor tone(255, 149, 0);
    struct Row {
        const char* name;
        int side;
        double radius;
        double inset;
        bool symbolShown;
    };
    const Row rows[] = {
        {"the status card's, undetermined", 56, 14, 15, false},
        {"the status card's", 56, 14, 15, true},
        {"a banner's", 40, 10, 11, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TintedSymbolTile tile(r.side, r.radius, r.inset, nullptr);
        EXPECT_EQ(tile.size(), QSize(r.side, r.side));
        tile.showSymbol("exclamationmark.triangle.fill", tone, r.symbolShown);
        const QImage image = drawn(tile);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corner is rounded off";
        // The middle of the top edge, outside the symbol's inset, carries the tint alone.
        const QRgb tint = image.pixel(r.side / 2, 2);
        EXPECT_NEAR(qAlpha(tint), 0.12 * 255, 1.5);
        EXPECT_NEAR(qRed(tint) * 255.0 / qAlpha(tint), tone.red(), 12);
        const int in = static_cast<int>(r.inset);
        EXPECT_FALSE(marked(image, QRect(r.side / 2 - 2, 1, 4, in - 2), tint)) << "nothing is drawn outside the inset";
        EXPECT_EQ(marked(image, QRect(in, in, r.side - 2 * in, r.side - 2 * in), tint), r.symbolShown);
    }
}

} // namespace
} // namespace muvelo
