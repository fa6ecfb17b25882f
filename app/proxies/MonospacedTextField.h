#pragma once

// The one-line field of values typed or pasted literally and compared character by character
// (addresses, ports, fingerprints, keys): a line edit in the fixed-pitch font whose accessible name is
// its title.

#include <QLineEdit>

#include <string>

namespace muvelo {

class MonospacedTextField : public QLineEdit {
    Q_OBJECT
public:
    // `title` is a translation key; `prompt` is shown as given while the field is empty.
    MonospacedTextField(std::string title, QString prompt = {}, QWidget* parent = nullptr);

    const std::string& title() const noexcept { return title_; }
    // Sets the text only when it differs, so the cursor stays where the user types.
    void show(const std::string& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void retranslate();
    std::string title_;
};

} // namespace muvelo
