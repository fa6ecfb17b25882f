#include "platform/system/IcmpDatagramSocket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace muvelo::platform::system {

namespace {

constexpr std::size_t icmpIPv4HeaderSize = 20;

IcmpDatagramSocket::IPv4 icmpAddressBytes(in_addr address) {
    IcmpDatagramSocket::IPv4 bytes{};
    std::memcpy(bytes.data(), &address.s_addr, 4);
    return bytes;
}

void putIcmpIPv4Header(std::vector<std::uint8_t>& out, IcmpDatagramSocket::IPv4 source, IcmpDatagramSocket::IPv4 destination,
               std::size_t payload) {
    const std::size_t total = std::min<std::size_t>(icmpIPv4HeaderSize + payload, 0xFFFF);
    const std::uint8_t header[icmpIPv4HeaderSize] = {
        0x45, 0, std::uint8_t(total >> 8), std::uint8_t(total), 0, 0, 0, 0, 64, IPPROTO_ICMP, 0, 0,
        source[0], source[1], source[2], source[3], destination[0], destination[1], destination[2], destination[3]};
    out.insert(out.end(), header, header + icmpIPv4HeaderSize);
}

class LiveIcmpSocket final : public IcmpDatagramSocket {
public:
    ~LiveIcmpSocket() override { close(); }

    int open() override {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0) return errno;
        // Unreachables reach a ping socket only through its error queue.
        const int on = 1;
        if (::setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) return errno;
        return 0;
    }

    int suppressBrokenPipe() override { return fd_ < 0 ? EBADF : 0; }

    int sendTo(std::span<const std::uint8_t> datagram, IPv4 destination, std::uint16_t identifier) override {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(identifier);
        // A port already taken leaves the choice to the kernel; identifier() reads it back.
        (void)::bind(fd_, reinterpret_cast<const sockaddr*>(&own), sizeof own);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr.s_addr, destination.data(), 4);
        if (::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0) {
            return errno;
        }
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
            identifier_ = ntohs(bound.sin_port);
            local_ = icmpAddressBytes(bound.sin_addr);
        }
        // An unbound source reads 0.0.0.0: the request left from the address the route chose.
        if (local_ == IPv4{}) local_ = localAddressTowards(to);
        return 0;
    }

    std::uint16_t identifier() const override { return identifier_; }

    Wait wait(int milliseconds, int& error) override {
        pollfd watched{fd_, POLLIN, 0};
        const int ready = ::poll(&watched, 1, std::max(milliseconds, 0));
        if (ready < 0) {
            error = errno;
            return error == EINTR ? Wait::interrupted : Wait::failed;
        }
        // POLLERR: an error waits on the queue, which receive() reads as a datagram.
        return ready == 0 ? Wait::timedOut : Wait::readable;
    }

    long receive(std::span<std::uint8_t> buffer, int& error) override {
        if (auto queued = fromErrorQueue()) return deliver(*queued, buffer);
        std::uint8_t icmp[1500];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd_, icmp, sizeof icmp, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0) {
            error = errno;
            return -1;
        }
        return deliver(withIPv4Header(icmpAddressBytes(from.sin_addr), local_, std::span(icmp, std::size_t(got))), buffer);
    }

    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static long deliver(const std::vector<std::uint8_t>& datagram, std::span<std::uint8_t> buffer) {
        const std::size_t n = std::min(datagram.size(), buffer.size());
        std::copy_n(datagram.begin(), n, buffer.begin());
        return long(n);
    }

    // The local address a datagram to `to` leaves from (a connected UDP socket's name).
    static IPv4 localAddressTowards(const sockaddr_in& to) {
        IPv4 local{};
        const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return local;
        sockaddr_in target = to;
        target.sin_port = htons(9);
        sockaddr_in name{};
        socklen_t length = sizeof name;
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&name), &length) == 0) {
            local = icmpAddressBytes(name.sin_addr);
        }
        ::close(probe);
        return local;
    }

    // The ICMP error on the queue, as the datagram that quotes our request; none when the queue holds
    // nothing of ICMP's.
    std::optional<std::vector<std::uint8_t>> fromErrorQueue() {
        std::uint8_t request[576];
        std::uint8_t control[512];
        sockaddr_in destination{};
        iovec vector{request, sizeof request};
        msghdr message{};
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        if (got < 0) return std::nullopt;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err extended{};
            std::memcpy(&extended, CMSG_DATA(c), sizeof extended);
            if (extended.ee_origin != SO_EE_ORIGIN_ICMP) return std::nullopt;
            sockaddr_in offender{};
            std::memcpy(&offender, SO_EE_OFFENDER(reinterpret_cast<sock_extended_err*>(CMSG_DATA(c))), sizeof offender);
            return errorDatagram(icmpAddressBytes(offender.sin_addr), local_, icmpAddressBytes(destination.sin_addr),
                                 extended.ee_type, extended.ee_code, std::span(request, std::size_t(got)));
        }
        return std::nullopt;
    }

    int fd_ = -1;
    std::uint16_t identifier_ = 0;
    IPv4 local_{};
};

} // namespace

std::unique_ptr<IcmpDatagramSocket> IcmpDatagramSocket::make() { return std::make_unique<LiveIcmpSocket>(); }

std::optional<IcmpDatagramSocket::IPv4> parseIPv4Text(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return icmpAddressBytes(address);
}

std::vector<std::uint8_t> withIPv4Header(IcmpDatagramSocket::IPv4 source, IcmpDatagramSocket::IPv4 destination,
                                         std::span<const std::uint8_t> icmp) {
    std::vector<std::uint8_t> out;
    out.reserve(icmpIPv4HeaderSize + icmp.size());
    putIcmpIPv4Header(out, source, destination, icmp.size());
    out.insert(out.end(), icmp.begin(), icmp.end());
    return out;
}

std::vector<std::uint8_t> errorDatagram(IcmpDatagramSocket::IPv4 offender, IcmpDatagramSocket::IPv4 local,
                                        IcmpDatagramSocket::IPv4 destination, std::uint8_t type, std::uint8_t code,
                                        std::span<const std::uint8_t> request) {
    // The quoted part: the request's IPv4 header and its first bytes, as a router quotes it.
    const std::span<const std::uint8_t> quoted = request.first(std::min<std::size_t>(request.size(), 64));
    std::vector<std::uint8_t> out;
    out.reserve(2 * icmpIPv4HeaderSize + 8 + quoted.size());
    putIcmpIPv4Header(out, offender, local, 8 + icmpIPv4HeaderSize + quoted.size());
    const std::uint8_t head[8] = {type, code, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), head, head + 8);
    putIcmpIPv4Header(out, local, destination, quoted.size());
    out.insert(out.end(), quoted.begin(), quoted.end());
    return out;
}

} // namespace muvelo::platform::system
