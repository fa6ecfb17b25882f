#include "platform/provider/SocketAttribution.h"

#include "platform/system/SocketTable.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace muvelo::platform::provider {

namespace {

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
        port = v4.sin_port;
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        port = v6.sin6_port;
    }
}

// The TCP socket with exactly these addresses, asked of sock_diag directly (no dump of the table).
std::optional<system::SocketInfo> attributionExactTCP(const sockaddr_storage& local, const sockaddr_storage& remote) {
    if (local.ss_family != remote.ss_family) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (local.ss_family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
        message.request.id.idiag_sport = l.sin_port;
        message.request.id.idiag_dport = r.sin_port;
        std::memcpy(message.request.id.idiag_src, &l.sin_addr, 4);
        std::memcpy(message.request.id.idiag_dst, &r.sin_addr, 4);
    } else {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
        message.request.id.idiag_sport = l.sin6_port;
        message.request.id.idiag_dport = r.sin6_port;
        std::memcpy(message.request.id.idiag_src, &l.sin6_addr, 16);
        std::memcpy(message.request.id.idiag_dst, &r.sin6_addr, 16);
    }
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    const timeval patience{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = -1;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0)
        n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    int length = static_cast<int>(n);
    if (!NLMSG_OK(header, length) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    system::SocketInfo info;
    info.protocol = IPPROTO_TCP;
    info.family = diag->idiag_family;
    info.inode = diag->idiag_inode;
    info.uid = diag->idiag_uid;
    info.boundInterface = diag->id.idiag_if;
    info.cookie = static_cast<std::uint64_t>(diag->id.idiag_cookie[0]) |
                  static_cast<std::uint64_t>(diag->id.idiag_cookie[1]) << 32;
    return info;
}

// The process holding the socket. Newest processes first: the app that just connected is usually
// among them, so the scan ends early even on a machine with many processes.
std::optional<system::ProcessID> attributionOwner(std::uint64_t inode, std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::vector<system::ProcessID> pids;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<system::ProcessID>(pid));
        }
        ::closedir(proc);
    }
    std::sort(pids.rbegin(), pids.rend());
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    char link[64];
    for (const system::ProcessID pid : pids) {
        if (std::chrono::steady_clock::now() > deadline) break;
        const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = ::opendir(directory.c_str());
        if (!fds) continue;
        bool found = false;
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            const ssize_t n = ::readlink((directory + "/" + entry->d_name).c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            if (wanted == link) {
                found = true;
                break;
            }
        }
        ::closedir(fds);
        if (found) return pid;
    }
    return std::nullopt;
}

} // namespace

HostEndpoint hostEndpointOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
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

    const std::optional<system::SocketInfo> exact =
        protocol == IPPROTO_TCP ? attributionExactTCP(appLocal, appRemote) : std::nullopt;
    if (exact && exact->inode) return exact;
    // Without an exact answer (UDP, an IPv6 socket talking IPv4, an old kernel): one dump of the table.
    const system::SocketTable table = system::SocketTable::read();
    const system::SocketInfo* found = nullptr;
    for (const system::SocketInfo& socket : table.sockets()) {
        if (socket.protocol != protocol || socket.localPort != localPort) continue;
        // Unbound: "::" or, from an IPv4 socket, "0.0.0.0" (mapped).
        static constexpr std::array<std::uint8_t, 16> anyV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
        const bool anyLocal = socket.localAddress == std::array<std::uint8_t, 16>{} || socket.localAddress == anyV4;
        if (!anyLocal && socket.localAddress != localAddress) continue;
        if (protocol == IPPROTO_TCP && (socket.foreignPort != remotePort || socket.foreignAddress != remoteAddress))
            continue;
        if (protocol == IPPROTO_TCP && socket.tcpState == system::SocketInfo::listen) continue;
        found = &socket;
        if (!anyLocal) break;
    }
    if (!found) return std::nullopt;
    return *found;
}

SocketAttribution attributeFoundSocket(const std::optional<system::SocketInfo>& found, const sockaddr_storage& appLocal,
                                       const system::IdentitySource* identity) {
    SocketAttribution result;
    result.origin.localEndpoint = hostEndpointOf(appLocal);
    if (!found) return result;
    result.cookie = found->cookie;
    if (found->cookie) result.metaData.filterFlowIdentifier = FlowMetaData::filterFlowIdentifierFor(found->cookie);
    if (found->boundInterface) {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(found->boundInterface, name)) result.origin.networkInterface = name;
    }
    const auto owner = attributionOwner(found->inode, std::chrono::milliseconds(1000));
    if (!owner) return result;
    result.processID = owner;
    static const AttributionNoIdentity noIdentity;
    const auto identifier = result.metaData.filterFlowIdentifier;
    result.metaData = FlowMetaData::ofProcess(*owner, identity ? *identity : noIdentity);
    result.metaData.filterFlowIdentifier = identifier;
    return result;
}

SocketAttribution attributeSocket(int protocol, const sockaddr_storage& appLocal, const sockaddr_storage& appRemote,
                                  const system::IdentitySource* identity) {
    return attributeFoundSocket(findAppSocket(protocol, appLocal, appRemote), appLocal, identity);
}

} // namespace muvelo::platform::provider
