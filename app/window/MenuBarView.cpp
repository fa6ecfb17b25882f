/*
 * Fills the menu from the app's services and model, and replaces what is shown only when the new
 * entries differ. About-to-show rebuilds at once, while model signals, service changes and a
 * language change queue one rebuild for a later turn. A build goes into a menu made aside, reached
 * through into_, which is compared with the one on show; it is then either dropped after its
 * figures are copied over, or emptied into the shown menu. Clicks are handed to the model or a
 * service, and their outcome appears through a later rebuild. The opener at the top is separate: a
 * process-wide function that raises the window of the content shown last.
 */
#include "app/window/MenuBarView.h"

#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/shell/SecretScrub.h"
#include "app/uikit/Alert.h"
#include "app/uikit/Style.h"
#include "app/uikit/Symbols.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/Task.h"

#include <QAction>
#include <QEvent>
#include <QMenu>
#include <QTimer>
#include <QWidget>

namespace muvelo {

namespace {

// The language is looked up at the call, so an entry keeps the language it was built in until the
// next rebuild.
QString menuText(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key);
}

QString verbatim(const std::string& text) {
    // A name is shown as it is: "&" is no mnemonic.
    return QString::fromStdString(text).replace("&", "&&");
}

// A line to read, not to press: being disabled it never triggers. The name matters beyond lookup,
// as sameOffer compares it and spares the one called "connections" from the text comparison.
QAction* addLine(QMenu& menu, const QString& text, const char* name) {
    QAction* line = menu.addAction(text);
    line->setObjectName(name);
    line->setEnabled(false);
    return line;
}

QAction* addChecked(QMenu& menu, const QString& text, bool checked) {
    QAction* item = menu.addAction(text);
    item->setCheckable(true);
    // Setting the tick sends toggled, not triggered. The entries here connect to triggered alone,
    // so building a ticked entry never writes back to the model.
    item->setChecked(checked);
    return item;
}

// Lives as a child of the content it watches, so it needs no other owner and goes when the content
// goes. Registering again at every show is what lets the content shown last win over one
// registered earlier.
class OpenerRegistration : public QObject {
public:
    explicit OpenerRegistration(QWidget* content) : QObject(content), content_(content) {
        content->installEventFilter(this);
        // Content already on screen sends no further Show event for now, so it is registered
        // straight away.
        if (content->isVisible()) registerNow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == content_ && event->type() == QEvent::Show) registerNow();
        return QObject::eventFilter(watched, event);
    }

private:
    void registerNow() {
        // The opener outlives this object, so it holds a guarded pointer of its own rather than
        // `this`. Once the content is destroyed the opener stays in place but does nothing.
        QPointer<QWidget> content = content_;
        mainWindowOpener() = [content] {
            if (content == nullptr) return;
            // Looked up at the call, not at registration, so content moved into another window
            // since then still brings up the right one.
            QWidget* window = content->window();
            window->show();
            window->raise();
            window->activateWindow();
        };
    }
    QPointer<QWidget> content_;
};

} // namespace

std::function<void()>& mainWindowOpener() {
    // Empty until something is assigned to it, and calling an empty std::function throws
    // std::bad_function_call, so a caller tests it first.
    static std::function<void()> opener;
    return opener;
}

void registersMainWindowOpener(QWidget* content) {
    new OpenerRegistration(content);
}

// The menu is this object's parent and so owns it. Rebuilding on aboutToShow is direct, not
// queued, because the entries have to be in place before the menu appears; it reads the model's
// lists as last refreshed and does not refresh them.
MenuBarView::MenuBarView(QMenu& menu, MenuBarManager& model, std::unique_ptr<MenuBarServices> services, MainActor actor)
    : QObject(&menu), menu_(menu), model_(model), services_(std::move(services)), actor_(std::move(actor)) {
    connect(&menu_, &QMenu::aboutToShow, this, &MenuBarView::rebuild);
    // The model's address signal is left out, as no entry shows the address.
    for (auto signal : {&MenuBarManager::configurationsChanged, &MenuBarManager::proxiesChanged,
                        &MenuBarManager::groupsChanged}) {
        connect(&model_, signal, this, &MenuBarView::scheduleRebuild);
    }
    // An edit from the menu that was not saved is told; the menu shows what is stored by then.
    connect(&model_, &MenuBarManager::saveFailed, this,
            [](const QString& message) { showChangeNotSaved(message, nullptr, QStringLiteral("menuSaveFailed")); });
    menu_.installEventFilter(this);
    // The callback holds a bare `this`, so the token must not outlive the view. It is a member
    // declared after services_, hence released before the services are destroyed.
    followed_ = services_->followChanges([this] { scheduleRebuild(); });
    // Filled once now, since a tray that shows the menu as last built may ask for it before any
    // aboutToShow.
    rebuild();
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
    // Texts are translated while building, so a new language needs new entries.
    if (watched == &menu_ && event->type() == QEvent::LanguageChange) scheduleRebuild();
    return QObject::eventFilter(watched, event);
}

