#include "shared/protocols/xhttp/XHTTPHTTP1Wire.h"

#include "shared/options/OptionText.h"
#include "shared/protocols/http2/LossyUTF8.h"
#include "shared/protocols/xhttp/XHTTPError.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

namespace muvelo {

namespace {

using optiontext::Blanks;

bool writtenByTheHead(const std::string& name) {
    const std::string lower = optiontext::asciiLowercased(name);
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection";
}

void appendText(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

std::string hexSize(std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[size & 0x0f]);
        size >>= 4;
    } while (size != 0);
    return text;
}

// A chunk size: hexadecimal digits only; none when it is not one or would not fit comfortably.
std::optional<int64_t> chunkSize(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || text.size() > 15 || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return static_cast<int64_t>(value);
}

[[noreturn]] void malformed(const char* text) { throw XHTTPError::connectionClosed(text); }

} // namespace

Bytes xhttpHTTP1RequestHead(const XHTTPRequestHead& head, bool chunked, bool keepAlive) {
    std::string text = head.method + " " + head.target + " HTTP/1.1\r\nHost: " + head.authority + "\r\n";
    for (const WebSocketHeader& field : head.fields)
        if (!writtenByTheHead(field.name)) text += field.name + ": " + field.value + "\r\n";
    if (head.contentLength) text += "Content-Length: " + std::to_string(*head.contentLength) + "\r\n";
    else if (chunked) text += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive) text += "Connection: close\r\n";
    text += "\r\n";
    return Bytes(text.begin(), text.end());
}

Bytes xhttpHTTP1Chunk(const Bytes& bytes) {
    Bytes out;
    out.reserve(bytes.size() + 20);
    appendText(out, hexSize(bytes.size()) + "\r\n");
    out.insert(out.end(), bytes.begin(), bytes.end());
    appendText(out, "\r\n");
    return out;
}

Bytes xhttpHTTP1LastChunk() { return Bytes{'0', '\r', '\n', '\r', '\n'}; }

void XHTTPHTTP1ResponseReader::append(std::span<const uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<XHTTPHTTP1ResponseReader::Event> XHTTPHTTP1ResponseReader::next() {
    if (betweenResponses()) return head();
    return bodyStep();
}

std::optional<XHTTPHTTP1ResponseReader::Event> XHTTPHTTP1ResponseReader::head() {
    static constexpr uint8_t end[] = {'\r', '\n', '\r', '\n'};
    static constexpr std::string_view version = "HTTP/1.";
    for (;;) {
        // A server speaking another protocol is known by its first bytes; its greeting may never hold
        // the blank line a head ends with.
        const auto start = std::find_if(buffer_.begin(), buffer_.end(), [](uint8_t byte) { return byte != ' '; });
        if (static_cast<std::size_t>(buffer_.end() - start) >= version.size() &&
            !std::equal(version.begin(), version.end(), start))
            malformed("a response that is not HTTP/1.1");
        const auto found = std::search(buffer_.begin(), buffer_.end(), std::begin(end), std::end(end));
        const auto length = static_cast<std::size_t>(found - buffer_.begin());
        if (length > headLimit || (found == buffer_.end() && buffer_.size() > headLimit + 3))
            malformed("a response head longer than 65536 bytes");
        if (found == buffer_.end()) return std::nullopt;
        const std::string text = lossyUTF8(std::span<const uint8_t>(buffer_.data(), length));
        buffer_.erase(buffer_.begin(), found + 4);

        std::vector<std::string_view> lines;
        for (std::size_t start = 0;;) {
            const std::size_t breakAt = text.find("\r\n", start);
            lines.push_back(std::string_view(text).substr(start, breakAt == std::string::npos ? std::string::npos
                                                                                              : breakAt - start));
            if (breakAt == std::string::npos) break;
            start = breakAt + 2;
        }
        // At most three parts, empty ones dropped: the reason may hold spaces.
        std::vector<std::string_view> parts;
        std::string_view rest = lines.front();
        while (!rest.empty() && parts.size() < 2) {
            const std::size_t space = rest.find(' ');
            if (space != 0) parts.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) {
                rest = {};
                break;
            }
            rest.remove_prefix(space + 1);
        }
        const std::optional<int64_t> status =
            parts.size() >= 2 && parts[0].starts_with("HTTP/1.") ? optiontext::parseDecimal(parts[1]) : std::nullopt;
        if (!status) malformed("a response that is not HTTP/1.1");
        if (*status >= 100 && *status <= 199) continue;

        std::map<std::string, std::string, std::less<>> headers;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::size_t colon = lines[i].find(':');
            if (colon == std::string_view::npos) continue;
            headers[optiontext::asciiLowercased(lines[i].substr(0, colon))] =
                std::string(optiontext::trimmed(lines[i].substr(colon + 1), Blanks::whitespace));
        }
        const auto coding = headers.find("transfer-encoding");
        const auto lengthField = headers.find("content-length");
        std::optional<int64_t> contentLength;
        if (lengthField != headers.end())
            contentLength = optiontext::parseDecimal(lengthField->second, /*allowMinus=*/false);
        if (coding != headers.end() && optiontext::asciiLowercased(coding->second).find("chunked") != std::string::npos)
            body_ = Chunked{};
        else if (contentLength)
            body_ = Length{*contentLength};
        else
            body_ = ToEnd{};
        return Status{*status};
    }
}

