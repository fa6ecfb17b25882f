#pragma once

// Wi-Fi network names in texts shown to people are enclosed in ‹ and ›, so that a report can find them
// and replace each by a numbered pseudonym. Inside the marks every › of the name is written twice.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// ‹name›, each › in the name doubled.
std::string markWiFiName(std::string_view name);

// Wi-Fi ‹name› [(other Wi-Fi networks)] → "configuration"
std::string wifiSwitchText(std::string_view networkName, std::string_view configurationName, bool forOtherNetworks);

// The older unmarked switch message, Wi-Fi "A" → "B", in the marked form; any other text unchanged.
std::string markLegacyWiFiText(std::string_view text);

struct MarkedName {
    std::string name;
    std::size_t end = 0; // the position just after the closing mark
};

// The name that starts at `start` (just after an opening ‹); none without a closing mark.
std::optional<MarkedName> readMarkedName(std::string_view text, std::size_t start);

// Every marked name becomes ‹Wi-Fi#n›, numbered in `numbers`, which the caller keeps across the texts of
// one report. A mark without its closing › is copied unchanged from there on.
std::string pseudonymizeWiFiNames(std::string_view text, std::map<std::string, int>& numbers);

} // namespace muvelo
