#pragma once

// What the WebSocket or HTTP-upgrade layer of one connection runs with, as a layer composer fills it
// in, and the reading of the early-data length from a path. The WebSocket layer itself, with its
// upgrade request and frames, completes this module.

#include "shared/model/ProxyCodecEnvironment.h"
#include "shared/options/WebSocketHeader.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace muvelo {

class ProxyLayerRecord;

struct WebSocketLayerSettings {
    struct Mode {
        struct WebSocket {
            int64_t earlyData = 0;  // bytes of the first payload carried in the request, 0 to 8192
            std::string headerName;  // the request header that carries them
            friend bool operator==(const WebSocket&, const WebSocket&) = default;
        };
        struct HTTPUpgrade {
            bool fastOpen = false;
            friend bool operator==(const HTTPUpgrade&, const HTTPUpgrade&) = default;
        };

        std::variant<WebSocket, HTTPUpgrade> value = WebSocket{};

        static Mode webSocket(int64_t earlyData, std::string headerName) {
            return {WebSocket{earlyData, std::move(headerName)}};
        }
        static Mode httpUpgrade(bool fastOpen) { return {HTTPUpgrade{fastOpen}}; }

        friend bool operator==(const Mode&, const Mode&) = default;
    };

    // A path without its "ed=" query items, and the early-data length the last of them gives.
    struct ParsedPath {
        std::string path;
        std::optional<int64_t> earlyData;
        friend bool operator==(const ParsedPath&, const ParsedPath&) = default;
    };

    Mode mode;
    std::string path;  // the request target
    std::string host;  // the Host value
    std::vector<WebSocketHeader> headers;
    int64_t firstWriteWindow = 500;  // milliseconds
    // How long the server may take to answer the upgrade once the request is out, like the answer of an
    // HTTP proxy; milliseconds.
    int64_t answerWindow = 10000;
    ProxyCodecEnvironment environment;
    std::shared_ptr<ProxyLayerRecord> record;

    // `path` as ProxyStreamOptions::normalizedPath gives it. The text after "ed=" is a decimal number
    // with an optional sign; an empty or unreadable one gives no length, and the last item decides.
    static ParsedPath parsePath(std::string_view path);
};

} // namespace muvelo
