/*
 * Posts the app's notices on the desktop's notification server and carries each answer back
 * together with the entryID its notice was posted with. The platform notifier is built on first
 * use, whether by a post, a listing, a removal or a permission question, and its executor is fixed
 * from then on. A post records the entryID under the notice's identifier, builds the platform
 * request and hands it over; a response looks the entryID up under the same identifier. That table
 * is shared with the answer executor and so has a mutex.
 */
#include "app/window/DesktopNotificationCenter.h"

#include "app/shell/MainActor.h"

#include <asio/post.hpp>

namespace muvelo {

using platform::notifications::DesktopNotifier;

DesktopNotificationCenter::~DesktopNotificationCenter() = default;

// notifier() reads answers_ once, when it builds the notifier, so a later choice could not take
// effect and is refused. A listing or a permission question closes this chance as much as a post
// does.
bool DesktopNotificationCenter::answerOn(asio::any_io_executor executor) {
    if (notifier_) return false;
    answers_ = std::move(executor);
    return true;
}

// Before the notifier exists the handler just waits in handler_; afterwards it has to be installed
// again, because the closure already there holds its own copy of the old one.
void DesktopNotificationCenter::setAnswerHandler(std::function<void(Answer)> handler) {
    handler_ = std::move(handler);
    if (notifier_) installAnswers();
}

// The handler is copied into the notifier: answers read nothing the main actor writes, but the entryIDs.
void DesktopNotificationCenter::installAnswers() {
    notifier_->setResponseHandler([this, handler = handler_](const platform::notifications::NotificationResponse& response) {
        // The entryID is looked up when the answer comes, so it is nullopt for a notice that
        // carried none or has been pushed out of the table.
        if (handler) handler({response.identifier, response.actionKey, entryIDOf(response.identifier)});
    });
}

DesktopNotifier& DesktopNotificationCenter::notifier() {
    if (!notifier_) {
        notifier_ = std::make_unique<DesktopNotifier>(answers_.value_or(MainActor::current().executor()));
        installAnswers();
    }
    return *notifier_;
}

platform::notifications::NotificationRequest DesktopNotificationCenter::requestFor(const UserNotificationRequest& request) const {
    platform::notifications::NotificationRequest made;
    made.identifier = request.identifier;
    made.title = request.content.title;
    made.body = request.content.body;
    // A time-sensitive notice is one the desktop shows through its quiet hours: the critical urgency.
    if (request.content.timeSensitive) made.urgency = 2;
    // A click on the notice itself answers like the platform's default action.
    made.actions.push_back({platform::notifications::defaultActionKey, ""});
    if (request.content.categoryIdentifier) {
        // Each match adds a button, and an identifier no category has adds none: the notice then
        // keeps only its click action.
        for (const UserNotifier::Category& category : categories_) {
            if (category.identifier == *request.content.categoryIdentifier) {
                made.actions.push_back({category.actionIdentifier, category.actionTitle});
            }
        }
    }
    return made;
}

void DesktopNotificationCenter::remember(const std::string& identifier, const std::optional<std::string>& entryID) {
    std::lock_guard lock(entryMutex_);
    // A repeated identifier leaves its old place and joins again at the newest end. Were it listed
    // twice, trimming the old place would drop the new entryID. A repeat without an entryID just
    // forgets the earlier one.
    if (entryIDs_.erase(identifier) > 0) std::erase(entryOrder_, identifier);
    if (!entryID) return;
    entryIDs_[identifier] = *entryID;
    entryOrder_.push_back(identifier);
    // Map and deque hold the same identifiers, so both are trimmed together: the 257th pushes out
    // the front one and 256 remain.
    while (entryOrder_.size() > maximumRemembered) {
        entryIDs_.erase(entryOrder_.front());
        entryOrder_.pop_front();
    }
}

std::optional<std::string> DesktopNotificationCenter::entryIDOf(const std::string& identifier) const {
    std::lock_guard lock(entryMutex_);
    auto found = entryIDs_.find(identifier);
    if (found == entryIDs_.end()) return std::nullopt;
    return found->second;
}

class DesktopNotificationCenter::PosterCenter final : public UserNotificationPoster::Center {
public:
    explicit PosterCenter(DesktopNotificationCenter& center) : center_(center) {}

    void add(UserNotificationRequest request, std::function<void(std::optional<std::string>)> completion) override {
        auto entry = request.content.userInfo.find("entryID");
        // Recorded before the post, since an answer may arrive on another executor once the notice
        // is shown.
        center_.remember(request.identifier, entry == request.content.userInfo.end()
                                                 ? std::nullopt
                                                 : std::optional<std::string>(entry->second));
        center_.notifier().post(center_.requestFor(request), [completion](platform::notifications::PostResult result) {
            if (!completion) return;
            completion(result.serverID ? std::nullopt : std::optional<std::string>(result.error));
        });
    }
    asio::awaitable<std::vector<std::string>> listed() override { co_return center_.notifier().shownIdentifiers(); }
    void removeListed(const std::vector<std::string>& identifiers) override {
        for (const std::string& identifier : identifiers) center_.notifier().remove(identifier);
    }

private:
    DesktopNotificationCenter& center_;
};

std::shared_ptr<UserNotificationPoster::Center> DesktopNotificationCenter::posterCenter() {
    return std::make_shared<PosterCenter>(*this);
}

// The desktop's server asks the user nothing, so the app may notify wherever a server answers; with none on
// the bus a notice would be shown to nobody, so none is posted.
class DesktopNotificationCenter::ServerPermission final : public UserNotifier::Permission {
public:
    explicit ServerPermission(DesktopNotificationCenter& center) : center_(center) {}

    void settings(std::function<void(UserNotifier::Authorization)> answer) override {
        center_.notifier().askServer([answer = std::move(answer)](bool answers) {
            answer(answers ? UserNotifier::Authorization::authorized : UserNotifier::Authorization::denied);
        });
    }
    void requestAlert(std::function<void(bool)> answer) override { center_.notifier().askServer(std::move(answer)); }

private:
    DesktopNotificationCenter& center_;
};

// The returned object refers to this center without owning it, so it must not be used after the
// center is gone.
std::shared_ptr<UserNotifier::Permission> DesktopNotificationCenter::permission() {
    return std::make_shared<ServerPermission>(*this);
}

// Categories are read while a request is built: a new list reaches later posts, not requests
// already made.
void DesktopNotificationCenter::setCategories(std::vector<UserNotifier::Category> categories) {
    categories_ = std::move(categories);
}

} // namespace muvelo