// After the action that caused it has returned: a menu item is never deleted while it reports.
void MenuBarView::scheduleRebuild() {
    // Several changes in one turn give one rebuild: if configurations, proxies and groups all
    // signal, the first queues the timer and the other two return here.
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the rebuild, so a change reported while it runs queues another one
        // instead of being lost. With `this` as the timer's context, nothing runs after the view
        // is gone.
        rebuildQueued_ = false;
        rebuild();
    });
}

std::optional<OutboundReference> MenuBarView::effectiveSelection(const MenuBarGroup& group,
                                                                 const std::optional<std::string>& liveCurrent) {
    // The pin wins without a check that it is still among the members. With no pin, a live text of
    // "DIRECT" gives the direct reference; a live text that does not parse is passed over for the
    // first member, and an empty group gives none.
    if (group.selection) return group.selection;
    if (liveCurrent) {
        if (std::optional<OutboundReference> current = OutboundReference::fromText(*liveCurrent)) return current;
    }
    if (!group.members.empty()) return group.members.front().member;
    return std::nullopt;
}

void MenuBarView::rebuild() {
    // Built aside first: a build that offers what the menu shows leaves it as it is (an open submenu stays
    // open, the keyboard where it was), only its figures brought up to date.
    QMenu fresh;
    // into_ points at a local menu, so it is valid only during build() and is cleared right after.
    // The entries' connections have this view as receiver, not the menu, and so survive the move
    // into the shown menu.
    into_ = &fresh;
    build();
    into_ = nullptr;
    // On a match the whole new build is destroyed with `fresh`, and the old entries keep the ids
    // their handlers captured when they were made. That holds only because sameOffer compares
    // those ids.
    if (sameOffer(menu_, fresh)) {
        updateFigures(menu_, fresh);
        return;
    }
    // A submenu is the menu's child, not one of its actions: clearing leaves it, so the former build's go
    // here (later, as one of their items may be the one reporting).
    for (QMenu* former : menu_.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
        // Done before the new submenus are moved in; afterwards this search would find them too
        // and delete them.
        menu_.removeAction(former->menuAction());
        former->deleteLater();
    }
    // Deletes the actions the menu owns at once, which is why a change caused by a click comes
    // here through scheduleRebuild and not directly.
    menu_.clear();
    // actions() returns a copy of the list, so taking entries out of `fresh` does not disturb the
    // loop.
    for (QAction* action : fresh.actions()) {
        fresh.removeAction(action);
        // Plain entries belong to `fresh` and would be destroyed with it on return. A submenu's
        // own action belongs to the submenu, so it is left with its parent and moves along with it
        // below.
        if (action->parent() == &fresh) action->setParent(&menu_);
        menu_.addAction(action);
    }
    // The window flags are passed on because setParent with a parent alone resets them, and the
    // submenu would turn from a popup into a widget embedded in the menu.
    for (QMenu* submenu : fresh.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) submenu->setParent(&menu_, submenu->windowFlags());
}

