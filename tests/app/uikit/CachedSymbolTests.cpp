// A symbol copied from its cached pixmap covers the same pixels as the same symbol stroked directly.
#include "app/uikit/Symbols.h"
#include "tests/support/QtApplication.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>

namespace muvelo {
namespace {

QImage drawn(bool cached, const QRectF& box, const char* name, const QColor& color, int ratio, const QTransform& world) {
    QImage image(48 * ratio, 48 * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setWorldTransform(world);
    // Twice: the second copy comes from the cache.
    for (int pass = 0; pass < 2; ++pass) {
        if (cached) paintCachedSymbol(painter, box, name, color);
        else paintSymbol(painter, box, name, color);
    }
    return image;
}

// The largest difference of one channel over all pixels, and how many pixels are inked at all.
std::pair<int, int> compare(const QImage& a, const QImage& b) {
    int worst = 0, inked = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
            if (p != qRgb(255, 255, 255)) ++inked;
        }
    }
    return {worst, inked};
}

TEST(CachedSymbol, CoversTheSamePixelsAsAStrokedOne) {
    testsupport::qtApplication();
    struct Case {
        const char* what;
        QRectF box;
        const char* name;
        QColor color;
        int ratio;
        QTransform world;
    };
    const Case cases[] = {
        {"whole pixels", QRectF(4, 4, 14, 14), "gear", QColor(142, 142, 147), 1, {}},
        {"half a pixel off, a small stroke", QRectF(10.5, 7.5, 12, 12), "info.circle", QColor(0, 122, 255), 1, {}},
        {"a quarter off through the painter's translation", QRectF(2, 2, 22, 22), "trash", QColor(255, 59, 48, 204), 1,
         QTransform::fromTranslate(3.25, 1.75)},
        {"a filled one with white cuts", QRectF(6, 6, 18, 18), "exclamationmark.triangle.fill", QColor(255, 149, 0), 1, {}},
        {"twice the pixels", QRectF(3.5, 5, 14, 14), "gauge.with.dots.needle.33percent", QColor(0, 122, 255), 2, {}},
        {"a name without a drawing", QRectF(8, 8, 16, 16), "no.such.symbol", Qt::black, 1, {}},
        {"a rotating painter strokes directly", QRectF(8, 8, 16, 16), "house", QColor(48, 176, 199), 1, QTransform().rotate(10)},
    };
    for (const Case& c : cases) {
        const auto [worst, inked] = compare(drawn(true, c.box, c.name, c.color, c.ratio, c.world),
                                            drawn(false, c.box, c.name, c.color, c.ratio, c.world));
        EXPECT_GT(inked, 20) << c.what;
        // Compositing once through the copy may round a channel by a step or two.
        EXPECT_LE(worst, 3) << c.what;
    }
}

} // namespace
} // namespace muvelo
