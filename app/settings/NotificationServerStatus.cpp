#include "app/settings/NotificationServerStatus.h"

#include "platform/desktop/DesktopPortal.h"
#include "platform/runtime/Continuation.h"

#include <thread>

namespace muvelo {

asio::awaitable<int> notificationStatusWithServer(int authorization, std::string busAddress) {
    if (authorization != 2 && authorization != 3 && authorization != 4) co_return authorization;
    // The thread ends within the call's limit; the answer comes back to this coroutine's executor.
    auto ask = [busAddress](platform::runtime::Continuation<bool> resume) {
        std::thread([resume, busAddress] {
            resume.resume(platform::desktop::notificationServerAnswers(busAddress, notificationServerLimit));
        }).detach();
    };
    const bool answers =
        co_await platform::runtime::withCheckedContinuation<bool>(ask, "notificationStatusWithServer");
    co_return answers ? authorization : 1;
}

} // namespace muvelo
