/*
 * Carries a clicked notice's answer from the notification center's thread to the app's click
 * handler on the main actor, and maps the notice's kind to a page. install() picks the executor
 * the center answers on and registers a callback, and answer() parses the entry and posts the
 * click to the main actor. The two sides share one liveness flag, checked on arrival and again
 * just before the click runs, since the delegate may be destroyed between the two.
 */
#include "app/window/UserNotificationDelegate.h"

#include "app/shell/AppLog.h"
#include "app/window/DesktopNotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runtime/SerialQueue.h"

#include <asio/post.hpp>

namespace muvelo {

UserNotificationDelegate::UserNotificationDelegate(Click click, MainActor actor)
    : click_(std::move(click)), actor_(std::move(actor)) {}

// The center's callback holds its own reference to this flag, so it can still read false here
// after the delegate's members are gone.
UserNotificationDelegate::~UserNotificationDelegate() {
    *alive_ = false;
}

UserNotificationDelegate::AnswerQueue UserNotificationDelegate::install(DesktopNotificationCenter& center,
                                                                        platform::defaults::UserDefaults& defaults) {
    AnswerQueue outcome = AnswerQueue::mainOnly;
    if (defaults.boolForKey(answerOnMainQueueKey)) {
        outcome = AnswerQueue::mainChosen;
        center.answerOn(actor_.executor());
    } else {
        // A second install() reuses the queue instead of replacing one the center may still be
        // answering on.
        if (!queue_) queue_ = std::make_unique<platform::runtime::SerialQueue>(queueLabel);
        // If the center declines the queue, the outcome stays mainOnly and is logged as such.
        if (center.answerOn(queue_->executor())) outcome = AnswerQueue::own;
    }
    switch (outcome) {
    case AnswerQueue::own: AppLog::general().info("Notifications: the system asks on Muvelo's own queue"); break;
    case AnswerQueue::mainChosen:
        AppLog::general().warning(std::string("Notifications: the system asks on the main queue (") + answerOnMainQueueKey +
                                  " is set)");
        break;
    case AnswerQueue::mainOnly:
        AppLog::general().warning("Notifications: the system asks on the main queue, this system offering no other; a "
                                  "notification posted while Muvelo is busy in front may get no banner");
        break;
    }
    center.setAnswerHandler([this, alive = alive_](const DesktopNotificationCenter::Answer& answered) {
        if (*alive) answer(answered.requestIdentifier, answered.actionIdentifier, answered.entryID);
    });
    return outcome;
}

void UserNotificationDelegate::answer(const std::string& requestIdentifier, const std::string& actionIdentifier,
                                      const std::optional<std::string>& entry) {
    std::optional<UUID> parsed = entry ? UUID::fromString(*entry) : std::nullopt;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    // The strings are copied into the task because the caller's references may have ended by the
    // time it runs.
    asio::post(actor_.executor(), [this, alive, requestIdentifier, actionIdentifier, parsed] {
        std::shared_ptr<std::atomic<bool>> living = alive.lock();
        if (living && *living && click_) click_(requestIdentifier, actionIdentifier, parsed);
    });
}

std::optional<NavigationItem> UserNotificationDelegate::destination(
    std::optional<UserNotificationKind> kind, std::optional<UUID> entry,
    const std::function<bool(const UUID&)>& isSubscriptionNode) {
    if (!kind) return std::nullopt;
    switch (*kind) {
    case UserNotificationKind::startFailed:
    case UserNotificationKind::coexistence:
    case UserNotificationKind::killSwitchNotInEffect:
    case UserNotificationKind::killSwitchHolding: return NavigationItem::dashboard;
    case UserNotificationKind::proxyDelivery:
        // Without an entry or a predicate the answer falls through to the proxies page.
        if (entry && isSubscriptionNode && isSubscriptionNode(*entry)) return NavigationItem::policyGroups;
        return NavigationItem::proxies;
    case UserNotificationKind::proxyGroupChanged: return NavigationItem::policyGroups;
    default: return std::nullopt;
    }
}

} // namespace muvelo
