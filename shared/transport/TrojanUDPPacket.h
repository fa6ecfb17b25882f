#pragma once

// Trojan UDP packets: address, port, payload length, CR LF and the payload. Outgoing packets name the
// datagram's destination, incoming ones its source.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace muvelo {

struct TrojanUDPPacket {
    static constexpr std::size_t maximumPayload = 8192;

    // Throws TrojanError (requestTooLong, datagramTooLarge).
    static Bytes encode(const Bytes& payload, std::string_view host, std::uint16_t port);

    struct NeedsMore {
        // How many bytes the buffer must hold at least before measuring again.
        std::size_t atLeast = 0;
        friend bool operator==(const NeedsMore&, const NeedsMore&) = default;
    };
    struct Malformed {
        std::string detail;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    // More bytes needed, the total length of the first packet, or why the bytes are no packet.
    using Measure = std::variant<NeedsMore, std::size_t, Malformed>;
    static Measure measure(const Bytes& bytes);

    struct Decoded {
        Bytes payload;
        std::string host;
        std::uint16_t port = 0;
        friend bool operator==(const Decoded&, const Decoded&) = default;
    };
    // The bytes of exactly one packet; throws TrojanError malformedPacket.
    static Decoded decode(const Bytes& bytes);
};

} // namespace muvelo
