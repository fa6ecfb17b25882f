/*
 * Answers questions about a process by joining two readings: its descriptor table, from the
 * process table, and the machine's Internet sockets, matched by inode. walkSockets does that join,
 * search turns it into found, not found or inconclusive, and the holds methods supply only the
 * condition to match. The constructor fills in absent sources, so the methods can call the socket
 * readers without checking them; only the responsibility lookup may stay empty. The rest parses
 * raw bytes: argument areas, audit tokens and socket addresses.
 */
#include "extension/identity/SenderIdentity.h"

#include "platform/system/Bundle.h"
#include "platform/system/DatagramSend.h"
#include "shared/logging/PubLog.h"
#include "shared/runtime/LogThrottle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <set>
#include <unordered_map>

namespace muvelo {

namespace {

using platform::system::SocketInfo;

// Reduces a mapped address to its last four bytes, so a peer compares and hashes the same whether
// it arrived as IPv4 or as mapped IPv6. Expects 16 readable bytes.
SenderSocketAddress senderAddressFrom16(const std::uint8_t* bytes, std::uint16_t port) {
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mappedPrefix, 12) == 0)
        return SenderSocketAddress{SenderSocketAddress::familyIPv4, {bytes + 12, bytes + 16}, port};
    return SenderSocketAddress{SenderSocketAddress::familyIPv6, {bytes, bytes + 16}, port};
}

// Decodes each sequence to its code point, since the bit patterns alone would admit forbidden
// encodings. E2 82 AC, for example, starts with n = 2 and cp = 0x02, becomes 0x82 after the second
// byte and 0x20AC after the third, and passes. Empty text is valid.
bool senderValidUTF8(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t c = text[i];
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // i + n is the index of the sequence's last byte, so a sequence cut off by the end of the
        // text is refused before it is read.
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((text[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (text[i + k] & 0x3F);
        }
        // Refuses code points written with more bytes than they need, surrogates, and values above
        // the Unicode range. C0 80 decodes to 0 with n = 1, which is below 0x80, so it fails here.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

} // namespace

// ---- Socket addresses ----

std::optional<SenderSocketAddress> SenderSocketAddress::fromSocketAddress(const sockaddr* address) {
    if (address == nullptr) return std::nullopt;
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        // Copied rather than cast, because the caller's pointer need not be aligned for the larger
        // structure. The memory behind it must hold the full structure of its family.
        std::memcpy(&in6, address, sizeof in6);
        return senderAddressFrom16(in6.sin6_addr.s6_addr, ntohs(in6.sin6_port));
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr.s_addr);
        // The address bytes are already in network order and are kept so; only the port is
        // converted. The family stored is the struct's own constant, because the system's number
        // for IPv6 differs between platforms.
        return SenderSocketAddress{familyIPv4, {b, b + 4}, ntohs(in.sin_port)};
    }
    return std::nullopt;
}

std::optional<SenderSocketAddress> SenderSocketAddress::fromHost(std::string_view host, std::uint16_t port) {
    if (host.find('%') != std::string_view::npos || host.size() > 64) return std::nullopt;
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    const std::string text(host);
    std::uint8_t buffer[16];
    if (::inet_pton(AF_INET, text.c_str(), buffer) == 1) return SenderSocketAddress{familyIPv4, {buffer, buffer + 4}, port};
    if (::inet_pton(AF_INET6, text.c_str(), buffer) == 1) return senderAddressFrom16(buffer, port);
    return std::nullopt;
}

long SenderSocketAddress::send(const SenderSocketAddress& address, int descriptor, const std::optional<Bytes>& datagram) {
    const void* data = datagram ? datagram->data() : nullptr;
    const std::size_t size = datagram ? datagram->size() : 0;
    const bool consistent = (address.family == familyIPv4 && address.bytes.size() == 4) ||
                            (address.family == familyIPv6 && address.bytes.size() == 16);
    // Family and length are public fields that can disagree. Such an address is refused before the
    // system call, but with -1 and errno set, so callers handle it like a failed send.
    if (!consistent) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    return platform::system::sendDatagram(descriptor, address.bytes, address.port, data, size);
}

// Mixes in the same three fields that equality compares, so equal addresses hash equally. Each
// step depends on the hash so far, which makes the order of the bytes count.
std::size_t SenderSocketAddressHash::operator()(const SenderSocketAddress& address) const noexcept {
    std::size_t h = std::hash<std::int32_t>()(address.family);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(address.bytes.size());
    for (std::uint8_t b : address.bytes) mix(b);
    mix(address.port);
    return h;
}

