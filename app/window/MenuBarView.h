#pragma once

// The menu-bar menu (in the system tray, or in the window's menu without one): bring the main window
// forward, start and stop the proxy, the kill-switch, conflict and connection lines, switch the active
// configuration, choose its default action, pin policy-group members, a pending update, and quit. It holds
// no data of its own: every entry is read from the app's services at each showing, every action handed to
// one of them. Main actor only.

#include "app/extension/UnwatchedStart.h"
#include "app/shell/MainActor.h"
#include "app/window/MenuBarManager.h"
#include "shared/ipc/ReplyPayloads.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>

class QMenu;
class QWidget;

namespace muvelo {

// The process-wide way to open the main window from code outside any view: the latest registration wins.
std::function<void()>& mainWindowOpener();
// While `content` shows, the opener brings up the window it is in.
void registersMainWindowOpener(QWidget* content);

enum class KillSwitchFilterState { notInstalled, enabled, disabled };

// What the menu shows of the extension manager.
struct MenuBarExtensionReadings {
    ExtensionState state = ExtensionState::notInstalled;
    bool needsUpgrade = false;
};

struct MenuBarServices {
    std::function<std::optional<std::string>()> pendingUpdateVersion;
    std::function<void()> checkForUpdates;
    std::function<bool()> isFirstStateCheckPending;
    // The extension manager's readings.
    std::function<MenuBarExtensionReadings()> extension;
    std::function<void()> stopProxy;
    // The dependencies of the start from the menu (the app gives UnwatchedStart::Dependencies::live()).
    std::function<UnwatchedStart::Dependencies()> startDependencies;
    std::function<bool()> hasConflicts;
    std::function<std::optional<StatsPayload>()> stats;
    // The kill switch: its filter (none while unknown) and its counts of protected and wanting apps.
    std::function<std::optional<KillSwitchFilterState>()> killSwitchFilter;
    std::function<int()> protectedAppCount;
    std::function<int()> wantedAppCount;
    // The live status of a policy group: the member it uses now, in an outbound reference's text form.
    std::function<std::optional<std::string>(const UUID& group)> groupCurrentMember;
    std::function<void(const UUID& configuration)> switchConfiguration;
    // Regular activation, unhidden, the main window scene, activated.
    std::function<void()> openMainWindow;
    std::function<void()> requestQuit;
};

class MenuBarView : public QObject {
    Q_OBJECT
public:
    MenuBarView(QMenu& menu, MenuBarManager& model, MenuBarServices services, MainActor actor = MainActor::current());

    // Builds the entries from the services now (also done each time the menu is about to show).
    void rebuild();
    // The start from the menu, in a task of its own; logs its failure.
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
    void addConfigurationSection();
    void addDefaultTargetChoice(QMenu& submenu, const MenuBarConfiguration& configuration);
    void addGroupSection();
    void addKillSwitchLine();

    QMenu& menu_;
    MenuBarManager& model_;
    MenuBarServices services_;
    MainActor actor_;
    bool rebuildQueued_ = false;
};

} // namespace muvelo
