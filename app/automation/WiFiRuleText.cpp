/*
 * Copies the name byte by byte into the details text and writes each closing mark twice, so a›b
 * becomes a››b; the configuration's name goes in unchanged.
 */
#include "app/automation/WiFiRuleText.h"

namespace muvelo {

std::string wifiRuleDetails(std::string_view ssid, std::string_view configurationName) {
    constexpr std::string_view close = "\u203A";
    std::string name;
    for (std::size_t i = 0; i < ssid.size();) {
        if (ssid.substr(i, close.size()) == close) {
            name += close;
            name += close;
            i += close.size();
        } else {
            name += ssid[i++];
        }
    }
    return "Wi-Fi \u2039" + name + "\u203A \u2192 \"" + std::string(configurationName) + "\"";
}

} // namespace muvelo
