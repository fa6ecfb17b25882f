/*
 * Builds and reads length-prefixed frames: two bytes of metadata length, the metadata, then, if a
 * flag bit is set, two bytes of payload length and the payload. Both builders check their own
 * argument and leave the layout to buildFrame. In the other direction frameLength measures the
 * first frame of a buffer, and decode takes a buffer holding exactly that frame. No state is kept
 * between calls, so gathering bytes and cutting them is left to the caller.
 */
#include "shared/transport/XUDPPacket.h"

#include "shared/protocols/vless/XUDPError.h"
#include "shared/transport/ProxyAddressCodec.h"

namespace muvelo {
namespace {

constexpr std::uint8_t udpNetwork = 2;
constexpr std::uint8_t dataFollows = 0x01;

void appendBigEndian16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t readBigEndian16(const Bytes& bytes, std::size_t at) {
    return (std::size_t(bytes[at]) << 8) | bytes[at + 1];
}

Bytes buildFrame(XUDPPacket::Status status, std::string_view host, std::uint16_t port, const Bytes* globalID,
                 const Bytes* payload) {
    std::optional<Bytes> address = encodeProxyAddress(host, ProxyAddressStyle::v2ray);
    if (!address) throw XUDPError::addressTooLong();
    // Offsets inside the metadata: status at 2, flags at 3, network at 4, port at 5 and the
    // address from 7. decode reads by the same offsets, so both must change together.
    Bytes metadata{0, 0, static_cast<std::uint8_t>(status), static_cast<std::uint8_t>(payload ? dataFollows : 0),
                   udpNetwork};
    appendBigEndian16(metadata, port);
    metadata.insert(metadata.end(), address->begin(), address->end());
    if (globalID) metadata.insert(metadata.end(), globalID->begin(), globalID->end());

    Bytes frame;
    frame.reserve(2 + metadata.size() + (payload ? 2 + payload->size() : 0));
    appendBigEndian16(frame, metadata.size());
    frame.insert(frame.end(), metadata.begin(), metadata.end());
    if (payload) {
        appendBigEndian16(frame, payload->size());
        frame.insert(frame.end(), payload->begin(), payload->end());
    }
    return frame;
}

} // namespace

Bytes XUDPPacket::newFrame(std::string_view host, std::uint16_t port, const Bytes& globalID) {
    if (globalID.size() != globalIDSize)
        throw XUDPError::malformedFrame("a GlobalID of " + std::to_string(globalID.size()) + " bytes");
    return buildFrame(Status::new_, host, port, &globalID, nullptr);
}

Bytes XUDPPacket::datagramFrame(const Bytes& payload, std::string_view host, std::uint16_t port) {
    // The limit also keeps the size within the two bytes buildFrame writes for it.
    if (payload.size() > maximumPayload) throw XUDPError::datagramTooLarge(static_cast<std::int64_t>(payload.size()));
    return buildFrame(Status::keep, host, port, nullptr, &payload);
}

XUDPPacket::Length XUDPPacket::frameLength(const Bytes& bytes) {
    if (bytes.size() < 2) return NeedsMore{};
    const std::size_t metadata = readBigEndian16(bytes, 0);
    // The minimum of 4 makes bytes[5] readable below: once metadata + 2 bytes are there, the
    // buffer holds at least 6.
    if (metadata < 4 || metadata > maximumMetadata)
        return Malformed{"metadata of " + std::to_string(metadata) + " bytes"};
    if (bytes.size() < metadata + 2) return NeedsMore{};
    if (!(bytes[5] & dataFollows)) return metadata + 2;
    if (bytes.size() < metadata + 4) return NeedsMore{};
    // The result may exceed bytes.size(), as the payload is not waited for: metadata of 12 and a
    // payload of 100 give 116 once 16 bytes are there. The caller must compare before cutting.
    return metadata + 4 + readBigEndian16(bytes, metadata + 2);
}

XUDPPacket::Frame XUDPPacket::decode(const Bytes& bytes) {
    const Length length = frameLength(bytes);
    if (const auto* malformed = std::get_if<Malformed>(&length)) throw XUDPError::malformedFrame(malformed->detail);
    const auto* whole = std::get_if<std::size_t>(&length);
    if (!whole || *whole != bytes.size()) throw XUDPError::malformedFrame("not one whole frame");

    const std::size_t metadataSize = readBigEndian16(bytes, 0);
    const std::uint8_t statusByte = bytes[4];
    if (statusByte < 1 || statusByte > 4) throw XUDPError::malformedFrame("status " + std::to_string(statusByte));
    Frame frame;
    frame.status = static_cast<Status>(statusByte);
    if ((frame.status == Status::new_ || frame.status == Status::keep) && metadataSize > 4) {
        // The address must lie inside the metadata: read it from the metadata alone.
        const Bytes metadata(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(metadataSize));
        std::optional<DecodedProxyAddress> address;
        // More than 7 bytes means the port at 5 and 6 and at least one address byte exist.
        if (metadata[4] == udpNetwork && metadataSize > 7)
            address = decodeProxyAddress(metadata, 7, ProxyAddressStyle::v2ray);
        if (!address || !address->validText) throw XUDPError::malformedFrame("an address that does not read");
        frame.source = Source{std::move(address->host), static_cast<std::uint16_t>(readBigEndian16(metadata, 5))};
    }
    const std::size_t dataAt = 2 + metadataSize + 2;
    if ((bytes[5] & dataFollows) && bytes.size() > dataAt)
        frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(dataAt), bytes.end());
    return frame;
}

} // namespace muvelo
