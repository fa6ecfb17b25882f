/*
 * Passes the pollers' requests on to the extension manager, which holds the run state and the IPC
 * client; nothing is cached here.
 */
#include "app/health/ExtensionSyncChannel.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"

namespace muvelo {

bool ManagerSyncChannel::extensionRunning() const { return manager_.state() == ExtensionState::running; }

// Not a coroutine: the client is looked up at the call, not at the await.
asio::awaitable<StatsPayload> ManagerSyncChannel::fetchStats() { return manager_.ipc().getStats(); }

asio::awaitable<std::vector<ExtensionEventDTO>> ManagerSyncChannel::fetchExtensionEvents(std::vector<UUID> acknowledged) {
    return manager_.ipc().getExtensionEvents(std::move(acknowledged));
}

} // namespace muvelo
