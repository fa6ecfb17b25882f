#pragma once

// XHTTP's own HTTP/1.1: the request head it writes, the chunks of a request body of unknown length, and
// the reader of the responses that come back on one connection, strictly one after another. The reader
// bounds what it keeps while a line break is missing: a response head to 64 KiB, a chunk-size or trailer
// line to 1 KiB.

#include "platform/foundation/Bytes.h"
#include "shared/protocols/xhttp/XHTTPRequests.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace muvelo {

// Request line, "Host: " with the authority, the fields but those the head writes itself, the length
// line (or chunked coding), and "Connection: close" unless the connection is kept alive.
Bytes xhttpHTTP1RequestHead(const XHTTPRequestHead& head, bool chunked, bool keepAlive);
// One chunk of a chunked body: the size in lower-case hexadecimal, CR LF, the bytes, CR LF.
Bytes xhttpHTTP1Chunk(const Bytes& bytes);
// The zero-size last chunk, without trailers.
Bytes xhttpHTTP1LastChunk();

class XHTTPHTTP1ResponseReader {
public:
    static constexpr std::size_t headLimit = 65536;
    static constexpr std::size_t lineLimit = 1024;

    struct Status {
        int64_t code = 0;
    };
    struct Body {
        Bytes bytes;
    };
    struct End {};
    using Event = std::variant<Status, Body, End>;

    void append(std::span<const uint8_t> bytes);

    // The next event of the response being read: its final status (interim ones are dropped), a piece of
    // its body, its end; none until more bytes come. Throws XHTTPError connectionClosed naming what did
    // not read; the connection is useless afterwards.
    std::optional<Event> next();

    // Between responses: nothing of a response has been read yet.
    bool betweenResponses() const { return std::holds_alternative<std::monostate>(body_); }
    // The body being read lasts until the server closes the connection.
    bool readsToEnd() const { return std::holds_alternative<ToEnd>(body_); }
    // The server closed while such a body was being read: the response ends.
    void endAtClose() { body_ = std::monostate{}; }

private:
    struct Length {
        int64_t remaining;
    };
    struct ToEnd {};
    enum class ChunkState { size, data, dataEnd, trailers };
    struct Chunked {
        ChunkState state = ChunkState::size;
        int64_t remaining = 0;
    };

    std::optional<Event> head();
    std::optional<Event> bodyStep();
    // The line up to the next CR LF, taken from the buffer; none while it is incomplete.
    std::optional<std::string> line(const char* tooLong);
    Bytes take(int64_t most);

    Bytes buffer_;
    std::variant<std::monostate, Length, Chunked, ToEnd> body_;
};

} // namespace muvelo
