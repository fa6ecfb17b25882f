#include "shared/protocols/stream/WebSocketHandshake.h"

#include "platform/crypto/Digest.h"
#include "shared/options/OptionText.h"
#include "shared/protocols/stream/detail/HeadText.h"

#include <algorithm>

namespace muvelo {

namespace {

constexpr std::string_view handshakeGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view handshakeHTTP = "HTTP/";
constexpr std::size_t handshakeStatusLineShown = 80;

std::string handshakeURLSafeBase64(const Bytes& bytes) {
    std::string text = base64Encoded(bytes);
    std::erase(text, '=');
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

} // namespace

Bytes WebSocketHandshake::encodeRequest(const Request& request) {
    std::string head = "GET " + request.path + " HTTP/1.1\r\nHost: " + request.host +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (request.key) head += "Sec-WebSocket-Key: " + *request.key + "\r\nSec-WebSocket-Version: 13\r\n";
    for (const WebSocketHeader& header : request.headers) {
        if (headtext::equalIgnoringASCIICase(header.name, "Host")) continue;
        head += header.name + ": " + header.value + "\r\n";
    }
    if (request.earlyData && !request.earlyData->bytes.empty()) {
        head += request.earlyData->headerName + ": " + handshakeURLSafeBase64(request.earlyData->bytes) + "\r\n";
    }
    head += "\r\n";
    return Bytes(head.begin(), head.end());
}

std::string WebSocketHandshake::acceptValue(const std::string& key) {
    std::string text = key;
    text += handshakeGUID;
    return base64Encoded(platform::crypto::SHA1::hash(optiontext::utf8(text)));
}

std::optional<std::size_t> WebSocketHandshake::parseAnswer(std::span<const uint8_t> received,
                                                           const std::optional<std::string>& key) {
    const std::optional<std::size_t> end = headtext::findHeadEnd(received);
    if (!end) {
        if (received.size() > answerHeadLimit) {
            throw WebSocketError::malformedUpgradeResponse("no end of headers in " + std::to_string(answerHeadLimit) +
                                                           " bytes");
        }
        const std::size_t compared = std::min(received.size(), handshakeHTTP.size());
        if (!std::equal(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(compared), handshakeHTTP.begin())) {
            throw WebSocketError::malformedUpgradeResponse("the answer is not HTTP");
        }
        return std::nullopt;
    }
    const auto headBytes = received.first(*end);
    // Latin-1 reads any bytes, so the answer is always text.
    const std::string text = headtext::validUTF8(headBytes).value_or(headtext::fromLatin1(headBytes));
    const std::vector<std::string_view> lines = headtext::lines(text);
    const std::vector<std::string_view> status = headtext::splitStatusLine(lines[0], 3, /*dropEmpty=*/true);
    std::optional<int64_t> code;
    if (status.size() >= 2 && status[0].starts_with("HTTP/1.")) code = optiontext::parseDecimal(status[1]);
    if (!code) {
        throw WebSocketError::malformedUpgradeResponse("the status line is \"" +
                                                       std::string(headtext::prefixScalars(lines[0], handshakeStatusLineShown)) +
                                                       "\"");
    }
    if (*code != 101) throw WebSocketError::upgradeRefused(*code, status.size() > 2 ? std::string(status[2]) : "");
    if (key) {
        const auto fields = headtext::fields(lines);
        const auto accept = std::find_if(fields.begin(), fields.end(), [](const auto& field) {
            return headtext::equalIgnoringASCIICase(field.first, "Sec-WebSocket-Accept");
        });
        if (accept == fields.end()) throw WebSocketError::malformedUpgradeResponse("no Sec-WebSocket-Accept");
        if (accept->second != acceptValue(*key)) {
            throw WebSocketError::malformedUpgradeResponse("Sec-WebSocket-Accept does not answer the key");
        }
    }
    return *end + 4;
}

} // namespace muvelo
