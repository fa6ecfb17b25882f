#pragma once

// The sheet through which the user installs the content filter that enforces the kill switch, or turns it
// back on. While the system extension cannot carry the filter it shows what is wrong and the action that
// fixes it, and keeps the proxy from starting by itself; once the extension is ready it explains the kill
// switch and offers one button that installs or re-enables the filter. It closes itself after a success
// (telling its presenter through onInstalled); a failure stays in the sheet as a note.

#include "app/extension/AutoStartWatcher.h"
#include "app/extension/ExtensionState.h"
#include "app/killswitch/KillSwitchFilterSystem.h"
#include "app/killswitch/KillSwitchTurnOn.h"
#include "app/shell/MainActor.h"
#include "platform/runtime/Task.h"

#include <QDialog>
#include <QObject>

#include <exception>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace muvelo {

// What the sheet reads of the coordinator and the extension manager, and what it asks of them.
class KillSwitchInstallSheetModel : public QObject {
    Q_OBJECT
public:
    using Seconds = platform::runtime::Seconds;

    virtual KillSwitchExtensionReadiness readiness() = 0;
    virtual ExtensionState extensionState() = 0;
    virtual ExtensionApprovalStatus approvalStatus() = 0;
    virtual std::optional<KillSwitchFilterState> filter() = 0;
    virtual bool isInstalling() = 0;
    virtual AutoStartWatcher::Phase autoStartPhase() = 0;
    // Ends the automatic start for good with this reason.
    virtual void standDownAutoStart(const std::string& reason) = 0;
    // Polls the system's records every `every` for `span`, then every `thenEvery`, until cancelled.
    virtual asio::awaitable<void> watchApproval(Seconds every, Seconds span, Seconds thenEvery) = 0;
    virtual void requestUpgrade() = 0;
    virtual void requestInstall() = 0;
    // Installs the system host, whose transparent capture lets the filter hold apps (the local proxy's cannot).
    virtual void requestSystemHostInstall() = 0;
    virtual void openRecommendedSettings() = 0;
    // Where the filter is turned on and off on this computer.
    virtual void openFilterSettings() = 0;
    // With the filter on: confirms the extension can carry it (throws when not); else installs or
    // re-enables the filter on the coordinator's queue. Throws the failure.
    virtual asio::awaitable<void> installOrConfirm() = 0;

signals:
    // Any of the readings above changed.
    void changed();
};

// The failure as the sheet shows it: the explanation, the button to the filter's settings, the technical line.
class KillSwitchInstallFailureNote : public QWidget {
    Q_OBJECT
public:
    KillSwitchInstallFailureNote(KillSwitchInstallFailureCopy failure, std::function<void()> openSettings,
                                 std::function<void()> installSystemHost = {}, QWidget* parent = nullptr);
};

class KillSwitchInstallSheet : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* autoStartReason = "Kill Switch enablement keeps the proxy stopped";

    // `model` outlives the sheet.
    KillSwitchInstallSheet(KillSwitchInstallSheetModel& model, std::function<void()> onInstalled,
                           std::optional<KillSwitchInstallFailureCopy> initialFailure = std::nullopt,
                           MainActor actor = MainActor::current(), QWidget* parent = nullptr);
    ~KillSwitchInstallSheet() override;

    KillSwitchInstallPurpose purpose() const;
    // "available" or "notReady".
    QString pageShown() const;
    bool isEnabling() const noexcept { return enablement_->isEnabling(); }
    bool isCancelled() const noexcept { return enablement_->cancelled(); }

    void startInstallation();
    void cancelInstallation();

    void done(int result) override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void fitHeight();
    void rebuildNotReady();
    void showFailure();
    void watchReadiness();
    void watchState();
    asio::awaitable<void> runInstallation();
    void finish();
    void retranslate();

    KillSwitchInstallSheetModel& model_;
    std::function<void()> onInstalled_;
    MainActor actor_;
    std::optional<KillSwitchInstallPurpose> purposeOnAppear_;
    std::optional<KillSwitchInstallFailureCopy> failure_;
    // Shared with the running installation, which may outlast the sheet.
    std::shared_ptr<KillSwitchEnablement> enablement_;
    std::optional<KillSwitchExtensionReadiness> lastReadiness_;
    std::optional<ExtensionState> lastState_;
    std::optional<platform::runtime::Task<void>> installation_;
    std::optional<platform::runtime::Task<void>> approvalWatch_;
    std::shared_ptr<KillSwitchInstallSheet*> self_;

    QStackedWidget* pages_;
    QLabel* title_;
    QLabel* explanation_;
    QVBoxLayout* failureSlot_;
    QWidget* failureNote_ = nullptr;
    QProgressBar* busy_;
    QPushButton* cancel_;
    QPushButton* install_;
    QLabel* notReadyHeadline_;
    QVBoxLayout* notReadyBlock_;
    QWidget* notReadyContent_ = nullptr;
    QPushButton* notReadyCancel_;
};

} // namespace muvelo
