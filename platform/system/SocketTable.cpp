/*
 * Builds tables of the system's TCP, UDP and ping sockets and looks up single TCP connections by
 * their two ends. The kernel's sock_diag netlink interface is asked first where it is used, and
 * the text files under the proc root's net folder serve as the fallback for tables. Both sources
 * fill the same SocketInfo, whose derived fields are set last by one shared function. Addresses
 * are held as 16 bytes, IPv4 ones in mapped form, and ports in network order. Single look-ups have
 * no text fallback and reuse one netlink socket per thread.
 */
#include "platform/system/SocketTable.h"

#include "platform/system/detail/ProcRead.h"

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace muvelo::platform::system {

namespace {

// Linux TCP states (include/net/tcp_states.h).
enum LinuxTCPState {
    // The order gives each state its kernel number, from 1 to 11. The numbers also serve as bit
    // positions in a dump's state filter: listen is 10, so its bit is 1u << 10. Adding or moving a
    // name would break both uses.
    linuxEstablished = 1, linuxSynSent, linuxSynRecv, linuxFinWait1, linuxFinWait2, linuxTimeWait,
    linuxClose, linuxCloseWait, linuxLastAck, linuxListen, linuxClosing,
};

std::int32_t darwinTCPState(int state) {
    switch (state) {
    case linuxEstablished: return SocketInfo::established;
    case linuxSynSent: return SocketInfo::synSent;
    case linuxSynRecv: return SocketInfo::synReceived;
    case linuxFinWait1: return SocketInfo::finWait1;
    case linuxFinWait2: return SocketInfo::finWait2;
    case linuxTimeWait: return SocketInfo::timeWait;
    case linuxCloseWait: return SocketInfo::closeWait;
    case linuxLastAck: return SocketInfo::lastAck;
    case linuxListen: return SocketInfo::listen;
    case linuxClosing: return SocketInfo::closing;
    // Takes linuxClose and any number the list does not have.
    default: return SocketInfo::closed;
    }
}

// Tells an IPv4 address in its mapped form: ten zero bytes, then two of 0xff.
bool isV4Mapped(const std::array<std::uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

bool isUnspecified(const std::array<std::uint8_t, 16>& a) {
    for (auto b : a) {
        if (b != 0) return false;
    }
    return true;
}

std::array<std::uint8_t, 16> mapped(const std::uint8_t* v4) {
    std::array<std::uint8_t, 16> a{};
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

// Fills the derived fields from protocol, family, Linux state, addresses and ports.
void finish(SocketInfo& info, int linuxState, std::optional<bool> v6only) {
    // Protocol, family, addresses and ports must be filled in before this is called, because
    // everything below is derived from them. `linuxState` matters for TCP only.
    if (info.protocol == IPPROTO_TCP) {
        info.kind = SocketInfo::kindTCP;
        info.tcpState = darwinTCPState(linuxState);
        switch (linuxState) {
        case linuxSynSent: info.state = SocketInfo::stateConnecting; break;
        case linuxEstablished:
        case linuxCloseWait:
        case linuxFinWait1:
        case linuxFinWait2:
        case linuxClosing:
        case linuxLastAck: info.state = SocketInfo::stateConnected; break;
        // Listening, closed, time-wait and half-received sockets count as neither connecting nor
        // connected.
        default: info.state = 0;
        }
    } else {
        info.kind = SocketInfo::kindInternet;
        // Without a TCP state, a foreign port other than 0 is the sign that the socket has been
        // connected to a peer.
        info.state = info.foreignPort != 0 ? SocketInfo::stateConnected : 0;
    }
    // The flag tells which IP version the socket is taken to use. An empty `v6only` does not equal
    // false, so an unspecified IPv6 address counts as IPv4 only when the kernel said that the
    // socket accepts both. TCP sockets of the IPv6 family stay IPv6 even with mapped addresses.
    if (info.family == AF_INET) {
        info.addressFlags = SocketInfo::usesIPv4;
    } else if (info.protocol == IPPROTO_UDP &&
               (isV4Mapped(info.localAddress) || (isUnspecified(info.localAddress) && v6only == false))) {
        // An IPv6 UDP socket taken to be used for IPv4 (the closest Linux can tell).
        info.addressFlags = SocketInfo::usesIPv4;
    } else {
        info.addressFlags = SocketInfo::usesIPv6;
    }
}

// Owns one sock_diag descriptor and closes it at the end of its life. Opening may fail, which
// leaves fd() negative, so users test it before sending.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        // The kernel answers at once; the bound only keeps a wedged netlink from holding a caller.
        const timeval patience{5, 0};
        // When the five seconds run out, recv fails and the caller treats it as no answer.
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Header and request are sent as one block of memory, so they must stay next to each other in this
// order.
struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// Starts from zeros, which leaves ports and addresses unset, and asks for sockets in any state.
// Callers narrow the request afterwards, and the single look-up also replaces the sequence number
// 1.
DiagRequest diagRequest(std::uint8_t family, std::uint8_t protocol, std::uint16_t flags) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = flags;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = family;
    message.request.sdiag_protocol = protocol;
    message.request.idiag_states = ~0u;
    return message;
}

// The zeroed address has port id 0, which is the kernel. True means only that the request went
// out; a refusal arrives later as a message.
bool sendDiag(int fd, const DiagRequest& message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
}

// The socket a sock_diag answer describes.
SocketInfo socketInfoOf(const nlmsghdr& header, std::uint8_t protocol) {
    // The message must be long enough for an inet_diag_msg. eachDiagMessage checks this before it
    // passes a message on.
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    SocketInfo info;
    info.protocol = protocol;
    info.family = diag->idiag_family;
    // Ports are kept in network order, as the kernel sends them.
    info.localPort = diag->id.idiag_sport;
    info.foreignPort = diag->id.idiag_dport;
    if (diag->idiag_family == AF_INET) {
        info.localAddress = mapped(reinterpret_cast<const std::uint8_t*>(diag->id.idiag_src));
        info.foreignAddress = mapped(reinterpret_cast<const std::uint8_t*>(diag->id.idiag_dst));
    } else {
        std::memcpy(info.localAddress.data(), diag->id.idiag_src, 16);
        std::memcpy(info.foreignAddress.data(), diag->id.idiag_dst, 16);
    }
    info.boundInterface = diag->id.idiag_if;
    info.inode = diag->idiag_inode;
    info.uid = diag->idiag_uid;
    // The cookie comes as two 32-bit halves, the low one first: {1, 2} becomes 0x200000001.
    // Widening each half before the shift keeps the high one from being lost.
    info.cookie = static_cast<std::uint64_t>(diag->id.idiag_cookie[0]) |
                  static_cast<std::uint64_t>(diag->id.idiag_cookie[1]) << 32;
    std::optional<bool> v6only;
    // What remains after the fixed part is a row of attributes. RTA_NEXT lowers this length as it
    // steps, and RTA_OK ends the loop when no whole attribute is left.
    int attributesLength = static_cast<int>(header.nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (auto* attribute = reinterpret_cast<const rtattr*>(diag + 1); RTA_OK(attribute, attributesLength);
         attribute = RTA_NEXT(attribute, attributesLength)) {
        // The kernel need not send this attribute. Without it `v6only` stays empty, which finish()
        // treats differently from false.
        if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1) {
            v6only = *static_cast<const std::uint8_t*>(RTA_DATA(attribute)) != 0;
        }
    }
    finish(info, diag->idiag_state, v6only);
    return info;
}

// `more` means the buffer ended before the answer did, `done` that the end mark came or the
// callback wanted no more, and `failed` that the kernel reported an error or a length made no
// sense.
enum class DiagStep { more, done, failed };

// Walks the messages of one received buffer. The lengths are checked here rather than with
// NLMSG_OK/NLMSG_NEXT, whose arithmetic mixes signed and unsigned and can wrap on a bad length.
template <class F>
DiagStep eachDiagMessage(const char* buffer, std::size_t size, F&& take) {
    std::size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
        const auto& header = *reinterpret_cast<const nlmsghdr*>(buffer + offset);
        // The lower bound also guarantees that the offset advances, so a length of 0 cannot keep
        // the loop going forever.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) return DiagStep::failed;
        if (header.nlmsg_type == NLMSG_DONE) return DiagStep::done;
        if (header.nlmsg_type == NLMSG_ERROR) return DiagStep::failed;
        // Messages of other types, or too short for the fixed part, are passed over without
        // failing the walk.
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            if (!take(header)) return DiagStep::done;
        }
        // Messages start at multiples of 4, but the last one may lack its padding. With 74 bytes
        // left and a length of 73, the aligned step is 76 and is cut to 74. Otherwise size -
        // offset would wrap around to a huge number.
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size - offset);
    }
    return DiagStep::more;
}

