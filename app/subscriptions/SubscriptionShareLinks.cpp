#include "app/subscriptions/SubscriptionShareLinks.h"

namespace muvelo {

SubscriptionImport::Entry SubscriptionImport::parseShareLink(std::string_view line) {
    const auto colon = line.find("://");
    std::string scheme(colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon));
    return SubscriptionSkippedNode{std::nullopt, scheme.empty() ? std::nullopt : std::optional<std::string>(scheme),
                                   SubscriptionSkipReason{SubscriptionSkipReason::Kind::unsupportedType, scheme.empty() ? "the link" : scheme}};
}

} // namespace muvelo
