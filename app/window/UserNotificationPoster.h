#pragma once

// The fourteen kinds of notice and the one component that hands notices to the desktop's notification
// server and takes delivered ones away again. A notice is posted at once; a repeat of a repeatable kind
// within 5 seconds of the previous one is dropped; stale notices of a kind are cleared, and a kind's
// notice withdrawn, only once the app has posted nothing for 8 seconds. Main actor only.

#include "platform/runtime/Clock.h"
#include "platform/runtime/Task.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

enum class UserNotificationKind {
    proxyDown,
    startFailed,
    upgradeRequired,
    extensionChanged,
    dataPlaneStuck,
    proxyRecovered,
    proxyDelivery,
    proxyGroupChanged,
    coexistence,
    updateAvailable,
    killSwitchNotInEffect,
    killSwitchHolding,
    networkUnreachable,
    configurationRecovery,
};

const std::vector<UserNotificationKind>& userNotificationKindAllCases();
// "muvelo.proxy-down", ...
std::string_view rawValue(UserNotificationKind kind);
// The first eight stand side by side under identifiers of their own; the last six replace their notice.
bool isRepeatable(UserNotificationKind kind);
// The text before the first "#" (all of it without one), matched exactly.
std::optional<UserNotificationKind> userNotificationKindFromRequestIdentifier(std::string_view identifier);
// A repeatable kind: its raw value, "#" and a new upper-case UUID; a single kind: its raw value.
std::string makeRequestIdentifier(UserNotificationKind kind);

// What a notice says. Every notice is silent; a time-sensitive one asks the server to show it urgently.
struct UserNotificationContent {
    std::string title;
    std::string body;
    std::optional<std::string> categoryIdentifier;
    bool timeSensitive = false;
    std::map<std::string, std::string> userInfo;
    friend bool operator==(const UserNotificationContent&, const UserNotificationContent&) = default;
};

struct UserNotificationRequest {
    std::string identifier;
    UserNotificationContent content;
};

class UserNotificationPoster : public std::enable_shared_from_this<UserNotificationPoster> {
public:
    using Instant = platform::runtime::ContinuousInstant;
    using Seconds = platform::runtime::Seconds;

    // The server's three operations; the app's are the desktop notification centre's (posterCenter).
    class Center {
    public:
        virtual ~Center() = default;
        // Shows a request; the completion (which may run on any thread) gets the error, if any.
        virtual void add(UserNotificationRequest request,
                         std::function<void(std::optional<std::string> error)> completion) = 0;
        // The identifiers of the notices shown now, in the server's order.
        virtual asio::awaitable<std::vector<std::string>> listed() = 0;
        virtual void removeListed(const std::vector<std::string>& identifiers) = 0;
    };
    struct Timing {
        Seconds sameOccasion{5};
        Seconds quiet{8};
    };

    // `now` reads the continuous clock; `sleep` sleeps on it and returns early when the task is cancelled.
    UserNotificationPoster(std::shared_ptr<Center> center, Timing timing, std::function<Instant()> now,
                           std::function<asio::awaitable<void>(Seconds)> sleep, asio::any_io_executor executor);

    // Posts or drops the notice; for a repeatable kind, returns the task that prunes its older notices.
    std::optional<platform::runtime::Task<void>> post(UserNotificationKind kind, UserNotificationContent content);
    // Takes the kind's notice away once the app has been quiet.
    platform::runtime::Task<void> withdraw(UserNotificationKind kind);
    // Removes the delivered notices of a repeatable kind but its newest, unless a notice was posted less
    // than the quiet time ago: then false.
    asio::awaitable<bool> prune(UserNotificationKind kind);
    // What is left of the quiet time after the last post; none when it has passed or nothing was posted.
    std::optional<Seconds> remainingQuiet() const;
    static std::vector<std::string> staleIdentifiers(const std::vector<std::string>& identifiers,
                                                     UserNotificationKind kind, const std::optional<std::string>& except);

private:
    struct Post {
        std::string identifier;
        Instant at;
    };
    using Step = std::function<asio::awaitable<bool>(UserNotificationPoster&)>;
    static asio::awaitable<void> afterQuiet(std::weak_ptr<UserNotificationPoster> weak, Step step);
    void add(UserNotificationKind kind, const std::string& identifier, UserNotificationContent content);

    std::shared_ptr<Center> center_;
    Timing timing_;
    std::function<Instant()> now_;
    std::function<asio::awaitable<void>(Seconds)> sleep_;
    asio::any_io_executor executor_;
    std::map<UserNotificationKind, Post> latest_;
    std::optional<Instant> lastPost_;
    std::map<UserNotificationKind, platform::runtime::Task<void>> withdrawals_;
};

} // namespace muvelo
