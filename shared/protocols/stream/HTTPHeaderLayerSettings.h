#pragma once

// What the HTTP header camouflage layer of one connection runs with, as a layer composer fills it in,
// and the wire forms of that camouflage: the GET request head written before the first payload and
// the reading of the server's response head.

#include "platform/foundation/Bytes.h"
#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/WebSocketHeader.h"
#include "shared/protocols/stream/HTTPHeaderError.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace muvelo {

class ProxyLayerRecord;

struct HTTPHeaderLayerSettings {
    std::string path;  // the request target, without "ed=" items
    std::string host;  // the Host value
    std::vector<WebSocketHeader> headers;  // empty: the default set
    ProxyCodecEnvironment environment;
    std::shared_ptr<ProxyLayerRecord> record;

    // The request head for one connection; the default User-Agent is drawn from the environment.
    Bytes requestHead() const;
};

struct HTTPHeaderHead {
    // A response head whose blank line is not found within this many bytes fails.
    static constexpr std::size_t responseHeadLimit = 8192;
    static constexpr std::array<std::string_view, 2> userAgents = {
        "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/53.0.2785.143 "
        "Safari/537.36",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 10_0_2 like Mac OS X) AppleWebKit/601.1 (KHTML, like Gecko) "
        "CriOS/53.0.2785.109 Mobile/14A456 Safari/601.1.46",
    };

    // The headers sent when none are configured; `userAgent` is 0 or 1.
    static std::vector<WebSocketHeader> defaultHeaders(std::size_t userAgent);
    // "GET path HTTP/1.1", Host, the headers except any named Host, and the blank line.
    static Bytes encodeRequestHead(const std::string& path, const std::string& host,
                                   const std::vector<WebSocketHeader>& headers);
    // Where the first CR LF CR LF begins.
    static std::optional<std::size_t> findHeadEnd(std::span<const uint8_t> bytes);
    // None while the head is incomplete, else its length including the blank line; throws
    // HTTPHeaderError.
    static std::optional<std::size_t> parseResponseHead(std::span<const uint8_t> received);
};

} // namespace muvelo
