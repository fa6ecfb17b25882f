#pragma once

// Where the answers to notices go: a click on a notice or on its action button reaches the answer handler
// on the main actor with the notice's identifier, the action and the entry the notice named. Also where
// an answered notice leads in the main window.

#include "app/shell/MainActor.h"
#include "app/window/NavigationItem.h"
#include "app/window/UserNotificationPoster.h"
#include "platform/foundation/UUID.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}
namespace platform::runtime {
class SerialQueue;
}
class DesktopNotificationCenter;

class UserNotificationDelegate {
public:
    using Click = std::function<void(const std::string& requestIdentifier, const std::string& actionIdentifier,
                                     std::optional<UUID> entry)>;
    enum class AnswerQueue { own, mainChosen, mainOnly };
    static constexpr const char* answerOnMainQueueKey = "notificationAnswerOnMainQueue";
    static constexpr const char* queueLabel = "com.ravik.Muvelo.notification-questions";

    explicit UserNotificationDelegate(Click click, MainActor actor = MainActor::current());
    ~UserNotificationDelegate();

    // Chooses where the server's answers arrive (a queue of the app's own unless the user default asks for
    // the main one, or the center already answers on the main one), logs the choice and takes the answers.
    AnswerQueue install(DesktopNotificationCenter& center, platform::defaults::UserDefaults& defaults);
    // An answer, on whatever thread it comes: hands it to the handler on the main actor. An entry that is
    // not a UUID's text is none.
    void answer(const std::string& requestIdentifier, const std::string& actionIdentifier,
                const std::optional<std::string>& entry);

    // The page an answered notice leads to; none leaves the page shown.
    static std::optional<NavigationItem> destination(std::optional<UserNotificationKind> kind, std::optional<UUID> entry,
                                                     const std::function<bool(const UUID&)>& isSubscriptionNode);

private:
    Click click_;
    MainActor actor_;
    std::unique_ptr<platform::runtime::SerialQueue> queue_;
    // Read on the answer queue: false once the delegate is gone.
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

} // namespace muvelo