// One dump of the family's sockets of the protocol, in the given Linux TCP states (a bit per state)
// and, when not 0, on the local port (network order); false when the dump could not be made.
bool dump(int fd, std::uint8_t family, std::uint8_t protocol, std::vector<SocketInfo>& out,
          std::uint32_t states = ~0u, std::uint16_t localPort = 0) {
    // NLM_F_DUMP asks for all matching sockets instead of one, so the answer may spread over
    // several messages and several receives.
    DiagRequest request = diagRequest(family, protocol, NLM_F_REQUEST | NLM_F_DUMP);
    request.request.idiag_states = states;
    request.request.id.idiag_sport = localPort;
    if (!sendDiag(fd, request)) return false;
    // Messages are read in place through header pointers, so the buffer needs the header's
    // alignment.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        const DiagStep step = eachDiagMessage(buffer, static_cast<std::size_t>(n), [&](const nlmsghdr& header) {
            // Sockets are added as they arrive, so `out` may hold part of a dump when false is
            // returned. Callers must then drop what it holds.
            out.push_back(socketInfoOf(header, protocol));
            return true;
        });
        // Only the kernel's end mark makes the dump complete; until it comes, the next buffer is
        // read.
        if (step != DiagStep::more) return step == DiagStep::done;
    }
}

