/*
 * Connects the coexistence monitor to the extension's state, the notifier and the dashboard's
 * banner. Control enters through start(), which hands the monitor the current state and then
 * forwards changes between running and not running. Notices come back out through Notices, while
 * the banner reads the active conflicts and names one by its signature to dismiss it.
 */
#include "app/launch/CoexistenceWiring.h"

#include "app/extension/ExtensionManager.h"
#include "app/shell/AppLanguage.h"
#include "app/window/UserNotifier.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/system/UserFolders.h"

#include <QObject>


namespace muvelo {

namespace {

bool extensionRunning(const ExtensionManager& manager) { return manager.state().is(ExtensionState::Case::running); }

} // namespace

LiveCoexistence::LiveCoexistence(ExtensionManager& manager, ActivityLogger& activity, UserNotifier& notifier, MainActor actor)
    : manager_(manager), network_(platform::desktop::processEnvironment(), platform::system::userConfigFolder(), "", actor), notices_(notifier),
      monitor_(network_, notices_, activity, platform::defaults::UserDefaults::standard(), actor) {}

void LiveCoexistence::start() {
    if (started_) return;
    started_ = true;
    monitor_.start(extensionRunning(manager_));
    // With the monitor as context object, Qt drops the connection when the monitor is destroyed,
    // so the captured this is not used after that.
    QObject::connect(&manager_, &ExtensionManager::stateChanged, &monitor_, [this] {
        const bool running = extensionRunning(manager_);
        // Equal states in a row change nothing.
        if (running == running_) return;
        running_ = running;
        monitor_.proxyStateChanged(running);
    });
    // Seeds the value the slot compares with. Left at false while the extension already runs, it
    // would make the later stop look like a repeat, and the monitor would not hear of it.
    running_ = extensionRunning(manager_);
}

std::vector<CoexistenceBannerSource::Row> LiveCoexistence::visibleConflicts() {
    std::vector<Row> rows;
    for (const auto& c : monitor_.activeConflicts()) rows.push_back({c.signature(), c.title(), c.detail()});
    return rows;
}

void LiveCoexistence::dismiss(const std::string& signature) {
    for (const auto& c : monitor_.activeConflicts()) {
        if (c.signature() == signature) {
            // The copy stays valid whatever dismiss() does to the list that c refers into;
            // returning right after keeps the loop off a changed list.
            const CoexistenceConflict conflict = c;
            monitor_.dismiss(conflict);
            return;
        }
    }
}

void LiveCoexistence::Notices::post(const std::string& title, const std::string& body) {
    QStringList lines;
    // Each line is looked up by itself, so "A\nB" takes two lookups and is joined again with a
    // newline.
    for (const QString& line : QString::fromStdString(body).split('\n')) {
        lines << AppLanguage::localizedForCurrentChoice(line.toStdString());
    }
    notifier_.notifyCoexistence(AppLanguage::localizedForCurrentChoice(title).toStdString(),
                                             lines.join('\n').toStdString());
}

void LiveCoexistence::Notices::withdraw() { notifier_.withdraw(UserNotificationKind::coexistence); }

} // namespace muvelo
