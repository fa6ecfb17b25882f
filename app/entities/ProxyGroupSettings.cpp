#include "app/entities/ProxyGroupSettings.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <set>

namespace muvelo {

namespace {

// Patterns and names come from subscriptions: a pattern is bounded in length and every match in time,
// so that no text can stall the routing build.
constexpr std::size_t maximumPatternLength = 1024;
constexpr std::int32_t matchTimeLimit = 200; // ICU's steps of about a millisecond each

// A compiled filter: none when the text is empty or absent; `valid` false when it does not compile.
struct NodeFilter {
    std::unique_ptr<icu::RegexPattern> pattern;
    bool valid = true;

    explicit NodeFilter(const std::optional<std::string>& text) {
        if (!text || text->empty()) return;
        if (text->size() > maximumPatternLength) {
            valid = false;
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(*text), 0, parseError, status));
        if (U_FAILURE(status)) {
            pattern.reset();
            valid = false;
        }
    }

    // Whether the expression is found in `name`; a match that fails (too slow, say) finds nothing.
    bool found(const std::string& name) const {
        if (!pattern) return false;
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(name);
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
        if (U_FAILURE(status)) return false;
        matcher->setTimeLimit(matchTimeLimit, status);
        const bool hit = matcher->find(status);
        return U_SUCCESS(status) && hit;
    }
};

} // namespace

bool ProxyGroupSettings::isValidNodePattern(const std::string& pattern) {
    return NodeFilter(std::optional<std::string>(pattern)).valid;
}

std::vector<OutboundReference> ProxyGroupSettings::effectiveMembers(const SubscriptionPools& pools) const {
    if (subscriptionSources.empty()) return members;
    std::vector<OutboundReference> effective = members;
    const NodeFilter include(nodeFilter);
    const NodeFilter exclude(nodeExcludeFilter);
    if (!include.valid) return effective;
    // Nodes are entries: the entries taken so far, kept aside, so that ten pools of a thousand nodes
    // are not each looked for along the whole list.
    std::set<UUID> taken;
    for (const OutboundReference& member : members) {
        if (const auto id = member.entryID()) taken.insert(*id);
    }
    for (const UUID& source : subscriptionSources) {
        auto pool = pools.find(source);
        if (pool == pools.end()) continue;
        for (const SubscriptionPool::Member& member : pool->second.members) {
            if (include.pattern && !include.found(member.name)) continue;
            if (exclude.pattern && exclude.found(member.name)) continue;
            if (taken.insert(member.id).second) effective.push_back(OutboundReference::entry(member.id));
        }
    }
    return effective;
}

} // namespace muvelo
