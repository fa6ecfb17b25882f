#pragma once

// WebSocket frames: the client's masked frames and the incremental reader of the server's frames.

#include "platform/foundation/Bytes.h"
#include "shared/protocols/stream/WebSocketError.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace muvelo {

enum class WebSocketOpcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// One final, masked client frame.
Bytes encodeWebSocketFrame(std::span<const uint8_t> payload, WebSocketOpcode opcode, std::array<uint8_t, 4> maskKey);

// Data payloads are handed on as they arrive, however long the frame: between two calls the reader keeps
// at most an incomplete frame header and one control frame's payload.
class WebSocketFrameReader {
public:
    static constexpr std::size_t controlPayloadLimit = 125;

    struct Data {
        Bytes bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    struct Ping {
        Bytes bytes;
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Close {
        std::optional<uint16_t> code;
        friend bool operator==(const Close&, const Close&) = default;
    };
    using Event = std::variant<Data, Ping, Close>;

    // The events the bytes complete, in order; nothing once a close was read. Throws WebSocketError
    // malformedFrame, after which the reader is not to be used again.
    std::vector<Event> feed(std::span<const uint8_t> bytes);
    // The same read where the bytes stand, without a buffer per frame: the data payloads of the frames in
    // `bytes` from `from` on are unmasked and moved down to start at `from`, and the end of them is
    // returned (bytes past it are the reader's no longer); the control frames' events are appended to
    // `controls`. The data comes before any control event only within what one call reads.
    std::size_t feedInPlace(Bytes& bytes, std::size_t from, std::vector<Event>& controls);

    bool isClosed() const noexcept { return closed_; }
    // Part of a frame (its header or payload) has been read and the rest has not.
    bool isInsideFrame() const noexcept { return !closed_ && (frame_.has_value() || !buffer_.empty()); }

private:
    struct Frame {
        WebSocketOpcode opcode = WebSocketOpcode::binary;
        std::optional<std::array<uint8_t, 4>> maskKey;
        uint64_t remaining = 0;
        uint8_t maskPhase = 0;
        Bytes control;
    };

    // Consumes one frame header from the front of `bytes` when it is all there; returns its length, or 0.
    std::size_t readHeader(std::span<const uint8_t> bytes);
    // Reads the frames of `input` from `position` on, unmasking where they stand: each data payload
    // piece goes to `onData`, control events to `events`; `position` ends at what is left unread.
    template <class OnData>
    void parse(std::span<uint8_t> input, std::size_t& position, std::vector<Event>& events, OnData&& onData);

    Bytes buffer_;
    std::optional<Frame> frame_;
    bool closed_ = false;
};

} // namespace muvelo
