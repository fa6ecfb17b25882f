/*
 * Derives the app's fonts and colours from the current application font and a given palette, so
 * they are computed on each call and nothing is cached. Text sizes are ratios of the body font,
 * and the lesser text colours are mixes of text and window colour. A widget's text colour can be
 * fixed with `setTextColor` or bound to a rule with `followTextColor`, which attaches a child
 * object that applies the rule again when the palette or the parent changes. Each of the two first
 * removes a rule set before.
 */
#include "app/uikit/Style.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>

#include <cmath>

namespace muvelo::style {

namespace {

// A font sized in pixels reports a point size of -1, hence the second branch. It rounds to whole
// pixels and stays at 1 or more: 14 pixels times 12/13 is 12.9, which gives 13.
QFont scaled(double factor) {
    QFont font = QApplication::font();
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * factor);
    } else if (font.pixelSize() > 0) {
        font.setPixelSize(std::max(1, int(font.pixelSize() * factor + 0.5)));
    }
    return font;
}

// A share of 0 gives `from`, 1 gives `to`. Black text on a white window at 0.45 becomes a grey of
// 0.45 in each channel; a larger share is fainter.
QColor mix(const QColor& from, const QColor& to, double share) {
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * share),
                            float(from.greenF() + (to.greenF() - from.greenF()) * share),
                            float(from.blueF() + (to.blueF() - from.blueF()) * share));
}

} // namespace

QFont body() {
    return QApplication::font();
}

QFont headline() {
    QFont font = body();
    font.setBold(true);
    return font;
}

// The ratios here and below take a body size of 13 as their base: at 13 points this gives 12,
// `caption` 10 and `title3` 15.
QFont callout() {
    return scaled(12.0 / 13.0);
}

QFont caption() {
    return scaled(10.0 / 13.0);
}

QFont footnote() {
    return scaled(10.0 / 13.0);
}

QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont plain = body();
    if (plain.pointSizeF() > 0) font.setPointSizeF(plain.pointSizeF());
    return font;
}

QFont title3() {
    return scaled(15.0 / 13.0);
}

// Compares each digit's advance with that of 0, allowing 0.01 for rounding. Where it holds,
// numbers of equal length line up and don't shift as they change.
bool digitsShareOneWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char digit = '1'; digit <= '9'; ++digit) {
        if (std::abs(metrics.horizontalAdvance(QLatin1Char(digit)) - zero) > 0.01) return false;
    }
    return true;
}

// The font comes back unchanged if its digits already align. Otherwise the system's fixed font
// stands in, taking over size, weight and italics only.
QFont equalWidthDigits(QFont font) {
    if (digitsShareOneWidth(font)) return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (font.pointSizeF() > 0) fixed.setPointSizeF(font.pointSizeF());
    else if (font.pixelSize() > 0) fixed.setPixelSize(font.pixelSize());
    fixed.setWeight(font.weight());
    fixed.setItalic(font.italic());
    return fixed;
}

// Lesser text is the text colour moved towards the background: it stays opaque, so it reads the same
// over any fill.
QColor secondaryText(const QPalette& palette) {
    return mix(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.45);
}

QColor tertiaryText(const QPalette& palette) {
    return mix(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.7);
}

QColor separator(const QPalette& palette) {
    return mix(palette.color(QPalette::WindowText), palette.color(QPalette::Window), 0.82);
}

QColor controlBackground(const QPalette& palette) {
    return palette.color(QPalette::Base);
}

QColor accent(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}

namespace {

constexpr const char* followerName = "muveloTextColorFollower";

void applyTextColor(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    // Equal colours set again would still be a change, and a follower would hear it again.
    if (palette.isBrushSet(QPalette::Active, QPalette::WindowText) && palette.color(QPalette::WindowText) == color &&
        palette.color(QPalette::Text) == color)
        return;
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

// Keeps its widget's text colour the one its rule makes of the palette around the widget.
class TextColorFollower final : public QObject {
public:
    // Being a child, the follower is deleted with its widget, so the reference can't outlive it.
    // The object name is how `dropFollower` finds it.
    TextColorFollower(QWidget& widget, QColor (*colorOf)(const QPalette&)) : QObject(&widget), widget_(widget), colorOf_(colorOf) {
        setObjectName(QLatin1String(followerName));
        widget.installEventFilter(this);
    }
    void apply() {
        const QWidget* parent = widget_.parentWidget();
        // Reads the palette around the widget, because the widget's own already holds the mixed
        // colour: applying `secondaryText` to that again would turn 0.45 into about 0.7.
        // `applied_` must be set before the colour is: `setPalette` sends its PaletteChange at
        // once, back into `eventFilter`, which would take a colour differing from `applied_` for
        // the owner's and give up the rule. That nested call ends in `applyTextColor`, which finds
        // the colours equal.
        applied_ = colorOf_(parent ? parent->palette() : QApplication::palette(&widget_));
        applyTextColor(widget_, applied_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &widget_ || (event->type() != QEvent::PaletteChange && event->type() != QEvent::ParentChange)) return false;
        // A text colour its owner set since is the owner's: the rule no longer holds.
        if (widget_.palette().color(QPalette::WindowText) != applied_) {
            // Deletion is put off because this object's own method is still running; removing the
            // filter ends its effect at once.
            deleteLater();
            widget_.removeEventFilter(this);
            return false;
        }
        apply();
        return false;
    }

private:
    QWidget& widget_;
    QColor (*colorOf_)(const QPalette&);
    QColor applied_;
};

void dropFollower(QWidget& widget) {
    // Looks at direct children only, so the followers of widgets nested inside keep their rules.
    delete widget.findChild<QObject*>(QLatin1String(followerName), Qt::FindDirectChildrenOnly);
}

} // namespace

void setTextColor(QWidget& widget, const QColor& color) {
    // Needed even if the colour is the one a rule last applied: nothing would change then, and the
    // follower would stay in force.
    dropFollower(widget);
    applyTextColor(widget, color);
}

void followTextColor(QWidget& widget, QColor (*colorOf)(const QPalette&)) {
    dropFollower(widget);
    auto* follower = new TextColorFollower(widget, colorOf);
    follower->apply();
}

void strokeInside(QPainter& painter, const QRectF& box, double radius, const QColor& color, double lineWidth) {
    // A pen is centred on its path, so moving the path in by half the width keeps the line inside
    // `box`. The radius shrinks alike: radius 6 and width 2 give a path of radius 5, whose outer
    // edge curves at 6.
    const double inset = lineWidth / 2;
    QRectF inner = box.adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.addRoundedRect(inner, std::max(0.0, radius - inset), std::max(0.0, radius - inset));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, lineWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    painter.drawPath(path);
    painter.restore();
}

} // namespace muvelo::style
