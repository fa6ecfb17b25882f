#pragma once

// The app's messages as the running provider answers them. Requests whose handling is not here yet
// get an error reply saying so, never a silent success.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/ipc/ReplyPayloads.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <optional>

namespace muvelo {

class ProviderRecords;

struct AppMessageSources {
    ProviderRecords* records = nullptr;
    // Connections carried now and the apps they belong to.
    std::function<void(std::function<void(std::int64_t connections, std::int64_t apps)>)> connectionCounts;
    // Every policy group's status by its identifier text.
    std::function<void(std::function<void(std::map<std::string, ProxyGroupStatus>)>)> groupStatuses;
    // Starts the tests of every member of the group; nobody waits for them.
    std::function<void(UUID groupID)> startGroupTest;
    // The extension's own plain connections to the fixed endpoints.
    std::function<void(std::function<void(std::vector<OwnConnectionProbeResult>)>)> probeOwnConnections;
};

inline constexpr std::int64_t appMessageNotSupportedCode = 501;

// Answers one encoded message; `reply` gets the encoded reply, once.
void dispatchAppMessage(const AppMessageSources& sources, const Bytes& message,
                        std::function<void(std::optional<Bytes>)> reply);

} // namespace muvelo
