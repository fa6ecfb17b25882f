#pragma once

// The token field of the connections page: the newest three terms as chips, the older ones behind a
// "+N" menu, and a text field whose Return commits a term and whose Backspace on an empty draft
// removes the last one. The terms live in the page model; the field keeps only its draft.

#include "app/connections/ConnectionSearchFilters.h"

#include <QFrame>
#include <QLineEdit>

class QHBoxLayout;
class QToolButton;

namespace muvelo {

class ConnectionsViewModel;

// The field's line edit: knows whether an input method is composing.
class ConnectionSearchLineEdit : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;
    bool isComposing() const noexcept { return composing_; }

signals:
    // Backspace with an empty draft and no composition.
    void deleteOnEmpty();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    bool composing_ = false;
};

class ConnectionSearchField : public QFrame {
    Q_OBJECT
public:
    static constexpr int height = 26;
    static constexpr int visibleChipLimit = 3;
    static constexpr int chipMaxWidth = 96;

    ConnectionSearchField(ConnectionsViewModel& model, bool differentiateWithoutColor, QWidget* parent = nullptr);

    ConnectionSearchLineEdit& lineEdit() noexcept { return *edit_; }
    // The shown chips' values, oldest first, and the overflow label ("" when hidden).
    QStringList chipTexts() const;
    QString overflowText() const;
    QToolButton& overflowButton() noexcept { return *overflow_; }
    QToolButton& addButton() noexcept { return *add_; }
    QToolButton& clearButton() noexcept { return *clear_; }

    void commitDraft();
    void clearAll();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void updateButtons();
    void removeAt(int index);

    ConnectionsViewModel& model_;
    bool differentiateWithoutColor_;
    QHBoxLayout* row_ = nullptr;
    QWidget* chips_ = nullptr;
    QToolButton* overflow_ = nullptr;
    ConnectionSearchLineEdit* edit_ = nullptr;
    QToolButton* add_ = nullptr;
    QToolButton* clear_ = nullptr;
};

// The small dot beside the kind picker.
class ConnectionSearchOperatorDot : public QWidget {
public:
    ConnectionSearchOperatorDot(ConnectionSearchTerm::Kind kind, bool differentiateWithoutColor, QWidget* parent = nullptr);
    void setKind(ConnectionSearchTerm::Kind kind);
    QSize sizeHint() const override { return {8, 8}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ConnectionSearchTerm::Kind kind_;
    bool differentiateWithoutColor_;
};

QColor termKindColor(ConnectionSearchTerm::Kind kind);

} // namespace muvelo
