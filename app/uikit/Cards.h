#pragma once

// Presentation pieces pages share: the coloured symbol tile, the card surface and the disclosure header
// of a collapsible section.

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QWidget>

#include <string>

class QVariantAnimation;

namespace muvelo {

// A rounded square (a quarter of its side as radius) filled with the colour's gradient, with a white
// symbol of 17/36 of its side. Decoration beside a labelled figure: not read out.
class ContentCardTile : public QWidget {
    Q_OBJECT
public:
    ContentCardTile(std::string systemImage, QColor color, double size = 28, QWidget* parent = nullptr);

    double cornerRadius() const noexcept { return size_ * 9 / 36; }
    double symbolSize() const noexcept { return size_ * 17 / 36; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string systemImage_;
    QColor color_;
    double size_;
};

// The card look: full width with the content at the leading edge, the control background, 12-point
// rounded corners and a 1-point separator border inside them. Adds no padding.
class CardSurface : public QFrame {
    Q_OBJECT
public:
    explicit CardSurface(QWidget* content, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Puts `content` in a card.
CardSurface* cardSurface(QWidget* content);

// A clickable section title with a chevron that points down while the section is open. Clicking
// anywhere on it flips the state; the chevron turns over 0.2 s. Its accessible description says
// "Expanded" or "Collapsed".
class DisclosureHeader : public QAbstractButton {
    Q_OBJECT
public:
    DisclosureHeader(std::string title, QWidget* accessory = nullptr, QWidget* parent = nullptr);

    bool isExpanded() const noexcept { return expanded_; }
    // The page's state changed: the chevron follows at once (a click turns it over 0.2 s).
    void setExpanded(bool expanded);
    // The chevron's turn now, 0 (right) to 90 degrees (down).
    double chevronAngle() const noexcept { return angle_; }

    QSize sizeHint() const override;

signals:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void apply(bool expanded, bool animated);
    void retranslate();
    std::string title_;
    QWidget* accessory_;
    bool expanded_ = false;
    double angle_ = 0;
    QVariantAnimation* turn_;
};

} // namespace muvelo
