#pragma once

// The client side of the WebSocket and HTTP-upgrade opening: the request it writes and the reading of
// the server's answer head.

#include "platform/foundation/Bytes.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/protocols/stream/WebSocketError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace muvelo {

struct WebSocketHandshake {
    // An answer head still without its blank line fails once it holds more than this.
    static constexpr std::size_t answerHeadLimit = 8192;

    struct Request {
        struct EarlyData {
            std::string headerName;
            Bytes bytes;
        };
        std::string path;  // already normalised
        std::string host;  // the Host value
        std::vector<WebSocketHeader> headers;
        std::optional<std::string> key;  // absent in HTTP-upgrade mode
        std::optional<EarlyData> earlyData;
    };

    static Bytes encodeRequest(const Request& request);
    // The Sec-WebSocket-Accept value that answers `key`.
    static std::string acceptValue(const std::string& key);
    // None while the head is incomplete, else its length including the blank line; throws
    // WebSocketError. Without a key (HTTP upgrade) no accept value is looked for.
    static std::optional<std::size_t> parseAnswer(std::span<const uint8_t> received,
                                                  const std::optional<std::string>& key);
};

} // namespace muvelo
