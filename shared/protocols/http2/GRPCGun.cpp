#include "shared/protocols/http2/GRPCGun.h"

#include "shared/options/OptionText.h"

#include <algorithm>
#include <cctype>

namespace muvelo {

namespace {

bool pathCharacterAllowed(unsigned char c) {
    return std::isalnum(c) || std::string_view("-_.~$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escaped(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80 && pathCharacterAllowed(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

std::vector<std::string_view> pieces(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Varint of at most ten bytes at `position` (advanced).
uint64_t readVarint(std::span<const uint8_t> body, std::size_t& position) {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (position >= body.size()) throw GRPCError::malformedMessage("a varint cut short");
        const uint8_t byte = body[position++];
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80)) return value;
    }
    throw GRPCError::malformedMessage(position >= body.size() ? "a varint cut short" : "a varint over 64 bits");
}

void appendVarint(Bytes& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

} // namespace

GRPCError::GRPCError(Case kind, int64_t code, std::optional<std::string> text, std::string description)
    : Error(std::move(description)), case_(kind), code_(code), text_(std::move(text)) {}

GRPCError GRPCError::httpStatus(int64_t status) {
    return GRPCError(Case::httpStatus, status, std::nullopt,
                     "gRPC: the server answered with HTTP status " + std::to_string(status) + ", not a gRPC call");
}
GRPCError GRPCError::notGRPC(std::optional<std::string> contentType) {
    const std::string what = contentType ? "content type \"" + *contentType + "\"" : std::string("no content type");
    std::string description = "gRPC: the server's answer is not gRPC (" + what + ")";
    return GRPCError(Case::notGRPC, 0, std::move(contentType), std::move(description));
}
GRPCError GRPCError::status(int64_t code, std::string message) {
    std::string description = "gRPC: the server ended the call with status " + std::to_string(code);
    if (!message.empty()) description += ": " + message;
    return GRPCError(Case::status, code, std::move(message), std::move(description));
}
GRPCError GRPCError::malformedMessage(std::string text) {
    std::string description = "gRPC: " + text;
    return GRPCError(Case::malformedMessage, 0, std::move(text), std::move(description));
}
GRPCError GRPCError::missingStatus() {
    return GRPCError(Case::missingStatus, 0, std::nullopt, "gRPC: the call ended without a status from the server");
}
GRPCError GRPCError::unanswered(int64_t seconds) {
    return GRPCError(Case::unanswered, seconds, std::nullopt,
                     "gRPC: the server did not answer the call within " + std::to_string(seconds) + " s");
}

namespace grpcgun {

Bytes frameMessage(std::span<const uint8_t> payload) {
    Bytes body = {0x0A};
    appendVarint(body, payload.size());
    body.insert(body.end(), payload.begin(), payload.end());
    const auto length = static_cast<uint32_t>(body.size());
    Bytes message = {0, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                     static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

std::optional<std::string> servicePath(std::string_view name, bool multiMode) {
    if (name.empty()) name = "GunService";
    if (name.front() != '/') return "/" + escaped(name) + "/" + (multiMode ? "TunMulti" : "Tun");
    const std::size_t last = name.rfind('/');
    if (last == 0) return std::nullopt;
    const std::string_view service = name.substr(1, last - 1);
    const std::vector<std::string_view> methods = pieces(name.substr(last + 1), '|');
    if (methods.front().empty() || service.empty()) return std::nullopt;
    std::string_view method = methods.front();
    if (multiMode && methods.size() >= 2 && !methods[1].empty()) method = methods[1];
    std::string path;
    for (const auto piece : pieces(service, '/')) path += "/" + escaped(piece);
    return path + "/" + escaped(method);
}

Bytes decodeField1(std::span<const uint8_t> body) {
    Bytes out;
    std::size_t position = 0;
    while (position < body.size()) {
        const uint64_t tag = readVarint(body, position);
        const auto skip = [&](std::size_t count) {
            if (body.size() - position < count) throw GRPCError::malformedMessage("a protobuf field cut short");
            position += count;
        };
        switch (tag & 7) {
        case 0: readVarint(body, position); break;
        case 1: skip(8); break;
        case 5: skip(4); break;
        case 2: {
            const uint64_t length = readVarint(body, position);
            const std::size_t remaining = body.size() - position;
            if (length > remaining)
                throw GRPCError::malformedMessage("a field of " + std::to_string(length) + " bytes in " +
                                                  std::to_string(remaining));
            if (tag == 0x0A) out.insert(out.end(), body.begin() + position, body.begin() + position + length);
            position += length;
            break;
        }
        default: throw GRPCError::malformedMessage("protobuf wire type " + std::to_string(tag & 7));
        }
    }
    return out;
}

const std::string* headerValue(const std::vector<HTTP2HeaderField>& fields, std::string_view name) {
    for (const auto& field : fields)
        if (field.name == name) return &field.value;
    return nullptr;
}

std::optional<GRPCError> trailerVerdict(const std::vector<HTTP2HeaderField>& fields) {
    const std::string* status = headerValue(fields, "grpc-status");
    const std::optional<int64_t> code = status ? optiontext::parseDecimal(*status) : std::nullopt;
    if (!code) return GRPCError::missingStatus();
    if (*code == 0) return std::nullopt;
    const std::string* message = headerValue(fields, "grpc-message");
    std::string text;
    if (message) text = optiontext::percentDecoded(*message).value_or(*message);
    return GRPCError::status(*code, std::move(text));
}

bool checkResponseHead(const std::vector<HTTP2HeaderField>& fields) {
    const std::string* status = headerValue(fields, ":status");
    if (!status || *status != "200") {
        const std::optional<int64_t> number = status ? optiontext::parseDecimal(*status) : std::nullopt;
        throw GRPCError::httpStatus(number.value_or(0));
    }
    const std::string* type = headerValue(fields, "content-type");
    std::string lowered = type ? *type : std::string();
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!type || !lowered.starts_with("application/grpc"))
        throw GRPCError::notGRPC(type ? std::optional<std::string>(*type) : std::nullopt);
    if (!headerValue(fields, "grpc-status")) return false;
    if (auto verdict = trailerVerdict(fields)) throw *verdict;
    return true;
}

} // namespace grpcgun

std::optional<Bytes> GRPCGunReader::next() {
    if (buffer_.size() < 5) return std::nullopt;
    if (buffer_[0] != 0) throw GRPCError::malformedMessage("a compressed message, never asked for");
    const std::size_t length = static_cast<std::size_t>(buffer_[1]) << 24 | static_cast<std::size_t>(buffer_[2]) << 16 |
                               static_cast<std::size_t>(buffer_[3]) << 8 | buffer_[4];
    if (length > grpcgun::largestMessage)
        throw GRPCError::malformedMessage("a message of " + std::to_string(length) + " bytes, over " +
                                          std::to_string(grpcgun::largestMessage));
    if (buffer_.size() < length + 5) return std::nullopt;
    Bytes payload = grpcgun::decodeField1(std::span<const uint8_t>(buffer_).subspan(5, length));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length + 5));
    return payload;
}

} // namespace muvelo
