#pragma once

// One event the extension wants the user to see in the app's activity log.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace muvelo {

struct ExtensionEventDTO {
    UUID id;
    Date timestamp;
    std::string level;     // "info", "warning" or "error" from the extension; any text reads
    std::string category;  // "proxy" from the extension; any text reads
    std::string title;
    std::optional<std::string> details;
    std::optional<std::string> bundleID;
    std::optional<std::string> proxyName;

    // A new event: a fresh identifier and the current time.
    static ExtensionEventDTO make(std::string level, std::string category, std::string title,
                                  std::optional<std::string> details = std::nullopt,
                                  std::optional<std::string> bundleID = std::nullopt,
                                  std::optional<std::string> proxyName = std::nullopt);

    friend bool operator==(const ExtensionEventDTO&, const ExtensionEventDTO&) = default;
};

void to_json(nlohmann::json& json, const ExtensionEventDTO& value);
void from_json(const nlohmann::json& json, ExtensionEventDTO& value);

} // namespace muvelo
