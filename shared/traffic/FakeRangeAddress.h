#pragma once

// Whether a DNS server's address is a fake address of other software: one of 198.18.0.0/15 that this
// extension did not hand out (neither its virtual DNS address nor, while it answers with fake
// addresses, its own pool 198.19.0.0/16). DNS sent to such a server is passed through as addressed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo {

// A dotted IPv4 address, white space and line breaks around it ignored, in host byte order.
std::optional<std::uint32_t> parseIPv4HostOrder(std::string_view text);

bool isForeignFakeIPAddress(std::string_view destination, std::string_view virtualDNSAddress, bool ownPoolInUse);

} // namespace muvelo
