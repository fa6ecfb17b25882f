/*
 * Shows the app's alerts and notices one after another with fixed sample content and saves a
 * picture of each. Every scene takes the same path: build the box, show it, save its picture, then
 * close or delete it before the next one appears. The results are gathered in one flag, so a
 * failed picture is reported at the end without stopping the others. Boxes are built without a
 * parent window, so the code here must release them.
 */
#include "app/screenshots/AlertScreenshots.h"

#include "app/backup/ConfigBackup.h"
#include "app/diagnostics/DiagnosticPrompts.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/launch/LaunchAlerts.h"
#include "app/proxies/ProxyFormParts.h"
#include "app/proxies/editing/TLSPreflight.h"
#include "app/proxies/hostkeys/SSHHostKeyConfirmation.h"
#include "app/screenshots/PictureSettling.h"
#include "app/snapshot/RuleFilterIssueText.h"
#include "app/uikit/Alert.h"
#include "app/window/RootView.h"
#include <QDialog>
#include <QDir>
#include <QMessageBox>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace muvelo {

namespace {

// The result is kept in a variable so that the box is closed whether or not its picture was saved.
bool saveAlert(const AlertContent& content, QMessageBox::Icon icon, const QDir& folder, const QString& name) {
    std::unique_ptr<QMessageBox> box = makeAlertBox(icon, content);
    box->show();
    bool saved = saveScenePicture(*box, folder, name);
    box->close();
    return saved;
}

} // namespace

