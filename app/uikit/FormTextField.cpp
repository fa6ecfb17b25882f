/*
 * Keeps one text value behind an editing widget that can be thrown away and made again. makeEntry
 * puts either a LinesEditor or a QLineEdit into row_ and fills it from text_, which outlives every
 * entry. Typing travels from the entry through write into text_ and out as textEdited, while
 * setText pushes a value the other way without that signal. Revealing or masking a secure field
 * runs makeEntry again. The red outline is a sibling of the entry in row_, so it has to be raised
 * and given the entry's geometry whenever either changes.
 */
#include "app/uikit/FormTextField.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/FocusChain.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

#include <climits>

namespace muvelo {

namespace {

// Inside the editor's outline: 4 points on every edge, then 5 at the sides and 1 above and below the text.
constexpr int horizontalInset = 4 + 5;
constexpr int verticalInset = 4 + 1;

// The red outline over a malformed entry; it takes no mouse events.
class MalformedOutline : public QWidget {
public:
    explicit MalformedOutline(QWidget* parent) : QWidget(parent) {
        setObjectName("malformedOutline");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        style::strokeInside(painter, QRectF(rect()), 6, QColor(0xff, 0x3b, 0x30), 1);
    }
};

} // namespace

// The bounds are repaired rather than rejected: the lower one is at least 1 and the upper one at
// least the lower, so (0, 0) becomes 1 to 1 and (5, 3) becomes 5 to 5. fitHeight relies on this,
// because std::clamp needs ordered bounds.
LinesEditor::LinesEditor(int lower, int upper, QWidget* parent)
    : QFrame(parent), lower_(std::max(1, lower)), upper_(std::max(std::max(1, lower), upper)),
      editor_(new QPlainTextEdit(this)) {
    setObjectName("linesEditor");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(horizontalInset, verticalInset, horizontalInset, verticalInset);
    layout->addWidget(editor_);
    editor_->setFrameShape(QFrame::NoFrame);
    // heightForLines adds only the layout's insets to the lines, so a document margin would make
    // the text taller than the height reserved for it.
    editor_->document()->setDocumentMargin(0);
    editor_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    editor_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editor_->viewport()->setAutoFillBackground(false);
    // Clear through its palette's base alone, not a style sheet: a style sheet's palette is fixed when it
    // is polished, and the text would keep the colours of the look it was made in.
    QPalette clear = editor_->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    editor_->setPalette(clear);
    // The keyboard focus goes to the inner editor but the border is painted by this frame, so the
    // frame has to watch the editor's focus events.
    editor_->installEventFilter(this);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        fitHeight();
        emit textChanged(editor_->toPlainText());
    });
    // A change of width can wrap the same text into more or fewer lines without any textChanged,
    // so the document's size is followed as well.
    connect(editor_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            [this] { fitHeight(); });
    fitHeight();
}

QString LinesEditor::text() const {
    return editor_->toPlainText();
}

void LinesEditor::setText(const QString& text) {
    // setPlainText moves the cursor to the start and clears the undo history, so a text that is
    // already there is left alone.
    if (text == editor_->toPlainText()) return;
    editor_->setPlainText(text);
}

void LinesEditor::setPrompt(const QString& prompt) {
    editor_->setPlaceholderText(prompt);
}

// With a line spacing of 16, three lines take 3 * 17 + 2 * 5 = 61 points.
int LinesEditor::heightForLines(int lines) const {
    // A line of the editor is a little taller than the font's line spacing (its block margins): one
    // point of room per line keeps the lines that fit from scrolling.
    return lines * (editor_->fontMetrics().lineSpacing() + 1) + 2 * verticalInset;
}

