#pragma once

// What the wizard's pages read and ask of the running app beyond the wizard's model: the extension's
// state with its install and approval watch, the one start of the proxy, the notification permission,
// the kill switch's filter with its views and install sheet, the backup importer, the file choosers,
// the store's context and the completed flag. The app hands the live one; tests hand a fake. Main actor
// only.

#ifndef Q_MOC_RUN
#include "app/backup/BackupImporting.h"
#include "app/extension/ExtensionState.h"
#include "app/killswitch/KillSwitchCoordinator.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/window/KillSwitchFilterState.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"
#include "platform/store/ModelContext.h"
#endif

#include <QObject>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace muvelo {

class OnboardingWizardServices : public QObject {
    Q_OBJECT
public:
    using Seconds = platform::runtime::Seconds;

    // ---- The system extension ----
    virtual ExtensionState extensionState() = 0;
    virtual ExtensionApprovalStatus approvalStatus() = 0;
    // The user's words for the last start that did not come up; none when there is none.
    virtual std::optional<std::string> lastStartFailureMessage() = 0;
    virtual void requestInstall() = 0;
    // Whether this desktop has a settings page where the approval is given; the button is hidden without.
    virtual bool canOpenApprovalSettings() = 0;
    virtual void openApprovalSettings() = 0;
    // Keeps the approval status current: every `every` for `span`, then every `thenEvery`, until cancelled.
    virtual asio::awaitable<void> watchApproval(Seconds every, Seconds span, Seconds thenEvery) = 0;
    // The app's one start of the proxy (a start in flight is joined). Throws its failure.
    virtual asio::awaitable<void> startProxy() = 0;

    // ---- Notifications ----
    // Asks for the permission once; `completion` gets whether notifications may be shown.
    virtual void requestNotificationAuthorization(std::function<void(bool)> completion) = 0;

    // ---- The kill switch ----
    virtual KillSwitchFilterState killSwitchFilter() = 0;
    virtual KillSwitchExtensionReadiness killSwitchReadiness() = 0;
    // The warning by the rule's Kill Switch setting, and the help mark beside it.
    virtual QWidget* makeShortfallWarning(KillSwitchShortfall::Cause cause, std::function<void()> onFix, QWidget* parent) = 0;
    virtual QWidget* makeKillSwitchHelp(QWidget* parent) = 0;
    // Opens the install sheet over `over` and gives it; `onInstalled` after a success, `onClosed` whenever
    // it closes (also when the wizard closes it).
    virtual QWidget* presentKillSwitchInstall(QWidget* over, std::function<void()> onInstalled, std::function<void()> onClosed) = 0;

    // ---- Backups and files ----
    // None while no store is open.
    virtual BackupImporting* backupImporter() = 0;
    virtual platform::store::ModelContext* modelContext() = 0;
    // A chosen file, none when cancelled: one JSON backup; one program or desktop entry.
    virtual std::optional<std::string> chooseBackupFile(QWidget* over) = 0;
    virtual std::optional<std::string> chooseApp(QWidget* over) = 0;

    // ---- The end ----
    virtual void markOnboardingCompleted() = 0;

signals:
    // Any reading above changed.
    void changed();
};

} // namespace muvelo
