/*
 * Sets up a line edit from a title key and a prompt, and translates the title again whenever the
 * language changes.
 */
#include "app/proxies/MonospacedTextField.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"

#include <QEvent>

namespace muvelo {

MonospacedTextField::MonospacedTextField(std::string title, QString prompt, QWidget* parent)
    : QLineEdit(parent), title_(std::move(title)) {
    setFont(style::monospacedBody());
    if (!prompt.isEmpty()) setPlaceholderText(prompt);
    retranslate();
}

void MonospacedTextField::show(const std::string& text) {
    const QString value = QString::fromStdString(text);
    // setText also clears the selection and the undo history, so writing back what the user just
    // typed would lose both.
    if (this->text() != value) setText(value);
}

void MonospacedTextField::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QLineEdit::changeEvent(event);
}

void MonospacedTextField::retranslate() { setAccessibleName(AppLanguage::localizedForCurrentChoice(title_)); }

} // namespace muvelo