// ---- Sender identity ----

SenderIdentity::Sources SenderIdentity::liveSources(const platform::system::ResponsibleProcess& responsible) {
    Sources sources;
    sources.sockets = [] { return platform::system::SocketTable::read(); };
    // Given explicitly, as the constructor would otherwise derive it from sockets and read the
    // whole table to find one port's listeners.
    sources.tcpListeners = [](std::uint16_t port) { return platform::system::SocketTable::tcpListeners(port); };
    sources.responsibleFor = [&responsible](ProcessID pid) { return responsible.responsibleFor(pid); };
    return sources;
}

SenderIdentity::SenderIdentity(Sources sources) : sources_(std::move(sources)) {
    if (!sources_.table) sources_.table = &platform::system::ProcessTable::system();
    const std::string root = sources_.table->procRoot();
    // Must be settled before sockets gets its default below. In the other order sockets would
    // always look supplied, and the lookup limited to one port would never be chosen.
    if (!sources_.tcpListeners) {
        if (sources_.sockets) {
            // Captures a copy of the function, not this object, so the lambda stays valid when the
            // sources are copied or moved.
            sources_.tcpListeners = [all = sources_.sockets](std::uint16_t port) {
                std::vector<SocketInfo> listeners;
                const platform::system::SocketTable table = all();
                for (const SocketInfo& info : table.sockets()) {
                    if (info.kind == SocketInfo::kindTCP && info.tcpState == SocketInfo::listen &&
                        info.localPortHostOrder() == port)
                        listeners.push_back(info);
                }
                return platform::system::SocketTable(std::move(listeners));
            };
        } else {
            sources_.tcpListeners = [root](std::uint16_t port) {
                return platform::system::SocketTable::tcpListeners(port, root);
            };
        }
    }
    if (!sources_.sockets) sources_.sockets = [root] { return platform::system::SocketTable::read(root); };
}

std::string SenderIdentity::errnoName(int errorNumber) {
    switch (errorNumber) {
    case EPERM: return "EPERM";
    case ESRCH: return "ESRCH - process not found";
    case ENOMEM: return "ENOMEM";
    case EINVAL: return "EINVAL";
    default: return std::strerror(errorNumber);
    }
}

std::optional<std::vector<std::string>> SenderIdentity::processArguments(ProcessID pid) const {
    if (pid <= 0) return std::nullopt;
    // The arguments alone, in one read: the path and the environment the whole area also holds
    // are not needed here, and a flow's first look at a program asks for its arguments more than once.
    const auto area = sources_.table->argumentsAlone(pid);
    if (!area || area.value->empty()) {
        // An empty area comes from a read that succeeded and so has no error number of its own;
        // EINVAL stands in for the log line.
        const int error = area ? EINVAL : area.errnoValue;
        PubLog::flow().error("ProcessArgs: sysctl size query FAILED for PID=" + std::to_string(pid) +
                             ", errno=" + std::to_string(error) + " (" + errnoName(error) + ")");
        return std::nullopt;
    }
    return parseProcessArguments(*area.value, pid);
}

std::optional<std::vector<std::string>> SenderIdentity::parseProcessArguments(std::span<const std::uint8_t> area,
                                                                              ProcessID pid) {
    if (area.size() < 4) return std::nullopt;
    std::int32_t argc = 0;
    // Copied because the span's bytes need not be aligned for an int32.
    std::memcpy(&argc, area.data(), sizeof argc);
    if (argc < 1 || argc > 1023) {
        PubLog::flow().error("ProcessArgs: invalid argc=" + std::to_string(argc) + " for PID=" + std::to_string(pid));
        return std::nullopt;
    }
    // The executable path, then its NUL padding up to the next multiple of 8 bytes from where the
    // path began. Zeros past that boundary are empty arguments, not padding.
    std::size_t pos = 4;
    while (pos < area.size() && area[pos] != 0) ++pos;
    // A path of 10 characters fills offsets 4 to 13 with its NUL at 14: (10 + 1 + 7) / 8 is 2, so
    // the boundary is 4 + 16 = 20 and the first argument starts there. The loop below also stops
    // early at a byte that is not zero.
    const std::size_t boundary = 4 + ((pos - 4 + 1 + 7) / 8) * 8;
    while (pos < area.size() && pos < boundary && area[pos] == 0) ++pos;

    std::vector<std::string> arguments;
    std::int32_t taken = 0;
    // taken counts strings that are left out as well, so whatever follows the last argument is not
    // mistaken for one. With argc 3 and a second string that is not UTF-8, two arguments come
    // back, and the third sits at index 1: positions in the result can differ from those in the
    // process.
    while (taken < argc && pos < area.size()) {
        std::size_t end = pos;
        while (end < area.size() && area[end] != 0) ++end;
        const auto run = area.subspan(pos, end - pos);
        ++taken;
        if (senderValidUTF8(run)) arguments.emplace_back(reinterpret_cast<const char*>(run.data()), run.size());
        // Steps over the NUL. If the last string has none, pos lands past the end and the loop
        // stops.
        pos = end + 1;
    }
    if (PubLog::flow().isEnabled(LogLevel::info)) {
        const std::string_view whole(reinterpret_cast<const char*>(area.data()), area.size());
        // The key includes a hash of the whole area, so a pid whose arguments have changed gets
        // its line at once instead of being held back by the earlier one.
        if (processLineDue("process-args " + std::to_string(pid) + " " + std::to_string(std::hash<std::string_view>{}(whole))))
            PubLog::flow().infoProcessArgs(pid, argc);
    }
    if (arguments.empty()) return std::nullopt;
    return arguments;
}

