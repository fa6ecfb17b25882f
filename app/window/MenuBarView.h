#pragma once

// The menu-bar menu (in the system tray, or in the window's menu without one): bring the main window
// forward, start and stop the proxy, the kill-switch, conflict and connection lines, switch the active
// configuration, choose its default action, pin policy-group members, a pending update, and quit. It holds
// no data of its own: every entry is read from the app's services at each showing, every action handed to
// one of them. Main actor only.

#include "app/window/KillSwitchFilterState.h"
#include "app/extension/CoreCondition.h"
#include "app/extension/ProxyStartNotice.h"
#include "app/extension/UnwatchedStart.h"
#include "app/shell/MainActor.h"
#include "app/window/MenuBarManager.h"
#include "shared/ipc/ReplyPayloads.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;
class QWidget;

namespace muvelo {

// The process-wide way to open the main window from code outside any view: the latest registration wins.
std::function<void()>& mainWindowOpener();
// While `content` shows, the opener brings up the window it is in.
void registersMainWindowOpener(QWidget* content);


// What the menu shows of the extension manager.
struct MenuBarExtensionReadings {
    ExtensionState state = ExtensionState::notInstalled;
    bool needsUpgrade = false;
    // Installed but stopped outside the app, its return awaited.
    bool coreStoppedOutside = false;
    // What the app knows beside the state: MuveloCore silent, the network away, its data path stalled
    // (the heartbeat backs off after failed recoveries).
    CoreCondition condition;
    // Stopped outside the app as far as the state goes, but running and silent (root's, frozen).
    bool coreNotAnswering = false;
    // MuveloCore is root's system host, which the app does not end and start again itself.
    bool coreIsRoots = false;
};

// What the menu reads and does outside its model. The app's is made in its wiring; tests give fakes.
class MenuBarServices {
public:
    virtual ~MenuBarServices() = default;

    virtual std::optional<std::string> pendingUpdateVersion() = 0;
    virtual void checkForUpdates() = 0;
    virtual bool isFirstStateCheckPending() = 0;
    // The extension manager's readings.
    virtual MenuBarExtensionReadings extension() = 0;
    virtual void stopProxy() = 0;
    // What the start from the menu reads and does (the app's LiveUnwatchedStartServices).
    virtual std::shared_ptr<UnwatchedStartServices> startServices() = 0;
    // The notice shown before the menu's start (the app's LiveProxyStartNotice).
    virtual std::shared_ptr<ProxyStartNoticePresenter> startNotice() = 0;
    virtual bool hasConflicts() = 0;
    virtual std::optional<StatsPayload> stats() = 0;
    // The kill switch: its filter (none while unknown) and its counts of protected and wanting apps;
    // none is protected while MuveloCore does not answer for the filter, which is then unconfirmed.
    virtual std::optional<KillSwitchFilterState> killSwitchFilter() = 0;
    virtual int protectedAppCount() = 0;
    virtual int wantedAppCount() = 0;
    virtual bool killSwitchUnconfirmed() = 0;
    // The live status of a policy group: the member it uses now, in an outbound reference's text form.
    virtual std::optional<std::string> groupCurrentMember(const UUID& group) = 0;
    // A failed switch is told by the services.
    virtual void switchConfiguration(const UUID& configuration) = 0;
    // The active configuration whose routing MuveloCore did not take (its switch's push failed): none
    // while MuveloCore runs the active one.
    virtual std::optional<UUID> unappliedConfiguration() = 0;
    // Regular activation, unhidden, the main window scene, activated.
    virtual void openMainWindow() = 0;
    virtual void requestQuit() = 0;
    // Calls `changed` (main actor) whenever the kill switch's, the conflicts' or the unapplied configuration's
    // answers may differ, for as long as the token is kept: the panel's tray shows the menu as last built.
    // Services whose answers never change have nothing to tell.
    virtual std::shared_ptr<void> followChanges(std::function<void()> changed) {
        (void)changed;
        return nullptr;
    }
};

class MenuBarView : public QObject {
    Q_OBJECT
public:
    MenuBarView(QMenu& menu, MenuBarManager& model, std::unique_ptr<MenuBarServices> services,
                MainActor actor = MainActor::current());

    // Builds the entries from the services now (also done each time the menu is about to show).
    void rebuild();
    // The start from the menu, in a task of its own, after the notice; logs its failure.
    void startProxy();
    void openDashboard();
    // A service the menu reads has changed: the entries are built again in a later turn.
    void servicesChanged() { scheduleRebuild(); }

    // The member a group uses now: its pin, else its live status's member, else its first member.
    static std::optional<OutboundReference> effectiveSelection(const MenuBarGroup& group,
                                                               const std::optional<std::string>& liveCurrent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRebuild();
    // The entries, into `into_`.
    void build();
    static bool sameOffer(const QMenu& shown, const QMenu& built);
    static void updateFigures(QMenu& shown, const QMenu& built);
    void addUpdateLine();
    void addStartStopItem(const MenuBarExtensionReadings& extension);
    void addStallLine();
    // While the proxy runs: MuveloCore does not answer, or the network is away.
    void addConditionLine(const MenuBarExtensionReadings& extension);
    void addConflictLine();
    void addConnectionsLine();
    void addConfigurationSection();
    void addDefaultTargetChoice(QMenu& submenu, const MenuBarConfiguration& configuration);
    void addGroupSection();
    void addKillSwitchLine();

    QMenu& menu_;
    MenuBarManager& model_;
    std::unique_ptr<MenuBarServices> services_;
    MainActor actor_;
    bool rebuildQueued_ = false;
    std::shared_ptr<void> followed_;
    // The menu a build fills: one made aside, then compared with the one shown.
    QMenu* into_ = nullptr;
};

} // namespace muvelo
