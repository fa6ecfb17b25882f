#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo::platform::system {

// One Internet socket of the machine, in the shape the system reads from a descriptor's socket
// information. Ports are in network byte order, addresses are 16 bytes (IPv4 as IPv4-mapped IPv6).
struct SocketInfo {
    // Information kinds.
    static constexpr std::uint32_t kindInternet = 1; // UDP
    static constexpr std::uint32_t kindTCP = 2;
    // State flags.
    static constexpr std::uint16_t stateConnected = 0x2;
    static constexpr std::uint16_t stateConnecting = 0x4;
    // Address-use flags.
    static constexpr std::uint8_t usesIPv4 = 0x1;
    static constexpr std::uint8_t usesIPv6 = 0x2;
    // TCP states.
    enum TCPState : std::int32_t {
        closed = 0, listen = 1, synSent = 2, synReceived = 3, established = 4, closeWait = 5,
        finWait1 = 6, closing = 7, lastAck = 8, finWait2 = 9, timeWait = 10,
    };

    std::uint32_t kind = kindInternet;
    std::int32_t protocol = 0;      // IPPROTO_TCP or IPPROTO_UDP (IPPROTO_ICMP, IPPROTO_ICMPV6: ping sockets)
    std::int32_t family = 0;        // AF_INET or AF_INET6 (Linux values)
    std::uint16_t state = 0;
    std::int32_t tcpState = closed; // TCP sockets only
    std::uint8_t addressFlags = 0;
    std::uint16_t localPort = 0;
    std::uint16_t foreignPort = 0;
    std::array<std::uint8_t, 16> localAddress{};
    std::array<std::uint8_t, 16> foreignAddress{};
    std::uint32_t boundInterface = 0; // interface index, 0 = not bound
    std::uint64_t inode = 0;
    std::uint64_t cookie = 0;         // 0 when read without sock_diag
    std::uint32_t uid = 0;

    std::uint16_t localPortHostOrder() const;
    std::uint16_t foreignPortHostOrder() const;
};

// The Internet sockets (TCP and UDP, both families) of the machine at one moment, by inode. Made by
// one NETLINK_SOCK_DIAG dump per family and protocol; where netlink cannot be used, from
// <procRoot>/net/{tcp,tcp6,udp,udp6}.
class SocketTable {
public:
    SocketTable() = default;
    explicit SocketTable(std::vector<SocketInfo> sockets);

    static SocketTable read(const std::string& procRoot = "/proc");
    // The TCP listeners (both families) on the local port `port` (host order), asked of sock_diag
    // with the kernel filtering by state and port, so the cost does not grow with the machine's other
    // sockets; from the /proc/net files where netlink cannot be used.
    static SocketTable tcpListeners(std::uint16_t port, const std::string& procRoot = "/proc");
    // Only the /proc/net files (also what read() falls back to).
    static SocketTable readProcNet(const std::string& procRoot = "/proc");

    // The TCP socket with exactly these ends (IPv4 or IPv6 addresses of one family), asked of
    // sock_diag directly without a dump; none when there is no such socket or netlink cannot be used.
    static std::optional<SocketInfo> findTCP(const sockaddr_storage& local, const sockaddr_storage& remote);
    // The same, telling a socket the kernel says is not there from a question it did not answer
    // (netlink cannot be used). IPv4 ends are asked again as IPv4-mapped IPv6 ones (and mapped ones
    // as IPv4) before the socket is taken to be gone, so a socket of the other family's form is
    // found without a dump.
    struct TCPLookup {
        std::optional<SocketInfo> socket;
        bool answered = false;
    };
    static TCPLookup lookUpTCP(const sockaddr_storage& local, const sockaddr_storage& remote);
    // Only the UDP sockets (both families): one dump each, the machine's TCP sockets (however many
    // wait out their close) not read at all.
    static SocketTable readUDP(const std::string& procRoot = "/proc");
    // The ping sockets (ICMP datagram sockets, both families) from <procRoot>/net/{icmp,icmp6}, whose
    // local port is the identifier of the echo requests they send.
    static SocketTable readPingSockets(const std::string& procRoot = "/proc");

    const SocketInfo* find(std::uint64_t inode) const;
    const std::vector<SocketInfo>& sockets() const { return sockets_; }

private:
    // One question in the ends' own family.
    static TCPLookup askTCPOnce(const sockaddr_storage& local, const sockaddr_storage& remote);

    std::vector<SocketInfo> sockets_;
    std::unordered_map<std::uint64_t, std::size_t> byInode_;
};

} // namespace muvelo::platform::system
