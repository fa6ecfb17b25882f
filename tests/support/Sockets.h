#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace muvelo::testsupport {

// A connected TCP pair over 127.0.0.1: the connecting end first, the accepted end second. The caller
// closes both.
inline std::pair<int, int> connectedLoopbackSockets() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {connecting, accepted};
}

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to a free port of 127.0.0.1, and that port.
// The caller closes it.
inline std::pair<int, std::uint16_t> boundLoopbackSocket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, ntohs(address.sin_port)};
}

// 127.0.0.1 at `port`.
inline sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A TCP socket listening on a free port of 127.0.0.1, and that port; `inheritable` keeps it across
// exec. The caller closes it.
inline std::pair<int, std::uint16_t> listeningLoopbackSocket(int backlog = 4, bool inheritable = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
    sockaddr_in address = loopbackAddress(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return {fd, ntohs(address.sin_port)};
}

// A TCP connection to 127.0.0.1 at `port`; -1 when it is refused. The caller closes it.
inline int connectedToLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// Every byte of `bytes` on the socket, or false when the peer went away.
inline bool sendAll(int fd, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `into` holds `size` bytes; false when the stream ended or failed first.
inline bool receiveExactly(int fd, std::size_t size, std::string& into) {
    char buffer[4096];
    while (into.size() < size) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - into.size()), 0);
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the stream ends, appending to `into`; false when it failed first (a reset).
inline bool receiveUntilEnd(int fd, std::string& into) {
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) return true;
        if (n < 0) return false;
        into.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Puts `fd` in flight: sent over a Unix socket pair of this process and closed here, so that the
// socket lives on held by no process's descriptors (it waits in the pair's queue). Returns the
// pair's ends, to close when done; {-1, -1} when it could not.
inline std::pair<int, int> putInFlight(int fd) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {-1, -1};
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    if (::sendmsg(pair[0], &message, MSG_NOSIGNAL) != 1) {
        ::close(pair[0]);
        ::close(pair[1]);
        return {-1, -1};
    }
    ::close(fd);
    return {pair[0], pair[1]};
}

}  // namespace muvelo::testsupport
