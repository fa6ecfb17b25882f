#pragma once

// The XHTTP mode of a stream: "auto", "packet-up", "stream-up", "stream-one".

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace muvelo {

enum class XHTTPMode { auto_, packetUp, streamUp, streamOne };

std::string_view rawValue(XHTTPMode value);
std::optional<XHTTPMode> xhttpModeFromRawValue(std::string_view text);

void to_json(nlohmann::json& json, const XHTTPMode& value);
void from_json(const nlohmann::json& json, XHTTPMode& value);

} // namespace muvelo
