/*
 * Compiles name patterns with ICU and searches names with them. compile gives none when there is
 * no pattern and otherwise a filter, whose pattern_ is null if ICU refused the pattern. findsMatch
 * answers false for such a filter, so a caller that must tell a bad pattern from a plain miss asks
 * isInvalid.
 */
#include "app/entities/SubscriptionNameFilter.h"

namespace muvelo {

namespace {

std::unique_ptr<icu::RegexPattern> compiledPattern(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(text, 0, where, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

} // namespace

std::optional<SubscriptionNameFilter> SubscriptionNameFilter::compile(const std::optional<std::string>& pattern) {
    if (!pattern || pattern->empty()) return std::nullopt;
    SubscriptionNameFilter filter;
    filter.pattern_ = compiledPattern(*pattern);
    return filter;
}

bool SubscriptionNameFilter::compiles(std::string_view pattern) { return compiledPattern(pattern) != nullptr; }

bool SubscriptionNameFilter::findsMatch(std::string_view name) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to this string without copying it, so it must live as long as the
    // matcher.
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    // A matcher per search: a pattern is shared, a matcher is not.
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return false;
    // find looks for the pattern anywhere, so "HK" is found in "Node HK 01".
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

} // namespace muvelo
