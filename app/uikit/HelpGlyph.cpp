/*
 * Provides a hover cursor kept on the application's override stack, and a question-mark button
 * that opens an explanation in a popup. A click on the glyph makes fresh content, wraps it in a
 * HelpPopover and shows it above the button. Whatever closes the popover, it ends in hideEvent,
 * which emits closed; the glyph then forgets the popover and reports presentedChanged(false). The
 * popover deletes itself after closing, so the glyph holds it only through a QPointer.
 */
#include "app/uikit/HelpGlyph.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace muvelo {

PushedCursor::PushedCursor(QWidget* target, QCursor cursor, bool isActive)
    : QObject(target), cursor_(std::move(cursor)), active_(isActive) {
    target->installEventFilter(this);
}

// The override cursor belongs to the whole application, so one left behind would outlive the
// target and show everywhere.
PushedCursor::~PushedCursor() {
    pop();
}

void PushedCursor::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (!active_) pop();
}

// A second Enter without a pop in between adds nothing to the stack.
void PushedCursor::push() {
    if (pushed_) return;
    QApplication::setOverrideCursor(cursor_);
    pushed_ = true;
}

// restoreOverrideCursor takes off whatever is on top, so calling it without a push of our own
// could remove a cursor set elsewhere.
void PushedCursor::pop() {
    if (!pushed_) return;
    QApplication::restoreOverrideCursor();
    pushed_ = false;
}

bool PushedCursor::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Enter:
        if (active_) {
            push();
        } else {
            pop();
        }
        break;
    case QEvent::Leave:
    case QEvent::Hide:
    // Several of these events may follow one another; after the first, pop does nothing.
    case QEvent::DragEnter: pop(); break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

// The key is kept, not just its text, so that a language change can look it up again. The fixed
// width includes the margins, which leaves 260 - 24 = 236 points for the text to wrap in.
HelpGlyphText::HelpGlyphText(std::string key, QWidget* parent) : QLabel(parent), key_(std::move(key)) {
    setWordWrap(true);
    setFont(style::callout());
    setContentsMargins(12, 12, 12, 12);
    setFixedWidth(260);
    setText(AppLanguage::localizedForCurrentChoice(key_));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
}

void HelpGlyphText::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) setText(AppLanguage::localizedForCurrentChoice(key_));
    QLabel::changeEvent(event);
}

namespace {
// Shared by the layout margin, which reserves the arrow's strip, and by paintEvent, which draws
// into it.
constexpr int arrowHeight = 8;
constexpr int arrowHalfWidth = 9;
constexpr int cornerRadius = 8;
} // namespace

// While the popover shows, the app's key presses pass here first: Escape closes it and is consumed.
class HelpPopover::EscapeCloses : public QObject {
public:
    // As a child of the popover it is also deleted with it. A filter on qApp sees a key press
    // before the widget it is meant for.
    explicit EscapeCloses(HelpPopover& popover) : QObject(&popover), popover_(popover) {
        qApp->installEventFilter(this);
    }
    // Called when the popover hides, possibly from inside eventFilter: the object itself goes later.
    void detach() {
        qApp->removeEventFilter(this);
        deleteLater();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            popover_.close();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    HelpPopover& popover_;
};

// Has no parent window and owns itself: WA_DeleteOnClose deletes it, and the content with it, once
// it is closed. The bottom margin leaves room for the arrow, and SetFixedSize ties the window's
// size to the content's size hint.
HelpPopover::HelpPopover(QWidget* content) : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
    setObjectName("helpPopover");
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    // The click on the glyph that closes the popover must not open it again.
    setAttribute(Qt::WA_NoMouseReplay);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1 + arrowHeight);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content->setParent(this);
    layout->addWidget(content);
}

// Centres the popover above the anchor, shifts it to stay on the screen, and keeps in tipX_ where
// the anchor's centre then lies inside it. For a popover 262 wide and an anchor centred at x = 109
// on a screen starting at 0, the origin would be 109 - 131 = -22; it becomes 0 and tipX_ is 109
// instead of 131, so the arrow still points at the anchor.
void HelpPopover::presentAt(const QRect& anchor) {
    // width() and height() are read below, before the window has been shown, so the size has to be
    // settled first.
    adjustSize();
    QPoint tip(anchor.center().x(), anchor.top());
    QPoint origin(tip.x() - width() / 2, tip.y() - height());
    if (QScreen* screen = QApplication::screenAt(tip)) {
        const QRect area = screen->availableGeometry();
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // does not allow; a popover wider than the screen starts at its left edge.
        origin.setX(std::clamp(origin.x(), area.left(), std::max(area.left(), area.right() - width())));
        origin.setY(std::max(origin.y(), area.top()));
    }
    tipX_ = tip.x() - origin.x();
    move(origin);
    show();
}

void HelpPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - arrowHeight);
    // Keeps the whole arrow off the rounded corners. At a width of 262 the box runs from 0.5 to
    // 261.5, so the tip stays between 17.5 and 244.5, and a tipX_ of 5 is drawn at 17.5.
    const double tipX = std::clamp(double(tipX_), box.left() + cornerRadius + arrowHalfWidth,
                                   std::max(box.left() + cornerRadius + arrowHalfWidth, box.right() - cornerRadius - arrowHalfWidth));
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    QPainterPath arrow;
    // The arrow's base lies one point inside the box, so the two shapes overlap and unite into one
    // outline with no line between them.
    arrow.moveTo(tipX - arrowHalfWidth, box.bottom() - 1);
    arrow.lineTo(tipX, box.bottom() + arrowHeight);
    arrow.lineTo(tipX + arrowHalfWidth, box.bottom() - 1);
    arrow.closeSubpath();
    shape = shape.united(arrow);
    painter.setBrush(palette().color(QPalette::Window));
    painter.setPen(QPen(style::separator(palette()), 1));
    painter.drawPath(shape);
}

void HelpPopover::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (escape_ == nullptr) escape_ = new EscapeCloses(*this);
}

// The key filter is taken off here and not in a close handler, so it never stays on the
// application while the popover is hidden.
void HelpPopover::hideEvent(QHideEvent* event) {
    if (escape_ != nullptr) escape_->detach();
    escape_ = nullptr;
    QFrame::hideEvent(event);
    emit closed();
}

HelpGlyph::HelpGlyph(std::function<QWidget*()> makeContent, QWidget* parent)
    : QToolButton(parent), makeContent_(std::move(makeContent)) {
    setObjectName("helpGlyph");
    setAutoRaise(true);
    setIcon(symbolIcon("questionmark.circle"));
    // The caption font's line height: the glyph reads as a small mark beside its label.
    const int side = std::max(14, QFontMetrics(style::caption()).height());
    setIconSize(QSize(side, side));
    // Reached by Tab but not focused by a click, so clicking for help leaves the focus in the
    // field being edited.
    setFocusPolicy(Qt::TabFocus);
    setStyleSheet("QToolButton { border: none; padding: 0; }");
    connect(this, &QToolButton::clicked, this, [this] { setPresented(!isPresented()); });
    retranslate();
}

HelpGlyph* HelpGlyph::explaining(std::string key, QWidget* parent) {
    auto* glyph = new HelpGlyph([key] { return new HelpGlyphText(key); }, parent);
    glyph->explanationKey_ = key;
    // The constructor has already set the description while explanationKey_ was empty, so it is
    // set again with the row's own text.
    glyph->retranslate();
    return glyph;
}

void HelpGlyph::setPresented(bool presented) {
    if (presented == isPresented()) return;
    if (!presented) {
        // close() leads to the lambda below, which clears popover_ and emits
        // presentedChanged(false); emitting here too would report it twice.
        popover_->close();
        return;
    }
    popover_ = new HelpPopover(makeContent_());
    connect(popover_, &HelpPopover::closed, this, [this] {
        // Cleared by hand because the popover is deleted only later: until then the QPointer would
        // still be set, and a listener would find isPresented() true.
        popover_ = nullptr;
        emit presentedChanged(false);
    });
    popover_->presentAt(QRect(mapToGlobal(QPoint(0, 0)), size()));
    emit presentedChanged(true);
}

void HelpGlyph::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QToolButton::changeEvent(event);
}

void HelpGlyph::retranslate() {
    setAccessibleName(AppLanguage::localizedForCurrentChoice("Help"));
    setAccessibleDescription(AppLanguage::localizedForCurrentChoice(
        explanationKey_.empty() ? std::string_view("Shows an explanation of this setting.") : std::string_view(explanationKey_)));
}

} // namespace muvelo
