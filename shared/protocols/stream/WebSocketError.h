#pragma once

// The failures of the WebSocket and HTTP-upgrade transports.

#include "platform/foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace muvelo {

class WebSocketError : public Error {
public:
    enum class Case { upgradeRefused, malformedUpgradeResponse, malformedFrame, closedByServer, unanswered };

    static WebSocketError upgradeRefused(int64_t status, std::string reason);
    static WebSocketError malformedUpgradeResponse(std::string detail);
    static WebSocketError malformedFrame(std::string detail);
    static WebSocketError closedByServer(std::optional<uint16_t> code);
    // No answer to the upgrade within `seconds`.
    static WebSocketError unanswered(int64_t seconds);

    Case errorCase() const noexcept { return case_; }
    int64_t status() const noexcept { return status_; }
    // The reason of upgradeRefused, the detail of the two malformed cases.
    const std::string& text() const noexcept { return text_; }
    std::optional<uint16_t> code() const noexcept { return code_; }

    friend bool operator==(const WebSocketError& a, const WebSocketError& b) {
        return a.case_ == b.case_ && a.status_ == b.status_ && a.text_ == b.text_ && a.code_ == b.code_;
    }

private:
    WebSocketError(Case errorCase, std::string description);
    Case case_;
    int64_t status_ = 0;
    std::string text_;
    std::optional<uint16_t> code_;
};

} // namespace muvelo
