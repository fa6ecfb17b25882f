#pragma once

// The search field list pages show above their list: its text reaches the page keystroke by keystroke,
// it shows no placeholder, and its accessible name is the page's name for it in the interface language
// chosen in the app. It is disabled with the views around it.

#include <QLineEdit>

#include <string>

namespace muvelo {

class PageSearchField : public QLineEdit {
    Q_OBJECT
public:
    // Longer input is cut here: a filter needs no more, and every keystroke runs the page's filter.
    static constexpr int maximumLength = 256;

    PageSearchField(std::string name, int minimumWidth, int idealWidth, QWidget* parent = nullptr);

    // The page's text: shown when it differs from the field's (the field is left alone otherwise).
    void setSearchText(const QString& text);

signals:
    // Every edit, and a Return that differs from the page's text.
    void searchTextChanged(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::string name_;
    QString pageText_;
};

} // namespace muvelo
