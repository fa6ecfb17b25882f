/*
 * Replaces Wi-Fi names and served proxy ports in text with placeholders. normalizedWiFiDetails and
 * redactWiFiNames share one notation: the first writes a name between marks and doubles each
 * closing mark inside it, the second finds the marks and undoes the doubling. Older quoted details
 * therefore have to be normalized before their names can be found. The caller owns the number map,
 * and passing the same map to several calls gives a network the same number in all of them.
 */
#include "app/diagnostics/Redaction.h"

#include <algorithm>
#include <cctype>

namespace muvelo {

namespace {

constexpr std::string_view openMark = "\u2039";
constexpr std::string_view closeMark = "\u203A";
constexpr std::string_view wifiPrefix = "Wi-Fi \"";
constexpr std::string_view arrowSeparator = "\" \u2192 \"";

// Doubling lets a reader tell a mark inside the name from the one that ends it: a›b becomes a››b.
std::string doubledCloseMarks(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, closeMark.size(), closeMark) == 0) {
            out.append(closeMark).append(closeMark);
            i += closeMark.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

} // namespace

std::string normalizedWiFiDetails(std::string_view details) {
    // The extra byte makes the final quote a different one from the prefix's own. For the bare
    // prefix, one quote would serve as both and the length of `inner` would wrap below zero.
    if (details.size() < wifiPrefix.size() + 1 || details.substr(0, wifiPrefix.size()) != wifiPrefix ||
        details.back() != '"') {
        return std::string(details);
    }
    const std::string_view inner = details.substr(wifiPrefix.size(), details.size() - wifiPrefix.size() - 1);
    // The last separator splits the names, so a first name that itself contains the separator
    // stays whole and is marked whole.
    const std::size_t separator = inner.rfind(arrowSeparator);
    if (separator == std::string_view::npos) return std::string(details);
    const std::string_view from = inner.substr(0, separator);
    const std::string_view to = inner.substr(separator + arrowSeparator.size());
    std::string out = "Wi-Fi ";
    out.append(openMark).append(doubledCloseMarks(from)).append(closeMark);
    out.append(" \u2192 \"").append(to).append("\"");
    return out;
}

std::string redactServedProxyPorts(std::string_view text) {
    static constexpr std::string_view lead = "Proxy endpoints served by this computer: ports [";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found = text.find(lead); found != std::string_view::npos; found = text.find(lead, at)) {
        std::size_t i = found + lead.size();
        out.append(text.substr(at, i - at));
        // The list as the line writes it: decimal ports, ", " between them, up to "]" on the same line.
        while (i < text.size() && text[i] != ']' && text[i] != '\n') {
            // A run of digits gives one placeholder, so "1080, 8080" becomes "<port>, <port>".
            if (text[i] >= '0' && text[i] <= '9') {
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
                out += "<port>";
            } else {
                out.push_back(text[i++]);
            }
        }
        // The "]" or newline that ended the list is not consumed; the next append copies it.
        at = i;
    }
    out.append(text.substr(at));
    return out;
}

std::string redactWiFiNames(std::string_view text, std::map<std::string, int>& numbers) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find(openMark, i);
        if (open == std::string_view::npos) break;
        out.append(text.substr(i, open - i));
        std::string name;
        std::size_t at = open + openMark.size();
        bool closed = false;
        while (at < text.size()) {
            if (text.compare(at, closeMark.size(), closeMark) == 0) {
                const std::size_t next = at + closeMark.size();
                // A doubled mark is one mark of the name: ‹a››b› is read as a›b, the same key the
                // undoubled name would have.
                if (text.compare(next, closeMark.size(), closeMark) == 0) {
                    name.append(closeMark);
                    at = next + closeMark.size();
                    continue;
                }
                at = next;
                closed = true;
                break;
            }
            name.push_back(text[at++]);
        }
        if (!closed) {
            out.append(text.substr(open));
            return out;
        }
        // A known name keeps its number. A new one gets the map's size plus one, so with two names
        // stored the next is 3; this stays unique as long as entries are not removed.
        auto [entry, added] = numbers.try_emplace(name, static_cast<int>(numbers.size()) + 1);
        out.append(openMark).append("Wi-Fi#" + std::to_string(entry->second)).append(closeMark);
        i = at;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

} // namespace muvelo
