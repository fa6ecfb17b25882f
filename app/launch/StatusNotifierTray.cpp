/*
 * Mirrors the app's menu-bar menu and icon state into a StatusNotifierItem, and hides the ordinary
 * tray icon while that item is registered. State signals rebuild the appearance at once, whereas
 * menu events only queue a rebuild, so a burst of changes sends one menu. Each rebuild gives the
 * entries new ids and records which action each id stands for; a click comes back as an id and is
 * resolved through that map.
 */
#include "app/launch/StatusNotifierTray.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/ExtensionState.h"
#include "app/launch/AppScenes.h"
#include "app/launch/AppGraph.h"
#include "platform/tray/StatusNotifierItem.h"

#include <QAction>
#include <QActionGroup>
#include <QEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <limits>

namespace muvelo {

using platform::tray::StatusNotifierItem;
using platform::tray::TrayAppearance;
using platform::tray::TrayMenuItem;
using platform::tray::TrayPixmap;

namespace {

// The sizes panels draw tray icons at.
constexpr int trayPixmapSizes[] = {16, 22, 24, 32, 48};
// Deeper submenus than the menu-bar menu has are left out.
constexpr int deepestTraySubmenu = 6;

// A menu text without Qt's access-key marks: "&&" is a plain "&".
std::string plainMenuText(const QString& text) {
    // "&Start" becomes "Start" and "Logs && Rules" becomes "Logs & Rules". A single mark at the
    // end of the text is dropped.
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'&') {
            if (i + 1 < text.size() && text[i + 1] == u'&') {
                plain += u'&';
                ++i;
            }
            continue;
        }
        plain += text[i];
    }
    return plain.toStdString();
}

// Writes four bytes per pixel in the order alpha, red, green, blue, taking each channel by value
// so the order does not depend on the machine's endianness. An opaque red pixel becomes 255, 255,
// 0, 0, and a 22 by 22 image takes 1936 bytes.
TrayPixmap trayPixmap(const QImage& drawn) {
    const QImage image = drawn.convertToFormat(QImage::Format_ARGB32);
    TrayPixmap pixmap{image.width(), image.height(), {}};
    pixmap.argb.reserve(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) * 4);
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = row[x];
            pixmap.argb.push_back(static_cast<std::uint8_t>(qAlpha(pixel)));
            pixmap.argb.push_back(static_cast<std::uint8_t>(qRed(pixel)));
            pixmap.argb.push_back(static_cast<std::uint8_t>(qGreen(pixel)));
            pixmap.argb.push_back(static_cast<std::uint8_t>(qBlue(pixel)));
        }
    }
    return pixmap;
}

} // namespace

// The order of the tests sets the priority. An error wins over everything, and the core's
// condition counts only while running: a core that is stalled with the network away shows as
// failed, not stopped.
AppIconState appIconState(const ExtensionState& state, bool stoppedOutside, const CoreCondition& condition) {
    if (state.is(ExtensionState::Case::error)) return AppIconState::failed;
    if (state == ExtensionState::running) {
        if (condition.notResponding || condition.stalled) return AppIconState::failed;
        return condition.networkAway ? AppIconState::stopped : AppIconState::running;
    }
    // The state reads as not installed then, but MuveloCore's files are there: Start brings it back.
    if (stoppedOutside && state == ExtensionState::notInstalled) return AppIconState::stoppedOutside;
    return AppIconState::stopped;
}

bool trayNeedsAttention(AppIconState state) {
    // Stopped outside the app, the proxy is down without the user's doing until they start it again.
    return state == AppIconState::failed || state == AppIconState::stoppedOutside;
}

StatusNotifierTray::StatusNotifierTray(AppScenes& scenes, asio::any_io_executor executor)
    : scenes_(scenes), item_(std::make_unique<StatusNotifierItem>(std::move(executor))) {
    // The item's handlers go through a guarded pointer, which turns null when the tray is
    // destroyed, so a late callback does nothing.
    QPointer<StatusNotifierTray> self(this);
    item_->setActivateHandler([self] {
        if (self != nullptr) self->scenes_.showMainWindow();
    });
    item_->setMenuItemHandler([self](std::int32_t id) {
        if (self != nullptr) self->trigger(id);
    });
    item_->setRegistrationHandler([self](bool registered) {
        if (self != nullptr) self->setRegistered(registered);
    });
    connect(&scenes_.configuration().extensionManager(), &ExtensionManager::stateChanged, this, &StatusNotifierTray::sendAppearance);
    connect(&scenes_.configuration().extensionManager(), &ExtensionManager::isFirstStateCheckPendingChanged, this,
            &StatusNotifierTray::sendAppearance);
    connect(&scenes_.configuration().coreCondition(), &CoreConditionWatch::changed, this, &StatusNotifierTray::sendAppearance);
    scenes_.menuBarMenu().installEventFilter(this);
    sendAppearance();
    sendMenu();
}

