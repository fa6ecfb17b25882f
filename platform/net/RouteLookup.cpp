#include "platform/net/RouteLookup.h"

#include <arpa/inet.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace muvelo::platform::net {

namespace {

// Addresses on the public internet; only asked about, never sent to.
constexpr const char* routeLookupTargetV4 = "1.1.1.1";
constexpr const char* routeLookupTargetV6 = "2606:4700:4700::1111";
constexpr auto routeWatchCoalesce = std::chrono::milliseconds(50);
constexpr int routeWatchReadsPerTurn = 64;
// A route reply is a header and a few attributes; anything longer is not read.
constexpr std::size_t routeReplyLimit = 8192;

struct RouteLookupSocket {
    int fd = -1;
    RouteLookupSocket() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteLookupSocket() {
        if (fd >= 0) ::close(fd);
    }
};

// What one reply says: the output interface of a unicast route, that no such route reaches the
// address, or nothing usable.
struct RouteReply {
    enum class Kind { through, noRoute, unreadable };
    Kind kind = Kind::unreadable;
    unsigned index = 0;
};

RouteReply routeReplyOf(const char* data, std::size_t size, std::uint32_t sequence) {
    using K = RouteReply::Kind;
    for (std::size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) return {};
        const char* body = data + offset + NLMSG_HDRLEN;
        const std::size_t bodySize = header.nlmsg_len - NLMSG_HDRLEN;
        offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), size - offset);
        if (header.nlmsg_seq != sequence) continue;
        if (header.nlmsg_type == NLMSG_ERROR) {
            if (bodySize < sizeof(nlmsgerr)) return {};
            nlmsgerr failure;
            std::memcpy(&failure, body, sizeof failure);
            const int error = -failure.error;
            // What a lookup answers for a missing, unreachable or prohibited route, and (IPv4) for a
            // blackhole, to this well-formed request; anything else says nothing about the routes.
            if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == ENETDOWN || error == EINVAL)
                return {K::noRoute, 0};
            return {};
        }
        if (header.nlmsg_type != RTM_NEWROUTE || bodySize < sizeof(rtmsg)) return {};
        rtmsg route;
        std::memcpy(&route, body, sizeof route);
        if (route.rtm_type != RTN_UNICAST) return {K::noRoute, 0};
        for (std::size_t at = NLMSG_ALIGN(sizeof(rtmsg)); bodySize - std::min(at, bodySize) >= sizeof(rtattr);) {
            rtattr attribute;
            std::memcpy(&attribute, body + at, sizeof attribute);
            if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > bodySize - at) return {};
            if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
                std::uint32_t index = 0;
                std::memcpy(&index, body + at + RTA_LENGTH(0), sizeof index);
                return index == 0 ? RouteReply{} : RouteReply{K::through, index};
            }
            at += RTA_ALIGN(attribute.rta_len);
        }
        return {};
    }
    return {};
}

} // namespace

std::optional<EgressAnswer> egressInterface(RouteFamily family) {
    RouteLookupSocket socket;
    if (socket.fd < 0) return std::nullopt;
    timeval limit{1, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    const bool v6 = family == RouteFamily::ipv6;
    std::array<unsigned char, 16> address{};
    const std::size_t addressSize = v6 ? 16 : 4;
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, v6 ? routeLookupTargetV6 : routeLookupTargetV4, address.data()) != 1)
        return std::nullopt;

    struct {
        nlmsghdr header;
        rtmsg message;
        char attributes[RTA_SPACE(16)];
    } request{};
    constexpr std::uint32_t sequence = 1;
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(addressSize);
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.message.rtm_family = v6 ? AF_INET6 : AF_INET;
    request.message.rtm_dst_len = static_cast<unsigned char>(addressSize * 8);
    rtattr destination{};
    destination.rta_len = static_cast<unsigned short>(RTA_LENGTH(addressSize));
    destination.rta_type = RTA_DST;
    std::memcpy(request.attributes, &destination, sizeof destination);
    std::memcpy(request.attributes + RTA_LENGTH(0), address.data(), addressSize);
    if (::send(socket.fd, &request, request.header.nlmsg_len, 0) < 0) return std::nullopt;

    std::vector<char> reply(routeReplyLimit);
    const ssize_t received = ::recv(socket.fd, reply.data(), reply.size(), 0);
    if (received <= 0) return std::nullopt;
    const RouteReply answer = routeReplyOf(reply.data(), static_cast<std::size_t>(received), sequence);
    switch (answer.kind) {
    case RouteReply::Kind::through: break;
    case RouteReply::Kind::noRoute: return EgressAnswer{};
    case RouteReply::Kind::unreadable: return std::nullopt;
    }
    char name[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(answer.index, name) == nullptr || name[0] == '\0') return std::nullopt;
    return EgressAnswer{std::string(name)};
}

