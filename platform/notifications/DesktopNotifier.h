#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo::platform::notifications {

// The action key a click on the notification itself reports.
inline constexpr const char* defaultActionKey = "default";

struct NotificationAction {
    std::string key;    // "OPEN_APP", "START_PROXY", "RESTART_PROXY", or defaultActionKey
    std::string label;  // the button's text
};

struct NotificationRequest {
    // The app's own name for it ("kind#..."); a second request with the same identifier replaces the first.
    std::string identifier;
    std::string title;
    std::string body;
    std::vector<NotificationAction> actions;
    // The "urgency" hint (0 low, 1 normal, 2 critical: a notice the user should not miss now, which a
    // server keeps on screen and shows through do-not-disturb); none sends no hint.
    std::optional<std::uint8_t> urgency;
};

struct NotificationResponse {
    std::string identifier;
    std::string actionKey;
};

struct PostResult {
    // The server's id, or none with `error` when the request was not shown.
    std::optional<std::uint32_t> serverID;
    std::string error;
};

// The body as the server's markup reads it: &, <, >, " and ' as entities, so that outside text (a
// proxy's name, a server's reason phrase) shows as the text it is.
std::string markupEscaped(std::string_view text);

// Desktop notifications through org.freedesktop.Notifications on the session bus. The bus is served
// by a thread of the notifier's own; every callback runs on the executor given at construction,
// never inside the call that caused it. Each post completes exactly once, also when the notifier
// goes away first (then with an error).
class DesktopNotifier {
public:
    struct Options {
        std::string appName = "Muvelo";
        std::string appIcon;
        // How long a post waits for the server's answer.
        std::chrono::milliseconds callTimeout{10000};
        // Shown notifications remembered for their responses; the oldest is forgotten beyond it.
        std::size_t maximumRemembered = 256;
    };

    DesktopNotifier(asio::any_io_executor executor, Options options);
    explicit DesktopNotifier(asio::any_io_executor executor) : DesktopNotifier(std::move(executor), Options()) {}
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // False when no session bus could be reached: every post then fails at once.
    bool isConnected() const;

    void setResponseHandler(std::function<void(const NotificationResponse&)> handler);
    // Called with the identifier when the server closed a notification (dismissed, expired, replaced away).
    void setCloseHandler(std::function<void(const std::string& identifier)> handler);

    void post(NotificationRequest request, std::function<void(PostResult)> completion = {});
    // Whether a notification server answers on the bus (GetServerInformation within the call timeout).
    // Answered once, as a post is, false when the notifier goes first.
    void askServer(std::function<void(bool answers)> answer);
    // Withdraws a shown notification; unknown identifiers are ignored.
    void remove(const std::string& identifier);
    // The identifiers shown and not yet closed, oldest first.
    std::vector<std::string> shownIdentifiers() const;

private:
    struct Loop;
    std::shared_ptr<Loop> loop_;
};

} // namespace muvelo::platform::notifications
