/*
 * Sends and receives UDP datagrams on one unconnected socket, the peer being named per datagram.
 * open prepares and binds the descriptor, hands it to a shared Impl and arms a readiness wait;
 * each wake drains waiting datagrams into the received callback and arms the next wait, until the
 * socket is closed or a read fails. Sends go straight to the descriptor on the calling thread. One
 * mutex covers the descriptor and both callbacks, which are called after it is released, so they
 * may send or close.
 */
#include "platform/net/SenderSocket.h"

#include "platform/net/Parameters.h"
#include "platform/net/SocketSetup.h"
#include "platform/runtime/EventLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace muvelo::platform::net {

namespace {

// The address text as a socket address of the family; IPv4 text on an IPv6 socket is mapped.
bool socketAddress(bool ipv6, const std::string& text, std::uint16_t port, sockaddr_storage& out, socklen_t& length) {
    // Zeroed first because fields not set below, such as the scope and the first ten bytes of a
    // mapped address, must be 0.
    out = {};
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
    if (!ipv6) {
        if (!isV4) return false;
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_addr = v4;
        a.sin_port = htons(port);
        length = sizeof a;
        return true;
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    if (isV4) {
        a.sin6_addr.s6_addr[10] = a.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&a.sin6_addr.s6_addr[12], &v4, 4);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        a.sin6_addr = v6;
    } else {
        return false;
    }
    a.sin6_port = htons(port);
    length = sizeof a;
    return true;
}

// The source of a received datagram as text; a mapped IPv4 address as IPv4.
std::string addressText(const sockaddr_storage& source, std::uint16_t& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (source.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(source);
        port = ntohs(a.sin_port);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return text;
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(source);
    port = ntohs(a.sin6_port);
    // Undoes the mapping of socketAddress, so an IPv4 peer reads the same on either kind of socket
    // and its text can be passed back to sendTo.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    }
    return text;
}

} // namespace

// Shared, because the handler of a pending wait holds it too and may complete after the
// SenderSocket is gone.
struct SenderSocket::Impl : std::enable_shared_from_this<SenderSocket::Impl> {
    Impl(asio::strand<asio::any_io_executor> strand, bool ipv6, int fd)
        : strand(strand), ipv6(ipv6), socket(strand, ipv6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd) {}

    asio::strand<asio::any_io_executor> strand;
    const bool ipv6;
    // Guards the descriptor: a send or read never meets one closed (and perhaps reused) meanwhile.
    std::mutex mutex;
    asio::ip::udp::socket socket;
    Received received;
    std::function<void(int)> failed;

    void arm() {
        std::lock_guard lock(mutex);
        if (!socket.is_open()) return;
        socket.async_wait(asio::socket_base::wait_read,
                          asio::bind_executor(strand, [self = shared_from_this()](const std::error_code& ec) {
                              // Closing the socket completes the wait with an error; returning
                              // here lets go of the reference the wait held, and nothing is armed
                              // again.
                              if (ec) return;
                              if (self->drain()) self->arm();
                          }));
    }

    // Reads what is waiting, a bounded number at a time; false once reading failed.
    bool drain() {
        std::vector<std::uint8_t> buffer(65535);
        for (int i = 0; i < 64; ++i) {
            sockaddr_storage source{};
            socklen_t length = sizeof source;
            ssize_t n = -1;
            int error = 0;
            {
                std::lock_guard lock(mutex);
                if (!socket.is_open()) return false;
                n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&source), &length);
                error = errno;
            }
            // An n of 0 is an empty datagram, not an end of stream, and is delivered like the
            // others.
            if (n < 0) {
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return true;
                // A destination's refusal (ICMP) belongs to one send, not to the socket.
                if (error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH) continue;
                std::function<void(int)> report;
                {
                    std::lock_guard lock(mutex);
                    // Taken out of the member so that a failure is reported at most once.
                    report = std::move(failed);
                    failed = nullptr;
                }
                if (report) report(error);
                return false;
            }
            std::uint16_t port = 0;
            std::string from = addressText(source, port);
            Received deliver;
            {
                std::lock_guard lock(mutex);
                // Copied for each datagram: a close called from the callback clears the member,
                // which stops the rest of the batch while the running copy stays alive.
                deliver = received;
            }
            if (deliver) deliver(Bytes(buffer.begin(), buffer.begin() + n), std::move(from), port);
        }
        return true;
    }
};

std::variant<std::shared_ptr<SenderSocket>, int> SenderSocket::open(const Options& options, Received received,
                                                                    std::function<void(int)> failed) {
    const int family = options.ipv6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    Parameters parameters = Parameters::udp();
    parameters.requiredInterface = options.interface;
    int error = prepareSocket(fd, family, parameters);
    // The transparent option must precede bind: it lets the socket take a source address that is
    // not the host's own. Port 0 leaves the choice of port to the kernel.
    if (!error && options.appAddress) {
        const int on = 1;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (::setsockopt(fd, options.ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, options.ipv6 ? IPV6_TRANSPARENT : IP_TRANSPARENT,
                         &on, sizeof on) != 0) {
            error = errno;
        } else if (!socketAddress(options.ipv6, *options.appAddress, 0, address, length)) {
            error = EADDRNOTAVAIL;
        } else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            error = errno;
        }
    }
    if (!error && options.localAddress) {
        sockaddr_storage address{};
        socklen_t length = 0;
        // A socket can be bound once, so a local address together with an app address is refused.
        if (options.appAddress || !socketAddress(options.ipv6, *options.localAddress, 0, address, length)) {
            error = EADDRNOTAVAIL;
        } else if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            error = errno;
        }
    }
    // Up to here the descriptor is a bare number and is closed by hand; afterwards the socket in
    // Impl owns it.
    if (error) {
        ::close(fd);
        return error;
    }
    auto impl = std::make_shared<Impl>(asio::make_strand(runtime::EventLoop::next()), options.ipv6, fd);
    // Both callbacks are in place before arm, as a datagram may be read on the loop's thread as
    // soon as the wait is armed.
    impl->received = std::move(received);
    impl->failed = std::move(failed);
    impl->arm();
    return std::shared_ptr<SenderSocket>(new SenderSocket(std::move(impl)));
}

// Needed because the pending wait keeps the Impl, and with it the descriptor, alive until the
// socket is closed.
SenderSocket::~SenderSocket() { close(); }

int SenderSocket::sendTo(const Bytes& datagram, const std::string& address, std::uint16_t port) {
    sockaddr_storage destination{};
    socklen_t length = 0;
    if (!socketAddress(impl_->ipv6, address, port, destination, length)) return EAFNOSUPPORT;
    std::lock_guard lock(impl_->mutex);
    if (!impl_->socket.is_open()) return EBADF;
    // Does not wait: a full send buffer gives EAGAIN, and the datagram is not kept for later.
    const ssize_t sent = ::sendto(impl_->socket.native_handle(), datagram.data(), datagram.size(),
                                  MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&destination), length);
    return sent < 0 ? errno : 0;
}

std::optional<std::uint16_t> SenderSocket::localPort() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->socket.is_open()) return std::nullopt;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(impl_->socket.native_handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    // Before a bind or a first send the kernel reports port 0, which is returned as it is.
    std::uint16_t port = 0;
    addressText(address, port);
    return port;
}

// Can be called again, since closing a closed socket does nothing. It does not wait for a callback
// already copied out by drain, which may still finish afterwards.
void SenderSocket::close() {
    std::lock_guard lock(impl_->mutex);
    impl_->received = nullptr;
    impl_->failed = nullptr;
    std::error_code ignored;
    impl_->socket.close(ignored);
}

} // namespace muvelo::platform::net