bool SenderIdentity::processLineDue(std::string_view key) {
    // Shared by all callers and never deleted, so a call made while the process is exiting still
    // finds it.
    static LogThrottle* const throttle = new LogThrottle();
    return throttle->shouldLog(key);
}

std::optional<std::string> SenderIdentity::currentDirectory(ProcessID pid) const {
    return sources_.table->currentDirectory(pid);
}

std::optional<int> SenderIdentity::walkSockets(ProcessID pid, int limit, const SocketSource& readSockets,
                                               const std::function<bool(const SocketInfo&)>& visit) const {
    if (pid <= 0) return std::nullopt;
    const auto descriptors = sources_.table->descriptors(pid);
    // An empty list is treated like an unreadable one, so callers report it as inconclusive and
    // not as a process without sockets.
    if (!descriptors || descriptors->empty()) return std::nullopt;
    const int total = static_cast<int>(descriptors->size());
    // The limit counts descriptors of every type, not just sockets. The return value is the full
    // total, from which callers tell whether the walk was cut short.
    const int examined = std::min(total, limit);
    std::optional<platform::system::SocketTable> sockets;
    for (int i = 0; i < examined; ++i) {
        const auto& entry = (*descriptors)[static_cast<std::size_t>(i)];
        if (entry.type != platform::system::DescriptorEntry::typeSocket) continue;
        // Read once and only when needed, so a process without socket descriptors costs no table
        // read. The table lives only for this walk, so visit must not keep the reference it is
        // given.
        if (!sockets) sockets = readSockets();
        const SocketInfo* info = sockets->find(entry.socketInode);
        if (info == nullptr) continue; // not an Internet socket, or gone
        if (visit(*info)) break;
    }
    return total;
}

SocketSearchOutcome SenderIdentity::search(ProcessID pid, int limit, const SocketSource& sockets,
                                           const std::function<bool(const SocketInfo&)>& matches) const {
    bool found = false;
    const auto total = walkSockets(pid, limit, sockets, [&](const SocketInfo& info) { return found = matches(info); });
    if (!total) return SocketSearchOutcome::inconclusive(SocketSearchFailure::unreadable());
    // Checked before truncation, because a match is conclusive however many descriptors were not
    // examined. With 5000 descriptors and a limit of 4096, a match gives found, while no match
    // gives inconclusive with 4096 of 5000, not notFound.
    if (found) return SocketSearchOutcome::found();
    if (*total > limit) return SocketSearchOutcome::inconclusive(SocketSearchFailure::truncated(limit, *total));
    return SocketSearchOutcome::notFound();
}

UDPSocketCensus SenderIdentity::countUDPSockets(ProcessID pid, std::uint16_t localPort) const {
    UDPSocketCensus census;
    const auto total = walkSockets(pid, udpSearchLimit, sources_.sockets, [&](const SocketInfo& info) {
        if (info.kind == SocketInfo::kindInternet && info.protocol == IPPROTO_UDP &&
            info.localPortHostOrder() == localPort) {
            // bound includes the connected sockets: one unconnected and one connected socket on
            // the port give bound 2 and connected 1.
            ++census.bound;
            if (info.foreignPort != 0) ++census.connected;
        }
        // Never stops early, since a count needs every descriptor within the limit.
        return false;
    });
    if (!total) return UDPSocketCensus{false, 0, 0, SocketSearchFailure::unreadable()};
    // The partial counts are passed on, but counted stays false: they are lower bounds, not
    // totals.
    if (*total > udpSearchLimit)
        return UDPSocketCensus{false, census.bound, census.connected,
                               SocketSearchFailure::truncated(udpSearchLimit, *total)};
    census.counted = true;
    return census;
}