// The same entries, in the same order, doing the same: only the connection line's figures may differ.
bool MenuBarView::sameOffer(const QMenu& shown, const QMenu& built) {
    const QList<QAction*> old = shown.actions();
    const QList<QAction*> now = built.actions();
    if (old.size() != now.size()) return false;
    for (qsizetype i = 0; i < old.size(); ++i) {
        const QAction& a = *old[i];
        const QAction& b = *now[i];
        // The "entry" property holds a UUID, so two entries of the same name still count as
        // different; any new value a handler captures has to show in one of these fields.
        // Comparing the tick also restores one that Qt flipped: clicking an already ticked
        // "Direct" unticks it, and the next rebuild sees the difference and replaces the entries.
        // Icons are compared only as present or absent, since here a different icon comes with a
        // different text.
        if (a.isSeparator() != b.isSeparator() || a.objectName() != b.objectName() || a.isEnabled() != b.isEnabled() ||
            a.isCheckable() != b.isCheckable() || a.isChecked() != b.isChecked() || a.icon().isNull() != b.icon().isNull() ||
            a.font() != b.font() || a.property("entry") != b.property("entry")) {
            return false;
        }
        if (a.text() != b.text() && a.objectName() != "connections") return false;
        QMenu* oldSubmenu = a.menu();
        QMenu* newSubmenu = b.menu();
        if ((oldSubmenu == nullptr) != (newSubmenu == nullptr)) return false;
        // Submenus are compared to their full depth, so a change in one nested entry replaces the
        // whole menu.
        if (oldSubmenu != nullptr && !sameOffer(*oldSubmenu, *newSubmenu)) return false;
    }
    return true;
}

// Pairs entries by position without checking bounds, so it may run only after sameOffer has
// returned true for the same two menus. It looks at the top level alone, where the connections
// line is.
void MenuBarView::updateFigures(QMenu& shown, const QMenu& built) {
    const QList<QAction*> old = shown.actions();
    const QList<QAction*> now = built.actions();
    for (qsizetype i = 0; i < old.size(); ++i) {
        if (old[i]->objectName() == "connections" && old[i]->text() != now[i]->text()) old[i]->setText(now[i]->text());
    }
}

void MenuBarView::build() {
    addUpdateLine();
    QAction* open = into_->addAction(menuText("Open Panel"));
    open->setObjectName("openPanel");
    connect(open, &QAction::triggered, this, [this] { services_->openMainWindow(); });
    into_->addSeparator();

    const MenuBarExtensionReadings extension = services_->extension();
    // Left out until the first state check is done: notInstalled, the value the readings start
    // with, would otherwise show as "Permission Required".
    if (!services_->isFirstStateCheckPending()) addStartStopItem(extension);
    const bool running = extension.state == ExtensionState::running;
    if (running) addConditionLine(extension);
    // A silent core already has its own line from addConditionLine, which the stall line would
    // only repeat in other words.
    if (running && extension.condition.stalled && !extension.condition.notResponding) addStallLine();
    addKillSwitchLine();
    addConflictLine();
    // A silent MuveloCore's last figures are not its figures now.
    if (running && !extension.condition.notResponding) addConnectionsLine();
    into_->addSeparator();
    addConfigurationSection();
    into_->addSeparator();
    if (!model_.groups().empty()) {
        addGroupSection();
        into_->addSeparator();
    }
    QAction* quit = into_->addAction(menuText("Quit"));
    quit->setObjectName("quit");
    connect(quit, &QAction::triggered, this, [this] { services_->requestQuit(); });
}

void MenuBarView::addUpdateLine() {
    const std::optional<std::string> version = services_->pendingUpdateVersion();
    // The separator is added here and not by the caller, so without an update the menu starts
    // directly with "Open Panel".
    if (!version) return;
    QAction* update = into_->addAction(symbolIcon("arrow.down.circle"), menuText("Install Update %1\u2026").arg(verbatim(*version)));
    update->setObjectName("installUpdate");
    connect(update, &QAction::triggered, this, [this] { services_->checkForUpdates(); });
    into_->addSeparator();
}

