/*
 * Tells a link from other text by its scheme and reports the link as a skipped entry that names
 * the scheme.
 */
#include "app/subscriptions/SubscriptionShareLinks.h"

#include <cctype>

namespace muvelo {

std::optional<SubscriptionImport::Entry> SubscriptionImport::parseShareLink(std::string_view line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    const auto colon = line.find("://");
    // "://" with nothing before it has no scheme and is not a link.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme(line.substr(0, colon));
    for (char& c : scheme) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && !std::isalnum(byte) && c != '+' && c != '.' && c != '-') return std::nullopt;
        c = static_cast<char>(std::tolower(byte));
    }
    return SubscriptionSkippedNode{std::nullopt, scheme, SubscriptionSkipReason{SubscriptionSkipReason::Kind::unsupportedType, scheme}};
}

} // namespace muvelo
