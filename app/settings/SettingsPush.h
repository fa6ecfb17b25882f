#pragma once

// The one way the settings page sends the extension-wide settings to the running MuveloCore. While
// MuveloCore does not take pushes nothing is sent (it reads the stored settings when it starts). A send
// that fails is remembered: it is logged, reported to the caller, and sent again with the settings
// stored by then as soon as MuveloCore next takes pushes, so that the running copy does not stay stale
// until its next start. Main actor only.

#include "platform/runtime/Awaitable.h"
#include "shared/model/ProxySettings.h"

namespace muvelo {

class ExtensionPushClient;

class SettingsPush {
public:
    explicit SettingsPush(ExtensionPushClient& client) : client_(client) {}
    virtual ~SettingsPush() = default;

    // Sends when MuveloCore takes pushes; rethrows a failed send, which stays pending.
    virtual asio::awaitable<void> push(ProxySettings settings);
    bool hasPending() const noexcept { return pending_; }
    // After a change of MuveloCore's state: when a send is pending and pushes are taken now, sends
    // `current` once; a failure is logged and stays pending. Never fails.
    asio::awaitable<void> resendPending(ProxySettings current);

private:
    ExtensionPushClient& client_;
    bool pending_ = false;
    bool resending_ = false;
};

} // namespace muvelo
