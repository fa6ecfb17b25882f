#pragma once

// Three small interaction pieces forms and lists share: the cursor a region shows while the pointer is
// over it, the help glyph with its popover, and the standard explanatory paragraph in that popover.

#include <QCursor>
#include <QFrame>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QToolButton>

#include <functional>
#include <string>

namespace muvelo {

// Shows `cursor` while the pointer is over `target` (and the cursor is active), on the application's
// cursor stack: each push is balanced by exactly one pop, when the pointer leaves, when it becomes
// inactive or when the target hides or goes away. Becoming active while hovered shows nothing until the
// pointer enters again. Lives as a child of `target`.
class PushedCursor : public QObject {
    Q_OBJECT
public:
    PushedCursor(QWidget* target, QCursor cursor, bool isActive = true);
    ~PushedCursor() override;

    bool isActive() const noexcept { return active_; }
    void setActive(bool active);
    bool isPushed() const noexcept { return pushed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void push();
    void pop();
    QCursor cursor_;
    bool active_;
    bool pushed_ = false;
};

// The explanation a help glyph shows: callout text wrapped in a 260-point column (12 points of padding
// on every edge), as tall as its lines.
class HelpGlyphText : public QLabel {
    Q_OBJECT
public:
    explicit HelpGlyphText(std::string key, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    std::string key_;
};

// The popover a help glyph opens: a box above its anchor, its arrow on the bottom edge pointing at it.
// Escape closes it and goes no further; other keys pass; a click elsewhere closes it too.
class HelpPopover : public QFrame {
    Q_OBJECT
public:
    explicit HelpPopover(QWidget* content);
    // Places the arrow's tip at the top centre of `anchor` (in global coordinates) and shows.
    void presentAt(const QRect& anchor);

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class EscapeCloses;
    EscapeCloses* escape_ = nullptr;
    int tipX_ = 0;
};

// The question-mark button after a form label. A click opens its popover, another click, Escape or a
// click elsewhere closes it. The content is made each time it opens, so it shows in the interface
// language chosen at that moment.
class HelpGlyph : public QToolButton {
    Q_OBJECT
public:
    HelpGlyph(std::function<QWidget*()> makeContent, QWidget* parent = nullptr);
    // The glyph of a form row: a HelpGlyphText of `key`.
    static HelpGlyph* explaining(std::string key, QWidget* parent = nullptr);

    bool isPresented() const noexcept { return popover_ != nullptr; }
    void setPresented(bool presented);
    HelpPopover* popover() const noexcept { return popover_; }

signals:
    void presentedChanged(bool presented);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::function<QWidget*()> makeContent_;
    // What a screen reader says the glyph explains: the row's explanation where it has one.
    std::string explanationKey_;
    QPointer<HelpPopover> popover_;
};

} // namespace muvelo