// "0100007F:1F90" (little-endian words, as /proc/net prints them) into 16 bytes and a port.
bool parseProcNetAddress(std::string_view text, int family, std::array<std::uint8_t, 16>& address,
                         std::uint16_t& portNetworkOrder) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = text.substr(0, colon);
    const std::size_t bytes = family == AF_INET ? 4 : 16;
    // Eight digits for IPv4, 32 for IPv6; any other length does not fit the family.
    if (hex.size() != bytes * 2) return false;
    std::uint8_t raw[16] = {};
    for (std::size_t word = 0; word < bytes / 4; ++word) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const char c = hex[word * 8 + i];
            int digit = 0;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else return false;
            value = value << 4 | static_cast<std::uint32_t>(digit);
        }
        // The kernel prints each 32-bit word in host order (little-endian here).
        std::memcpy(raw + word * 4, &value, 4);
    }
    unsigned port = 0;
    const std::string_view portText = text.substr(colon + 1);
    // Four digits at most keep the port within 16 bits, so the cast below loses nothing.
    if (portText.empty() || portText.size() > 4) return false;
    for (char c : portText) {
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        port = port << 4 | static_cast<unsigned>(digit);
    }
    // The text gives the port as a plain number, unlike the address: 1F90 is 8080. It is turned to
    // network order to match what netlink delivers. The outputs are written only from here on,
    // after everything has been parsed.
    portNetworkOrder = htons(static_cast<std::uint16_t>(port));
    if (family == AF_INET) {
        address = mapped(raw);
    } else {
        std::memcpy(address.data(), raw, 16);
    }
    return true;
}

