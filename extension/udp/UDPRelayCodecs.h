#pragma once

// The codecs of relays that carry datagrams inside one proxied stream: one VLESS or VMess destination
// named when the stream opened, XUDP frames that name each destination, and Trojan UDP packets.
// Each is pure: one value serves every datagram of its tunnel.

#include "extension/udp/UDPRelayTunnel.h"
#include "shared/model/ProxyType.h"

#include <cstdint>
#include <string>

namespace muvelo {

// The stream was opened for `host`:`port`; payloads travel bare and every reply comes from there.
class SingleDestinationRelayCodec final : public UDPRelayCodec {
public:
    SingleDestinationRelayCodec(ProxyType type, std::string host, std::uint16_t port)
        : type_(type), host_(std::move(host)), port_(port) {}
    // Throws VLESSError or VMessError datagramTooLarge for a payload one packet or chunk cannot hold.
    Bytes encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) override;
    RelayedDatagram decapsulate(const Bytes& message) override;

private:
    ProxyType type_;
    std::string host_;
    std::uint16_t port_;
};

// XUDP frames on one stream that carries any number of destinations; `firstHost`:`firstPort` is the
// destination the relay was opened for, the source of replies whose frame names none.
class XUDPRelayCodec final : public UDPRelayCodec {
public:
    XUDPRelayCodec(std::string firstHost, std::uint16_t firstPort)
        : firstHost_(std::move(firstHost)), firstPort_(firstPort) {}
    Bytes encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) override;
    RelayedDatagram decapsulate(const Bytes& message) override;

private:
    std::string firstHost_;
    std::uint16_t firstPort_;
};

class TrojanUDPRelayCodec final : public UDPRelayCodec {
public:
    Bytes encapsulate(const Bytes& payload, const std::string& host, std::uint16_t port) override;
    RelayedDatagram decapsulate(const Bytes& message) override;
};

} // namespace muvelo
