/*
 * Finds the app's socket from its two addresses, then the process that holds it, and gathers what
 * is known of both. attributeSocket joins the two steps, findAppSocket and attributeFoundSocket; a
 * caller that already has the socket can start at the second. A step that finds nothing ends the
 * work, and the result keeps what was learned before it. The caller's caches are used and updated
 * along the way, so they should live from one flow to the next.
 */
#include "platform/capture/SocketAttribution.h"

#include "platform/system/ProcessInfo.h"
#include "platform/system/SocketTable.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>

namespace muvelo::platform::capture {

namespace {

// Takes the place of a null identity source, because FlowMetaData::ofProcess is given a reference.
// It knows no process, so the identifiers stay empty.
class AttributionNoIdentity final : public system::IdentitySource {
public:
    std::optional<std::string> signingIdentifier(system::ProcessID) const override { return std::nullopt; }
    std::optional<std::uint32_t> codeStatus(system::ProcessID) const override { return std::nullopt; }
};

// The address as sock_diag reports it (IPv4 mapped into IPv6) and the port in network order.
void attributionKey(const sockaddr_storage& address, std::array<std::uint8_t, 16>& bytes, std::uint16_t& port) {
    bytes.fill(0);
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4.sin_addr, 4);
        // Left unswapped, to be compared directly with the table's ports.
        port = v4.sin_port;
    } else {
        // Whatever is not AF_INET is read as IPv6, so callers pass one of these two families.
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        port = v6.sin6_port;
    }
}

} // namespace

// An address of another family gives an empty host and port "0".
provider::HostEndpoint hostEndpointOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        // Port bytes 0x1f 0x90 become 8080 on any host byte order.
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return {text, std::to_string(port)};
}

std::optional<system::SocketInfo> findAppSocket(int protocol, const sockaddr_storage& appLocal,
                                                const sockaddr_storage& appRemote) {
    std::array<std::uint8_t, 16> localAddress{}, remoteAddress{};
    std::uint16_t localPort = 0, remotePort = 0;
    attributionKey(appLocal, localAddress, localPort);
    attributionKey(appRemote, remoteAddress, remotePort);

    if (protocol == IPPROTO_TCP) {
        const system::SocketTable::TCPLookup exact = system::SocketTable::lookUpTCP(appLocal, appRemote);
        // Inode 0: the socket is there, closed by its program and left to the kernel to end. None the
        // kernel answered for: gone (its client reset it), which costs no dump of the machine's
        // sockets, however many of them wait out their close.
        if (exact.socket || exact.answered) return exact.socket;
    }
    // Without an exact answer (UDP, netlink unusable): one dump of the table, of UDP's alone for UDP.
    const system::SocketTable table =
        protocol == IPPROTO_UDP ? system::SocketTable::readUDP() : system::SocketTable::read();
    // Points into the table above, which lives until the function returns; the caller gets a copy.
    const system::SocketInfo* found = nullptr;
    for (const system::SocketInfo& socket : table.sockets()) {
        if (socket.protocol != protocol || socket.localPort != localPort) continue;
        // Unbound: "::" or, from an IPv4 socket, "0.0.0.0" (mapped).
        static constexpr std::array<std::uint8_t, 16> anyV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
        const bool anyLocal = socket.localAddress == std::array<std::uint8_t, 16>{} || socket.localAddress == anyV4;
        if (!anyLocal && socket.localAddress != localAddress) continue;
        if (protocol == IPPROTO_TCP && (socket.foreignPort != remotePort || socket.foreignAddress != remoteAddress))
            continue;
        // A listener shares the local port of the connections it accepted but is no end of any of
        // them.
        if (protocol == IPPROTO_TCP && socket.tcpState == system::SocketInfo::listen) continue;
        found = &socket;
        if (!anyLocal) break;
    }
    if (!found) return std::nullopt;
    return *found;
}

// The addresses alone would not do: a new connection may reuse them, and its inode differs. A
// socket closed by its program has inode 0 and no longer matches either.
bool appSocketStillThere(const sockaddr_storage& appLocal, const sockaddr_storage& appRemote, std::uint64_t inode) {
    const auto socket = findAppSocket(IPPROTO_TCP, appLocal, appRemote);
    return socket && socket->inode == inode;
}

// Fills the result in stages: local endpoint, the socket's own facts, then the owner's. With no
// owner found, the user, cookie and interface still stand.
SocketAttribution attributeFoundSocket(const std::optional<system::SocketInfo>& found, const sockaddr_storage& appLocal,
                                       const system::IdentitySource* identity, AttributionCaches& caches,
                                       system::SocketOwnerCache::EntryBudget ownerBudget, const std::function<bool()>& stillThere,
                                       OwnerReading reading) {
    SocketAttribution result;
    result.origin.localEndpoint = hostEndpointOf(appLocal);
    if (!found) return result;
    result.uid = found->uid;
    result.cookie = found->cookie;
    // A zero cookie means none is known, and the flow identifier stays unset.
    if (found->cookie) result.metaData.filterFlowIdentifier = provider::FlowMetaData::filterFlowIdentifierFor(found->cookie);
    if (found->boundInterface) {
        char name[IF_NAMESIZE] = {};
        // The interface may have gone since the socket was read; its name is then left out.
        if (::if_indextoname(found->boundInterface, name)) result.origin.networkInterface = name;
    }
    // Newest first: of a socket shared across a fork, the latest child is the likelier sender, and
    // the app that just connected is usually among the newest processes.
    result.ownerSearch = caches.owners.owner(found->inode, ownerBudget, system::SocketOwnerOrder::newestFirst, stillThere);
    const auto owner = result.ownerSearch.owner;
    if (!owner) return result;
    result.processID = owner;
    static const AttributionNoIdentity noIdentity;
    // ofProcess replaces the metadata whole, so the identifier made from the cookie is put aside
    // and restored after it.
    const auto identifier = result.metaData.filterFlowIdentifier;
    result.metaData = provider::FlowMetaData::ofProcess(*owner, identity ? *identity : noIdentity, caches.tokens);
    result.metaData.filterFlowIdentifier = identifier;
    if (reading == OwnerReading::withEnding) {
        // Read after the metadata, so that an exit begun in the meantime shows. A stat that cannot
        // be read counts as ending too.
        const auto stat = caches.table.stat(*owner);
        result.ownerEnding = !stat || stat->ending;
    }
    return result;
}

SocketAttribution attributeSocket(int protocol, const sockaddr_storage& appLocal, const sockaddr_storage& appRemote,
                                  const system::IdentitySource* identity, AttributionCaches& caches,
                                  system::SocketOwnerCache::EntryBudget ownerBudget) {
    const auto found = findAppSocket(protocol, appLocal, appRemote);
    // UDP gets no check during the search, as appSocketStillThere looks up TCP only; without a
    // socket there is no owner to search for.
    if (protocol != IPPROTO_TCP || !found) return attributeFoundSocket(found, appLocal, identity, caches, ownerBudget);
    // The check looks the socket up again and compares with the inode seen first. The addresses
    // are held by reference, which is enough while this call lasts.
    return attributeFoundSocket(found, appLocal, identity, caches, ownerBudget, [&appLocal, &appRemote, inode = found->inode] {
        return appSocketStillThere(appLocal, appRemote, inode);
    });
}

} // namespace muvelo::platform::capture
