#pragma once

// TUIC version 5 commands: Authenticate, Connect, Packet, Dissociate and Heartbeat, with the TUIC
// address form. Multi-byte integers are big-endian.

#include "platform/foundation/Bytes.h"
#include "shared/options/TUICOptions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

struct TUICEndpoint {
    std::string host;  // a name, or an IPv4 or IPv6 literal
    uint16_t port = 0;

    friend bool operator==(const TUICEndpoint&, const TUICEndpoint&) = default;

    // The address with its port; none for a name of 256 bytes or more.
    static std::optional<Bytes> encode(const std::string& host, uint16_t port);
};

struct TUICPacket {
    static constexpr std::size_t headerSize = 10;  // before the address

    uint16_t associationID = 0;
    uint16_t packetID = 0;
    uint8_t fragmentCount = 1;
    uint8_t fragmentIndex = 0;
    std::optional<TUICEndpoint> endpoint;  // in fragment 0 only
    Bytes payload;

    friend bool operator==(const TUICPacket&, const TUICPacket&) = default;

    // None for a payload over 65,535 bytes or an endpoint that cannot be encoded.
    std::optional<Bytes> encode() const;
    // Throws TUICError::malformedPacket.
    static TUICPacket parse(std::span<const uint8_t> received);
};

// The Packet commands of one datagram: whole in `quic` mode (up to 65,535 bytes), fragmented to
// `maxDatagramSize` in `native` mode (up to 255 fragments). Throws TUICError destinationNameTooLong or
// datagramTooLarge.
std::vector<TUICPacket> makeTUICPackets(std::span<const uint8_t> payload, const std::string& host, uint16_t port,
                                        uint16_t associationID, uint16_t packetID, int64_t maxDatagramSize,
                                        TUICOptions::UDPRelayMode mode);

// Joins the fragments of one datagram at a time; a fragment of another datagram starts over.
class TUICDefragmenter {
public:
    struct Datagram {
        Bytes payload;
        TUICEndpoint source;
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };
    std::optional<Datagram> push(TUICPacket packet);
    // The payload bytes of the one datagram being joined.
    std::size_t heldBytes() const;

private:
    uint16_t packetID_ = 0;
    std::vector<std::optional<TUICPacket>> pieces_;
    int64_t received_ = 0;
};

Bytes encodeTUICAuthenticate(std::span<const uint8_t, 16> userID, std::span<const uint8_t, 32> token);
// None when the host is a name of 256 bytes or more.
std::optional<Bytes> encodeTUICConnect(const std::string& host, uint16_t port);
Bytes encodeTUICDissociate(uint16_t associationID);
const Bytes& tuicHeartbeatCommand();

} // namespace muvelo
