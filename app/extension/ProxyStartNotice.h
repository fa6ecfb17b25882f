#pragma once

// The one-time notice before a user starts the proxy: connections opened before the start are not
// routed. Shown until the user ticks "Don't show this again". Main actor.

#include "platform/runtime/Awaitable.h"

#include <functional>
#include <string>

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
// was suppressed, and remembers a suppression. The modal runs from the event loop, not inside the
// suspended task.
asio::awaitable<void> presentProxyStartNotice(platform::defaults::UserDefaults& defaults,
                                              std::function<bool(const ProxyStartNotice&)> runModal);

// The live modal: a message box with its check box.
bool runProxyStartNoticeAlert(const ProxyStartNotice& notice);

} // namespace muvelo