struct RouteChangeWatch::State : std::enable_shared_from_this<State> {
    explicit State(runtime::SerialQueue q) : queue(std::move(q)), socket(queue.executor()), timer(queue.executor()) {}

    runtime::SerialQueue queue;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    std::function<void()> changed;
    bool pending = false; // queue-only
    bool listening = false;
    std::mutex mutex;
    std::condition_variable callbackEnded;
    bool stopped = false;          // under mutex
    bool calling = false;          // under mutex: `changed` runs, outside the lock
    std::thread::id callingThread; // under mutex
    std::vector<char> buffer = std::vector<char>(1 << 16);

    void waitForEvents() {
        socket.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code error) {
            if (error) return;
            self->drain();
        });
    }

    // What changed does not matter, the reader asks again as a whole; an overrun (ENOBUFS) is a change
    // too. The readiness wait reports only new events, so the socket is read empty, a bounded number of
    // messages at a time so that a flood of events cannot hold the queue.
    void drain() {
        for (int turn = 0; turn < routeWatchReadsPerTurn; ++turn) {
            const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            const int error = n < 0 ? errno : 0;
            if (n > 0 || error == ENOBUFS || error == EINTR) continue;
            schedule();
            // Any other failure leaves the socket unusable: nothing more will be heard from it.
            if (error == EAGAIN || error == EWOULDBLOCK || n == 0) waitForEvents();
            return;
        }
        schedule();
        asio::post(queue.executor(), [self = shared_from_this()] {
            if (self->socket.is_open()) self->drain();
        });
    }

    void schedule() {
        if (pending) return;
        pending = true;
        timer.expires_after(routeWatchCoalesce);
        timer.async_wait([self = shared_from_this()](std::error_code error) {
            self->pending = false;
            if (error) return;
            self->call();
        });
    }

    // `changed` runs outside the lock, so that it may stop the watch or wait on what does; a stop from
    // elsewhere waits for it to end.
    void call() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            calling = true;
            callingThread = std::this_thread::get_id();
        }
        changed();
        {
            std::lock_guard lock(mutex);
            calling = false;
            callingThread = {};
        }
        callbackEnded.notify_all();
    }

    void stop() {
        std::unique_lock lock(mutex);
        stopped = true;
        // From inside the call itself there is nothing to wait for: it ends once the stop returns.
        if (calling && callingThread == std::this_thread::get_id()) return;
        // No deadline, as a join has none: a stop that returned with the call still running would let
        // the call outlive what it uses.
        callbackEnded.wait(lock, [this] { return !calling; });
    }
};

std::unique_ptr<RouteChangeWatch> RouteChangeWatch::start(runtime::SerialQueue queue, std::function<void()> changed) {
    auto state = std::make_shared<State>(std::move(queue));
    state->changed = std::move(changed);
    // Opened here, in the caller's network namespace.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_RULE;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The IPv6 rule group has no bit in the legacy mask.
            const int ipv6Rules = RTNLGRP_IPV6_RULE;
            ::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &ipv6Rules, sizeof ipv6Rules);
            state->socket.assign(fd);
            state->listening = true;
            asio::post(state->queue.executor(), [state] { state->waitForEvents(); });
        } else {
            ::close(fd);
        }
    }
    return std::unique_ptr<RouteChangeWatch>(new RouteChangeWatch(state));
}

RouteChangeWatch::~RouteChangeWatch() {
    state_->stop();
    asio::post(state_->queue.executor(), [state = state_] {
        std::error_code ignored;
        state->timer.cancel();
        state->socket.close(ignored);
    });
}

bool RouteChangeWatch::listening() const noexcept { return state_->listening; }

} // namespace muvelo::platform::net
