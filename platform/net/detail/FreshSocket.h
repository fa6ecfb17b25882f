#pragma once

// asio makes its sockets inheritable: any program the process starts (a browser opened on a link, a
// packet-rule tool) would get a copy of each, and a connection or a listening port would then stay
// open until that program ended. A socket opened here is close-on-exec from its first moment.

#include <asio/detail/socket_ops.hpp>

#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace muvelo::platform::net::detail {

// Opens `socket` (a socket or an acceptor) for `protocol`, close-on-exec. Registered with its loop
// as asio's own open registers it.
template <class Socket, class Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol, std::error_code& ec, int extraFlags = 0) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | extraFlags, protocol.protocol());
    if (fd < 0) {
        ec = std::error_code(errno, std::system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

template <class Socket>
struct FreshSocketAccess : Socket {
    static auto& implementation(Socket& socket) { return (socket.*(&FreshSocketAccess::impl_)).get_implementation(); }
};

// Tells asio that `socket`'s descriptor is non-blocking already (made so by accept4), which its own
// setting would make so again with a system call.
template <class Socket>
void noteNonBlocking(Socket& socket) {
    namespace ops = asio::detail::socket_ops;
    auto& state = FreshSocketAccess<Socket>::implementation(socket).state_;
    state = static_cast<ops::state_type>(state | ops::user_set_non_blocking | ops::internal_non_blocking);
}

// Opens a stream or datagram socket close-on-exec and already non-blocking, and tells asio so, which
// its own setting would do with one more system call on every connection. Nothing else shares the
// new descriptor, so its close alone leaves the loop's epoll, as for a socket asio opened itself.
template <class Socket, class Protocol>
void openNonBlockingCloseOnExec(Socket& socket, const Protocol& protocol, std::error_code& ec) {
    openCloseOnExec(socket, protocol, ec, SOCK_NONBLOCK);
    if (ec) return;
    auto& state = FreshSocketAccess<Socket>::implementation(socket).state_;
    state = static_cast<asio::detail::socket_ops::state_type>(state & ~asio::detail::socket_ops::possible_dup);
    noteNonBlocking(socket);
}

}  // namespace muvelo::platform::net::detail
