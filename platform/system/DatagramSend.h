#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace muvelo::platform::system {

// One datagram from an open socket to an IP address (4 bytes for IPv4, 16 for IPv6, network order)
// and a port (host order), with no flags. The bytes sent, or -1 with errno set (EAFNOSUPPORT for an
// address of any other length).
long sendDatagram(int descriptor, const std::vector<std::uint8_t>& address, std::uint16_t port, const void* data,
                  std::size_t size);

} // namespace muvelo::platform::system
