#pragma once

// The address part (type byte, then IPv4, IPv6 or a length-prefixed name) that proxy protocols put in
// front of their ports, in the four type-byte styles, and the RFC 1929 username/password request.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

enum class ProxyAddressStyle : uint8_t { socks = 0, v2ray = 1, tuic = 2, udpOverTCP = 3 };

struct DecodedProxyAddress {
    std::string host;
    // Bytes the address takes, type byte included.
    std::size_t size = 0;
    // False when a name's bytes are not UTF-8; `host` is then empty.
    bool validText = true;
    friend bool operator==(const DecodedProxyAddress&, const DecodedProxyAddress&) = default;
};

// None for a name over 255 UTF-8 bytes.
std::optional<Bytes> encodeProxyAddress(std::string_view host, ProxyAddressStyle style);
// None for an offset outside the bytes, a type byte the style does not define, or bytes cut short.
std::optional<DecodedProxyAddress> decodeProxyAddress(const Bytes& bytes, std::ptrdiff_t offset,
                                                      ProxyAddressStyle style);
// None when either text is over 255 UTF-8 bytes.
std::optional<Bytes> makeSOCKS5PasswordAuthRequest(std::string_view username, std::string_view password);

} // namespace muvelo