void readProcNetFile(const std::string& path, int family, int protocol, std::vector<SocketInfo>& out) {
    auto text = system::readFile(path);
    // A file that cannot be read adds no sockets and reports no error, so an empty table may also
    // mean that nothing could be read.
    if (!text) return;
    std::string_view rest = *text.value;
    bool header = true;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The first line holds the column titles.
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && line[at] == ' ') ++at;
            const std::size_t start = at;
            while (at < line.size() && line[at] != ' ') ++at;
            // Columns are padded with varying numbers of spaces, so runs of them separate fields
            // and no empty field is stored.
            if (at > start) fields.push_back(line.substr(start, at - start));
        }
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10) continue;
        SocketInfo info;
        info.protocol = protocol;
        info.family = family;
        unsigned state = 0;
        // A line with one unreadable field is dropped whole, and reading goes on with the next.
        if (!parseProcNetAddress(fields[1], family, info.localAddress, info.localPort) ||
            !parseProcNetAddress(fields[2], family, info.foreignAddress, info.foreignPort) ||
            !detail::parseDecimal(fields[7], info.uid) || !detail::parseDecimal(fields[9], info.inode)) {
            continue;
        }
        // The state is hexadecimal.
        for (char c : fields[3]) {
            // The digits are taken to be uppercase, as the kernel prints them: 0A gives 10, the
            // listening state.
            state = state * 16 + static_cast<unsigned>(c >= 'A' ? c - 'A' + 10 : c - '0');
        }
        // The text does not say whether an IPv6 socket is limited to IPv6, so that is passed on as
        // unknown.
        finish(info, static_cast<int>(state), std::nullopt);
        out.push_back(info);
    }
}

} // namespace

// Port 8080 is held as the bytes 1F 90, and ntohs makes it a number on a machine of either byte
// order.
std::uint16_t SocketInfo::localPortHostOrder() const { return ntohs(localPort); }
std::uint16_t SocketInfo::foreignPortHostOrder() const { return ntohs(foreignPort); }

// The index stores positions rather than pointers, so it stays valid when the table is moved. The
// loop must use the member, since the parameter has been moved from.
SocketTable::SocketTable(std::vector<SocketInfo> sockets) : sockets_(std::move(sockets)) {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        // Inode 0 means that no file belongs to the socket, as with one in time-wait. Such sockets
        // stay in the list but cannot be looked up by inode.
        if (sockets_[i].inode != 0) {
            byInode_.emplace(sockets_[i].inode, i);
        }
    }
}

SocketTable SocketTable::read(const std::string& procRoot) {
    NetlinkSocket netlink;
    // Netlink answers for the running system, so it is used only for the real /proc. Any other
    // root, such as a prepared folder, is read from its files.
    if (netlink.fd() >= 0 && procRoot == "/proc") {
        std::vector<SocketInfo> sockets;
        bool ok = true;
        for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
            for (std::uint8_t protocol : {std::uint8_t(IPPROTO_TCP), std::uint8_t(IPPROTO_UDP)}) {
                // After one failed dump the others are not tried. The table comes wholly from one
                // source: a partial netlink result is thrown away and the files are read instead.
                ok = ok && dump(netlink.fd(), family, protocol, sockets);
            }
        }
        if (ok) {
            return SocketTable(std::move(sockets));
        }
    }
    return readProcNet(procRoot);
}

SocketTable SocketTable::tcpListeners(std::uint16_t port, const std::string& procRoot) {
    // Ports are stored in network order, so the wanted one is converted once and compared as it
    // is.
    const std::uint16_t wanted = htons(port);
    auto listensOnPort = [wanted](const SocketInfo& info) {
        return info.protocol == IPPROTO_TCP && info.tcpState == SocketInfo::listen && info.localPort == wanted;
    };
    std::vector<SocketInfo> sockets;
    NetlinkSocket netlink;
    bool ok = netlink.fd() >= 0 && procRoot == "/proc";
    for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        // State and port go along with the request, so the kernel sends the few matching listeners
        // and not all TCP sockets.
        ok = ok && dump(netlink.fd(), family, IPPROTO_TCP, sockets, 1u << linuxListen, wanted);
    }
    // Assigning replaces whatever a failed dump had already added. The files hold every state and
    // UDP too, so here the filter below does the real selection.
    if (!ok) sockets = readProcNet(procRoot).sockets();
    // The kernel filters already; this keeps the answer exact whatever it left in.
    std::erase_if(sockets, [&](const SocketInfo& info) { return !listensOnPort(info); });
    return SocketTable(std::move(sockets));
}

SocketTable SocketTable::readProcNet(const std::string& procRoot) {
    std::vector<SocketInfo> sockets;
    readProcNetFile(procRoot + "/net/tcp", AF_INET, IPPROTO_TCP, sockets);
    readProcNetFile(procRoot + "/net/tcp6", AF_INET6, IPPROTO_TCP, sockets);
    readProcNetFile(procRoot + "/net/udp", AF_INET, IPPROTO_UDP, sockets);
    readProcNetFile(procRoot + "/net/udp6", AF_INET6, IPPROTO_UDP, sockets);
    return SocketTable(std::move(sockets));
}

