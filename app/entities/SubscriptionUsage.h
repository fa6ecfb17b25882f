#pragma once

// The provider's figures of a subscription, as its server reports them in the
// "subscription-userinfo" header: traffic used, the allowance and the expiry.

#include "platform/foundation/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace muvelo {

struct SubscriptionUsage {
    std::optional<std::int64_t> uploadBytes;
    std::optional<std::int64_t> downloadBytes;
    std::optional<std::int64_t> totalBytes;  // none when not reported or not above zero
    std::optional<Date> expiresAt;           // none when not reported or not above zero

    // None when the value names none of the four figures readably.
    static std::optional<SubscriptionUsage> fromHeaderValue(std::string_view value);
    // A count of at least zero: a decimal integer, or a finite floating-point text truncated.
    static std::optional<std::int64_t> readNumber(std::string_view text);

    friend bool operator==(const SubscriptionUsage&, const SubscriptionUsage&) = default;
};

// Keys "uploadBytes", "downloadBytes", "totalBytes", "expiresAt", each left out when absent; the
// date as ISO-8601 text in whole seconds.
void to_json(nlohmann::json& json, const SubscriptionUsage& usage);
// Throws nlohmann's errors for a wrong shape.
void from_json(const nlohmann::json& json, SubscriptionUsage& usage);

} // namespace muvelo
