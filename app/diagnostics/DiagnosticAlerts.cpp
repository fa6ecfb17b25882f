/*
 * Builds the alerts around a capture and acts on their answers through PromptAnswers.
 * promptCollect leads to startPresentedCapture; the collector later hands its outcome to
 * DiagnosticOutcomeAlerts, which puts presentOutcomeNow on the main queue. That reads the
 * collector's state, shows the matching alert and resets the collector. Texts are looked up by
 * their English wording, so a sentence changed here, or in the collector's failures, changes its
 * lookup key too.
 */
#include "app/diagnostics/DiagnosticAlerts.h"

#include "app/diagnostics/LookBackQuery.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/WindowLookup.h"
#include "app/uikit/Alert.h"
#include "app/uikit/PlainAlertText.h"
#include "app/window/AppNavigation.h"
#include "platform/runtime/MainQueue.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QUrl>

#include <string>
#include <string_view>

namespace muvelo {

namespace {

QString alertsText(std::string_view key) { return AppLanguage::localizedForCurrentChoice(key); }

PromptAlert diagnosticAlert(QMessageBox::Icon icon, const QString& title, const QString& message,
                            std::initializer_list<std::pair<std::string_view, QMessageBox::ButtonRole>> buttons,
                            QWidget* parent) {
    AlertSpec spec{icon, title, message, {}, 0};
    for (const auto& [label, role] : buttons) {
        // Only RejectRole makes a cancel button; every other role becomes an action.
        spec.buttons.push_back({alertsText(label), role == QMessageBox::RejectRole ? AlertButtonKind::cancel : AlertButtonKind::action});
    }
    auto box = std::make_unique<AppAlert>(spec, parent);
    std::vector<QPushButton*> made = box->specButtons();
    return {std::move(box), std::move(made)};
}

} // namespace

PromptAlert collectAlert(QWidget* parent) {
    const QString message =
        alertsText("Collects app logs (including the %1 minutes before you start), the system's network extension "
                   "logs, active Configuration / Rules, System Proxy / TUN state and the system's DNS settings.\n\n"
                   "Proxy addresses, passwords, Wi-Fi names and the domain names in the DNS settings are removed.")
            .arg(static_cast<qlonglong>(lookBackWindowSeconds / 60));
    // promptCollect takes answer 0 as consent, so "Start" has to stay first in this list.
    return diagnosticAlert(QMessageBox::Information, alertsText("Collect a diagnostic log?"), message,
                           {{"Start", QMessageBox::AcceptRole}, {"Cancel", QMessageBox::RejectRole}}, parent);
}

PromptAlert savedAlert(const std::string& archivePath, QWidget* parent, const std::vector<std::string>& emptySections) {
    QString message = alertsText("Saved to:\n%1\n\nPlease send this file to the developer.").arg(QString::fromStdString(archivePath));
    if (!emptySections.empty()) {
        QStringList names;
        for (const std::string& section : emptySections) names << alertsText(section);
        // The section names are filled into a text of their own and then appended. A path holding
        // "%1" is thus never taken for their placeholder.
        message += "\n\n" + alertsText("Nothing to show in: %1.").arg(names.join(alertsText(", ")));
    }
    return diagnosticAlert(QMessageBox::Information, alertsText("Diagnostics saved"), message,
                           {{"OK", QMessageBox::AcceptRole}}, parent);
}

// The collector's failures are its own sentences, or one of them before the system's words.
QString diagnosticFailureText(const std::string& failure) {
    static constexpr std::string_view saveFailed = "Could not save diagnostics: ";
    // Only the prefix is translated: from "Could not save diagnostics: disk full" the words "disk
    // full" are carried over as they are. The prefix must match the one collect() writes, or the
    // whole text is looked up as a single key.
    if (failure.starts_with(saveFailed)) return alertsText("Could not save diagnostics: %1").arg(QString::fromStdString(failure.substr(saveFailed.size())));
    return alertsText(failure);
}

PromptAlert notCollectedAlert(const std::string& failure, QWidget* parent) {
    return diagnosticAlert(QMessageBox::Warning, alertsText("Diagnostics not collected"), diagnosticFailureText(failure),
                           {{"OK", QMessageBox::AcceptRole}}, parent);
}

void startPresentedCapture(DiagnosticCollector& collector, AppNavigation* navigation) {
    if (navigation) navigation->openDiagnostics();
    try {
        // True asks for the outcome to be presented. When the start throws, startCapture has
        // already set the failed state and called the presenter, so swallowing the exception loses
        // nothing.
        collector.startCapture(true);
    } catch (const std::exception&) {
        // Already the collector's failed state, and presented by it.
    }
}

void promptCollect(PromptAnswers& answers, DiagnosticCollector& collector, AppNavigation* navigation) {
    PromptAlert prompt = collectAlert(mainWindow());
    if (answers.answer(prompt) == 0) startPresentedCapture(collector, navigation);
}

void presentOutcomeNow(PromptAnswers& answers, DiagnosticCollector& collector) {
    // A copy, so the path and message stay the same while the alert is up. Phases other than done
    // and failed show nothing, which makes a second queued call after the reset harmless.
    const DiagnosticState state = collector.state();
    if (state.phase == DiagnosticState::Phase::done) {
        // absolutePath() drops the file name: for "/home/u/x.zip" the folder "/home/u" is opened.
        answers.openPage(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(state.archivePath)).absolutePath()));
        PromptAlert alert = savedAlert(state.archivePath, mainWindow(), state.emptySections);
        answers.answer(alert);
        collector.reset();
    } else if (state.phase == DiagnosticState::Phase::failed) {
        PromptAlert alert = notCollectedAlert(state.message, mainWindow());
        answers.answer(alert);
        collector.reset();
    }
}

void DiagnosticOutcomeAlerts::presentOutcome(DiagnosticCollector& collector) {
    // The QPointer turns null if the collector is destroyed before the queue gets to this call.
    // `answers` has no such guard and must outlive it.
    QPointer<DiagnosticCollector> target(&collector);
    PromptAnswers* answers = &answers_;
    platform::runtime::MainQueue::async([target, answers] {
        if (target) presentOutcomeNow(*answers, *target);
    });
}

} // namespace muvelo
