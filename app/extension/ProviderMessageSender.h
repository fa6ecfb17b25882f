#pragma once

// What the IPC client needs of the channel to the running extension: a message out and its reply back.

#include "platform/foundation/Bytes.h"
#include "platform/runtime/Awaitable.h"
#include "platform/runtime/Clock.h"

namespace muvelo {

struct IPCMessage;

// The app's is the extension manager (its tunnel configuration's channel); tests give fakes.
class ProviderMessageSender {
public:
    virtual ~ProviderMessageSender() = default;

    // The reply's bytes; throws IPCError (notConnected, extensionNotRunning, timeout, noReply) or the
    // platform's error. `allowWhileStopping` lets it out to a tunnel that is stopping.
    virtual asio::awaitable<Bytes> send(IPCMessage message, bool allowWhileStopping, platform::runtime::Seconds timeout) = 0;
};

} // namespace muvelo
