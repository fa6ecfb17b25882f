#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/ProcessInfo.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo::platform::provider {

// Who sent a flow.
struct FlowMetaData {
    // The 32-byte audit token of the sending process (see platform/system/AuditToken.h); none when
    // the process could not be found.
    std::optional<Bytes> sourceAppAuditToken;
    // From the identity source; empty when it knows the process by no identifier.
    std::string sourceAppSigningIdentifier;
    // The same value the content filter gives the same socket; none when unknown.
    std::optional<UUID> filterFlowIdentifier;

    // The token and identifier of a process as they read now.
    static FlowMetaData ofProcess(system::ProcessID pid, const system::IdentitySource& identity,
                                  const system::ProcessTable& table = system::ProcessTable::system());
    // The same, the token as `recent` read it shortly before, if it did.
    static FlowMetaData ofProcess(system::ProcessID pid, const system::IdentitySource& identity,
                                  system::AuditTokenCache& recent);

    // The identifier both providers give one socket: this boot's id with the socket's cookie, so it
    // never repeats within a boot and differs across boots.
    static UUID filterFlowIdentifierFor(std::uint64_t socketCookie);

    friend bool operator==(const FlowMetaData&, const FlowMetaData&) = default;
};

} // namespace muvelo::platform::provider
