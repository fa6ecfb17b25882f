#include "shared/protocols/stream/HTTPHeaderLayerSettings.h"

#include "shared/options/OptionText.h"
#include "shared/protocols/stream/detail/HeadText.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr std::string_view headHTTP = "HTTP/";

} // namespace

Bytes HTTPHeaderLayerSettings::requestHead() const {
    if (!headers.empty()) return HTTPHeaderHead::encodeRequestHead(path, host, headers);
    const Bytes draw = environment.randomBytes ? environment.randomBytes(1) : Bytes{};
    const std::size_t userAgent = draw.empty() ? 0 : (draw[0] & 1);
    return HTTPHeaderHead::encodeRequestHead(path, host, HTTPHeaderHead::defaultHeaders(userAgent));
}

std::vector<WebSocketHeader> HTTPHeaderHead::defaultHeaders(std::size_t userAgent) {
    return {
        {"User-Agent", std::string(userAgents[userAgent & 1])},
        {"Accept-Encoding", "gzip, deflate"},
        {"Connection", "keep-alive"},
        {"Pragma", "no-cache"},
    };
}

Bytes HTTPHeaderHead::encodeRequestHead(const std::string& path, const std::string& host,
                                        const std::vector<WebSocketHeader>& headers) {
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const WebSocketHeader& header : headers) {
        if (headtext::equalIgnoringASCIICase(header.name, "Host")) continue;
        head += header.name + ": " + header.value + "\r\n";
    }
    head += "\r\n";
    return Bytes(head.begin(), head.end());
}

std::optional<std::size_t> HTTPHeaderHead::findHeadEnd(std::span<const uint8_t> bytes) {
    return headtext::findHeadEnd(bytes);
}

std::optional<std::size_t> HTTPHeaderHead::parseResponseHead(std::span<const uint8_t> received) {
    const std::size_t compared = std::min(received.size(), headHTTP.size());
    if (!std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(compared), headHTTP.begin())) {
        throw HTTPHeaderError::malformedResponse("it is not an HTTP response");
    }
    const std::optional<std::size_t> end = findHeadEnd(received);
    if ((!end && received.size() > responseHeadLimit) || (end && *end > responseHeadLimit)) {
        throw HTTPHeaderError::malformedResponse("no end within " + std::to_string(responseHeadLimit) + " bytes");
    }
    if (!end) return std::nullopt;
    const std::string text = headtext::replacingInvalidUTF8(received.first(*end));
    const std::vector<std::string_view> lines = headtext::lines(text);
    const std::vector<std::string_view> status = headtext::splitStatusLine(lines[0], 3, /*dropEmpty=*/false);
    if (status.size() < 2 || status[1].empty()) return *end + 4;
    const std::optional<int64_t> code = optiontext::parseDecimal(status[1]);
    if (!code) return *end + 4;
    if (*code >= 400 && *code <= 499) {
        for (const auto& [name, value] : headtext::fields(lines)) {
            if (headtext::equalIgnoringASCIICase(name, "Connection") && headtext::equalIgnoringASCIICase(value, "close")) {
                throw HTTPHeaderError::refused(*code, status.size() > 2 ? std::string(status[2]) : "");
            }
        }
    }
    return *end + 4;
}

} // namespace muvelo
