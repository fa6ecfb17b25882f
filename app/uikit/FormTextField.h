#pragma once

// The text entry of every form: a single line of fixed width with its text at the trailing edge, a single
// line that stretches up to a maximum, a multi-line editor that grows with its text between a smallest
// and a largest number of lines, or a password entry with a button that shows it in clear. Any of them in
// the monospaced font, and outlined in red while the form's test says the text is malformed. The field
// draws no label: its name is its accessible name.

#include <QFrame>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace muvelo {

// The multi-line editor of FormTextField: as high as its text's lines (wrapped lines count, a text that
// ends in a line break counts the empty last line), never fewer than `lower` nor more than `upper`
// lines; beyond, the text scrolls. A 2-point accent border and a text-background fill while it has the
// focus, a 1-point separator border otherwise.
class LinesEditor : public QFrame {
    Q_OBJECT
public:
    LinesEditor(int lower, int upper, QWidget* parent = nullptr);

    QPlainTextEdit& editor() noexcept { return *editor_; }
    QString text() const;
    void setText(const QString& text);
    void setPrompt(const QString& prompt);
    // The lines of height it takes now, between its bounds.
    int shownLines() const noexcept { return shownLines_; }
    bool isFocused() const noexcept { return focused_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void textChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitHeight();
    int heightForLines(int lines) const;
    int lower_;
    int upper_;
    int shownLines_ = 1;
    bool focused_ = false;
    QPlainTextEdit* editor_;
};

class FormTextField : public QWidget {
    Q_OBJECT
public:
    struct Shape {
        enum Kind { trailing, line, lines };
        Kind kind = line;
        double width = 0; // trailing: the width; line: the maximum width
        int lower = 1;    // lines
        int upper = 1;

        static Shape trailingWidth(double width) { return {trailing, width, 1, 1}; }
        static Shape lineMaxWidth(double maxWidth) { return {line, maxWidth, 1, 1}; }
        static Shape linesRange(int lower, int upper) { return {lines, 0, lower, upper}; }
    };
    using MalformedTest = std::function<bool(const QString&)>;

    // `name` is a localisation key (the accessible name); `prompt` is shown in the empty field as given.
    FormTextField(std::string name, std::optional<QString> prompt, Shape shape, bool isMonospaced, bool isSecure,
                  MalformedTest isMalformed, QWidget* parent = nullptr);

    QString text() const { return text_; }
    // The page's value: shown when it differs from the field's.
    void setText(const QString& text);
    // The text shown in the empty field, kept when the entry is made again.
    void setPrompt(const QString& prompt);
    // How many writes went through the field.
    int edits() const noexcept { return edits_; }

    bool isRevealed() const noexcept { return revealed_; }
    void setRevealed(bool revealed);
    bool isMalformedShown() const noexcept { return malformedShown_; }

    // The entry that edits now: a QLineEdit or a LinesEditor.
    QWidget* entry() const noexcept { return entry_; }
    QToolButton* revealButton() const noexcept { return reveal_; }

signals:
    // Every write through the field, keystroke by keystroke.
    void textEdited(const QString& text);
    // Return was pressed in a single-line entry.
    void submitted();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeEntry();
    void write(const QString& text);
    void refreshOutline();
    void retranslate();

    std::string name_;
    std::optional<QString> prompt_;
    Shape shape_;
    bool monospaced_;
    bool secure_;
    MalformedTest isMalformed_;
    QString text_;
    int edits_ = 0;
    bool revealed_ = false;
    bool malformedShown_ = false;
    QWidget* entry_ = nullptr;
    QWidget* outline_;
    QToolButton* reveal_ = nullptr;
    class Row;
    QWidget* row_;
};

} // namespace muvelo
