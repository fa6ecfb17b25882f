#pragma once

// The pieces the protocol sections of the proxy sheet are made of: a titled card in the sheet's look,
// a row of label, help glyph, flexible space and control, a picker row, and the orange problem line.

#include "app/proxies/ProxyFormView.h"
#include "app/uikit/DeclaredLayout.h"
#include "app/uikit/FormTextField.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include <string>

namespace muvelo::sectionkit {

// A section's card: its title above its rows, each row added with add().
class SectionCard : public ui::FormCard {
public:
    // `title` is shown as written when `translated` is false (protocol names).
    SectionCard(std::string title, bool translated, QWidget* parent = nullptr);
    QWidget* add(QWidget* row);
    QLabel& titleLabel() noexcept { return *title_; }
    // The title again in the interface language.
    void retranslate();

private:
    std::string titleKey_;
    bool translated_;
    QLabel* title_;
    QVBoxLayout* rows_;
};

// A label that shows the current language's text of its key on every retranslate().
class KeyedLabel : public QLabel {
public:
    KeyedLabel(std::string key, QWidget* parent);
    void retranslate();

private:
    std::string key_;
};

// Label, help glyph (when `help` is given), flexible space, control.
QWidget* row(QWidget* parent, QWidget* label, QWidget* control, const char* help);
// A picker without its own label: the row label is its accessible name; it keeps its natural size.
QComboBox* picker(QWidget* parent);
// Selects the item whose data is `value` when it is not already selected.
void select(QComboBox& picker, int value);
// Shows `text` in the field when it differs from the field's.
void showText(FormTextField& field, const std::string& text);
void setShown(QWidget* widget, bool shown);
// The problem line: "exclamationmark.circle", caption size, orange; cleared without a message.
void showProblem(ProxyFormNote& note, const std::optional<QString>& message);
QString text(std::string_view key);

} // namespace muvelo::sectionkit
