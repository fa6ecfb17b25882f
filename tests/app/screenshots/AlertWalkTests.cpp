// Every alert the app's pictures open, looked at as it is first painted: its title in the box, Return on the
// answer its page means (never on a button that deletes, clears or removes), and Escape on one that
// changes nothing.
#include "app/configuration/ConfigurationFormModel.h"
#include "app/configuration/ConfigurationFormView.h"
#include "app/configuration/EditingEnvironment.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/AppRule.h"
#include "app/entities/SSHHostKeyText.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/rules/RuleExportSheet.h"
#include "app/rules/RuleFileDialogs.h"
#include "app/rules/share/RuleShareService.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "tests/app/screenshots/CatalogueWalk.h"
#include "tests/support/Eventually.h"
#include "tests/support/QtApplication.h"
#include "tests/support/QuietLaunchServices.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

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
        // Saving over a failed check is pressed, never typed.
        {"TLS Verification Failed", "Cancel"},
        {"Host Key Mismatch", "Cancel"},
        {"Couldn't Fetch the Host Key", "Cancel"},
        {"Keep Muvelo proxy running?", "Keep Proxy Running"},
        {"Reporting a bug?", "Collect Log First"},
        {"Diagnostic logs cannot be collected yet", "Open GitHub"},
        {"Muvelo's network extension quit unexpectedly.", "Collect Log"},
        {"Collect a diagnostic log?", "Start"},
        {"Before You Start Discovery", "Continue"},
        // Alerts that only tell: their one button.
        {"Cannot Delete Proxy", "OK"},
        {"Export Failed", "OK"},
        {"Import Failed", "OK"},
        {"Change Not Saved", "OK"},
        {"Error", "OK"},
        {"Removal Failed", "OK"},
    };
    return answers;
}

// The alerts the pictures must open, so that the walk cannot pass by seeing none of them.
const char* const mustBeWalked[] = {"Delete Proxy", "Delete Rule", "Delete Configuration", "Delete Policy Group",
                                    "Delete Subscription", "Clear Traffic Statistics?", "Remove Content Filter",
                                    "Completely Uninstall Muvelo?", "TLS Verification Failed", "Host Key Mismatch",
                                    "Couldn't Fetch the Host Key", "Enable Inheritance?", "Delete Child Rule",
                                    "Keep Muvelo proxy running?", "Reporting a bug?", "Before You Start Discovery",
                                    "Cannot Delete Proxy", "Export Failed", "Import Failed", "Change Not Saved", "Error",
                                    "Removal Failed"};

QString shown(const QAbstractButton* button) {
    return button != nullptr ? QString(button->text()).replace("&&", "&") : QStringLiteral("(none)");
}

// Where the focus is once the box is active: the widget it keeps for its focus, else the first one Tab
// reaches.
QWidget* startingFocus(QWidget& box) {
    if (box.focusWidget() != nullptr) return box.focusWidget();
    for (QWidget* at = box.nextInFocusChain(); at != nullptr && at != &box; at = at->nextInFocusChain()) {
        if (box.isAncestorOf(at) && at->isVisibleTo(&box) && at->isEnabled() && (at->focusPolicy() & Qt::TabFocus)) return at;
    }
    return &box;
}