// Works as read() does, but for UDP alone, which saves the TCP dumps and files.
SocketTable SocketTable::readUDP(const std::string& procRoot) {
    NetlinkSocket netlink;
    if (netlink.fd() >= 0 && procRoot == "/proc") {
        std::vector<SocketInfo> sockets;
        bool ok = true;
        for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)})
            ok = ok && dump(netlink.fd(), family, IPPROTO_UDP, sockets);
        if (ok) return SocketTable(std::move(sockets));
    }
    std::vector<SocketInfo> sockets;
    readProcNetFile(procRoot + "/net/udp", AF_INET, IPPROTO_UDP, sockets);
    readProcNetFile(procRoot + "/net/udp6", AF_INET6, IPPROTO_UDP, sockets);
    return SocketTable(std::move(sockets));
}

// Reads the files directly without asking netlink. The protocol is neither TCP nor UDP, so
// finish() marks these sockets as plain internet ones, by family for the address flag.
SocketTable SocketTable::readPingSockets(const std::string& procRoot) {
    std::vector<SocketInfo> sockets;
    readProcNetFile(procRoot + "/net/icmp", AF_INET, IPPROTO_ICMP, sockets);
    readProcNetFile(procRoot + "/net/icmp6", AF_INET6, IPPROTO_ICMPV6, sockets);
    return SocketTable(std::move(sockets));
}

namespace {

// The same ends in the other family's form: IPv4 ones as IPv4-mapped IPv6, IPv4-mapped IPv6 ones as
// IPv4; none for other IPv6 ends.
std::optional<std::pair<sockaddr_storage, sockaddr_storage>> otherFamilyForm(const sockaddr_storage& local,
                                                                              const sockaddr_storage& remote) {
    // A connection over IPv4 may belong to an IPv6 socket, whose addresses then have the mapped
    // form. The caller may know the ends in either form, so lookUpTCP needs this second one.
    // Starting from zeros supplies the ten leading zero bytes and clears the remaining fields.
    std::pair<sockaddr_storage, sockaddr_storage> other{};
    if (local.ss_family == AF_INET) {
        const auto mapIn = [](const sockaddr_storage& from, sockaddr_storage& to) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
            auto& v6 = reinterpret_cast<sockaddr_in6&>(to);
            v6.sin6_family = AF_INET6;
            v6.sin6_port = v4.sin_port;
            v6.sin6_addr.s6_addr[10] = v6.sin6_addr.s6_addr[11] = 0xff;
            std::memcpy(v6.sin6_addr.s6_addr + 12, &v4.sin_addr, 4);
        };
        mapIn(local, other.first);
        mapIn(remote, other.second);
        return other;
    }
    const auto& l6 = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r6 = reinterpret_cast<const sockaddr_in6&>(remote);
    // Both ends must be mapped, because a connection cannot have one IPv4 end and one IPv6 end.
    if (!IN6_IS_ADDR_V4MAPPED(&l6.sin6_addr) || !IN6_IS_ADDR_V4MAPPED(&r6.sin6_addr)) return std::nullopt;
    const auto mapOut = [](const sockaddr_in6& from, sockaddr_storage& to) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(to);
        v4.sin_family = AF_INET;
        v4.sin_port = from.sin6_port;
        std::memcpy(&v4.sin_addr, from.sin6_addr.s6_addr + 12, 4);
    };
    mapOut(l6, other.first);
    mapOut(r6, other.second);
    return other;
}

} // namespace

// Drops whether the kernel answered, so an empty result may mean either no such socket or no
// answer. Callers that must tell these apart use lookUpTCP.
std::optional<SocketInfo> SocketTable::findTCP(const sockaddr_storage& local, const sockaddr_storage& remote) {
    return lookUpTCP(local, remote).socket;
}

