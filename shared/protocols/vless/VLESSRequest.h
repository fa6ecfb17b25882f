#pragma once

// The byte forms of VLESS that carry no state: the addons a flow puts in the request header, the length
// of the server's response header, and the length framing of datagrams under the udp command. The VLESS
// layer assembles the request header itself, as only it can encode the destination.

#include "platform/foundation/Bytes.h"
#include "shared/options/VLESSOptions.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace muvelo {

struct VLESSRequest {
    // The command byte of the request header.
    enum class Command : uint8_t { tcp = 1, udp = 2, mux = 3 };
    static std::optional<Command> commandFromByte(uint8_t byte);

    static constexpr uint8_t version = 0;
    static constexpr std::size_t maximumDatagram = 8192;

    // None for flow none; the protocol-buffers message naming the flow for vision.
    static Bytes addons(VLESSFlow flow);

    // None while more bytes are needed, else the response header's length (version, addons length and the
    // addons). Throws VLESSError badReply when the version is not 0.
    static std::optional<std::size_t> responseHeaderLength(const Bytes& received);

    // The payload behind its 2-byte length; throws VLESSError datagramTooLarge above 8192 bytes.
    static Bytes frameDatagram(const Bytes& payload);
    // The whole frames at the front of `buffer`, in order, taken out of it; a partial frame stays.
    static std::vector<Bytes> splitDatagrams(Bytes& buffer);
};

} // namespace muvelo
