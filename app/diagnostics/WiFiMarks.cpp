/*
 * Encloses network names in marks and later swaps the marked names for numbers. Writing and
 * reading share one rule, that a doubled closing mark belongs to the name and a single one ends
 * it, so markWiFiName and readMarkedName must change together. pseudonymizeWiFiNames sees only
 * marked names, hence older unmarked messages have to pass through markLegacyWiFiText first.
 */
#include "app/diagnostics/WiFiMarks.h"

namespace muvelo {

namespace {

// In UTF-8 each mark takes three bytes, so positions advance by the mark's size, not by one.
constexpr std::string_view wifiOpenMark = "\u2039";
constexpr std::string_view wifiCloseMark = "\u203A";

} // namespace

std::string markWiFiName(std::string_view name) {
    std::string out(wifiOpenMark);
    std::size_t at = 0;
    while (true) {
        const std::size_t found = name.find(wifiCloseMark, at);
        if (found == std::string_view::npos) break;
        out.append(name.substr(at, found - at));
        // The mark is written twice in place of the one found, so a›b comes out as ‹a››b›.
        out.append(wifiCloseMark);
        out.append(wifiCloseMark);
        at = found + wifiCloseMark.size();
    }
    out.append(name.substr(at));
    out.append(wifiCloseMark);
    return out;
}

std::string wifiSwitchText(std::string_view networkName, std::string_view configurationName, bool forOtherNetworks) {
    std::string out = "Wi-Fi " + markWiFiName(networkName);
    if (forOtherNetworks) out += " (other Wi-Fi networks)";
    out += " \u2192 \"";
    out.append(configurationName);
    out += "\"";
    return out;
}

std::string markLegacyWiFiText(std::string_view text) {
    constexpr std::string_view head = "Wi-Fi \"";
    // The size test keeps the quote that ends the head from also serving as the closing quote;
    // without it the length below would wrap around for a text that is the head alone.
    if (text.size() < head.size() + 1 || !text.starts_with(head) || !text.ends_with("\"")) return std::string(text);
    const std::string_view inner = text.substr(head.size(), text.size() - head.size() - 1);
    constexpr std::string_view joint = "\" \u2192 \"";
    // The last joint splits the text, so a joint inside the network name stays part of that name.
    const std::size_t found = inner.rfind(joint);
    if (found == std::string_view::npos) return std::string(text);
    return wifiSwitchText(inner.substr(0, found), inner.substr(found + joint.size()), false);
}

std::optional<MarkedName> readMarkedName(std::string_view text, std::size_t start) {
    std::string name;
    std::size_t at = start;
    while (at < text.size()) {
        if (text.substr(at).starts_with(wifiCloseMark)) {
            const std::size_t next = at + wifiCloseMark.size();
            // Two marks in a row stand for one in the name, and reading goes on behind both.
            if (text.substr(next).starts_with(wifiCloseMark)) {
                name.append(wifiCloseMark);
                at = next + wifiCloseMark.size();
                continue;
            }
            return MarkedName{std::move(name), next};
        }
        name.push_back(text[at]);
        ++at;
    }
    return std::nullopt;
}

std::string pseudonymizeWiFiNames(std::string_view text, std::map<std::string, int>& numbers) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = text.find(wifiOpenMark, at);
        if (open == std::string_view::npos) break;
        out.append(text.substr(at, open - at));
        const auto marked = readMarkedName(text, open + wifiOpenMark.size());
        if (!marked) {
            out.append(text.substr(open));
            return out;
        }
        // The size is read before the insertion, so new names get 1, 2, 3 in order of appearance,
        // and a name already in the map keeps its number. Removing entries between calls could
        // give two names the same number.
        auto [entry, inserted] = numbers.try_emplace(marked->name, static_cast<int>(numbers.size()) + 1);
        (void)inserted;
        out.append(wifiOpenMark);
        // The pseudonym is marked again, so a second pass over the result would number it as a new
        // name.
        out += "Wi-Fi#" + std::to_string(entry->second);
        out.append(wifiCloseMark);
        at = marked->end;
    }
    out.append(text.substr(at));
    return out;
}

} // namespace muvelo
