/*
 * Pictures the menu bar's menu by putting the app's live extension manager and heartbeat into one
 * state after another and popping the menu up in each. The state and the network answer are read
 * before the first change and put back at the end, so the steps have to stay in this order. The
 * menu is the same object throughout and is hidden between pictures.
 */
#include "app/screenshots/MenuScreenshots.h"

#include "app/extension/ExtensionManager.h"
#include "app/health/DataPlaneHeartbeat.h"
#include "app/launch/AppGraph.h"
#include "app/launch/AppScenes.h"
#include "app/screenshots/PictureSettling.h"
#include "platform/runtime/Clock.h"
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>

#include <functional>
#include <optional>
#include <utility>

namespace muvelo {

bool saveMenuScreenshots(AppScenes& scenes, platform::runtime::Clock& clock, const QDir& folder, const QString& suffix) {
    bool allSaved = true;
    QMenu& menu = scenes.menuBarMenu();
    // popup() returns at once, where exec() would wait for the menu to close, so the picture can
    // be taken while it is open.
    menu.popup(scenes.mainWindow().geometry().center());
    menu.adjustSize();
    allSaved = saveScenePicture(menu, folder, "menu-bar-menu" + suffix) && allSaved;
    for (QAction* action : menu.actions()) {
        // The submenu is found by object name and not by its text, which changes with the
        // language.
        if (action->menu() == nullptr || action->objectName() != "activeConfiguration") continue;
        action->menu()->popup(menu.geometry().topRight());
        action->menu()->adjustSize();
        allSaved = saveScenePicture(*action->menu(), folder, "menu-bar-default-target" + suffix) && allSaved;
        action->menu()->hide();
    }
    menu.hide();

    // The tray menu in each state of the extension manager.
    ExtensionManager& manager = scenes.configuration().extensionManager();
    // Kept as a value of its own, so the setState calls below do not alter it.
    const ExtensionState before = manager.state();
    const std::pair<const char*, ExtensionState> states[] = {
        {"not-installed", ExtensionState::notInstalled},
        {"pending-approval", ExtensionState::pendingApproval},
        {"awaiting-approval", ExtensionState::awaitingApproval()},
        {"installed", ExtensionState::installed},
        {"turned-off", ExtensionState::disabled},
        {"starting", ExtensionState::starting},
        {"running", ExtensionState::running},
        {"stopping", ExtensionState::stopping},
        {"error", ExtensionState::error("Failed to stop the proxy: MuveloCore did not answer the stop within 10 s")},
    };
    for (const auto& [name, state] : states) {
        manager.setState(state);
        // The texts vary with the state, so the menu is sized again before it is placed and
        // pictured.
        menu.adjustSize();
        menu.popup(scenes.mainWindow().geometry().center());
        allSaved = saveScenePicture(menu, folder, QString("menu-extension-") + name + suffix) && allSaved;
        menu.hide();
    }
    // Running, while MuveloCore does not answer, and while the network is away.
    manager.setState(ExtensionState::running);
    DataPlaneHeartbeat& heartbeat = scenes.configuration().dataPlaneHeartbeat();
    // Empty when the heartbeat has no answer about the network yet; there is then nothing to put
    // back at the end.
    const std::optional<bool> path = heartbeat.networkPathSatisfied();
    // Each function enters its condition when called with true and leaves it with false, so every
    // picture starts from a manager that is running and a network that is there.
    const std::pair<const char*, std::function<void(bool)>> conditions[] = {
        {"not-responding",
         [&manager, &clock](bool on) {
             if (on) manager.responsiveness().noteUnanswered(IPCMessageType::ping, clock.wallNow());
             else manager.responsiveness().noteAnswered();
         }},
        {"network-away", [&heartbeat](bool on) { heartbeat.pathUpdated(NetworkPathSignature{}, !on); }},
    };
    for (const auto& [name, set] : conditions) {
        set(true);
        // Runs pending events for up to 20 ms, so the menu can take in the condition before it is
        // sized.
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        menu.adjustSize();
        menu.popup(scenes.mainWindow().geometry().center());
        allSaved = saveScenePicture(menu, folder, QString("menu-extension-running-") + name + suffix) && allSaved;
        menu.hide();
        set(false);
    }
    // Leaving the network condition reported the network as present. If it was away before, that
    // answer is given back here.
    if (path) heartbeat.pathUpdated(NetworkPathSignature{}, *path);
    manager.setState(before);
    return allSaved;
}

} // namespace muvelo