// Counts laid-out lines, not paragraphs: one paragraph wrapped in three adds 3. With bounds 2 and
// 5, a text of 1 line is shown 2 lines high, and one of 7 lines is shown 5 high with a scroll bar.
void LinesEditor::fitHeight() {
    int lines = 0;
    for (QTextBlock block = editor_->document()->begin(); block.isValid(); block = block.next()) {
        // A block not laid out yet (no width known) counts as one line.
        lines += std::max(1, block.lineCount());
    }
    const int shown = std::clamp(lines, lower_, upper_);
    // Only a text longer than the largest height scrolls.
    editor_->setVerticalScrollBarPolicy(lines > upper_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Setting the height causes a resize, which calls this method again; the second call finds
    // nothing to change, and that ends the loop. The height is compared too because shownLines_
    // starts at 1: a one-line text would otherwise never get its first fixed height, and a changed
    // font would go unnoticed.
    if (shown != shownLines_ || height() != heightForLines(shown)) {
        shownLines_ = shown;
        setFixedHeight(heightForLines(shown));
        updateGeometry();
    }
}

QSize LinesEditor::sizeHint() const {
    return QSize(200, heightForLines(shownLines_));
}

QSize LinesEditor::minimumSizeHint() const {
    return QSize(40, heightForLines(shownLines_));
}

void LinesEditor::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitHeight();
}

// Only notes the focus for paintEvent and passes the event on, so the editor still handles it.
bool LinesEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        focused_ = event->type() == QEvent::FocusIn;
        update();
    }
    return QFrame::eventFilter(watched, event);
}

void LinesEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    if (focused_) {
        QPainterPath shape;
        shape.addRoundedRect(box, 6, 6);
        painter.fillPath(shape, palette().color(QPalette::Base));
        style::strokeInside(painter, box, 6, style::accent(palette()), 2);
    } else {
        style::strokeInside(painter, box, 6, style::separator(palette()), 1);
    }
}

// The outline and the reveal button are made before makeEntry runs, since it raises the first and
// places the new entry before the second in the tab order. reveal_ stays null in a field that is
// not secure.
FormTextField::FormTextField(std::string name, std::optional<QString> prompt, Shape shape, bool isMonospaced,
                             bool isSecure, MalformedTest isMalformed, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), prompt_(std::move(prompt)), shape_(shape), monospaced_(isMonospaced),
      secure_(isSecure), isMalformed_(std::move(isMalformed)), row_(new QWidget(this)) {
    setObjectName("formTextField");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* rowLayout = new QVBoxLayout(row_);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row_, 1, Qt::AlignVCenter);
    row_->installEventFilter(this);
    outline_ = new MalformedOutline(row_);
    outline_->hide();
    if (secure_) {
        reveal_ = new QToolButton(this);
        reveal_->setObjectName("revealButton");
        reveal_->setAutoRaise(true);
        reveal_->setIconSize(QSize(16, 16));
        connect(reveal_, &QToolButton::clicked, this, [this] { setRevealed(!revealed_); });
        layout->addWidget(reveal_, 0, Qt::AlignVCenter);
    }
    switch (shape_.kind) {
    case Shape::trailing:
        // The fraction of the width is dropped: 120.8 gives 120.
        setFixedWidth(int(shape_.width));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        break;
    case Shape::line:
        setMaximumWidth(int(shape_.width));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        break;
    case Shape::lines: setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed); break;
    }
    makeEntry();
    retranslate();
}

// Replaces the entry by one that fits the current state. Masking needs a QLineEdit, so a secure
// field of the `lines` shape is a single line while masked and a LinesEditor once revealed. The
// old entry is deleted at once, not later, so this must not run from one of that entry's own
// signals.
void FormTextField::makeEntry() {
    delete entry_;
    entry_ = nullptr;
    const bool masked = secure_ && !revealed_;
    if (!masked && shape_.kind == Shape::lines) {
        auto* lines = new LinesEditor(shape_.lower, shape_.upper, row_);
        // Filled before the signal is connected, so that loading the kept text does not count as
        // an edit.
        lines->setText(text_);
        if (prompt_) lines->setPrompt(*prompt_);
        connect(lines, &LinesEditor::textChanged, this, [this](const QString& text) {
            // LinesEditor reports changes made by code as well as by typing; a text equal to text_
            // is no new write.
            if (text != text_) write(text);
        });
        entry_ = lines;
        if (monospaced_) lines->editor().setFont(style::monospacedBody());
    } else {
        auto* line = new QLineEdit(row_);
        line->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
        line->setText(text_);
        if (prompt_) line->setPlaceholderText(*prompt_);
        if (shape_.kind == Shape::trailing) line->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // textEdited, unlike textChanged, is not sent for QLineEdit::setText, so values set by the
        // page do not come back through write.
        connect(line, &QLineEdit::textEdited, this, &FormTextField::write);
        connect(line, &QLineEdit::returnPressed, this, &FormTextField::submitted);
        entry_ = line;
        if (monospaced_) line->setFont(style::monospacedBody());
    }
    entry_->setObjectName("entry");
    row_->layout()->addWidget(entry_);
    // A new entry (made again as it is revealed or masked) would come last in the window's tab order.
    if (reveal_) {
        // In a LinesEditor the stop is the editor inside it, not entry_ itself, hence the search.
        if (QWidget* stop = firstTabStop(*entry_)) placeBeforeInTabOrder(*stop, *reveal_);
    }
    // A new child is stacked above its siblings and would cover the outline.
    outline_->raise();
    retranslate();
    refreshOutline();
}

