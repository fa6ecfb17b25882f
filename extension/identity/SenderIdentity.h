#pragma once

// Readings of another process: its arguments and current directory, the sockets in its descriptor
// table, the chain of processes responsible for it, the credentials in its audit token; and a
// hashable socket address with the send call that uses it. Synchronous and safe from any thread.

#include "platform/foundation/Bytes.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/SocketTable.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace muvelo::platform::system {
class ResponsibleProcess;
}

namespace muvelo {

struct SenderSocketAddress {
    static constexpr std::int32_t familyIPv4 = 2;
    static constexpr std::int32_t familyIPv6 = 30;

    std::int32_t family = familyIPv4;
    std::vector<std::uint8_t> bytes; // network order: 4 bytes for IPv4, 16 for IPv6
    std::uint16_t port = 0;          // host order

    // An IPv4-mapped IPv6 address becomes the IPv4 address.
    static std::optional<SenderSocketAddress> fromSocketAddress(const sockaddr* address);
    // An IPv4 or IPv6 literal; none for a scoped ("%") or any other text.
    static std::optional<SenderSocketAddress> fromHost(std::string_view host, std::uint16_t port);
    // sendto with no flags; the system call's result unchanged.
    static long send(const SenderSocketAddress& address, int descriptor, const std::optional<Bytes>& datagram);

    friend bool operator==(const SenderSocketAddress&, const SenderSocketAddress&) = default;
};

struct SenderSocketAddressHash {
    std::size_t operator()(const SenderSocketAddress& address) const noexcept;
};

struct SocketSearchFailure {
    enum class Kind { truncated, unreadable };
    Kind kind = Kind::unreadable;
    int searched = 0;
    int total = 0;

    static SocketSearchFailure unreadable() { return {}; }
    static SocketSearchFailure truncated(int searched, int total) { return {Kind::truncated, searched, total}; }
    friend bool operator==(const SocketSearchFailure&, const SocketSearchFailure&) = default;
};

struct SocketSearchOutcome {
    enum class Kind { found, notFound, inconclusive };
    Kind kind = Kind::notFound;
    std::optional<SocketSearchFailure> failure; // for inconclusive

    static SocketSearchOutcome found() { return {Kind::found, std::nullopt}; }
    static SocketSearchOutcome notFound() { return {Kind::notFound, std::nullopt}; }
    static SocketSearchOutcome inconclusive(SocketSearchFailure f) { return {Kind::inconclusive, f}; }
    friend bool operator==(const SocketSearchOutcome&, const SocketSearchOutcome&) = default;
};

struct UDPSocketCensus {
    bool counted = false; // false: inconclusive, see failure
    int bound = 0;
    int connected = 0;
    std::optional<SocketSearchFailure> failure;
    friend bool operator==(const UDPSocketCensus&, const UDPSocketCensus&) = default;
};

class SenderIdentity {
public:
    using ProcessID = platform::system::ProcessID;

    struct Sources {
        const platform::system::ProcessTable* table = &platform::system::ProcessTable::system();
        // The machine's sockets at the moment of a search.
        std::function<platform::system::SocketTable()> sockets;
        // The TCP listeners on a port (host order) at the moment of a search; none given: those of
        // `sockets` when that is given, else the system's, asked for that port alone.
        std::function<platform::system::SocketTable(std::uint16_t port)> tcpListeners;
        // The process the system holds responsible for another; empty where the system has no such
        // lookup (every chain is then empty).
        std::function<ProcessID(ProcessID)> responsibleFor;
    };

    static constexpr int udpSearchLimit = 1024;
    static constexpr int tcpListenerSearchLimit = 4096;

    // The system's processes and sockets, and the processes `responsible` holds responsible, which
    // must outlive the identity.
    static Sources liveSources(const platform::system::ResponsibleProcess& responsible);
    explicit SenderIdentity(Sources sources);

    // The argument vector; none (after an error line) when it cannot be read.
    std::optional<std::vector<std::string>> processArguments(ProcessID pid) const;
    // The argument area: argc (int32, host order), the executable path with its NUL padding to a
    // multiple of 8 bytes, then NUL-terminated strings. Exactly argc strings are taken, empty ones
    // included; those that are not UTF-8 count but are left out. None for an area under 4 bytes,
    // an argc outside 1...1023 (logged), or no argument taken.
    static std::optional<std::vector<std::string>> parseProcessArguments(std::span<const std::uint8_t> area,
                                                                         ProcessID pid);
    static std::string errnoName(int errorNumber);
    // Whether a line about one process that each look at it would repeat (its arguments, the script
    // an interpreter runs) is due: once per key within 30 seconds, so one flow's several looks
    // write it once.
    static bool processLineDue(std::string_view key);
    std::optional<std::string> currentDirectory(ProcessID pid) const;

    UDPSocketCensus countUDPSockets(ProcessID pid, std::uint16_t localPort) const;
    SocketSearchOutcome holdsTCPListener(ProcessID pid, std::uint16_t port) const;
    SocketSearchOutcome holdsIPv4MappedUDPSocket(ProcessID pid, std::uint16_t localPort) const;
    SocketSearchOutcome holdsConnectedUDPSocket(ProcessID pid, std::uint16_t localPort,
                                                std::optional<std::uint16_t> remotePort) const;
    static std::string searchFailureDescription(const SocketSearchFailure& failure);

    bool hasResponsibleLookup() const { return static_cast<bool>(sources_.responsibleFor); }
    // The process held responsible for `pid`; below 1 when it cannot be read or there is no lookup.
    ProcessID responsibleFor(ProcessID pid) const { return sources_.responsibleFor ? sources_.responsibleFor(pid) : 0; }
    // At most 3 process ids, nearest first; never `pid` itself, never pid 1.
    std::vector<ProcessID> responsibleChain(ProcessID pid) const;

    // Effective uid (word 1) and gid (word 2) of a token of at least 32 bytes.
    static std::optional<std::pair<std::uint32_t, std::uint32_t>> credentials(std::span<const std::uint8_t> token);
    static std::string credentialsDescription(std::span<const std::uint8_t> token);

    const platform::system::ProcessTable& table() const { return *sources_.table; }

private:
    // Walks the socket descriptors of the process, at most `limit`; `visit` returns true to stop.
    // Gives the number of descriptors the process has, or none when unreadable.
    // `sockets` gives the table the descriptors are looked up in, read at the first socket descriptor.
    using SocketSource = std::function<platform::system::SocketTable()>;
    std::optional<int> walkSockets(ProcessID pid, int limit, const SocketSource& sockets,
                                   const std::function<bool(const platform::system::SocketInfo&)>& visit) const;
    SocketSearchOutcome search(ProcessID pid, int limit, const SocketSource& sockets,
                               const std::function<bool(const platform::system::SocketInfo&)>& matches) const;

    Sources sources_;
};

} // namespace muvelo