// The button a key pressed where the box's focus starts clicks, as Qt routes the key (the focused
// button's own Return, the box's default, its escape button). The page never hears of it: while the key
// is routed every button is checkable and tells nobody, so the one clicked is the one left checked.
QAbstractButton* clickedBy(QMessageBox& box, Qt::Key key) {
    struct Held {
        QPointer<QAbstractButton> button;
        bool checkable;
        bool blocked;
    };
    std::vector<Held> held;
    for (QAbstractButton* button : box.findChildren<QAbstractButton*>()) {
        held.push_back({button, button->isCheckable(), button->signalsBlocked()});
        button->blockSignals(true);
        button->setCheckable(true);
        button->setChecked(false);
    }
    QWidget* at = startingFocus(box);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(at, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(at, &release);
    QAbstractButton* clicked = nullptr;
    for (const Held& h : held) {
        if (!h.button) continue;
        if (h.button->isChecked()) clicked = h.button;
        h.button->setChecked(false);
        h.button->setCheckable(h.checkable);
        h.button->blockSignals(h.blocked);
    }
    return clicked;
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
        QAbstractButton* onReturn = clickedBy(box, Qt::Key_Return);
        QAbstractButton* onEnter = clickedBy(box, Qt::Key_Enter);
        QAbstractButton* onEscape = clickedBy(box, Qt::Key_Escape);
        if (onEnter != onReturn) fault(box, "Enter presses \"" + shown(onEnter).toStdString() + "\", Return \"" + shown(onReturn).toStdString() + "\"");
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

// A do-nothing editing environment: the failures below are met before anything is saved or pushed.
struct UnusedEditing final : EditingEnvironment {
    void save(platform::store::ModelContext& context) override { context.save(); }
    void recordActivity(ActivityLogCategory, const std::string&, const std::optional<std::string>&) override {}
    PushTask startPush(ExtensionPush, platform::store::ModelContext&) override {
        return PushTask::spawn(MainActor::current().executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return Date{800000000}; }
    void activeConfigurationEdited() override {}
};

// A save chooser that answers a folder, where no rule file can be written.
struct FolderAnswer final : RuleFileDialogs {
    std::string folder;
    std::optional<std::string> chooseSaveFile(QWidget*, const QString&, const QString&) override { return folder; }
    std::optional<std::string> chooseOpenFile(QWidget*, const QString&) override { return std::nullopt; }
};

// The sheets' own failures, which no picture shows: the rule export's write that fails and the
// configuration form's save of a name another configuration has, each walked as it is first painted
// (the form's alert runs its own loop, ended here once walked).
TEST(AlertWalk, TheSheetsFailureAlertsAnswerReturnEnterAndEscapeWithTheirOneButton) {
    testsupport::isolateUserFolders();
    QApplication& application = testsupport::qtApplication();
    AppLanguage::setStoredChoice("en");
    AlertWalk walk;
    application.installEventFilter(&walk);
    testsupport::TempDir dir;
    auto container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    platform::store::ModelContext& context = container->mainContext();
    UnusedEditing editing;

    AppRule::Values values;
    values.bundleID = "org.example.Editor";
    values.appName = "Editor";
    values.configurationID = UUID::random();
    values.appType = AppType::app;
    values.proxyMode = ProxyMode::direct;
    const AppRule rule = AppRule::insert(context, values);
    context.save();
    const RuleShareService share(dir.path());
    FolderAnswer dialogs;
    dialogs.folder = dir.path();
    {
        RuleExportSheet sheet({rule}, {rule}, share, dialogs, editing);
        sheet.show();
        sheet.selectAll();
        EXPECT_FALSE(sheet.exportRules());
        EXPECT_TRUE(testsupport::eventuallyProcessingEvents([&] { return walk.walked.count("Export Failed") > 0; }));
        if (sheet.errorAlert() != nullptr) sheet.errorAlert()->close();
    }

    AppConfiguration::Values home;
    home.name = "Home";
    AppConfiguration::insert(context, home);
    context.save();
    {
        ConfigurationFormView form(std::make_unique<ConfigurationFormModel>(std::nullopt, std::vector<OutboundDirectory::Entry>{},
                                                                            context, editing));
        form.show();
        form.nameField().setText("Home");
        QTimer endOnceWalked;
        QObject::connect(&endOnceWalked, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->property("alertWalked").toBool()) box->done(0);
        });
        endOnceWalked.start(10);
        EXPECT_FALSE(form.save());
        EXPECT_TRUE(walk.walked.count("Error")) << "the form's alert was walked";
    }
    application.removeEventFilter(&walk);
    for (const std::string& fault : walk.faults) ADD_FAILURE() << fault;
}

// The host key sheet is a dialog of its own, not an alert box: Return from where its focus starts trusts
// the key, Escape leaves it untrusted, both with the window active as the user meets it.
TEST(AlertWalk, TrustThisHostKeyTrustsOnReturnFromItsFirstFocus) {
    testsupport::qtApplication();
    const auto line = SSHHostKeyPin::parse("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAICAqOJ+1vmMUzTWVAGUwNvG6codIt4GZ1q3vrMzmArY4");
    const SSHPublicKey key = std::get<SSHPublicKey>(std::get<SSHHostKeyPin>(line).value);
    for (const auto purpose : {SSHHostKeyConfirmation::Purpose::save, SSHHostKeyConfirmation::Purpose::pin}) {
        for (const Qt::Key pressed : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            SCOPED_TRACE(std::to_string(int(pressed)) + (purpose == SSHHostKeyConfirmation::Purpose::save ? " save" : " pin"));
            SSHHostKeyConfirmation sheet(key, purpose, false, AppLanguage::Case::english);
            int trusted = 0;
            QObject::connect(&sheet, &SSHHostKeyConfirmation::trusted, [&] { ++trusted; });
            sheet.show();
            sheet.activateWindow();
            ASSERT_TRUE(testsupport::eventuallyProcessingEvents([&] { return QApplication::focusWidget() != nullptr && sheet.isAncestorOf(QApplication::focusWidget()); },
                                                                std::chrono::seconds(10)));
            bool titled = false;
            for (const QLabel* label : sheet.findChildren<QLabel*>()) titled = titled || label->text() == "Trust This Host Key?";
            EXPECT_TRUE(titled) << "the title in the sheet";
            QTest::keyClick(QApplication::focusWidget(), pressed);
            EXPECT_EQ(trusted, pressed == Qt::Key_Escape ? 0 : 1);
            EXPECT_EQ(sheet.result(), pressed == Qt::Key_Escape ? QDialog::Rejected : QDialog::Accepted);
        }
    }
}

} // namespace
} // namespace muvelo
