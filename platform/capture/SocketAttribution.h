#pragma once

// Who owns the app's end of a connection: the socket found by sock_diag from its addresses, then the
// process holding it (/proc), its audit token and signing identifier.

#include "platform/provider/AppProxyFlow.h"
#include "platform/system/CodeIdentity.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/SocketTable.h"

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace muvelo::platform::capture {

struct SocketAttribution {
    provider::FlowMetaData metaData;
    provider::FlowOrigin origin;
    std::optional<system::ProcessID> processID;
    std::uint64_t cookie = 0;
    // The user the kernel gives the socket to (its creator); none when the socket was not found.
    std::optional<std::uint32_t> uid;
    // What the search for the owning process read (nothing when none was made).
    system::SocketOwnerSearch ownerSearch;
    // The app's socket was gone, or closed by its program, before its owner was found: no process
    // holds it, so there was nobody to find.
    bool socketEnded = false;
    // The process found holding it has begun to exit: the socket is about to close with it, and
    // what the process was can no longer be read. Read only where asked (OwnerReading::withEnding).
    bool ownerEnding = false;
};

// What the searches for sockets' programs keep from one flow to the next: where the owners' sockets
// were found, and the tokens of the processes read shortly before (a busy program opens many).
struct AttributionCaches {
    explicit AttributionCaches(const system::ProcessTable& table = system::ProcessTable::system())
        : table(table), owners(table), tokens(table) {}
    const system::ProcessTable& table;
    system::SocketOwnerCache owners;
    system::AuditTokenCache tokens;
};

// `appLocal` is the app socket's own address, `appRemote` the one it is connected to (ignored for
// UDP, where the local endpoint alone names the socket). `identity` may be null: identifiers stay
// empty. `caches` keep what the search found, for the next. The /proc scan for the owner
// stops once it has read `ownerBudget`'s entries, and for TCP as soon as the socket is found gone
// (its program closed it: nobody holds it any more).
SocketAttribution attributeSocket(int protocol, const sockaddr_storage& appLocal, const sockaddr_storage& appRemote,
                                  const system::IdentitySource* identity, AttributionCaches& caches,
                                  system::SocketOwnerCache::EntryBudget ownerBudget = {});

// The app's socket alone, without looking for its owner: none when sock_diag knows no such socket.
std::optional<system::SocketInfo> findAppSocket(int protocol, const sockaddr_storage& appLocal,
                                                const sockaddr_storage& appRemote);
// Whether the attribution also reads if the owner found has begun to exit (its /proc stat: a file
// opened and read a flow), for a caller that decides by it.
enum class OwnerReading { withEnding, withoutEnding };

// The attribution of a socket already found (none: only the local endpoint is known).
// `ownerBudget` bounds the search for the owning process; `stillThere`, when given, ends it once it
// says the socket is gone. A socket found closed by its program (inode 0) is not looked for.
SocketAttribution attributeFoundSocket(const std::optional<system::SocketInfo>& socket, const sockaddr_storage& appLocal,
                                       const system::IdentitySource* identity, AttributionCaches& caches,
                                       system::SocketOwnerCache::EntryBudget ownerBudget = {},
                                       const std::function<bool()>& stillThere = {},
                                       OwnerReading reading = OwnerReading::withEnding);
// Whether the TCP socket `inode` is still the one between these addresses (asked during its search).
bool appSocketStillThere(const sockaddr_storage& appLocal, const sockaddr_storage& appRemote, std::uint64_t inode);

// The address and port of a socket address as texts.
provider::HostEndpoint hostEndpointOf(const sockaddr_storage& address);

} // namespace muvelo::platform::capture
