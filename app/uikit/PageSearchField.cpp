#include "app/uikit/PageSearchField.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"

#include <QAction>
#include <QEvent>

namespace muvelo {

PageSearchField::PageSearchField(std::string name, int minimumWidth, int idealWidth, QWidget* parent)
    : QLineEdit(parent), name_(std::move(name)) {
    setObjectName("pageSearchField");
    setFont(style::callout());
    // A single space: no visible placeholder, yet an empty field is still drawn as a search field.
    setPlaceholderText(QStringLiteral(" "));
    setClearButtonEnabled(true);
    addAction(symbolIcon("magnifyingglass"), QLineEdit::LeadingPosition);
    setMaxLength(maximumLength);
    setMinimumWidth(minimumWidth);
    setMaximumWidth(idealWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    resize(idealWidth, sizeHint().height());
    // The user's edits only (the clear button's included): a text the page sets is not sent back to it.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        pageText_ = text;
        emit searchTextChanged(text);
    });
    connect(this, &QLineEdit::returnPressed, this, [this] {
        if (text() != pageText_) {
            pageText_ = text();
            emit searchTextChanged(pageText_);
        }
    });
    retranslate();
}

void PageSearchField::setSearchText(const QString& text) {
    pageText_ = text;
    if (this->text() != text) setText(text.left(maximumLength));
}

void PageSearchField::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QLineEdit::changeEvent(event);
}

void PageSearchField::retranslate() {
    setAccessibleName(AppLanguage::localized(name_, AppLanguage::currentChoice()));
}

} // namespace muvelo
