#pragma once

// The one-time notice before a user starts the proxy: connections opened before the start are not
// routed. Shown until the user ticks "Don't show this again". Main actor.

#include "app/shell/MainActor.h"
#include "platform/runtime/Awaitable.h"

#include <functional>
#include <memory>
#include <string>

class QMessageBox;

namespace muvelo {

namespace platform::defaults {
class UserDefaults;
}

inline constexpr const char* proxyStartNoticeSuppressedKey = "com.ravik.Muvelo.proxyStartNoticeSuppressed";

struct ProxyStartNotice {
    std::string message;
    std::string informativeText;
    std::string button;
    std::string suppressionTitle;
};

// The notice's texts in the interface language the user chose.
ProxyStartNotice proxyStartNoticeContent();

// Shows the notice through `runModal` (which returns whether the suppression box was ticked) unless it
// was suppressed, and remembers a suppression. The modal runs from the actor's event loop, not inside
// the suspended task.
asio::awaitable<void> presentProxyStartNotice(platform::defaults::UserDefaults& defaults,
                                              std::function<bool(const ProxyStartNotice&)> runModal,
                                              MainActor actor = MainActor::current());

// The notice's message box, not shown; its check box is the suppression.
std::unique_ptr<QMessageBox> makeProxyStartNoticeAlert(const ProxyStartNotice& notice);
// The live modal: the app brought forward, the message box run until it is closed.
bool runProxyStartNoticeAlert(const ProxyStartNotice& notice);

// What a start the user asks for (the menu's, the dashboard's) shows first. The app's is
// LiveProxyStartNotice; tasks that may outlive their view share it.
class ProxyStartNoticePresenter {
public:
    virtual ~ProxyStartNoticePresenter() = default;
    // Returns once the notice was closed, or at once when it is suppressed.
    virtual asio::awaitable<void> present() = 0;
};

// The notice over the user defaults that keep its suppression, shown by `runModal`.
class LiveProxyStartNotice final : public ProxyStartNoticePresenter {
public:
    // The defaults outlive it.
    LiveProxyStartNotice(platform::defaults::UserDefaults& defaults,
                         std::function<bool(const ProxyStartNotice&)> runModal = runProxyStartNoticeAlert,
                         MainActor actor = MainActor::current());
    asio::awaitable<void> present() override;

private:
    platform::defaults::UserDefaults& defaults_;
    std::function<bool(const ProxyStartNotice&)> runModal_;
    MainActor actor_;
};

} // namespace muvelo
