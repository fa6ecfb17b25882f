#include "platform/provider/Frames.h"

#include "platform/provider/Secure.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

namespace muvelo::platform::provider::wire {

namespace {

// Appends to `body`, growing it by doubling (at most to `limit`) and zeroing each buffer it leaves.
void appendZeroingOld(std::string& body, std::string_view data, std::size_t limit) {
    const std::size_t needed = body.size() + data.size();
    if (needed > body.capacity()) {
        std::string grown;
        grown.reserve(std::min(limit, std::max(needed, std::max<std::size_t>(body.capacity() * 2, 4096))));
        grown = body;
        secureZero(body);
        body.swap(grown);
    }
    body.append(data);
}

} // namespace

FrameAssembler::~FrameAssembler() { secureZero(body_); }

FrameAssembler::Status FrameAssembler::consume(std::string_view& data, std::string& frame) {
    if (failed_) return Status::tooLarge;
    while (headerBytes_ < sizeof header_) {
        if (data.empty()) return Status::needMore;
        header_[headerBytes_++] = static_cast<unsigned char>(data.front());
        data.remove_prefix(1);
        if (headerBytes_ == sizeof header_) {
            length_ = std::size_t(header_[0]) << 24 | std::size_t(header_[1]) << 16 | std::size_t(header_[2]) << 8 |
                      std::size_t(header_[3]);
            if (length_ > maximumFrame) {
                failed_ = true;
                return Status::tooLarge;
            }
        }
    }
    const std::size_t take = std::min(data.size(), length_ - body_.size());
    appendZeroingOld(body_, data.substr(0, take), length_);
    data.remove_prefix(take);
    if (body_.size() < length_) return Status::needMore;
    secureZero(frame);
    frame.swap(body_);
    headerBytes_ = 0;
    length_ = 0;
    return Status::frame;
}

FrameRead readFrame(int fd, std::string& frame) {
    FrameAssembler assembler;
    char buffer[16384];
    bool any = false;
    for (;;) {
        // Never past the current frame: the next frame's bytes stay in the socket.
        const std::size_t wanted = assembler.wanted();
        const ssize_t n = ::recv(fd, buffer, std::min(wanted, sizeof buffer), 0);
        if (n == 0) return any ? FrameRead::failed : FrameRead::closed;
        if (n < 0) {
            if (errno == EINTR) continue;
            return FrameRead::failed;
        }
        any = true;
        std::string_view data(buffer, static_cast<std::size_t>(n));
        const auto status = assembler.consume(data, frame);
        explicit_bzero(buffer, static_cast<std::size_t>(n));
        if (status == FrameAssembler::Status::tooLarge) return FrameRead::tooLarge;
        if (status == FrameAssembler::Status::frame) return FrameRead::frame;
    }
}

namespace {

// Starts a frame: room for the header, filled in by closeFrame once the body is whole.
std::string openFrame(std::size_t bodyEstimate) {
    std::string data;
    data.reserve(4 + bodyEstimate);
    data.assign(4, '\0');
    return data;
}

void closeFrame(std::string& data) {
    const auto length = static_cast<std::uint32_t>(data.size() - 4);
    data[0] = static_cast<char>(length >> 24);
    data[1] = static_cast<char>(length >> 16);
    data[2] = static_cast<char>(length >> 8);
    data[3] = static_cast<char>(length);
}

std::size_t base64Size(std::size_t size) { return (size + 2) / 3 * 4; }

// The text may stand for start options or a configuration: the copy is zeroed once appended.
void appendBase64(std::string& out, const Bytes& data) {
    std::string text = base64Encoded(data);
    out += text;
    secureZero(text);
}

} // namespace

std::string framed(std::string_view body) {
    std::string data = openFrame(body.size());
    data.append(body);
    closeFrame(data);
    return data;
}

std::string providerMessageRequestFrame(std::uint64_t id, const UUID& configuration, const Bytes& message) {
    const std::string number = std::to_string(id);
    std::string data = openFrame(base64Size(message.size()) + number.size() + 100);
    data += R"({"configuration":")";
    data += configuration.uuidString();
    data += R"(","data":")";
    appendBase64(data, message);
    data += R"(","id":)";
    data += number;
    data += R"(,"op":"tunnel.message"})";
    closeFrame(data);
    return data;
}

std::string providerMessageReplyFrame(std::string_view idJSON, const std::optional<Bytes>& reply) {
    std::string data = openFrame((reply ? base64Size(reply->size()) : 4) + idJSON.size() + 32);
    data += R"({"data":)";
    if (reply) {
        data += '"';
        appendBase64(data, *reply);
        data += '"';
    } else {
        data += "null";
    }
    data += R"(,"id":)";
    data += idJSON;
    data += R"(,"ok":true})";
    closeFrame(data);
    return data;
}

std::optional<ProviderMessageReply> readProviderMessageReply(std::string_view body) {
    auto take = [&body](std::string_view literal) {
        if (!body.starts_with(literal)) return false;
        body.remove_prefix(literal.size());
        return true;
    };
    ProviderMessageReply reply;
    if (!take(R"({"data":)")) return std::nullopt;
    if (!take("null")) {
        if (!take("\"")) return std::nullopt;
        // Base64's alphabet needs no escapes, so the JSON string's text is its value.
        const std::size_t end = body.find('"');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view text = body.substr(0, end);
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        });
        if (!plain) return std::nullopt;
        reply.data = text;
        body.remove_prefix(end + 1);
    }
    if (!take(R"(,"id":)")) return std::nullopt;
    const std::size_t digits = body.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
    // JSON has no leading zeros; the general parser decides what such a text is.
    if (body[0] == '0' && digits > 1) return std::nullopt;
    const auto [end, error] = std::from_chars(body.data(), body.data() + digits, reply.id);
    if (error != std::errc() || end != body.data() + digits) return std::nullopt;
    body.remove_prefix(digits);
    if (!take(R"(,"ok":true})") || !body.empty()) return std::nullopt;
    return reply;
}

bool writeFramed(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeFrame(int fd, const std::string& frame) {
    if (frame.size() > maximumFrame) return false;
    std::string data = framed(frame);
    const bool written = writeFramed(fd, data);
    // The copy may hold start options.
    secureZero(data);
    return written;
}

} // namespace muvelo::platform::provider::wire