// What the proxy can be asked to do now; while it moves between states, the move itself, not pressable.
void MenuBarView::addStartStopItem(const MenuBarExtensionReadings& extension) {
    QAction* item = nullptr;
    switch (extension.state.kind()) {
    case ExtensionState::installed:
        item = into_->addAction(menuText("Start Proxy"));
        // The entry stays visible but cannot be pressed while an upgrade is needed.
        item->setEnabled(!extension.needsUpgrade);
        connect(item, &QAction::triggered, this, &MenuBarView::startProxy);
        break;
    case ExtensionState::starting:
        item = into_->addAction(menuText("Starting\u2026"));
        item->setEnabled(false);
        break;
    case ExtensionState::running:
        item = into_->addAction(menuText("Stop Proxy"));
        connect(item, &QAction::triggered, this, [this] { services_->stopProxy(); });
        break;
    case ExtensionState::stopping:
        item = into_->addAction(menuText("Stopping\u2026"));
        item->setEnabled(false);
        break;
    case ExtensionState::Case::error:
        // No permission is missing: the window says why MuveloCore failed and brings it up again.
        item = into_->addAction(symbolIcon("exclamationmark.circle"), menuText("MuveloCore Failed\u2026"));
        connect(item, &QAction::triggered, this, [this] { services_->openMainWindow(); });
        break;
    case ExtensionState::notInstalled:
        if (extension.coreStoppedOutside) {
            // Installed, only not running (or running frozen): the window's Start brings it up again.
            item = extension.coreNotAnswering
                       ? into_->addAction(symbolIcon("exclamationmark.triangle.fill"), menuText("MuveloCore Not Responding\u2026"))
                       : into_->addAction(symbolIcon("power.circle"), menuText("MuveloCore Stopped\u2026"));
            connect(item, &QAction::triggered, this, [this] { services_->openMainWindow(); });
            break;
        }
        [[fallthrough]];
    default:
        item = into_->addAction(menuText("Permission Required"));
        connect(item, &QAction::triggered, this, [this] { services_->openMainWindow(); });
        break;
    }
    // Every branch above, the default included, has set the item, so it is never null here. One
    // name serves all states; sameOffer tells them apart by text.
    item->setObjectName("startStop");
}

// MuveloCore runs while its traffic goes nowhere: the dashboard says when recovery is tried next.
void MenuBarView::addStallLine() {
    QAction* stall = into_->addAction(symbolIcon("bolt.horizontal.circle.fill"), menuText("Traffic Processing Stalled"));
    stall->setObjectName("dataPathStalled");
    connect(stall, &QAction::triggered, this, &MenuBarView::openDashboard);
}

void MenuBarView::addConditionLine(const MenuBarExtensionReadings& extension) {
    const CoreCondition& condition = extension.condition;
    QAction* line = nullptr;
    // Silence outranks a missing network: with both set, only the first is shown. With neither
    // there is no line at all.
    if (condition.notResponding) {
        // Root's MuveloCore is not the app's to end and start again.
        line = into_->addAction(symbolIcon("exclamationmark.triangle.fill"),
                                menuText(condition.restarting && !extension.coreIsRoots ? "MuveloCore Not Responding — Restarting It"
                                                                                        : "MuveloCore Not Responding"));
    } else if (condition.networkAway) {
        line = into_->addAction(symbolIcon("wifi.exclamationmark"), menuText("Waiting for the Network"));
    }
    if (!line) return;
    line->setObjectName("coreCondition");
    connect(line, &QAction::triggered, this, &MenuBarView::openDashboard);
}

void MenuBarView::addConflictLine() {
    if (!services_->hasConflicts()) return;
    QAction* conflict = into_->addAction(symbolIcon("exclamationmark.triangle.fill"), menuText("Proxy Conflict Detected"));
    conflict->setObjectName("conflict");
    connect(conflict, &QAction::triggered, this, [this] { services_->openMainWindow(); });
}

// The running proxy's connections and apps, in figures that keep their width as they change.
void MenuBarView::addConnectionsLine() {
    const std::optional<StatsPayload> stats = services_->stats();
    if (!stats) return;
    QAction* line = addLine(*into_,
                            menuText("\u21c4 %1 active  \u00b7  %2 apps").arg(stats->activeConnections).arg(stats->activeAppsCount.value_or(0)),
                            "connections");
    QFont font = style::footnote();
    font.setStyleHint(QFont::Monospace);
    line->setFont(font);
    into_->addSeparator();
}

