#include "shared/transport/ProxyAddressCodec.h"

#include "shared/runtime/UTF8Text.h"

#include <arpa/inet.h>

#include <cstdio>

namespace muvelo {
namespace {

struct AddressTypeBytes {
    uint8_t ipv4;
    uint8_t name;
    uint8_t ipv6;
};

AddressTypeBytes addressTypeBytes(ProxyAddressStyle style) {
    switch (style) {
    case ProxyAddressStyle::socks: return {0x01, 0x03, 0x04};
    case ProxyAddressStyle::v2ray: return {0x01, 0x02, 0x03};
    case ProxyAddressStyle::tuic: return {0x01, 0x00, 0x02};
    case ProxyAddressStyle::udpOverTCP: return {0x00, 0x02, 0x01};
    }
    return {0x01, 0x03, 0x04};
}

} // namespace

std::optional<Bytes> encodeProxyAddress(std::string_view host, ProxyAddressStyle style) {
    const AddressTypeBytes types = addressTypeBytes(style);
    const std::string text(host);
    unsigned char address[16];
    Bytes out;
    if (inet_pton(AF_INET, text.c_str(), address) == 1) {
        out.push_back(types.ipv4);
        out.insert(out.end(), address, address + 4);
        return out;
    }
    if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
        out.push_back(types.ipv6);
        out.insert(out.end(), address, address + 16);
        return out;
    }
    if (host.size() > 255) return std::nullopt;
    out.reserve(host.size() + 2);
    out.push_back(types.name);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    return out;
}

std::optional<DecodedProxyAddress> decodeProxyAddress(const Bytes& bytes, std::ptrdiff_t offset,
                                                      ProxyAddressStyle style) {
    if (offset < 0 || static_cast<std::size_t>(offset) >= bytes.size()) return std::nullopt;
    const std::size_t o = static_cast<std::size_t>(offset);
    const std::size_t n = bytes.size();
    const AddressTypeBytes types = addressTypeBytes(style);
    const uint8_t type = bytes[o];
    if (type == types.ipv4) {
        if (o + 5 > n) return std::nullopt;
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[o + 1], bytes[o + 2], bytes[o + 3], bytes[o + 4]);
        return DecodedProxyAddress{text, 5, true};
    }
    if (type == types.name) {
        if (o + 1 >= n) return std::nullopt;
        const std::size_t length = bytes[o + 1];
        if (o + 2 + length > n) return std::nullopt;
        std::optional<std::string> name = decodeUTF8(std::span<const uint8_t>(bytes.data() + o + 2, length));
        const bool valid = name.has_value();
        return DecodedProxyAddress{valid ? std::move(*name) : std::string(), length + 2, valid};
    }
    if (type == types.ipv6) {
        if (o + 17 > n) return std::nullopt;
        std::string text;
        for (int group = 0; group < 8; ++group) {
            const unsigned value = (unsigned(bytes[o + 1 + 2 * group]) << 8) | bytes[o + 2 + 2 * group];
            char piece[8];
            std::snprintf(piece, sizeof piece, "%x", value);
            if (group) text += ':';
            text += piece;
        }
        return DecodedProxyAddress{std::move(text), 17, true};
    }
    return std::nullopt;
}

std::optional<Bytes> makeSOCKS5PasswordAuthRequest(std::string_view username, std::string_view password) {
    if (username.size() > 255 || password.size() > 255) return std::nullopt;
    Bytes out;
    out.reserve(3 + username.size() + password.size());
    out.push_back(0x01);
    out.push_back(static_cast<uint8_t>(username.size()));
    out.insert(out.end(), username.begin(), username.end());
    out.push_back(static_cast<uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

} // namespace muvelo