StatusNotifierTray::~StatusNotifierTray() = default;

// Watches the top menu and each submenu that addEntries has visited. Events are passed on to the
// base class, so the menus still handle them. A language change matters here only for the
// tooltip's text, and is taken from the top menu alone so submenus do not repeat it.
bool StatusNotifierTray::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionRemoved:
    case QEvent::ActionChanged: scheduleMenu(); break;
    case QEvent::LanguageChange:
        if (watched == &scenes_.menuBarMenu()) sendAppearance();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

// A rebuild of the menu is many changes: the panel gets the menu once they are all made.
void StatusNotifierTray::scheduleMenu() {
    if (menuQueued_) return;
    menuQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before sending, so a change made from here on queues another rebuild instead of
        // being lost.
        menuQueued_ = false;
        sendMenu();
    });
}

void StatusNotifierTray::addEntries(QMenu& menu, std::vector<TrayMenuItem>& into, int depth) {
    // Submenus are watched too: their entries change without the top menu's.
    menu.installEventFilter(this);
    for (QAction* action : menu.actions()) {
        // Ids keep rising across rebuilds, so a click on an outdated menu normally finds no action
        // instead of a wrong one. At the largest value the count restarts, making the next id 1
        // and avoiding signed overflow.
        if (lastID_ == std::numeric_limits<std::int32_t>::max()) lastID_ = 0;
        TrayMenuItem entry;
        entry.id = ++lastID_;
        entry.separator = action->isSeparator();
        entry.label = plainMenuText(action->text());
        entry.enabled = action->isEnabled();
        entry.visible = action->isVisible();
        if (action->isCheckable()) {
            const bool exclusive = action->actionGroup() != nullptr &&
                                   action->actionGroup()->exclusionPolicy() != QActionGroup::ExclusionPolicy::None;
            entry.toggle = exclusive ? TrayMenuItem::Toggle::radio : TrayMenuItem::Toggle::checkmark;
            entry.checked = action->isChecked();
        }
        // The top menu has depth 1, so children are collected down to depth 6. A submenu below
        // that still appears as an entry, but without children.
        if (QMenu* submenu = action->menu(); submenu != nullptr && depth < deepestTraySubmenu) {
            addEntries(*submenu, entry.children, depth + 1);
        }
        actions_[entry.id] = action;
        into.push_back(std::move(entry));
    }
}

void StatusNotifierTray::sendMenu() {
    // Emptied first, so that only ids of the menu about to be sent can be triggered.
    actions_.clear();
    std::vector<TrayMenuItem> entries;
    addEntries(scenes_.menuBarMenu(), entries, 1);
    item_->setMenu(std::move(entries));
}

void StatusNotifierTray::trigger(std::int32_t id) {
    const auto found = actions_.find(id);
    if (found == actions_.end() || found->second == nullptr) return;
    QAction* action = found->second;
    // The panel may show an older state than the action has now, so enabled is tested at the
    // click. An entry that opens a submenu has nothing to trigger.
    if (action->isEnabled() && action->menu() == nullptr) action->trigger();
}

void StatusNotifierTray::sendAppearance() {
    const ExtensionManager& manager = scenes_.configuration().extensionManager();
    const AppIconState state =
        appIconState(manager.state(), manager.coreStoppedOutside(), scenes_.configuration().coreCondition().condition());
    TrayAppearance appearance;
    appearance.title = "Muvelo";
    appearance.toolTipTitle = "Muvelo";
    appearance.toolTipText = scenes_.extensionStateText().toStdString();
    for (const int side : trayPixmapSizes) appearance.pixmaps.push_back(trayPixmap(appIconImage(side, state)));
    appearance.needsAttention = trayNeedsAttention(state);
    item_->setAppearance(std::move(appearance));
}

void StatusNotifierTray::setRegistered(bool registered) {
    // Repeated reports of the same state stop here, so the signal is emitted only on a change.
    if (registered_ == registered) return;
    registered_ = registered;
    // Exactly one icon should show: registration hides the Qt tray icon, and losing it brings that
    // icon back.
    if (QSystemTrayIcon* tray = scenes_.trayIcon()) tray->setVisible(!registered);
    emit registrationChanged(registered);
}

} // namespace muvelo