SocketTable::TCPLookup SocketTable::lookUpTCP(const sockaddr_storage& local, const sockaddr_storage& remote) {
    // The family picks how both addresses are cast below, so the two ends must agree and be IPv4
    // or IPv6.
    if (local.ss_family != remote.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) return {};
    TCPLookup first = askTCPOnce(local, remote);
    // Only a clear "not there" leads to a second question. After no answer, asking again could
    // mean another wait for the time limit.
    if (first.socket || !first.answered) return first;
    const auto other = otherFamilyForm(local, remote);
    if (!other) return first;
    TCPLookup second = askTCPOnce(other->first, other->second);
    // The first request was answered if this point is reached, and the result says so whatever the
    // second one met.
    second.answered = true;
    return second;
}

SocketTable::TCPLookup SocketTable::askTCPOnce(const sockaddr_storage& local, const sockaddr_storage& remote) {
    // Without NLM_F_DUMP the kernel looks up the one socket with these ends.
    DiagRequest message = diagRequest(static_cast<std::uint8_t>(local.ss_family), IPPROTO_TCP, NLM_F_REQUEST);
    // This value tells the kernel not to compare cookies. Zeros would be taken for a real cookie
    // and would not match the socket.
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
    // One socket per thread for its look-ups (each connection's attribution makes one): its requests
    // are numbered, and an answer to an earlier one that came too late is passed over.
    thread_local std::optional<NetlinkSocket> netlink;
    thread_local std::uint32_t sequence = 1;
    // Opened on the thread's first look-up and again after a reset. The sequence number lives
    // apart from the socket and goes on counting through resets.
    if (!netlink || netlink->fd() < 0) netlink.emplace();
    message.header.nlmsg_seq = ++sequence;
    if (netlink->fd() < 0 || !sendDiag(netlink->fd(), message)) {
        netlink.reset();
        return {};
    }
    alignas(nlmsghdr) char buffer[8192];
    std::optional<SocketInfo> found;
    bool answered = false;
    // The kernel's "no such socket" (ENOENT) says it is not there; any other refusal says nothing.
    bool refused = false;
    // Few: a late answer is rare, and each is one message.
    for (int late = 0; !answered && late < 8; ++late) {
        ssize_t n;
        // An interrupted receive is repeated and does not use up one of the eight tries.
        while ((n = ::recv(netlink->fd(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
        }
        // An error or the time limit ends the wait with `answered` still false.
        if (n <= 0) break;
        // The size test must come first, or the sequence number could be read from bytes that were
        // not received.
        if (static_cast<std::size_t>(n) < sizeof(nlmsghdr) ||
            reinterpret_cast<const nlmsghdr*>(buffer)->nlmsg_seq != message.header.nlmsg_seq)
            continue;
        answered = true;
        const auto& header = *reinterpret_cast<const nlmsghdr*>(buffer);
        if (header.nlmsg_type == NLMSG_ERROR) {
            int error = 0;
            // The kernel sends the error as a negative errno, so -2 becomes 2, ENOENT. A message
            // too short to hold one leaves 0, which counts as a refusal.
            if (static_cast<std::size_t>(n) >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                error = -static_cast<const nlmsgerr*>(NLMSG_DATA(&header))->error;
            refused = error != ENOENT;
            continue;
        }
        eachDiagMessage(buffer, static_cast<std::size_t>(n), [&](const nlmsghdr& answer) {
            found = socketInfoOf(answer, IPPROTO_TCP);
            // One socket is all that was asked for, so the walk stops at the first.
            return false;
        });
    }
    // The socket did answer, so it is kept for the next look-up, unlike in the case below.
    if (refused) return {};
    // A socket that gave no answer of its own is not trusted with the next question.
    if (!answered) {
        // A new socket cannot receive a late answer meant for this one.
        netlink.reset();
        return {};
    }
    // The kernel's look-up falls back to a listener on the local port: that is not these ends.
    if (found && (found->localPort != message.request.id.idiag_sport ||
                  found->foreignPort != message.request.id.idiag_dport)) {
        return {std::nullopt, true};
    }
    return {found, true};
}

// The pointer leads into the table's own list and must not outlive it. Inode 0 always gives null,
// since the constructor leaves it out of the index.
const SocketInfo* SocketTable::find(std::uint64_t inode) const {
    const auto it = byInode_.find(inode);
    return it == byInode_.end() ? nullptr : &sockets_[it->second];
}

} // namespace muvelo::platform::system
