#pragma once

// Where the body of a request the local inbound forwards ends, in the bytes that follow its head:
// nothing, a declared length, or a chunked body with its trailer section. Bytes past the end belong
// to a request the client pipelined; they never reach the server as part of this one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace muvelo::platform::capture {

class InboundRequestBody {
public:
    // Bounds what a chunk-size line (with its extensions) and the trailer section may take.
    static constexpr std::size_t maximumLine = 4096;
    static constexpr std::size_t maximumTrailer = 16 * 1024;

    static InboundRequestBody length(std::uint64_t size);
    static InboundRequestBody chunked();

    // How many of the `size` bytes that follow what was taken so far still belong to the body (a
    // prefix of them). Taking stops at the body's end, and at the first byte that breaks its framing.
    std::size_t take(const std::uint8_t* data, std::size_t size);

    bool ended() const noexcept { return state_ == State::ended; }
    bool malformed() const noexcept { return state_ == State::malformed; }

private:
    enum class State { counted, size, extension, sizeLF, data, dataCR, dataLF, trailerLine, trailerLF, ended, malformed };

    // Takes one byte of the framing (not chunk data); false once it is malformed.
    bool frame(std::uint8_t byte);

    State state_ = State::ended;
    std::uint64_t remaining_ = 0;
    std::size_t digits_ = 0, lineBytes_ = 0, trailerBytes_ = 0;
    // The trailer field line being read, bounded by maximumTrailer.
    std::string line_;
};

} // namespace muvelo::platform::capture