void MenuBarView::addKillSwitchLine() {
    const MenuBarExtensionReadings extension = services_->extension();
    const bool pending = services_->isFirstStateCheckPending();
    const std::optional<KillSwitchFilterState> filter =
        services_->killSwitchFilter();
    const bool answered = !services_->killSwitchUnconfirmed();
    // Protected apps count only when the filter is enabled and confirmed; otherwise the number is
    // taken as 0 and the line cannot claim protection.
    const int enforced = filter == KillSwitchFilterState::enabled && answered ? services_->protectedAppCount() : 0;
    const ExtensionState state = extension.state;
    // Said only while the proxy is installed or starting. With 3 protected apps and a confirmed
    // filter, an installed proxy shows "Kill Switch active", while a running one shows nothing, as
    // all is in order.
    const bool holding = !pending && (state == ExtensionState::installed || state == ExtensionState::starting) && enforced > 0;
    if (holding) {
        QAction* line = addLine(*into_, menuText("Kill Switch active"), "killSwitch");
        line->setFont(style::footnote());
        return;
    }
    const int wanted = services_->wantedAppCount();
    const bool unconfirmed = wanted >= 1 && filter == KillSwitchFilterState::enabled && !answered;
    // An unknown filter (none) is no shortfall, so nothing is claimed either way. With 2 apps
    // wanting it, an enabled but unanswered filter gives "Kill Switch Not Confirmed", any other
    // known state gives "Kill Switch Not in Effect", and with 0 apps wanting it no warning
    // appears.
    const bool shortfall = unconfirmed || (wanted >= 1 && filter && *filter != KillSwitchFilterState::enabled);
    const bool serving = state == ExtensionState::installed || state == ExtensionState::starting ||
                         state == ExtensionState::running || state == ExtensionState::stopping;
    if (serving && shortfall) {
        QAction* item = into_->addAction(symbolIcon("exclamationmark.triangle.fill"),
                                        menuText(unconfirmed ? "Kill Switch Not Confirmed" : "Kill Switch Not in Effect"));
        item->setObjectName("killSwitch");
        connect(item, &QAction::triggered, this, &MenuBarView::openDashboard);
    }
}

void MenuBarView::addConfigurationSection() {
    addLine(*into_, menuText("Configuration"), "configurationHeader");
    const std::optional<UUID> unapplied = services_->unappliedConfiguration();
    for (const MenuBarConfiguration& configuration : model_.configurations()) {
        if (configuration.isActive) {
            // Active in the store but not in MuveloCore: no tick, and the switch can be sent again.
            const bool applied = unapplied != configuration.id;
            QMenu* submenu = into_->addMenu(applied ? verbatim(configuration.name)
                                                    : menuText("%1 (Not Applied)").arg(verbatim(configuration.name)));
            submenu->menuAction()->setObjectName("activeConfiguration");
            // The id tells apart configurations of the same name when builds are compared, and
            // covers the handlers inside this submenu, which capture it.
            submenu->menuAction()->setProperty("entry", QString::fromStdString(configuration.id.uuidString()));
            submenu->menuAction()->setCheckable(true);
            submenu->menuAction()->setChecked(applied);
            if (!applied) {
                QAction* again = submenu->addAction(menuText("Activate"));
                again->setObjectName("activateAgain");
                const UUID id = configuration.id;
                connect(again, &QAction::triggered, this, [this, id] { services_->switchConfiguration(id); });
                submenu->addSeparator();
            }
            addDefaultTargetChoice(*submenu, configuration);
        } else {
            QAction* item = into_->addAction(verbatim(configuration.name));
            const UUID id = configuration.id;
            item->setProperty("entry", QString::fromStdString(id.uuidString()));
            connect(item, &QAction::triggered, this, [this, id] {
                services_->switchConfiguration(id);
            });
        }
    }
}

void MenuBarView::addDefaultTargetChoice(QMenu& submenu, const MenuBarConfiguration& configuration) {
    addLine(submenu, menuText("Default"), "defaultHeader");
    submenu.addSeparator();
    const UUID id = configuration.id;
    QAction* direct = addChecked(submenu, menuText("Direct"), configuration.defaultTarget.isDirect());
    connect(direct, &QAction::triggered, this, [this, id] { model_.setGlobalMode(ProxyMode::direct, id, std::nullopt); });
    if (!model_.proxies().empty()) {
        QMenu* proxy = submenu.addMenu(menuText("Proxy"));
        proxy->menuAction()->setCheckable(true);
        // Ticked for a default that is any entry, without looking at whether that entry is in the
        // list below.
        proxy->menuAction()->setChecked(configuration.defaultTarget.isEntry());
        proxy->menuAction()->setObjectName("proxyTargets");
        bool first = true;
        for (const std::vector<MenuBarProxy>& section : joinedSections(partitionedByKind(model_.proxies()))) {
            // Separators go between sections only: three sections give two.
            if (!first) proxy->addSeparator();
            first = false;
            for (const MenuBarProxy& entry : section) {
                QAction* item = addChecked(*proxy, verbatim(entry.name), configuration.defaultTarget.entryID() == entry.id);
                const UUID target = entry.id;
                item->setProperty("entry", QString::fromStdString(target.uuidString()));
                connect(item, &QAction::triggered, this,
                        [this, id, target] { model_.setGlobalMode(ProxyMode::proxy, id, target); });
            }
        }
    } else {
        // Keeps the place of the "Proxy" submenu, so the choice is seen to exist though nothing
        // can be picked.
        QAction* none = submenu.addAction(menuText("Proxy (No proxies)"));
        none->setEnabled(false);
    }
    QAction* block = addChecked(submenu, menuText("Block"), configuration.defaultTarget.isBlock());
    connect(block, &QAction::triggered, this, [this, id] { model_.setGlobalMode(ProxyMode::block, id, std::nullopt); });
}

