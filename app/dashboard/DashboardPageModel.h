#pragma once

// The dashboard page's view model: its copies of the extension manager's published values, the status
// card built from them and the kill switch's held apps, which banner and notices show, and the card's
// one action carried out through the services it is handed. Main actor only.

#include "app/dashboard/DashboardAutomation.h"
#include "app/dashboard/DashboardStatus.h"
#include "app/dashboard/DashboardSummary.h"
#include "platform/runtime/Task.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

class ExtensionManager;

// The manager's values the page keeps copies of.
struct DashboardExtensionReadings {
    ExtensionState state = ExtensionState::notInstalled;
    bool firstStateCheckPending = true;
    bool needsUpgrade = false;
    std::optional<std::string> installedVersion;
    std::optional<std::string> bundledVersion;
    // Replaced on disk, or the installed extension is newer than this copy's.
    bool mustReopen = false;
    std::optional<ExtensionStartFailure> lastStartFailure;
    bool isLoading = false;
    std::optional<Date> sessionStartDate;
    bool coreStoppedOutside = false;
    bool coreEndedWithoutWord = false;
    bool coreNotAnswering = false;
    bool coreIsRoots = false;
    bool coreRestartsItself = false;
    friend bool operator==(const DashboardExtensionReadings&, const DashboardExtensionReadings&) = default;
};

// What the dashboard needs of the kill switch.
class DashboardKillSwitch {
public:
    virtual ~DashboardKillSwitch() = default;
    // The apps the content filter holds; none unless the filter is enabled and MuveloCore answers for it.
    virtual std::optional<int> heldAppCount() = 0;
    // Calls `changed` (main actor) whenever heldAppCount may answer otherwise, for as long as the token is
    // kept. A kill switch whose count never changes has nothing to tell and keeps the default.
    virtual std::shared_ptr<void> followChanges(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

// What the dashboard needs of the data-plane heartbeat: whether its recovery backs off (until when) or
// the network is unreachable.
struct DashboardHealthReading {
    enum class Kind { other, backoff, networkUnreachable };
    Kind kind = Kind::other;
    // For backoff: until when.
    std::optional<Date> until;
    friend bool operator==(const DashboardHealthReading&, const DashboardHealthReading&) = default;
};

class DashboardDataPlaneHealth {
public:
    virtual ~DashboardDataPlaneHealth() = default;
    virtual DashboardHealthReading healthState() = 0;
    // What the app knows of MuveloCore beside its state; a health that knows nothing of it tells nothing.
    virtual CoreCondition coreCondition() { return {}; }
};

// The live session's counts, as MuveloCore's statistics last reported them.
struct DashboardLiveCounts {
    std::int64_t connections = 0;
    std::optional<std::int64_t> apps;
    friend bool operator==(const DashboardLiveCounts&, const DashboardLiveCounts&) = default;
};

// The configuration card's change menu: whether a switch is under way, and a switch started (its
// outcome is the switch service's to tell).
class DashboardConfigurationSwitching {
public:
    virtual ~DashboardConfigurationSwitching() = default;
    virtual bool isSwitching() = 0;
    virtual void switchTo(const UUID& configuration) = 0;
    // The switch service's own name and symbol of the active configuration: the card's header while the
    // summary marks none active.
    virtual std::string activeConfigurationName() = 0;
    virtual std::string activeConfigurationIcon() = 0;
    // The active configuration whose routing MuveloCore did not take (its switch's push failed): none
    // while MuveloCore runs the active one.
    virtual std::optional<UUID> unappliedConfiguration() = 0;
};

// What the card's actions and the banners' buttons do.
class DashboardActions {
public:
    virtual ~DashboardActions() = default;
    virtual void install() = 0;
    virtual void openSettings() = 0;
    // Shows the start notice first, then starts (joining a start in flight); a failure is logged.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reopen() = 0;
    virtual void update() = 0;
    // Polls the system's records every `every` for `span`, then every `thenEvery`, until the extension
    // leaves the states that wait for the user's approval or the task is cancelled.
    virtual asio::awaitable<void> watchApproval(platform::runtime::Seconds every, platform::runtime::Seconds span,
                                                platform::runtime::Seconds thenEvery) = 0;
};

enum class DashboardBanner { none, reopen, update };

class DashboardPageModel : public QObject {
    Q_OBJECT
public:
    // The summary, kill switch and actions outlive the model.
    DashboardPageModel(DashboardSummary& summary, DashboardKillSwitch& killSwitch, DashboardDataPlaneHealth& health,
                       DashboardConfigurationSwitching& switching, DashboardWiFi& wifi, DashboardActions& actions,
                       QObject* parent = nullptr);
    ~DashboardPageModel() override;

    const DashboardExtensionReadings& readings() const noexcept { return readings_; }
    // Stores new readings; tells the view only when they differ.
    void setReadings(DashboardExtensionReadings readings);
    // The kill switch's count may have changed.
    void killSwitchChanged() { emit changed(); }
    // The heartbeat's state, or MuveloCore's condition, may have changed.
    void healthChanged() { emit changed(); }
    // A switch began or ended.
    void switchingChanged() { emit changed(); }
    DashboardConfigurationSwitching& switching() noexcept { return switching_; }
    // The Wi-Fi monitor's values may have changed.
    void wifiChanged() { emit changed(); }
    DashboardWiFi& wifi() noexcept { return wifi_; }
    DashboardHealthReading health() const { return health_.healthState(); }
    // The last statistics; none while MuveloCore has reported none.
    const std::optional<DashboardLiveCounts>& liveCounts() const noexcept { return liveCounts_; }
    void setLiveCounts(std::optional<DashboardLiveCounts> counts);
    // The session's start while the proxy runs (a stop under way included); none otherwise.
    std::optional<Date> sessionStart() const;

    DashboardStatusPresentation presentation() const;
    DashboardStatusCard statusCard() const;
    DashboardBanner banner() const;
    DashboardSummary& summary() noexcept { return summary_; }
    // The kill switch's shortfall card shows while the extension is installed and approved, and while
    // MuveloCore that is installed does not run (stopped or failed outside the app).
    bool showsKillSwitchShortfall() const;
    // The extension waits for the user's approval: while the page is shown the system is polled.
    bool needsApprovalWatch() const;
    // The page came on screen or went away: the approval watch runs only between the two.
    void setShown(bool shown);

    // Carries out the card's current action; does nothing while the state is undetermined or the
    // action's button is disabled.
    void performAction();
    void performBannerAction();

signals:
    void changed();

private:
    DashboardSummary& summary_;
    DashboardKillSwitch& killSwitch_;
    DashboardDataPlaneHealth& health_;
    DashboardConfigurationSwitching& switching_;
    DashboardWiFi& wifi_;
    DashboardActions& actions_;
    DashboardExtensionReadings readings_;
    std::optional<DashboardLiveCounts> liveCounts_;
    std::shared_ptr<void> killSwitchFollow_;
    std::shared_ptr<void> wifiFollow_;
    void runApprovalWatch();
    bool shown_ = false;
    // The watch's key as it last started; none while the page is away.
    std::optional<bool> approvalKey_;
    std::optional<platform::runtime::Task<void>> approvalWatch_;
};

// The manager's values now.
DashboardExtensionReadings readingsOf(ExtensionManager& manager);
// Keeps `model`'s readings the manager's for as long as both live.
void followExtensionManager(DashboardPageModel& model, ExtensionManager& manager);

} // namespace muvelo