// text_ is stored before the signal goes out: a listener that reads text() gets the new value, and
// one that hands the same value back through setText ends at its first test.
void FormTextField::write(const QString& text) {
    text_ = text;
    // Wraps instead of failing: the count only tells that a write happened.
    edits_ = edits_ == INT_MAX ? 0 : edits_ + 1;
    refreshOutline();
    emit textEdited(text_);
}

void FormTextField::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    if (auto* line = qobject_cast<QLineEdit*>(entry_)) {
        line->setText(text_);
    } else if (auto* lines = qobject_cast<LinesEditor*>(entry_)) {
        // Blocks only the LinesEditor's own signal. The inner editor's signal still arrives, so
        // the height is fitted to the new text.
        QSignalBlocker quiet(lines);
        lines->setText(text_);
    }
    refreshOutline();
}

void FormTextField::setPrompt(const QString& prompt) {
    if (prompt_ == prompt) return;
    prompt_ = prompt;
    if (auto* line = qobject_cast<QLineEdit*>(entry_)) line->setPlaceholderText(prompt);
    else if (auto* lines = qobject_cast<LinesEditor*>(entry_)) lines->setPrompt(prompt);
}

void FormTextField::setRevealed(bool revealed) {
    if (!secure_ || revealed == revealed_) return;
    // Asked before makeEntry deletes the entry, as the focus goes with it.
    const bool hadFocus = entry_ != nullptr && entry_->hasFocus();
    revealed_ = revealed;
    makeEntry();
    if (hadFocus) entry_->setFocus();
}

// Tests text_ and not what the entry shows, so text_ must be up to date before the call. Without a
// test function the text is never malformed.
void FormTextField::refreshOutline() {
    malformedShown_ = isMalformed_ && isMalformed_(text_);
    outline_->setGeometry(entry_ != nullptr ? entry_->geometry() : row_->rect());
    outline_->setVisible(malformedShown_);
    outline_->raise();
}

bool FormTextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == row_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)) {
        // Qt hands these events to the row's layout before the event filters, so the entry already
        // has its new geometry here. Both widgets are children of row_ and share its coordinates.
        if (entry_ != nullptr) outline_->setGeometry(entry_->geometry());
    }
    return QWidget::eventFilter(watched, event);
}

void FormTextField::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

// Also run by makeEntry, because a new entry has no accessible name yet and the button's icon and
// tip depend on revealed_.
void FormTextField::retranslate() {
    const QString name = AppLanguage::localizedForCurrentChoice(name_);
    setAccessibleName(name);
    if (auto* lines = qobject_cast<LinesEditor*>(entry_)) {
        // The name goes to the widget that takes the focus, which is the one a screen reader
        // announces.
        lines->editor().setAccessibleName(name);
    } else if (entry_ != nullptr) {
        entry_->setAccessibleName(name);
    }
    if (reveal_ != nullptr) {
        const QString tip = AppLanguage::localizedForCurrentChoice(revealed_ ? "Hide password" : "Show password");
        reveal_->setIcon(symbolIcon(revealed_ ? "eye.slash" : "eye"));
        reveal_->setToolTip(tip);
        reveal_->setAccessibleName(tip);
    }
}

} // namespace muvelo
