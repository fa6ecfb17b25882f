/*
 * Words the app's notices and sends them on once the desktop permits it. The notify methods lead
 * to notice(), which asks for permission, returns to the main actor, and only then builds the text
 * and hands it to the poster. Late building means a notice uses the language chosen when it is
 * posted. A notice's button comes from its category identifier, which must match an entry in
 * categories(), so registerCategories() has to run for the buttons to be known. Pending closures
 * reach the notifier through a shared cell that its destructor empties.
 */
#include "app/window/UserNotifier.h"

#include "app/extension/ExtensionMessageTexts.h"
#include "app/shell/AppLanguage.h"
#include "app/shell/AppLog.h"
#include "app/window/DesktopNotificationCenter.h"

#include <asio/post.hpp>

namespace muvelo {

namespace {

std::string noticeText(std::string_view key) {
    return AppLanguage::localizedForCurrentChoice(key).toStdString();
}

// A key with "%1", "%2" in it, its values put in after translation, in one pass: a "%2" inside the first
// value (a name the user gave) is that name's own text. The keys take at most two values.
std::string noticeText(std::string_view key, std::initializer_list<QString> values) {
    const QString translated = AppLanguage::localizedForCurrentChoice(key);
    const QString* value = values.begin();
    switch (values.size()) {
    case 0: return translated.toStdString();
    case 1: return translated.arg(value[0]).toStdString();
    // The two-value form of arg() replaces both marks together. For "%1 switched to %2" with "A%2"
    // and "B" it gives "A%2 switched to B", where two calls in a row would give "AB switched to
    // B".
    default: return translated.arg(value[0], value[1]).toStdString();
    }
}

QString qtext(const std::string& value) {
    return QString::fromStdString(value);
}

// Leaves userInfo empty; the notices that concern one proxy or group add their "entryID"
// afterwards.
UserNotificationContent noticeContent(std::string title, std::string body, std::optional<std::string> category,
                                bool timeSensitive) {
    return {std::move(title), std::move(body), std::move(category), timeSensitive, {}};
}

} // namespace

UserNotifier::UserNotifier(std::shared_ptr<UserNotificationPoster> poster, std::shared_ptr<Permission> permission,
                           std::function<void(std::vector<Category>)> setCategories, MainActor actor)
    : poster_(std::move(poster)), permission_(std::move(permission)), setCategories_(std::move(setCategories)),
      actor_(std::move(actor)), self_(std::make_shared<UserNotifier*>(this)) {}

// A task may have locked the cell already, which keeps it from expiring, so the pointer inside is
// cleared as well. notice() tests for both.
UserNotifier::~UserNotifier() {
    *self_ = nullptr;
}

// The closures made here keep references to the center and to the actor's clock, so both must
// outlive the notifier and any poster task still waiting.
std::unique_ptr<UserNotifier> UserNotifier::desktop(DesktopNotificationCenter& center, MainActor actor) {
    platform::runtime::Clock& clock = actor.clock();
    // The poster has to be made as a shared_ptr, because its deferred tasks get hold of it through
    // weak_from_this().
    auto poster = std::make_shared<UserNotificationPoster>(
        center.posterCenter(), UserNotificationPoster::Timing{},
        [&clock] { return clock.continuousNow(); },
        [&clock](platform::runtime::Seconds duration) -> asio::awaitable<void> {
            // Nothing may escape from here: the poster's wait loop expects a plain return and then
            // asks for itself whether its task was cancelled.
            try {
                co_await platform::runtime::sleepFor(duration, platform::runtime::ClockKind::continuous, clock);
            } catch (...) {
                // A cancelled sleep ends early, without an error.
            }
        },
        actor.executor());
    return std::make_unique<UserNotifier>(poster, center.permission(), [&center](std::vector<Category> categories) {
        center.setCategories(std::move(categories));
    }, actor);
}

// Asks for the current status on each call, so a change in the desktop's settings counts from the
// next notice on. The user is prompted only while nothing has been decided. Each listed status
// leads to one call of the continuation, on whatever thread the answer arrives.
void UserNotifier::whenAllowed(std::function<void(bool)> continuation) {
    // The closure holds the permission object itself, so a prompt can still be made if the
    // notifier goes away before the status comes.
    std::shared_ptr<Permission> permission = permission_;
    permission_->settings([permission, continuation](Authorization status) {
        switch (status) {
        case Authorization::authorized:
        case Authorization::provisional: continuation(true); break;
        case Authorization::notDetermined:
            permission->requestAlert([continuation](bool granted) { continuation(granted); });
            break;
        case Authorization::denied:
            AppLog::general().error(
                "Notification not posted: Muvelo is not allowed to notify (the desktop's settings → Notifications)");
            continuation(false);
            break;
        case Authorization::other: continuation(false); break;
        }
    });
}

// The build function runs later, or not at all if permission is refused or the notifier is gone.
// It must therefore own copies of what it needs and not refer to the caller's arguments.
void UserNotifier::notice(UserNotificationKind kind, std::function<UserNotificationContent()> build) {
    std::weak_ptr<UserNotifier*> weak = self_;
    asio::any_io_executor executor = actor_.executor();
    whenAllowed([weak, executor, kind, build](bool allowed) {
        // Only the weak pointer is tested here. The notifier's address inside the cell is read on
        // the main actor, where the poster's records are used too.
        if (!allowed || weak.expired()) return;
        // The answer may come on the server's thread: the notice is built and posted on the main actor.
        asio::post(executor, [weak, kind, build] {
            std::shared_ptr<UserNotifier*> self = weak.lock();
            if (!self || *self == nullptr) return;
            (*self)->poster_->post(kind, build());
        });
    });
}

void UserNotifier::notifyProxyDown(bool autoStartFailed, int recoveries) {
    notice(UserNotificationKind::proxyDown, [autoStartFailed, recoveries] {
        // A failed automatic start takes precedence over the count: (true, 3) gives the first
        // text, (false, 2) the repeated failure, and (false, 1) or (false, 0) the single one.
        const char* body = autoStartFailed ? "Muvelo could not start the proxy automatically. Click Restart Proxy to try again."
                           : recoveries > 1 ? "Automatic recovery has failed repeatedly. Click Restart Proxy to try again."
                                            : "Automatic recovery did not bring the proxy back. Click Restart Proxy to try again.";
        return noticeContent(noticeText("Muvelo proxy stopped"), noticeText(body), "MUVELO_PROXY_DOWN", true);
    });
}

void UserNotifier::notifyProxyRecovered() {
    notice(UserNotificationKind::proxyRecovered, [] {
        // No category is given, so the notice carries no action button.
        return noticeContent(noticeText("Proxy recovered automatically"), noticeText("Your rules are in effect again."), std::nullopt, true);
    });
}

void UserNotifier::notifyDataPlaneStuck(int recoveries) {
    notice(UserNotificationKind::dataPlaneStuck, [recoveries] {
        // A count of 2 or more gives the repeated-failure text, 1 or less the other. The category
        // is the stopped proxy's, so the button is again Restart Proxy.
        const char* body = recoveries > 1 ? "Automatic recovery has failed repeatedly. Muvelo keeps retrying in the background — if "
                                            "this persists, restart the proxy or your computer."
                                          : "Automatic recovery did not help. Muvelo keeps retrying in the background — if this "
                                            "persists, restart the proxy or your computer.";
        return noticeContent(noticeText("Muvelo traffic processing has stalled"), noticeText(body), "MUVELO_PROXY_DOWN", true);
    });
}

// This kind is not repeatable, so a second report replaces the first under the same identifier
// instead of adding another notice.
void UserNotifier::notifyNetworkUnreachable() {
    notice(UserNotificationKind::networkUnreachable, [] {
        return noticeContent(noticeText("Network Problem"),
                       noticeText("Proxy traffic is failing. Check this computer's network; if the network is working, try "
                            "restarting the proxy."),
                       "MUVELO_PROXY_DOWN", false);
    });
}

// Sends a failure to the notice that fits its cause; only a start the user clicked is worded here.
// An unavailable extension is told apart further, since being turned off, removed or unapproved
// each calls for a different action.
void UserNotifier::notifyStartFailure(const StartFailureNotice& failure) {
    switch (failure.kind) {
    case StartFailureNotice::unavailable:
        switch (failure.unavailability) {
        case ExtensionUnavailability::disabled: notifyExtensionTurnedOff(); return;
        case ExtensionUnavailability::notInstalled: notifyExtensionRemoved(); return;
        case ExtensionUnavailability::awaitingApproval: notifyExtensionNeedsApproval(); return;
        }
        // Reached only with a value outside the three listed ones; nothing is posted then.
        return;
    case StartFailureNotice::clickedStartFailed: {
        // Copied out of the caller's object, which may be gone when the notice is built.
        const std::string reason = failure.reason;
        const std::optional<ExtensionStartFailure> recorded = failure.failure;
        notice(UserNotificationKind::startFailed, [reason, recorded] {
            // A recorded failure is preferred as the source of the text, and the plain reason is
            // used only when there is none.
            const std::string body = recorded ? localizedStartFailureMessage(*recorded, AppLanguage::currentChoice()).toStdString()
                                              : localizedExtensionMessage(reason, AppLanguage::currentChoice()).toStdString();
            return noticeContent(noticeText("Muvelo proxy did not start"), body, "MUVELO_START_FAILED", true);
        });
        return;
    }
    case StartFailureNotice::upgradeRequired: notifyUpgradeRequired(); return;
    // The recovery count plays no part here, as the automatic start decides the text on its own.
    case StartFailureNotice::autoStartFailed: notifyProxyDown(true); return;
    }
}

// The three extension notices share one kind, so the poster's limit on repeats covers them
// together: a removal reported 2 seconds after this one is dropped, and a later one clears this
// notice once posting is quiet.
void UserNotifier::notifyExtensionTurnedOff() {
    notice(UserNotificationKind::extensionChanged, [] {
        return noticeContent(noticeText("Muvelo system extension turned off"),
                       noticeText("The extension was switched off in the desktop's settings. Turn it back on to resume proxying."),
                       "MUVELO_EXTENSION_CHANGED", true);
    });
}

void UserNotifier::notifyExtensionRemoved() {
    notice(UserNotificationKind::extensionChanged, [] {
        return noticeContent(noticeText("Muvelo system extension removed"),
                       noticeText("The extension was removed from this computer. Reinstall it from Muvelo to resume proxying."),
                       "MUVELO_EXTENSION_CHANGED", true);
    });
}

// Differs from the turned-off notice in that the extension has yet to be approved, so the text
// speaks of starting the proxy and not of resuming it.
void UserNotifier::notifyExtensionNeedsApproval() {
    notice(UserNotificationKind::extensionChanged, [] {
        return noticeContent(noticeText("Muvelo system extension needs approval"),
                       noticeText("The extension is waiting for approval in the desktop's settings. Approve it to start the "
                            "proxy."),
                       "MUVELO_EXTENSION_CHANGED", true);
    });
}

// Not time-sensitive, unlike the extension notices, though its kind is repeatable and an older
// notice goes only when the poster prunes.
void UserNotifier::notifyUpgradeRequired() {
    notice(UserNotificationKind::upgradeRequired, [] {
        return noticeContent(noticeText("Muvelo extension update required"), noticeText("Open the app to approve the pending update."),
                       "MUVELO_UPGRADE_REQUIRED", false);
    });
}

void UserNotifier::notifyConfigurationRecovery() {
    notice(UserNotificationKind::configurationRecovery, [] {
        // Borrows the update notice's category to get its Open Muvelo button; the kind stays its
        // own, so a click can still be told apart by the identifier.
        return noticeContent(noticeText("Muvelo configuration could not be loaded"),
                       noticeText("Open Muvelo to see what to do. The proxy will not start automatically until then."),
                       "MUVELO_UPGRADE_REQUIRED", true);
    });
}

// The title and body are posted as given, without a lookup here, so the caller must pass them
// already translated.
void UserNotifier::notifyCoexistence(std::string title, std::string body) {
    notice(UserNotificationKind::coexistence,
           [title, body] { return noticeContent(title, body, "MUVELO_COEXISTENCE", false); });
}

// A later version's notice takes the place of an earlier one, as this kind has a single
// identifier. The version goes in after translation: "2.4" gives "Muvelo 2.4 is available".
void UserNotifier::notifyUpdateAvailable(std::string version) {
    notice(UserNotificationKind::updateAvailable, [version] {
        return noticeContent(noticeText("Muvelo %1 is available", {qtext(version)}), noticeText("Click to see what's new and install it."),
                       std::nullopt, false);
    });
}

void UserNotifier::notifyKillSwitchHolding(std::string firstApp, bool severalApps, bool startNeedsUpdate) {
    notice(UserNotificationKind::killSwitchHolding, [firstApp, severalApps, startNeedsUpdate] {
        return noticeContent(noticeText("Muvelo Proxy Not Running"),
                       severalApps ? noticeText("Kill Switch is blocking network access for %1 and other apps.", {qtext(firstApp)})
                                   : noticeText("Kill Switch is blocking network access for %1.", {qtext(firstApp)}),
                       startNeedsUpdate ? "MUVELO_KILL_SWITCH" : "MUVELO_KILL_SWITCH_HOLDING", true);
    });
}

void UserNotifier::notifyKillSwitchNotInEffect() {
    notice(UserNotificationKind::killSwitchNotInEffect, [] {
        return noticeContent(noticeText("Kill Switch Not in Effect"), noticeText("Enable the system content filter to use Kill Switch."),
                       "MUVELO_KILL_SWITCH", true);
    });
}

// Repeats are limited by kind and not by proxy, so if two proxies are reported 2 seconds apart,
// only the first gets a notice. Counts of 9 and 10 read "9 of the last 10 connections".
void UserNotifier::notifyProxyDelivery(UUID entryID, std::string name, long long silentCloses, long long recentConnections) {
    notice(UserNotificationKind::proxyDelivery, [entryID, name, silentCloses, recentConnections] {
        UserNotificationContent made = noticeContent(
            noticeText("%1 is not carrying traffic", {qtext(name)}),
            noticeText("%1 of the last %2 connections were accepted and then closed without returning any data. The upstream "
                 "node may be down.",
                 {QString::number(silentCloses), QString::number(recentConnections)}),
            "MUVELO_PROXY_DELIVERY", false);
        // Stored as text because userInfo holds strings. UserNotificationDelegate::answer() parses
        // such text back into a UUID, and its destination() uses the entry to choose the page for
        // this kind.
        made.userInfo["entryID"] = entryID.uuidString();
        return made;
    });
}

void UserNotifier::notifyProxyGroupChanged(UUID groupID, bool previousFailed, std::string groupName, std::string toName,
                                           std::string fromName) {
    // Copies the arguments but not the notifier, since no member is used inside; the closure
    // therefore does not depend on the notifier's lifetime.
    notice(UserNotificationKind::proxyGroupChanged, [=] {
        UserNotificationContent made = noticeContent(
            noticeText("%1 switched to %2", {qtext(groupName), qtext(toName)}),
            previousFailed ? noticeText("\u201c%1\u201d did not pass the latest test.", {qtext(fromName)})
                           : noticeText("\u201c%1\u201d was faster in the latest test.", {qtext(toName)}),
            "MUVELO_PROXY_GROUP", false);
        // The group's identifier goes under the same key as a proxy's, so a reader must use the
        // notice's kind to know which it is.
        made.userInfo["entryID"] = groupID.uuidString();
        return made;
    });
}

// Goes straight to the poster with no permission check and no hop to another thread, so it must be
// called on the main actor. The notice goes once the poster's quiet time has passed.
void UserNotifier::withdraw(UserNotificationKind kind) {
    poster_->withdraw(kind);
}

// Gives each category one action with its title. The titles are translated at the time of the
// call, so a change of language shows on the buttons only after registering again.
std::vector<UserNotifier::Category> UserNotifier::categories() {
    const std::string restart = noticeText("Restart Proxy");
    const std::string open = noticeText("Open Muvelo");
    const std::string start = noticeText("Start Proxy");
    // The identifiers here must equal those passed to noticeContent(). Several categories share an
    // action, so the action alone does not tell which notice was answered.
    return {{"MUVELO_PROXY_DOWN", "RESTART_PROXY", restart},      {"MUVELO_UPGRADE_REQUIRED", "OPEN_APP", open},
            {"MUVELO_COEXISTENCE", "OPEN_APP", open},             {"MUVELO_PROXY_DELIVERY", "OPEN_APP", open},
            {"MUVELO_PROXY_GROUP", "OPEN_APP", open},             {"MUVELO_EXTENSION_CHANGED", "OPEN_APP", open},
            {"MUVELO_KILL_SWITCH", "OPEN_APP", open},             {"MUVELO_KILL_SWITCH_HOLDING", "START_PROXY", start},
            {"MUVELO_START_FAILED", "START_PROXY", start}};
}

void UserNotifier::registerCategories() {
    // An empty function is allowed and makes this do nothing.
    if (setCategories_) setCategories_(categories());
}

// Prompts only if the user has not decided yet; otherwise it reports the standing decision. The
// completion is optional and runs on the thread the answer came on, not necessarily the main
// actor.
void UserNotifier::requestAuthorization(std::function<void(bool)> completion) {
    whenAllowed([completion](bool granted) {
        AppLog::general().info(std::string("Notification authorization: ") + (granted ? "granted" : "not granted"));
        if (completion) completion(granted);
    });
}

} // namespace muvelo
