#pragma once

// The tray icon on the panels that host status notifier items (most Linux desktops' panels): the
// menu-bar menu mirrored entry by entry, a click on the icon opening the main window, and the icon and
// tool tip after MuveloCore's state. It waits for a panel that starts later (or again), and while one
// holds it the system tray icon of the scenes (if any) steps aside, so that the icon shows once.

#include "app/extension/CoreCondition.h"
#include "app/shell/AppIcon.h"

#include <QObject>
#include <QPointer>

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class QAction;
class QMenu;

namespace muvelo::platform::tray {
class StatusNotifierItem;
struct TrayMenuItem;
} // namespace muvelo::platform::tray

namespace muvelo {

class AppScenes;
class ExtensionState;

// The tray's picture of MuveloCore's state: running, failed, stopped outside the app (`stoppedOutside`,
// the manager's coreStoppedOutside), or none of them. A running MuveloCore that does not answer, or
// whose data path is stalled, fails its users as a failed one does; with the network away nothing
// goes through it, as with one stopped.
AppIconState appIconState(const ExtensionState& state, bool stoppedOutside, const CoreCondition& condition = {});
// Whether the panel is asked to draw the eye to the icon: the user has something to do.
bool trayNeedsAttention(AppIconState state);

class StatusNotifierTray : public QObject {
    Q_OBJECT
public:
    // Shows `scenes`' menu-bar menu and MuveloCore's state; the panel's clicks are answered on
    // `executor` (the main actor's, on Qt's thread).
    StatusNotifierTray(AppScenes& scenes, asio::any_io_executor executor);
    ~StatusNotifierTray() override;

    // Whether a panel's watcher holds the icon now.
    bool isRegistered() const noexcept { return registered_; }

signals:
    void registrationChanged(bool registered);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleMenu();
    void sendMenu();
    void sendAppearance();
    void addEntries(QMenu& menu, std::vector<platform::tray::TrayMenuItem>& into, int depth);
    void trigger(std::int32_t id);
    void setRegistered(bool registered);

    AppScenes& scenes_;
    std::unique_ptr<platform::tray::StatusNotifierItem> item_;
    // The actions behind the ids last sent; ids are never reused, so a click on an entry of an older
    // menu finds nothing.
    std::map<std::int32_t, QPointer<QAction>> actions_;
    std::int32_t lastID_ = 0;
    bool menuQueued_ = false;
    bool registered_ = false;
};

} // namespace muvelo
