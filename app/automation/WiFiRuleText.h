#pragma once

// The activity details of a Wi-Fi rule: "Wi-Fi ‹name› → "configuration"", with every › inside the
// name doubled so that the end of the name stays unambiguous.

#include <string>
#include <string_view>

namespace muvelo {

std::string wifiRuleDetails(std::string_view ssid, std::string_view configurationName);

} // namespace muvelo
