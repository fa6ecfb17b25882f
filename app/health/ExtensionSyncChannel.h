#pragma once

// What the app's pollers ask of the running extension over the message channel, and the live channel
// over the extension manager. Main actor.

#include "platform/foundation/UUID.h"
#include "platform/runtime/Awaitable.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/model/ExtensionEventDTO.h"

#include <vector>

namespace muvelo {

class ExtensionManager;

class ExtensionSyncChannel {
public:
    virtual ~ExtensionSyncChannel() = default;
    // Whether the extension's state is running, the only state the pollers ask in.
    virtual bool extensionRunning() const = 0;
    // The statistics (getStats); throws on a send, reply or decoding failure.
    virtual asio::awaitable<StatsPayload> fetchStats() = 0;
    // The oldest events the extension keeps, after dropping those `acknowledged` (the events of the
    // previous reply that the app kept); throws on a send failure or time-out.
    virtual asio::awaitable<std::vector<ExtensionEventDTO>> fetchExtensionEvents(std::vector<UUID> acknowledged) = 0;
};

// Over the manager's state and IPC client; the manager outlives it.
class ManagerSyncChannel final : public ExtensionSyncChannel {
public:
    explicit ManagerSyncChannel(ExtensionManager& manager) : manager_(manager) {}
    bool extensionRunning() const override;
    asio::awaitable<StatsPayload> fetchStats() override;
    asio::awaitable<std::vector<ExtensionEventDTO>> fetchExtensionEvents(std::vector<UUID> acknowledged) override;

private:
    ExtensionManager& manager_;
};

} // namespace muvelo
