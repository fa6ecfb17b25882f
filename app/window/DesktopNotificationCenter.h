#pragma once

// The app's notification center on the desktop's notification server (org.freedesktop.Notifications):
// the poster's three operations, the categories whose action a notice offers, what a notice carries
// beside its texts (its "entryID"), and the answers. The server asks no permission, so the app may
// notify while a notification server answers on the session bus, and posts nothing while none does. Main
// actor only, but for the answers, which come on the executor chosen before the first post or question.

#include "app/window/UserNotificationPoster.h"
#include "app/window/UserNotifier.h"
#include "platform/notifications/DesktopNotifier.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace muvelo {

class DesktopNotificationCenter {
public:
    // What a clicked notice or action button hands on.
    struct Answer {
        std::string requestIdentifier;
        std::string actionIdentifier; // "default" for a click on the notice itself
        std::optional<std::string> entryID;
    };
    // The entryIDs kept for answers; the oldest is forgotten beyond it, like the server's own memory.
    static constexpr std::size_t maximumRemembered = 256;

    DesktopNotificationCenter() = default;
    ~DesktopNotificationCenter();
    DesktopNotificationCenter(const DesktopNotificationCenter&) = delete;
    DesktopNotificationCenter& operator=(const DesktopNotificationCenter&) = delete;

    // Before the first post: where answers are delivered. After it, nothing changes; false then.
    bool answerOn(asio::any_io_executor executor);
    void setAnswerHandler(std::function<void(Answer)> handler);

    // The poster's centre over this one, which outlives it.
    std::shared_ptr<UserNotificationPoster::Center> posterCenter();
    std::shared_ptr<UserNotifier::Permission> permission();
    void setCategories(std::vector<UserNotifier::Category> categories);
    const std::vector<UserNotifier::Category>& categories() const noexcept { return categories_; }

    // The server's request for a notice: its texts and, after the click action, its category's button.
    platform::notifications::NotificationRequest requestFor(const UserNotificationRequest& request) const;
    // The entryID a notice carried, while it is remembered.
    std::optional<std::string> entryIDOf(const std::string& identifier) const;

private:
    class PosterCenter;
    friend class PosterCenter;
    class ServerPermission;
    friend class ServerPermission;

    platform::notifications::DesktopNotifier& notifier();
    void installAnswers();
    void remember(const std::string& identifier, const std::optional<std::string>& entryID);

    std::optional<asio::any_io_executor> answers_;
    std::unique_ptr<platform::notifications::DesktopNotifier> notifier_;
    std::function<void(Answer)> handler_;
    std::vector<UserNotifier::Category> categories_;
    // Read on the answer queue too.
    mutable std::mutex entryMutex_;
    std::map<std::string, std::string> entryIDs_;
    std::deque<std::string> entryOrder_;
};

} // namespace muvelo
