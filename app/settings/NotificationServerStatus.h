#pragma once

// The notification standing as this desktop gives it: its notification server asks no permission, so
// the app counts as allowed, but nothing it posts is shown unless a server answers on the session bus.

#include "platform/runtime/Awaitable.h"

#include <chrono>
#include <string>

namespace muvelo {

// How long the server has to answer.
inline constexpr std::chrono::milliseconds notificationServerLimit{3000};

// `authorization` as read (0-4); an allowed one (2, 3, 4) reads as not allowed (1) while no
// notification server on `busAddress` ("" the session's) answers. The question is asked on a thread of
// its own, so the caller's thread never waits on the bus.
asio::awaitable<int> notificationStatusWithServer(int authorization, std::string busAddress);

} // namespace muvelo
