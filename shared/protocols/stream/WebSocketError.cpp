#include "shared/protocols/stream/WebSocketError.h"

namespace muvelo {

WebSocketError::WebSocketError(Case errorCase, std::string description)
    : Error("WebSocket: " + description), case_(errorCase) {}

WebSocketError WebSocketError::upgradeRefused(int64_t status, std::string reason) {
    WebSocketError error(Case::upgradeRefused,
                         "the server refused the WebSocket upgrade: HTTP " + std::to_string(status) + " " + reason);
    error.status_ = status;
    error.text_ = std::move(reason);
    return error;
}

WebSocketError WebSocketError::malformedUpgradeResponse(std::string detail) {
    WebSocketError error(Case::malformedUpgradeResponse,
                         "the server's answer to the WebSocket upgrade did not read: " + detail);
    error.text_ = std::move(detail);
    return error;
}

WebSocketError WebSocketError::malformedFrame(std::string detail) {
    WebSocketError error(Case::malformedFrame, "a WebSocket frame from the server did not read: " + detail);
    error.text_ = std::move(detail);
    return error;
}

WebSocketError WebSocketError::closedByServer(std::optional<uint16_t> code) {
    std::string description = "the server closed the WebSocket";
    if (code) description += " (" + std::to_string(*code) + ")";
    WebSocketError error(Case::closedByServer, std::move(description));
    error.code_ = code;
    return error;
}

WebSocketError WebSocketError::unanswered(int64_t seconds) {
    return WebSocketError(Case::unanswered,
                          "the server did not answer the WebSocket upgrade within " + std::to_string(seconds) + " s");
}

} // namespace muvelo
