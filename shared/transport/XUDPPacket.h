#pragma once

// XUDP frames (Mux.Cool frames of UDP sessions): the frames a VLESS or VMess UDP relay writes, each
// naming its destination, and the frames it reads back, each naming its source.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace muvelo {

struct XUDPPacket {
    enum class Status : std::uint8_t { new_ = 1, keep = 2, end = 3, keepAlive = 4 };

    struct Source {
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const Source&, const Source&) = default;
    };
    struct Frame {
        Status status = Status::keep;
        std::optional<Source> source;
        Bytes payload;
        friend bool operator==(const Frame&, const Frame&) = default;
    };

    static constexpr std::size_t maximumPayload = 8192;
    static constexpr std::size_t maximumMetadata = 512;
    static constexpr std::size_t globalIDSize = 8;

    // The frame that opens a relay to its first destination; throws XUDPError (addressTooLong, or
    // malformedFrame for a global ID of other than 8 bytes).
    static Bytes newFrame(std::string_view host, std::uint16_t port, const Bytes& globalID);
    // One datagram to the destination; throws XUDPError (datagramTooLarge, addressTooLong).
    static Bytes datagramFrame(const Bytes& payload, std::string_view host, std::uint16_t port);

    struct NeedsMore {
        friend bool operator==(const NeedsMore&, const NeedsMore&) = default;
    };
    struct Malformed {
        std::string detail;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    // More bytes needed, the length of the first frame, or why the bytes are no frame.
    using Length = std::variant<NeedsMore, std::size_t, Malformed>;
    static Length frameLength(const Bytes& bytes);

    // The bytes of exactly one frame; throws XUDPError malformedFrame.
    static Frame decode(const Bytes& bytes);
};

} // namespace muvelo
