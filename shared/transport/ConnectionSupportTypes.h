#pragma once

// Small values that travel between the connector, the TCP flow handler and the UDP datagram pump.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

struct ProxyProfileDTO;
namespace platform::net {
class Connection;
}

// Whether a UDP flow's datagrams share one proxy relay or take one relay per destination.
struct UDPRelayKey {
    enum class Kind { destination, shared };
    Kind kind = Kind::shared;
    std::string host;  // lower case; only for `destination`
    uint16_t port = 0;

    static UDPRelayKey destination(std::string_view host, uint16_t port);
    static UDPRelayKey shared() { return {}; }
    // Per destination for VMess and VLESS without XUDP, whose relay carries one destination only.
    static UDPRelayKey forProfile(const ProxyProfileDTO& profile, std::string_view host, uint16_t port);

    friend bool operator==(const UDPRelayKey& a, const UDPRelayKey& b) {
        if (a.kind != b.kind) return false;
        return a.kind == Kind::shared || (a.host == b.host && a.port == b.port);
    }
};

// One Trojan request: the established connection to the server and what to ask of it.
class TrojanClient final {
public:
    TrojanClient(std::shared_ptr<platform::net::Connection> connection, std::string targetHost, uint16_t targetPort,
                 std::optional<std::string> password)
        : connection(std::move(connection)), targetHost(std::move(targetHost)), targetPort(targetPort),
          password(std::move(password)) {}

    std::shared_ptr<platform::net::Connection> connection;
    std::string targetHost;
    uint16_t targetPort;
    std::optional<std::string> password;
};

} // namespace muvelo

template <>
struct std::hash<muvelo::UDPRelayKey> {
    std::size_t operator()(const muvelo::UDPRelayKey& key) const noexcept;
};
