/*
 * Sends one datagram by building the socket address that sendto expects, with the family chosen by
 * the address length alone; any other length fails before a system call is made.
 */
#include "platform/system/DatagramSend.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace muvelo::platform::system {

long sendDatagram(int descriptor, const std::vector<std::uint8_t>& address, std::uint16_t port, const void* data,
                  std::size_t size) {
    if (address.size() == 4) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        // The port needs converting to network order, while the address bytes already have it and
        // are copied unchanged.
        in.sin_port = htons(port);
        std::memcpy(&in.sin_addr, address.data(), 4);
        return ::sendto(descriptor, data, size, 0, reinterpret_cast<const sockaddr*>(&in), sizeof in);
    }
    if (address.size() == 16) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, address.data(), 16);
        return ::sendto(descriptor, data, size, 0, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
    errno = EAFNOSUPPORT;
    return -1;
}

} // namespace muvelo::platform::system
