#pragma once

#include "platform/foundation/Bytes.h"
#include "platform/foundation/UUID.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::provider::wire {

// The control socket's frames: a 32-bit big-endian length, then that many bytes of JSON. The largest
// real messages (a saved configuration with its startup configuration, a provider message) stay far
// below 8 MiB; anything longer ends the connection.
inline constexpr std::size_t maximumFrame = 8u << 20;
// Once a request this large has been handled, the memory it freed is handed back to the system.
inline constexpr std::size_t largeFrame = 1u << 20;

enum class FrameRead { frame, closed, failed, tooLarge };

// Blocking reads and writes for the clients. The body is kept as it arrives, so a header alone holds
// no memory.
FrameRead readFrame(int fd, std::string& frame);
bool writeFrame(int fd, const std::string& frame);
// Writes bytes that are already a whole frame (header included).
bool writeFramed(int fd, std::string_view data);
// The frame's bytes: header and body.
std::string framed(std::string_view body);

// The provider message's request and reply, framed, built straight into one buffer: the same bytes as
// the JSON objects {"configuration","data","id","op":"tunnel.message"} and {"data","id","ok":true}
// written compactly (keys in order), without a tree built, written out and copied into a frame for
// each message. `idJSON` is the request's "id" as JSON text.
std::string providerMessageRequestFrame(std::uint64_t id, const UUID& configuration, const Bytes& message);
std::string providerMessageReplyFrame(std::string_view idJSON, const std::optional<Bytes>& data);

// A reply body exactly as providerMessageReplyFrame writes it for a numeric id, read without a JSON
// parser: the reply the app waits for most. Anything else (an error, an event, other spacing, an
// escape in the data) gives none and is for the general parser. `data` points into `body`.
struct ProviderMessageReply {
    std::uint64_t id = 0;
    std::optional<std::string_view> data;
};
std::optional<ProviderMessageReply> readProviderMessageReply(std::string_view body);

// Collects frames from bytes as they arrive. A buffer that grows is zeroed before it is let go: frames
// may hold start options.
class FrameAssembler {
public:
    enum class Status { needMore, frame, tooLarge };

    FrameAssembler() = default;
    FrameAssembler(const FrameAssembler&) = delete;
    FrameAssembler& operator=(const FrameAssembler&) = delete;
    ~FrameAssembler();

    // Takes bytes from the front of `data` until a frame is complete (moved to `frame`) or `data` is used
    // up. After tooLarge the assembler takes nothing more.
    Status consume(std::string_view& data, std::string& frame);
    // Some bytes of a frame came and the frame is not complete yet.
    bool inProgress() const noexcept { return headerBytes_ > 0; }
    // How many more bytes the current frame needs (its header first).
    std::size_t wanted() const noexcept {
        return headerBytes_ < sizeof header_ ? sizeof header_ - headerBytes_ : length_ - body_.size();
    }

private:
    unsigned char header_[4] = {};
    std::size_t headerBytes_ = 0;
    std::size_t length_ = 0;
    std::string body_;
    bool failed_ = false;
};

} // namespace muvelo::platform::provider::wire
