#include "app/uikit/Alert.h"

#include "app/shell/AppLanguage.h"
#include "app/uikit/PlainAlertText.h"

#include <QGridLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QShowEvent>

namespace muvelo {

namespace {

// Wide enough for a sentence or two a line, narrow enough for the smallest window.
constexpr int messageWidth = 320;

QMessageBox::ButtonRole alertRole(AlertButtonKind kind, bool first) {
    switch (kind) {
    case AlertButtonKind::action:
        return first ? QMessageBox::AcceptRole : QMessageBox::ActionRole;
    case AlertButtonKind::destructive:
        return QMessageBox::DestructiveRole;
    case AlertButtonKind::cancel:
        return QMessageBox::RejectRole;
    }
    return QMessageBox::ActionRole;
}

std::optional<std::size_t> chosenReturn(const AlertSpec& spec) {
    if (spec.returnButton && *spec.returnButton < spec.buttons.size() &&
        spec.buttons[*spec.returnButton].kind != AlertButtonKind::destructive) {
        return spec.returnButton;
    }
    for (const AlertButtonKind kind : {AlertButtonKind::action, AlertButtonKind::cancel}) {
        for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
            if (spec.buttons[i].kind == kind) return i;
        }
    }
    return std::nullopt;
}

} // namespace

AppAlert::AppAlert(const AlertSpec& spec, QWidget* parent) : QMessageBox(parent) {
    setIcon(spec.icon);
    setWindowTitle(spec.title);
    setTextFormat(Qt::PlainText);
    setText(spec.title);
    if (!spec.message.isEmpty()) setPlainInformativeText(*this, spec.message);
    const std::optional<std::size_t> returns = chosenReturn(spec);
    QPushButton* cancel = nullptr;
    bool firstAction = true;
    for (std::size_t i = 0; i < spec.buttons.size(); ++i) {
        const AlertButton& made = spec.buttons[i];
        QString shown = made.text;
        // The app's texts write "&" as itself ("Stop Proxy & Quit"), not as a mnemonic.
        shown.replace("&", "&&");
        QPushButton* button = addButton(shown, alertRole(made.kind, made.kind == AlertButtonKind::action && firstAction));
        if (made.kind == AlertButtonKind::action) firstAction = false;
        if (made.kind == AlertButtonKind::cancel && cancel == nullptr) cancel = button;
        buttons_.push_back(button);
    }
    if (returns) return_ = buttons_[*returns];
    for (QPushButton* button : buttons_) {
        // Only the Return action answers Return from wherever the focus starts; another button answers
        // Space once the user has moved to it.
        button->setAutoDefault(button == return_);
    }
    if (return_ != nullptr) setDefaultButton(return_);
    if (cancel != nullptr) setEscapeButton(cancel);
    else if (return_ != nullptr) setEscapeButton(return_);
    // The box takes the width of its title, so a short title (above all in Chinese) wrapped the message
    // a few characters a line: the text gets a reading width of its own.
    if (auto* grid = qobject_cast<QGridLayout*>(layout())) {
        grid->addItem(new QSpacerItem(messageWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
}

int AppAlert::pressedIndex() const {
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        if (clickedButton() == buttons_[i]) return int(i);
    }
    return -1;
}

void AppAlert::showEvent(QShowEvent* event) {
    QMessageBox::showEvent(event);
    if (return_ != nullptr) return_->setFocus(Qt::OtherFocusReason);
}

AppAlert* makeAlert(const AlertSpec& spec, QWidget* parent) { return new AppAlert(spec, parent); }

AppAlert* showChangeNotSaved(const QString& message, QWidget* parent, const QString& name) {
    AppAlert* box = makeAlert({QMessageBox::Warning, AppLanguage::localizedForCurrentChoice("Change Not Saved"), message,
                               {{AppLanguage::localizedForCurrentChoice("OK")}}},
                              parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(name);
    box->open();
    return box;
}

} // namespace muvelo