std::optional<std::string> XHTTPHTTP1ResponseReader::line(const char* tooLong) {
    static constexpr uint8_t crlf[] = {'\r', '\n'};
    const auto found = std::search(buffer_.begin(), buffer_.end(), std::begin(crlf), std::end(crlf));
    const auto length = static_cast<std::size_t>(found - buffer_.begin());
    if (length > lineLimit || (found == buffer_.end() && buffer_.size() > lineLimit + 1)) malformed(tooLong);
    if (found == buffer_.end()) return std::nullopt;
    std::string text = lossyUTF8(std::span<const uint8_t>(buffer_.data(), length));
    buffer_.erase(buffer_.begin(), found + 2);
    return text;
}

Bytes XHTTPHTTP1ResponseReader::take(int64_t most) {
    const auto count = static_cast<std::size_t>(std::min<int64_t>(most, static_cast<int64_t>(buffer_.size())));
    Bytes out(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    return out;
}

std::optional<XHTTPHTTP1ResponseReader::Event> XHTTPHTTP1ResponseReader::bodyStep() {
    for (;;) {
        if (std::holds_alternative<ToEnd>(body_)) {
            if (buffer_.empty()) return std::nullopt;
            return Body{std::exchange(buffer_, {})};
        }
        if (auto* length = std::get_if<Length>(&body_)) {
            if (length->remaining == 0) {
                body_ = std::monostate{};
                return End{};
            }
            if (buffer_.empty()) return std::nullopt;
            Bytes piece = take(length->remaining);
            length->remaining -= static_cast<int64_t>(piece.size());
            // The end comes as an event of its own, at the next step.
            return Body{std::move(piece)};
        }
        auto& chunked = std::get<Chunked>(body_);
        switch (chunked.state) {
        case ChunkState::size: {
            const auto text = line("a chunk-size line longer than 1024 bytes");
            if (!text) return std::nullopt;
            const auto pieces = optiontext::split(*text, ";", /*dropEmpty=*/true);
            const std::string_view first = pieces.empty() ? std::string_view() : pieces.front();
            const auto size = chunkSize(optiontext::trimmed(first, Blanks::whitespace));
            if (!size) malformed("a chunk size that is not one");
            chunked.remaining = *size;
            chunked.state = *size == 0 ? ChunkState::trailers : ChunkState::data;
            continue;
        }
        case ChunkState::data: {
            if (buffer_.empty()) return std::nullopt;
            Bytes piece = take(chunked.remaining);
            chunked.remaining -= static_cast<int64_t>(piece.size());
            if (chunked.remaining == 0) chunked.state = ChunkState::dataEnd;
            return Body{std::move(piece)};
        }
        case ChunkState::dataEnd:
            if (buffer_.size() < 2) return std::nullopt;
            if (buffer_[0] != '\r' || buffer_[1] != '\n') malformed("a chunk that does not end with CR LF");
            buffer_.erase(buffer_.begin(), buffer_.begin() + 2);
            chunked.state = ChunkState::size;
            continue;
        case ChunkState::trailers: {
            const auto text = line("a trailer line longer than 1024 bytes");
            if (!text) return std::nullopt;
            if (!text->empty()) continue;
            body_ = std::monostate{};
            return End{};
        }
        }
    }
}

} // namespace muvelo
