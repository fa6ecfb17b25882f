// Every icon the configuration sheet offers has a drawing of its own, not the square a name without one
// shows.
#include "app/uikit/Symbols.h"
#include "tests/support/QtApplication.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace muvelo {
namespace {

QImage drawn(const char* name) {
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintSymbol(painter, QRectF(0, 0, 24, 24), name, Qt::black);
    return image;
}

TEST(ConfigurationIconSymbols, EachIconIsDrawn) {
    testsupport::qtApplication();
    const QImage fallback = drawn("no.such.symbol");
    // ConfigurationFormView::iconChoices, in its order.
    for (const char* name : {"house", "building.2", "cup.and.saucer", "airplane", "wifi", "lock.shield", "globe", "briefcase",
                             "book", "desktopcomputer", "laptopcomputer", "gamecontroller", "playstation.logo", "xbox.logo",
                             "apple.logo", "formfitting.gamecontroller", "play.rectangle", "vision.pro", "appletv.fill",
                             "steeringwheel.and.hands", "4k.tv", "theatermasks", "building.columns", "hat.widebrim"}) {
        EXPECT_TRUE(hasSymbol(name)) << name;
        EXPECT_NE(drawn(name), fallback) << name;
    }
}

} // namespace
} // namespace muvelo
