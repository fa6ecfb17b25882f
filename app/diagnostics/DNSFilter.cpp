/*
 * Walks a resolver listing line by line and keeps what is on a fixed list: headings by their
 * prefix, "key : value" lines by their key. Anything unrecognised is dropped, so a new kind of
 * line stays out until its key is added. Domain values go through domainPseudonym, with one table
 * per listing, so equal names get equal numbers within it.
 */
#include "app/diagnostics/DNSFilter.h"

#include <algorithm>
#include <array>

namespace muvelo {

namespace {

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool allDecimalDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// nameserver[0] counts as nameserver; an index with anything but digits keeps the key whole.
std::string_view unindexedKey(std::string_view key) {
    if (!key.ends_with("]")) return key;
    const std::size_t open = key.rfind('[');
    if (open == std::string_view::npos) return key;
    // Empty brackets pass this test, as all_of over nothing is true: "flags[]" becomes "flags",
    // just as "flags[0]" does.
    if (!allDecimalDigits(key.substr(open + 1, key.size() - open - 2))) return key;
    return key.substr(0, open);
}

constexpr std::array<std::string_view, 9> keptDNSKeys = {"nameserver", "port",    "if_index", "flags",       "reach",
                                                          "order",      "options", "timeout",  "search order"};
constexpr std::array<std::string_view, 2> pseudonymizedDNSKeys = {"domain", "search domain"};

bool contains(const auto& set, std::string_view key) { return std::find(set.begin(), set.end(), key) != set.end(); }

std::string loweredASCII(std::string_view text) {
    std::string out(text);
    // Only A to Z change, whatever the locale; bytes of a UTF-8 name pass through untouched.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

} // namespace

std::string domainPseudonym(std::string_view value, std::map<std::string, int>& table) {
    std::string normal = loweredASCII(value);
    if (normal.ends_with('.')) normal.pop_back();
    if (normal.empty() || normal == "local" || normal.ends_with(".arpa")) return std::string(value);
    // The size is taken before the insertion, so the first name gets 1. "Example.com." and then
    // "example.com" share one normal form, and both give "<domain-1>".
    auto [entry, inserted] = table.try_emplace(normal, static_cast<int>(table.size()) + 1);
    (void)inserted;
    return "<domain-" + std::to_string(entry->second) + ">";
}

std::vector<std::string> filterDNSConfiguration(std::string_view listing) {
    std::vector<std::string> kept;
    std::map<std::string, int> domains;
    std::size_t at = 0;
    // Equality is let in so that a last line without a newline ends the loop cleanly: `at` becomes
    // size + 1. An empty listing makes one pass over an empty line.
    while (at <= listing.size()) {
        std::size_t end = listing.find('\n', at);
        if (end == std::string_view::npos) end = listing.size();
        const std::string_view line = listing.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        const std::size_t separator = line.find(" : ");
        if (separator == std::string_view::npos) {
            const std::string_view trimmed = trimmedSpacesAndTabs(line);
            if (trimmed.starts_with("DNS configuration")) {
                kept.emplace_back(trimmed);
            } else if (trimmed.starts_with("resolver #")) {
                const std::string_view number = trimmed.substr(10);
                // 10 is the length of "resolver #". The emptiness test is needed because
                // allDecimalDigits accepts an empty text.
                if (!number.empty() && allDecimalDigits(number)) kept.emplace_back(trimmed);
            }
            continue;
        }
        const std::string_view key = unindexedKey(trimmedSpacesAndTabs(line.substr(0, separator)));
        if (contains(keptDNSKeys, key)) {
            kept.emplace_back(line);
        } else if (contains(pseudonymizedDNSKeys, key)) {
            const std::string_view value = trimmedSpacesAndTabs(line.substr(separator + 3));
            // The 3 covers " : ", so indentation, index and separator stay as they were and only
            // the value changes.
            kept.push_back(std::string(line.substr(0, separator + 3)) + domainPseudonym(value, domains));
        }
    }
    return kept;
}

} // namespace muvelo
