#pragma once

// The gRPC "gun" tunnel's wire pieces: each chunk travels as one length-prefixed gRPC message whose
// protobuf body holds it in field 1; the service path of the call; the reader that takes messages off the
// received bytes; and the error of the transport.

#include "platform/foundation/Bytes.h"
#include "platform/foundation/Error.h"
#include "shared/protocols/http2/HPACK.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class GRPCError : public Error {
public:
    enum class Case { httpStatus, notGRPC, status, malformedMessage, missingStatus, unanswered };

    static GRPCError httpStatus(int64_t status);
    static GRPCError notGRPC(std::optional<std::string> contentType);
    static GRPCError status(int64_t code, std::string message);
    static GRPCError malformedMessage(std::string text);
    static GRPCError missingStatus();
    // No response head within `seconds` of the call's first message.
    static GRPCError unanswered(int64_t seconds);

    Case kind() const noexcept { return case_; }
    int64_t code() const noexcept { return code_; }
    const std::optional<std::string>& text() const noexcept { return text_; }

    friend bool operator==(const GRPCError& a, const GRPCError& b) {
        return a.case_ == b.case_ && a.code_ == b.code_ && a.text_ == b.text_;
    }

private:
    GRPCError(Case kind, int64_t code, std::optional<std::string> text, std::string description);

    Case case_;
    int64_t code_;
    std::optional<std::string> text_;
};

namespace grpcgun {

inline constexpr std::size_t largestMessage = 4194304;

// One message: 0, the body's length (4 bytes, big-endian), then 0x0A, varint(length) and the payload.
Bytes frameMessage(std::span<const uint8_t> payload);
// The ":path" of the call, or none when the (already trimmed) name makes none.
std::optional<std::string> servicePath(std::string_view name, bool multiMode);
// Every field-1 byte string of the body in order; other fields skipped. Throws malformedMessage.
Bytes decodeField1(std::span<const uint8_t> body);
// The first field named exactly `name`.
const std::string* headerValue(const std::vector<HTTP2HeaderField>& fields, std::string_view name);
// Judges a grpc-status (and grpc-message): none for 0, else missingStatus or status.
std::optional<GRPCError> trailerVerdict(const std::vector<HTTP2HeaderField>& fields);
// Throws httpStatus, notGRPC, or the verdict of a trailers-only answer; true when that verdict said 0.
bool checkResponseHead(const std::vector<HTTP2HeaderField>& fields);

} // namespace grpcgun

class GRPCGunReader {
public:
    void append(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    // The payload of the next complete message; none while none is complete. Throws malformedMessage.
    std::optional<Bytes> next();
    bool isEmpty() const noexcept { return buffer_.empty(); }

private:
    Bytes buffer_;
};

} // namespace muvelo
