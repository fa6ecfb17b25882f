#pragma once

// Datagrams carried over one stream: a request header once at the start (connect flag, destination in
// the SOCKS address form, port), then in both directions packets of address (types 0 IPv4, 1 IPv6,
// 2 name), port, a 2-byte length and the payload. The reader cuts a received stream back into datagrams.

#include "platform/foundation/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace muvelo {

struct UDPOverTCP {
    // Address (at most a 255-byte name), port, length, payload.
    static constexpr std::size_t maxPayloadSize = 65535;
    static constexpr std::size_t maxPacketSize = 2 + 255 + 2 + 2 + maxPayloadSize;

    // None when the host cannot be written as an address.
    static std::optional<Bytes> requestHeader(bool connect, std::string_view host, std::uint16_t port);
    // None for a payload over 65535 bytes or a host that cannot be written as an address.
    static std::optional<Bytes> encodePacket(std::span<const std::uint8_t> payload, std::string_view host,
                                             std::uint16_t port);

    struct Datagram {
        Bytes payload;
        std::string host;  // dotted IPv4, IPv6 text, or the name as sent
        std::uint16_t port = 0;
        friend bool operator==(const Datagram&, const Datagram&) = default;
    };

    struct Next {
        enum class Status { datagram, needMore, unreadable };
        Status status = Status::needMore;
        Datagram datagram;  // for datagram only
    };

    // Holds at most one incomplete packet beyond the chunk last appended: every call of next() that
    // answers a datagram consumes it, so a caller that drains after each append keeps the buffer under
    // its chunk size plus maxPacketSize.
    class PacketReader {
    public:
        void append(std::span<const std::uint8_t> chunk);
        // Call until it answers needMore or unreadable. Once unreadable, the stream cannot be read on:
        // every later call answers unreadable too.
        Next next();
        std::size_t buffered() const { return buffer_.size() - consumed_; }

    private:
        Bytes buffer_;
        std::size_t consumed_ = 0;
        bool unreadable_ = false;
    };
};

} // namespace muvelo