// Returns true only if every picture was saved. `suffix` ends each name, so calls for different
// variants need different suffixes to keep their pictures apart in one folder. Some of the
// builders below are not passed `language`.
bool saveAlertScreenshots(const QDir& folder, const QString& suffix, AppLanguage::Case language) {
    bool allSaved = true;
    using Outcome = PersistenceStack::Outcome;
    struct Recovery {
        const char* name;
        PersistenceStack::PendingRecovery recovery;
        std::optional<RootViewServices::Snapshot> snapshot;
    };
    // The three outcomes differ in what there is to offer: a store held in memory with no file, a
    // recovered store with a snapshot to describe, and a recovered store with a path but no
    // snapshot. The snapshot has a fixed time, so its text does not depend on the day of the run.
    const Recovery recoveries[] = {
        {"alert-recovery-in-memory", {Outcome::memory("disk full"), std::nullopt, std::nullopt}, std::nullopt},
        {"alert-recovery-restore",
         {Outcome::recovered(std::string("/tmp/Configuration.store.broken"), "damaged"), std::nullopt, std::string("/tmp/s.json")},
         RootViewServices::Snapshot{Date::fromTimeIntervalSince1970(1735787045), 12, 30, {}}},
        {"alert-recovery-reset",
         {Outcome::recovered(std::string("/tmp/Configuration.store.broken"), "damaged"), std::string("/tmp/s.json"), std::nullopt},
         std::nullopt},
    };
    for (const Recovery& r : recoveries) {
        std::unique_ptr<QMessageBox> alert =
            RootView::makeRecoveryAlert(RootView::recoveryAlertContent(r.recovery, r.snapshot), nullptr);
        alert->show();
        // The save stands to the left of `&&` on purpose. With `allSaved` first, one failure would
        // short-circuit the rest and no later picture would be taken. The same order is kept in
        // all scenes below.
        allSaved = saveScenePicture(*alert, folder, r.name + suffix) && allSaved;
        alert->close();
    }
    // One sample for each kind of filter: a host with an empty label between two dots, and a port
    // range whose start, 9000, lies above its end, 80.
    QDialog* notice = RootView::makeRestoredRulesNotice(
        {ruleFilterIssueText("Mail", HostPortMatcherError::invalidHostToken("mail..example.com"), language).toStdString(),
         ruleFilterIssueText("Calls", HostPortMatcherError::portRangeReversed("9000-80"), language).toStdString()},
        nullptr);
    notice->show();
    allSaved = saveScenePicture(*notice, folder, "sheet-restored-rules" + suffix) && allSaved;
    // The notice comes as a plain pointer and has no parent that would delete it, so it is deleted
    // here once its picture is taken.
    delete notice;

    // The table holds functions, not finished alerts, so each alert is built only when its turn
    // comes and is gone before the next one is built.
    for (auto& [name, make] : std::vector<std::pair<QString, std::function<PromptAlert()>>>{
             {"alert-report-bug", [] { return bugReportAlert(nullptr); }},
             {"alert-collect-log", [] { return diagnosticLogUnavailableAlert(nullptr); }},
             {"alert-extension-crashed", [] { return extensionCrashAlert(nullptr); }},
             {"alert-app-crashed", [] { return appCrashAlert(nullptr); }}}) {
        // `prompt` must outlive the picture, as the box is reached through it.
        PromptAlert prompt = make();
        prompt.box->show();
        allSaved = saveScenePicture(*prompt.box, folder, name + suffix) && allSaved;
        prompt.box->close();
    }

    struct Alert {
        const char* name;
        AlertContent content;
        QMessageBox::Icon icon;
    };
    // These alerts are plain content with an icon, so they can all go through `saveAlert`; the
    // other scenes need boxes from their own builders.
    const Alert alerts[] = {
        {"alert-newer-version", launchBlockedAlertContent(LaunchBlock::newerVersion({12, 0, 0}), language),
         QMessageBox::Critical},
        {"alert-move-failed", launchBlockedAlertContent(LaunchBlock::failedMove("disk full"), language),
         QMessageBox::Critical},
        {"alert-not-installed", launchBlockedAlertContent(LaunchBlock::notInstalled(), language),
         QMessageBox::Critical},
        {"alert-keep-proxy-running", quitConfirmationContent(language), QMessageBox::Warning},
        {"alert-store-gone", storeGoneAlertContent(language), QMessageBox::Critical},
    };
    for (const Alert& alert : alerts) {
        allSaved = saveAlert(alert.content, alert.icon, folder, alert.name + suffix) && allSaved;
    }
    {
        // Saves the menu and a page started that failed on a full disk, and a sealed backup that is damaged,
        // as the menu, the page and the import say them.
        const auto text = [language](std::string_view key) { return AppLanguage::localized(key, language); };
        // The system's own words, as the other scenes of a full disk give them.
        const QString full = QStringLiteral("The disk is full");
        // Title and message are put together here from localized texts. Where a message has two
        // places, both go to one `arg` call, which fills them in a single pass, so a percent sign
        // inside the first value could not be taken for the second place. In the English wording
        // the first message begins: The default of “Home” was not changed: The disk is full.
        const struct {
            const char* name;
            QString title;
            QString message;
        } told[] = {
            {"alert-menu-save-failed", text("Change Not Saved"),
             text("The default of \u201c%1\u201d was not changed: %2. The menu shows what is stored.").arg(QStringLiteral("Home"), full)},
            {"alert-proxies-order-not-saved", text("Change Not Saved"), text("The new order of the proxies was not saved: %1").arg(full)},
            {"alert-backup-damaged", text("Import Failed"),
             ConfigBackupError{ConfigBackupError::Kind::damagedSecrets, std::string("Tokyo")}.errorDescription(language)},
        };
        for (const auto& alert : told) {
            // `makeAlert` returns a plain pointer, which is given an owner at once. The innermost
            // braces list the buttons, here a single OK.
            std::unique_ptr<AppAlert> box(makeAlert({QMessageBox::Warning, alert.title, alert.message, {{text("OK")}}}, nullptr));
            box->show();
            allSaved = saveScenePicture(*box, folder, alert.name + suffix) && allSaved;
            box->close();
        }
    }
    {
        // The proxy sheet's questions before it saves what a check refused.
        using Kind = ProxyFormModel::Alert::Kind;
        // The last value of each entry is true for the questions about a refused check and false
        // for the failed save, which offers no choice.
        const ProxyFormModel::Alert questions[] = {
            {Kind::tlsVerificationFailed, AppLanguage::localized("TLS Verification Failed", language), tlsHandshakeFailureMessage(ProxyType::trojan, std::nullopt, language), true},
            {Kind::hostKeyMismatch, HostKeyAlerts::mismatchTitle(language),
             HostKeyAlerts::mismatchMessage({"ssh-ed25519", "SHA256:4rBNKvE3nS0bGkQ2Xk1p5m0oVQyqzC9bTq3iY8fJ0aE"}, language), true},
            {Kind::hostKeyUnavailable, HostKeyAlerts::unavailableTitle(language),
             HostKeyAlerts::unavailableMessage(AppLanguage::localized("The proxy server didn't answer in time. Check that the proxy is running and that the address and port are correct.", language), language), true},
            // A save the store refused: only OK.
            {Kind::error, AppLanguage::localized("Error", language), QStringLiteral("The disk is full"), false},
        };
        // Matched to `questions` by position. The loop runs over the length of `questions`, so an
        // entry added there needs its name at the same place here, or the read goes past the end
        // of this array.
        const char* const names[] = {"alert-tls-failed", "alert-host-key-mismatch", "alert-host-key-unavailable", "alert-proxy-save-error"};
        for (std::size_t i = 0; i < std::size(questions); ++i) {
            // Held for the whole pass of the loop, since the box is used through it until it is
            // closed.
            const ProxyFormAlertBox made = makeProxyFormAlert(questions[i], nullptr);
            made.box->show();
            allSaved = saveScenePicture(*made.box, folder, names[i] + suffix) && allSaved;
            made.box->close();
        }
    }
    {
        std::unique_ptr<QMessageBox> notice = makeProxyStartNoticeAlert(proxyStartNoticeContent());
        notice->show();
        allSaved = saveScenePicture(*notice, folder, "alert-proxy-start-notice" + suffix) && allSaved;
        notice->close();
    }
    // False if even one picture failed; which one is not told, though the others have still been
    // tried.
    return allSaved;
}

} // namespace muvelo
