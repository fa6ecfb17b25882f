#pragma once

// The pieces the dashboard's cards and notices share: their tints and type, the capsule badge, the washed
// panel, the busy bar, and the card that stands for a page. Main actor only.

#include "app/window/NavigationItem.h"

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <string_view>

class QLabel;
class QProgressBar;

namespace muvelo {

class AppNavigation;
class CardSurface;
class HoverFade;

QString dashboardText(std::string_view key);

inline const QColor dashboardIndigo(88, 86, 214);
inline const QColor dashboardBlue(0, 122, 255);
inline const QColor dashboardPurple(175, 82, 222);
inline const QColor dashboardGreen(52, 199, 89);
inline const QColor dashboardRed(255, 59, 48);
inline const QColor dashboardOrange(255, 149, 0);

// The figures' weight. Titles take the kit's headline as it is: its weight is the design's headline, and
// a semibold face is missing from many CJK fonts, which would draw a Chinese title plain.
QFont dashboardSemibold(QFont font);
QFont dashboardMedium(QFont font);
// The smallest caption, a step under the caption's size.
QFont dashboardCaption2();

// An indefinite bar, hidden until a wait shows it.
QProgressBar* dashboardSpinner(QWidget* parent);

// A card the content fills from edge to edge (the kit's card keeps its content at its own width).
CardSurface* dashboardFullWidthCard(QWidget* content);

// A short text on a capsule of its own tint, with a symbol before it when it has one: the live card's
// session and the automation card's switch.
class DashboardBadge final : public QWidget {
public:
    DashboardBadge(const char* name, int horizontal, int vertical, int spacing, QWidget* parent);
    // `lead` and `symbol` may be empty; `fill` is drawn as given (its alpha included).
    // With `digits` the text is a figure that changes in place: its digits keep one width.
    void present(const char* symbol, const QString& lead, const QString& text, const QFont& font, const QColor& foreground,
                 const QColor& fill, bool digits = false);
    QString text() const;
    QColor foreground() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QLabel* symbol_;
    QLabel* lead_;
    QLabel* text_;
    QColor fill_;
};

// A rounded panel washed in the primary colour: the configuration card's default row and the live
// card's figures.
class DashboardWashedPanel final : public QWidget {
public:
    explicit DashboardWashedPanel(double opacity, QWidget* parent = nullptr) : QWidget(parent), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double opacity_;
};

// A card that stands for a page: a plain button over the whole card that opens the page, lit faintly
// under the pointer. Controls inside it (the configuration menu) keep their own clicks.
class DashboardPageCard final : public QAbstractButton {
public:
    DashboardPageCard(QWidget* content, NavigationItem page, AppNavigation& navigation);
    HoverFade& hover() noexcept { return *hover_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    QSize sizeHint() const override;

private:
    HoverFade* hover_;
};

} // namespace muvelo