void MenuBarView::addGroupSection() {
    addLine(*into_, menuText("Policy Groups"), "groupsHeader");
    for (const MenuBarGroup& group : model_.groups()) {
        const std::optional<std::string> live =
            services_->groupCurrentMember(group.id);
        const std::optional<OutboundReference> effective = effectiveSelection(group, live);
        // The dash remains when the member in use is not in the group's list, for example a pin or
        // live member that has since left it; no entry below is then marked.
        std::string shown = "\u2014";
        for (const MenuBarGroup::Member& member : group.members) {
            if (effective && member.member == *effective) {
                shown = member.name;
                break;
            }
        }
        QMenu* submenu = into_->addMenu(verbatim(group.name + ": " + shown));
        const UUID groupID = group.id;
        submenu->menuAction()->setProperty("entry", QString::fromStdString(groupID.uuidString()));
        // A select group is the user's choice alone, so it gets no "Automatic". For the other
        // kinds that entry removes the pin, and its tick means there is none.
        if (group.kind != ProxyGroupKind::select) {
            QAction* automatic = addChecked(*submenu, menuText("Automatic"), !group.selection);
            connect(automatic, &QAction::triggered, this, [this, groupID] { model_.select(std::nullopt, groupID); });
            submenu->addSeparator();
        }
        for (const MenuBarGroup::Member& member : group.members) {
            const bool current = effective && member.member == *effective;
            QAction* item = nullptr;
            // A tick stands for a choice, the arrow for a result. In an automatic group of A and B
            // with no pin and B live, the title ends in ": B", "Automatic" is ticked and B has the
            // arrow; pinning A ticks A and unticks "Automatic".
            if (current && (group.selection || group.kind == ProxyGroupKind::select)) {
                item = addChecked(*submenu, verbatim(member.name), true);
            } else if (current) {
                // In use because the group chose it.
                item = submenu->addAction(symbolIcon("arrow.turn.down.right"), verbatim(member.name));
            } else {
                item = submenu->addAction(verbatim(member.name));
            }
            item->setObjectName(QString::fromStdString(member.id()));
            const OutboundReference chosen = member.member;
            connect(item, &QAction::triggered, this, [this, chosen, groupID] { model_.select(chosen, groupID); });
        }
    }
}

void MenuBarView::openDashboard() {
    // The choice of the dashboard travels as a notification, so the menu needs no reference to the
    // window's views.
    platform::runtime::NotificationCenter::defaultCenter().post({"selectDashboard", {}});
    services_->openMainWindow();
}

void MenuBarView::startProxy() {
    auto start = std::make_shared<UnwatchedStart>(UnwatchedStart{services_->startServices()});
    std::shared_ptr<ProxyStartNoticePresenter> notice = services_->startNotice();
    // The task captures the two shared pointers and not this view, so it does not depend on the
    // menu while the notice is up. The coroutine reaches them through the closure, not its own
    // frame, so the closure has to last as long as the run.
    platform::runtime::Task<void>::spawn(actor_.executor(), [start, notice]() -> asio::awaitable<void> {
        // Connections the apps opened before the start keep their way; the user is told so first.
        asio::awaitable<void> shown = notice->present();
        // The start waits until the notice is done; present() hands back no answer, so the notice
        // informs and does not ask.
        co_await std::move(shown);
        asio::awaitable<std::optional<std::string>> run = start->run();
        std::optional<std::string> failure = co_await std::move(run);
        // An empty result means the start succeeded. The text passes through withoutSecrets before
        // it is written to the log.
        if (failure) AppLog::extension().error("Failed to start proxy from menu bar: " + withoutSecrets(*failure));
    });
}

} // namespace muvelo
