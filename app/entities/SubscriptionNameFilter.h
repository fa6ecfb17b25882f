#pragma once

// A node-name filter of a subscription: ICU pattern syntax, no options, searched anywhere in the
// name and case-sensitive. A pattern that does not compile is kept as a mark, since what it means
// depends on the side it stands on.

#include <unicode/regex.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class SubscriptionNameFilter {
public:
    // None for an absent or empty pattern.
    static std::optional<SubscriptionNameFilter> compile(const std::optional<std::string>& pattern);
    static bool compiles(std::string_view pattern);

    bool isInvalid() const { return pattern_ == nullptr; }
    // Whether the pattern is found anywhere in `name`; false for the invalid mark.
    bool findsMatch(std::string_view name) const;

private:
    std::shared_ptr<const icu::RegexPattern> pattern_;
};

} // namespace muvelo
