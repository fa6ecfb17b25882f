#pragma once

// Turning the kill switch on from the views: the guard that runs the enabling work once at a time,
// the queued install with its worded failure, whether the filter is installed or re-enabled, and the
// extension's readiness for the kill switch. Main actor only.

#include "app/extension/ExtensionRecords.h"
#include "app/extension/ExtensionState.h"
#include "app/killswitch/KillSwitchCoordinator.h"

#include <QObject>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

class ExtensionManager;

enum class KillSwitchInstallPurpose { install, reenable };
// reenable while the filter is present and turned off; install otherwise.
KillSwitchInstallPurpose installPurposeOf(const std::optional<KillSwitchFilterState>& filter);

// What a failed install tells the user.
struct KillSwitchInstallFailureCopy {
    // The English text; the view shows it in the app's language.
    std::string explanation;
    // The note offers to open the settings where the filter is turned back on.
    bool offersSystemSettings = false;
    // The error's own words, shown small; absent for the failures the explanation covers.
    std::optional<std::string> technical;
    // The note offers to install the system host (the filter was refused under the local proxy).
    bool offersSystemHostInstall = false;

    static KillSwitchInstallFailureCopy of(const std::exception_ptr& error, KillSwitchInstallPurpose purpose);

    friend bool operator==(const KillSwitchInstallFailureCopy&, const KillSwitchInstallFailureCopy&) = default;
};

enum class KillSwitchExtensionReadiness { unknown, available, needsUpgrade, unavailable };
KillSwitchExtensionReadiness killSwitchExtensionReadiness(const ExtensionState& state, bool stateKnown, bool isLoading,
                                                          bool needsUpgrade, const std::optional<std::string>& installedVersion);
KillSwitchExtensionReadiness killSwitchExtensionReadiness(const ExtensionManager& manager);

// Whether the installed extension is enabled, approved and the version this app carries.
bool killSwitchExtensionIsAvailable(const std::optional<std::vector<ExtensionSystemRecord>>& records,
                                    const std::optional<std::string>& carriedVersion);

// Queues the coordinator's install behind every operation queued before it and waits for it; never throws.
asio::awaitable<void> installKillSwitchFilter(KillSwitchCoordinator& coordinator, KillSwitchInstallPurpose purpose,
                                              std::function<void()> onSuccess,
                                              std::function<void(KillSwitchInstallFailureCopy)> onFailure);
// The same in a task of its own, its purpose read from the filter's state now.
void startKillSwitchFilterInstall(KillSwitchCoordinator& coordinator, std::function<void()> onSuccess,
                                  std::function<void(KillSwitchInstallFailureCopy)> onFailure);

// One view's enabling work, as the guard below runs it.
class KillSwitchEnablingWork {
public:
    virtual ~KillSwitchEnablingWork() = default;
    // Read before the work and again after it: false ends the run without success or error.
    virtual bool shouldContinue() = 0;
    virtual asio::awaitable<void> perform() = 0;
    // The work ended well and the run was neither cancelled nor told to stop meanwhile.
    virtual void succeeded() = 0;
};

// Runs one view's enabling work at most once at a time; once cancelled, no more.
class KillSwitchEnablement : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool isEnabling() const noexcept { return isEnabling_; }
    bool cancelled() const noexcept { return cancelled_; }
    void cancel();

    // Nothing when cancelled, already enabling or the work should not continue; otherwise awaits the
    // work (its error passed on) and tells it of its success. `work` outlives the run.
    asio::awaitable<void> run(KillSwitchEnablingWork& work);

signals:
    void isEnablingChanged();
    void cancelledChanged();

private:
    void setEnabling(bool enabling);
    bool isEnabling_ = false;
    bool cancelled_ = false;
};

} // namespace muvelo
