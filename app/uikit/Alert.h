#pragma once

// The one way the app builds an alert: its title in the box and its message below, both plain text (they
// carry outside words: names, a server's reason, a store's message); the buttons where the desktop's style
// puts their roles; Return presses the alert's Return action and that button has the first focus; a
// destructive button is never the default nor focused first; Escape presses the cancel button.

#include <QMessageBox>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

class QPushButton;
class QWidget;

namespace muvelo {

enum class AlertButtonKind {
    action,      // does what the alert asks or tells (OK, Trust, Keep Proxy Running)
    destructive, // deletes, clears or removes
    cancel,      // leaves everything as it was; Escape presses it
};

struct AlertButton {
    QString text;
    AlertButtonKind kind = AlertButtonKind::action;
};

struct AlertSpec {
    QMessageBox::Icon icon = QMessageBox::Warning;
    QString title;
    QString message;
    std::vector<AlertButton> buttons;
    // The button Return presses, by its place in `buttons`. Unset: the first action, otherwise the cancel
    // button. A destructive button is never taken.
    std::optional<std::size_t> returnButton = std::nullopt;
};

class AppAlert final : public QMessageBox {
public:
    AppAlert(const AlertSpec& spec, QWidget* parent);

    // The buttons in the order the alert was described with.
    const std::vector<QPushButton*>& specButtons() const { return buttons_; }
    QPushButton* button(std::size_t index) const { return buttons_.at(index); }
    QPushButton* returnButton() const { return return_; }
    // The index of the button the user pressed, -1 for none yet.
    int pressedIndex() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::vector<QPushButton*> buttons_;
    QPushButton* return_ = nullptr;
};

// A new alert of `spec` (deleted by its parent or its owner).
AppAlert* makeAlert(const AlertSpec& spec, QWidget* parent = nullptr);

// Tells that a change the user made was not saved, and why ("Change Not Saved", OK), over `parent` (none:
// of its own); it goes when closed. Its object name is `name`.
AppAlert* showChangeNotSaved(const QString& message, QWidget* parent, const QString& name = QStringLiteral("saveFailed"));

} // namespace muvelo
