// Numbers that change in place keep their width: whatever font a desktop gives, the digits of the
// font the kit hands out share one width, and a font whose digits already do is kept as it is.
#include "app/uikit/Style.h"
#include "tests/support/QtApplication.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QFontInfo>

#include <gtest/gtest.h>

#include <cstdio>

namespace muvelo {
namespace {

TEST(TextStyles, EveryInstalledFontGivesDigitsOfOneWidthKeepingItsSizeAndWeight) {
    testsupport::qtApplication();
    int kept = 0, replaced = 0;
    for (const QString& family : QFontDatabase::families()) {
        QFont font(family);
        font.setPointSizeF(11.5);
        font.setWeight(QFont::DemiBold);
        const QFont digits = style::equalWidthDigits(font);
        EXPECT_TRUE(style::digitsShareOneWidth(digits)) << family.toStdString();
        EXPECT_DOUBLE_EQ(digits.pointSizeF(), 11.5) << family.toStdString();
        EXPECT_EQ(digits.weight(), QFont::DemiBold) << family.toStdString();
        if (style::digitsShareOneWidth(font)) {
            EXPECT_EQ(digits, font) << family.toStdString() << ": a font whose digits share a width is kept";
            ++kept;
        } else {
            ++replaced;
        }
    }
    // Which branch a machine takes depends on its fonts; the installed ones must give at least one.
    EXPECT_GT(kept + replaced, 0);
    if (replaced == 0) std::printf("no installed font has digits of unequal width; the fixed-width branch was not taken\n");

    QFont pixels(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    pixels.setPixelSize(17);
    EXPECT_EQ(QFontInfo(style::equalWidthDigits(pixels)).pixelSize(), 17);
}

TEST(TextStyles, TitleThreeIsFifteenPointsBesideABodyOfThirteen) {
    testsupport::qtApplication();
    EXPECT_NEAR(style::title3().pointSizeF() / style::body().pointSizeF(), 15.0 / 13.0, 1e-9);
    EXPECT_EQ(style::title3().family(), style::body().family());
}

// A text colour made of the look follows it: taken again from the palette around the widget when the look
// changes, until the widget's owner gives it a colour of its own.
TEST(TextStyles, AFollowedTextColourIsTakenAgainWhenTheLookChangesUntilItsOwnerSetsOne) {
    testsupport::qtApplication();
    const QPalette first = QApplication::palette();
    struct Restore {
        QPalette palette;
        ~Restore() { QApplication::setPalette(palette); }
    } restore{first};
    QPalette other = first;
    other.setColor(QPalette::Window, QColor(45, 45, 48));
    other.setColor(QPalette::WindowText, QColor(232, 232, 232));
    QWidget parent;
    auto* followed = new QLabel(QStringLiteral("followed"), &parent);
    auto* fixed = new QLabel(QStringLiteral("fixed"), &parent);
    auto* taken = new QLabel(QStringLiteral("taken over"), &parent);
    style::followTextColor(*followed, style::secondaryText);
    style::followTextColor(*fixed, style::secondaryText);
    style::setTextColor(*fixed, Qt::red);
    style::followTextColor(*taken, style::tertiaryText);
    EXPECT_EQ(followed->palette().color(QPalette::WindowText), style::secondaryText(parent.palette()));
    QPalette own = taken->palette();
    own.setColor(QPalette::WindowText, Qt::blue);
    taken->setPalette(own);
    QCoreApplication::processEvents();

    for (const QPalette& look : {other, first, other}) {
        QApplication::setPalette(look);
        QCoreApplication::processEvents();
        EXPECT_EQ(followed->palette().color(QPalette::WindowText), style::secondaryText(look));
        EXPECT_EQ(followed->palette().color(QPalette::Text), style::secondaryText(look));
        EXPECT_EQ(fixed->palette().color(QPalette::WindowText), QColor(Qt::red)) << "an explicit colour is the owner's";
        EXPECT_EQ(taken->palette().color(QPalette::WindowText), QColor(Qt::blue)) << "and so is one set through the palette";
    }
}

} // namespace
} // namespace muvelo