SocketSearchOutcome SenderIdentity::holdsTCPListener(ProcessID pid, std::uint16_t port) const {
    // Only the port's listeners are asked for: the whole table of a busy machine (every connection,
    // TIME-WAIT included) costs milliseconds, and this runs as a proxied flow starts.
    const SocketSource listeners = [this, port] { return sources_.tcpListeners(port); };
    // Tests kind, state and port again, so the answer does not depend on how strictly the supplied
    // source filters.
    return search(pid, tcpListenerSearchLimit, listeners, [port](const SocketInfo& info) {
        return info.kind == SocketInfo::kindTCP && info.tcpState == SocketInfo::listen && info.localPortHostOrder() == port;
    });
}

SocketSearchOutcome SenderIdentity::holdsIPv4MappedUDPSocket(ProcessID pid, std::uint16_t localPort) const {
    return search(pid, udpSearchLimit, sources_.sockets, [localPort](const SocketInfo& info) {
        // Matches an unconnected UDP socket of the IPv6 family whose usesIPv6 flag is clear.
        return info.kind == SocketInfo::kindInternet && info.family == AF_INET6 && info.protocol == IPPROTO_UDP &&
               info.foreignPort == 0 && (info.addressFlags & SocketInfo::usesIPv6) == 0 &&
               info.localPortHostOrder() == localPort;
    });
}

SocketSearchOutcome SenderIdentity::holdsConnectedUDPSocket(ProcessID pid, std::uint16_t localPort,
                                                            std::optional<std::uint16_t> remotePort) const {
    return search(pid, udpSearchLimit, sources_.sockets, [localPort, remotePort](const SocketInfo& info) {
        // A foreign port other than zero is what marks the socket as connected. Without a
        // remotePort, any peer matches.
        return info.kind == SocketInfo::kindInternet && info.protocol == IPPROTO_UDP &&
               info.localPortHostOrder() == localPort && info.foreignPort != 0 &&
               (!remotePort || info.foreignPortHostOrder() == *remotePort);
    });
}

std::string SenderIdentity::searchFailureDescription(const SocketSearchFailure& failure) {
    if (failure.kind == SocketSearchFailure::Kind::unreadable) return "descriptor table unreadable";
    return "no match among the first " + std::to_string(failure.searched) + " of " + std::to_string(failure.total) +
           " descriptors";
}

std::vector<SenderIdentity::ProcessID> SenderIdentity::responsibleChain(ProcessID pid) const {
    std::vector<ProcessID> chain;
    if (!sources_.responsibleFor) return chain;
    // Starts with pid itself, so a lookup that leads back to it, or to a process already in the
    // chain, ends the walk instead of looping.
    std::set<ProcessID> seen{pid};
    ProcessID current = pid;
    while (current > 0) {
        ProcessID r = sources_.responsibleFor(current);
        if (r < 1) break;
        // A process responsible for itself leads no further, so the walk continues through its
        // parent. If 50 answers 50, its parent is 40 and 40 answers 30, then 30 joins the chain
        // and 40 does not. If 30 then answers itself and its parent is 1, the chain ends as [30].
        if (r == current) {
            const auto parent = sources_.table->parent(current);
            if (!parent || *parent < 2) break;
            r = sources_.responsibleFor(*parent);
            if (r < 1) break;
        }
        if (r > 1 && seen.insert(r).second) {
            chain.push_back(r);
            if (chain.size() == 3) break;
            current = r;
        } else {
            break;
        }
    }
    return chain;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> SenderIdentity::credentials(std::span<const std::uint8_t> token) {
    if (token.size() < 32) return std::nullopt;
    // Builds the word from bytes, lowest first, whatever the host's byte order: f5 01 00 00 gives
    // 0xf5 + 0x100 = 501.
    auto word = [&](std::size_t at) {
        return static_cast<std::uint32_t>(token[at]) | static_cast<std::uint32_t>(token[at + 1]) << 8 |
               static_cast<std::uint32_t>(token[at + 2]) << 16 | static_cast<std::uint32_t>(token[at + 3]) << 24;
    };
    return std::make_pair(word(4), word(8));
}

std::string SenderIdentity::credentialsDescription(std::span<const std::uint8_t> token) {
    const auto ids = credentials(token);
    if (!ids) return "uid and gid unreadable";
    return "uid " + std::to_string(ids->first) + ", gid " + std::to_string(ids->second);
}

} // namespace muvelo
