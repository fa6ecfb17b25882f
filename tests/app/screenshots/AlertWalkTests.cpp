// Every alert the app's pictures open, looked at as it is first painted: its title in the box, Return on the
// answer its page means (never on a button that deletes, clears or removes), and Escape on one that
// changes nothing.
#include "app/shell/AppLanguage.h"
#include "tests/app/screenshots/CatalogueWalk.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace muvelo {
namespace {

// The answer Return gives, by the alert's title: the positive answer where the alert asks for one, Cancel
// where the other answer deletes, clears, removes or overwrites.
const std::map<QString, QString>& returnAnswers() {
    static const std::map<QString, QString> answers{
        {"Delete Proxy", "Cancel"},
        {"Delete Rule", "Cancel"},
        {"Delete Child Rule", "Cancel"},
        {"Delete Configuration", "Cancel"},
        {"Delete Policy Group", "Cancel"},
        {"Delete Subscription", "Cancel"},
        {"Clear Traffic Statistics?", "Cancel"},
        {"Enable Inheritance?", "Cancel"},
        {"Remove Content Filter", "Cancel"},
        {"Completely Uninstall Muvelo?", "Cancel"},
        {"TLS Verification Failed", "Save Anyway"},
        {"Host Key Mismatch", "Save Anyway"},
        {"Keep Muvelo proxy running?", "Keep Proxy Running"},
        {"Reporting a bug?", "Collect Log First"},
        {"Diagnostic logs cannot be collected yet", "Open GitHub"},
        {"Muvelo's network extension quit unexpectedly.", "Collect Log"},
        {"Collect a diagnostic log?", "Start"},
        {"Before You Start Discovery", "Continue"},
    };
    return answers;
}

// The alerts the pictures must open, so that the walk cannot pass by seeing none of them.
const char* const mustBeWalked[] = {"Delete Proxy", "Delete Rule", "Delete Configuration", "Delete Policy Group",
                                    "Delete Subscription", "Clear Traffic Statistics?", "Remove Content Filter",
                                    "Keep Muvelo proxy running?", "Reporting a bug?"};

QString shown(const QAbstractButton* button) {
    return button != nullptr ? QString(button->text()).replace("&&", "&") : QStringLiteral("(none)");
}

// The button a Return key press reaches: the focused button where it answers Return, else the default.
QPushButton* returnTarget(QMessageBox& box) {
    if (auto* focused = qobject_cast<QPushButton*>(box.focusWidget()); focused != nullptr && focused->isVisible() &&
                                                                         (focused->autoDefault() || focused->isDefault())) {
        return focused;
    }
    for (QPushButton* button : box.findChildren<QPushButton*>()) {
        if (button->isDefault() && button->isVisible()) return button;
    }
    return nullptr;
}

// The button an Escape key press reaches: the box's escape button, else the one a message box takes on its
// own (its only button, or its one button of the reject role).
QAbstractButton* escapeTarget(QMessageBox& box) {
    if (box.escapeButton() != nullptr) return box.escapeButton();
    const QList<QAbstractButton*> buttons = box.buttons();
    if (buttons.size() == 1) return buttons.front();
    QAbstractButton* rejecting = nullptr;
    for (QAbstractButton* button : buttons) {
        if (box.buttonRole(button) != QMessageBox::RejectRole) continue;
        if (rejecting != nullptr) return nullptr;
        rejecting = button;
    }
    return rejecting;
}

class AlertWalk final : public QObject {
public:
    std::set<QString> walked;
    std::vector<std::string> faults;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* box = qobject_cast<QMessageBox*>(watched);
        // Marked on the box itself: a later box can be made at the address of one already gone.
        if (box == nullptr || box->property("alertWalked").toBool() || !box->isVisible()) return false;
        box->setProperty("alertWalked", true);
        check(*box);
        return false;
    }

private:

    void fault(const QMessageBox& box, const std::string& what) {
        faults.push_back("\"" + box.text().toStdString() + "\" (" + box.windowTitle().toStdString() + "): " + what);
    }

    void check(QMessageBox& box) {
        const QString title = box.text();
        walked.insert(title);
        if (title.isEmpty()) fault(box, "no title in the box");
        if (!box.windowTitle().isEmpty() && box.windowTitle() != title && box.windowTitle() != "Muvelo") {
            fault(box, "the title only as the window's title");
        }
        QPushButton* onReturn = returnTarget(box);
        QAbstractButton* onEscape = escapeTarget(box);
        for (QAbstractButton* button : box.buttons()) {
            if (box.buttonRole(button) != QMessageBox::DestructiveRole) continue;
            if (button == onReturn) fault(box, "Return presses \"" + shown(button).toStdString() + "\"");
            if (button == box.focusWidget()) fault(box, "the first focus is on \"" + shown(button).toStdString() + "\"");
            if (button == onEscape) fault(box, "Escape presses \"" + shown(button).toStdString() + "\"");
        }
        if (onReturn == nullptr) fault(box, "Return presses nothing");
        if (onEscape == nullptr) fault(box, "Escape presses nothing");
        const auto expected = returnAnswers().find(title);
        if (expected != returnAnswers().end() && shown(onReturn) != expected->second) {
            fault(box, "Return presses \"" + shown(onReturn).toStdString() + "\", not \"" + expected->second.toStdString() + "\"");
        }
        // Escape leaves things as they were: the cancelling button where there is one.
        bool hasCancel = false;
        for (QAbstractButton* button : box.buttons()) hasCancel = hasCancel || box.buttonRole(button) == QMessageBox::RejectRole;
        if (hasCancel && onEscape != nullptr && box.buttonRole(onEscape) != QMessageBox::RejectRole) {
            fault(box, "Escape presses \"" + shown(onEscape).toStdString() + "\", not the cancel button");
        }
    }
};

TEST(AlertWalk, EveryAlertCarriesItsTitleAndAnswersReturnAndEscapeAsItsPageMeans) {
    AlertWalk walk;
    const bool saved = cataloguewalk::walkTheCatalogue(walk);
    EXPECT_TRUE(saved);
    for (const char* title : mustBeWalked) EXPECT_TRUE(walk.walked.count(title)) << "not walked: " << title;
    EXPECT_GT(walk.walked.size(), 15u);
    for (const std::string& fault : walk.faults) ADD_FAILURE() << fault;
}

} // namespace
} // namespace muvelo
