/*
 * Keeps one process-wide bypass mark and puts it, along with the options that a connection's
 * parameters ask for, on sockets. setBypassMark stores the mark and resets the outcome;
 * prepareSocket goes through applyBypassMark first, and the first attempt after a reset decides
 * what bypassMarkOutcome reports. Both values are atomics, so no lock is taken. A new mark reaches
 * only sockets prepared after it is set.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <asio/error.hpp>

#include "platform/log/Logger.h"
#include "platform/net/Parameters.h"
#include "platform/net/SocketSetup.h"

namespace muvelo::platform::net {

namespace {

// Wider than the mark so that -1 can mean no mark: even 0xFFFFFFFF is stored as the positive
// 4294967295.
std::atomic<int64_t> gMark{-1};
std::atomic<int> gOutcome{static_cast<int>(SocketFactory::MarkOutcome::unset)};

const log::Logger& logger() {
    static const log::Logger l("com.ravik.Muvelo.MuveloCore", "lifecycle");
    return l;
}

void noteOutcome(SocketFactory::MarkOutcome outcome, int error) {
    int expected = static_cast<int>(SocketFactory::MarkOutcome::notTriedYet);
    // Only the swap away from notTriedYet goes on to log, so a thousand sockets give one line per
    // mark set, and later results leave the recorded outcome alone.
    if (!gOutcome.compare_exchange_strong(expected, static_cast<int>(outcome))) return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(gMark.load()));
    switch (outcome) {
        case SocketFactory::MarkOutcome::applied:
            logger().log(log::Level::notice, std::string("Bypass mark ") + hex + " applied to the extension's sockets");
            break;
        case SocketFactory::MarkOutcome::notPermitted:
            logger().log(log::Level::error, std::string("Bypass mark ") + hex +
                                                 " not permitted (needs CAP_NET_ADMIN); the extension's own sockets go unmarked");
            break;
        default:
            logger().log(log::Level::error, std::string("Bypass mark ") + hex + " could not be set: " +
                                                 std::strerror(error) + "; the extension's own sockets go unmarked");
            break;
    }
}

}  // namespace

void SocketFactory::setBypassMark(std::optional<uint32_t> mark) {
    // Stored before the outcome: whoever then swaps notTriedYet away logs this mark or a later
    // one.
    gMark.store(mark ? static_cast<int64_t>(*mark) : -1);
    gOutcome.store(static_cast<int>(mark ? MarkOutcome::notTriedYet : MarkOutcome::unset));
}

std::optional<uint32_t> SocketFactory::bypassMark() {
    int64_t m = gMark.load();
    if (m < 0) return std::nullopt;
    return static_cast<uint32_t>(m);
}

SocketFactory::MarkOutcome SocketFactory::bypassMarkOutcome() { return static_cast<MarkOutcome>(gOutcome.load()); }

void applyBypassMark(int fd) {
    int64_t m = gMark.load();
    if (m < 0) return;
    uint32_t mark = static_cast<uint32_t>(m);
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) {
        noteOutcome(SocketFactory::MarkOutcome::applied, 0);
        return;
    }
    // Saved at once, as the logging that follows may overwrite errno.
    int e = errno;
    noteOutcome(e == EPERM ? SocketFactory::MarkOutcome::notPermitted : SocketFactory::MarkOutcome::failed, e);
}

unsigned requiredInterfaceIndex(const Interface& interface) {
    // A name wins over a given index and is looked up on each call, so an interface recreated
    // under another index is still found.
    if (!interface.name.empty()) return if_nametoindex(interface.name.c_str());
    return interface.index;
}

int prepareSocket(int fd, int family, const Parameters& p) {
    applyBypassMark(fd);
    int one = 1;
    // Reuse only matters to a socket that binds an address of its own; a connecting socket given an
    // ephemeral port gains nothing from it.
    if (p.allowLocalEndpointReuse && p.requiredLocalEndpoint) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool isIP = family == AF_INET || family == AF_INET6;
    if (isIP && p.transport == TransportProtocol::tcp && p.noDelay)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Turns path MTU discovery off, so a datagram larger than the MTU is fragmented instead of
    // refused with EMSGSIZE.
    if (isIP && p.transport == TransportProtocol::udp && p.fragmentationAllowed) {
        if (family == AF_INET) {
            int v = IP_PMTUDISC_DONT;
            setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
        } else {
            int v = IPV6_PMTUDISC_DONT;
            setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
            int zero = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &zero, sizeof zero);
        }
    }
    if (isIP && p.requiredInterface) {
        unsigned index = requiredInterfaceIndex(*p.requiredInterface);
        // Must come before the bind: index 0 there means no interface, and the socket would be
        // free to use any route.
        if (index == 0) return ENETDOWN;
        int i = static_cast<int>(index);
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &i, sizeof i) != 0) {
            int e = errno;
            // The interface went away between the lookup and the bind; callers get the same error
            // as for an unknown one.
            if (e == ENODEV) return ENETDOWN;
            if (e != EPERM) return e;
            // Without CAP_NET_RAW the route can still be steered to the interface.
            if (family == AF_INET) {
                // IP_UNICAST_IF takes the index in network byte order: 3 is passed as the bytes 00
                // 00 00 03.
                uint32_t be = htonl(index);
                if (setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) != 0) return errno;
            } else if (setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &i, sizeof i) != 0) {
                return errno;
            }
        }
    }
    return 0;
}

int errnoOf(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return ECANCELED;
    // Only these categories number their errors as errno does. Asio's end of file has the value 2
    // in a category of its own and would read as ENOENT, so it becomes EIO.
    if (ec.category() == asio::error::get_system_category() || ec.category() == std::system_category() ||
        ec.category() == std::generic_category())
        return ec.value();
    return EIO;
}

}  // namespace muvelo::platform::net
