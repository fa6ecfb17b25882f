/*
 * Writes one-line summaries of proxy groups and subscriptions for the report. Identifiers are
 * turned into names through the map handed in, and one that isn't found there still shows as
 * "missing" with the start of its identifier. Both summaries collect short texts and join them,
 * with ", " inside an item and "; " between items. Optional parts are left out when unset, so a
 * line's length follows what is configured.
 */
#include "app/diagnostics/GroupSummaries.h"

#include "app/entities/SubscriptionDates.h"
#include "shared/model/ProxyType.h"

#include <algorithm>

namespace muvelo {

namespace {

std::string joinedSummary(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out += parts[i];
    }
    return out;
}

// The first 8 characters of the identifier are enough to match it with other places without
// filling the line.
std::string missingName(const UUID& id) { return "missing " + id.uuidString().substr(0, 8); }

std::string nameOf(const UUID& id, const OutboundNames& names) {
    const auto found = names.find(id);
    return found != names.end() ? found->second : missingName(id);
}

// Lowers the ASCII letters only, by adding 32 ('V' is 86, 'v' is 118), so the result doesn't
// depend on the locale and other bytes stay as they are.
std::string lowerKindWord(ProxyType type) {
    std::string word(displayName(type));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return word;
}

std::string skipReasonWord(const SubscriptionSkipReason& reason) {
    switch (reason.kind) {
    case SubscriptionSkipReason::Kind::unsupportedType:
    // Both unsupported kinds are told by the value they carry, so different types or options are
    // counted apart in the list of reasons.
    case SubscriptionSkipReason::Kind::unsupportedOption: return reason.value;
    case SubscriptionSkipReason::Kind::invalid: return "invalid";
    case SubscriptionSkipReason::Kind::unreadable: return "unreadable";
    case SubscriptionSkipReason::Kind::duplicateName: return "duplicate";
    }
    return "invalid";
}

} // namespace

std::string outboundName(const OutboundReference& reference, const OutboundNames& names) {
    if (reference.isDirect()) return "DIRECT";
    if (reference.isBlock()) return "REJECT";
    // Direct and block have returned by now; a reference that is neither must carry an entry
    // identifier, since it is read without a check.
    return nameOf(*reference.entryID(), names);
}

// Counts equal texts and lists them in byte order: "vmess", "ss", "ss" gives "ss 2, vmess 1". No
// texts give an empty string.
std::string countedList(const std::vector<std::string>& texts) {
    std::map<std::string, std::size_t> counts;
    for (const std::string& text : texts) ++counts[text];
    std::vector<std::string> items;
    for (const auto& [text, count] : counts) items.push_back(text + " " + std::to_string(count));
    std::sort(items.begin(), items.end());
    return joinedSummary(items, ", ");
}

// Builds the line from the kind, then members, selection, strategy and sources. A select group
// with members A and DIRECT and A chosen reads "select: A, DIRECT; selected A".
std::string groupSummary(const ProxyGroupSettings& settings, const OutboundNames& names) {
    std::string kind;
    switch (settings.kind) {
    case ProxyGroupKind::select: kind = "select"; break;
    case ProxyGroupKind::urlTest: kind = "url-test"; break;
    case ProxyGroupKind::fallback: kind = "fallback"; break;
    case ProxyGroupKind::loadBalance: kind = "load-balance"; break;
    }
    std::string out = kind;
    if (!settings.members.empty()) {
        std::vector<std::string> members;
        for (const OutboundReference& member : settings.members) members.push_back(outboundName(member, names));
        out += ": " + joinedSummary(members, ", ");
    }
    if (settings.selection) {
        // The same field reads differently by kind: in a select group it is the choice, in the
        // other kinds it is shown as a pin.
        out += settings.kind == ProxyGroupKind::select ? "; selected " : "; pinned to ";
        out += outboundName(*settings.selection, names);
    }
    if (settings.kind == ProxyGroupKind::loadBalance) {
        switch (settings.balanceStrategy) {
        case ProxyGroupBalanceStrategy::consistentHashing: out += "; consistent-hashing"; break;
        case ProxyGroupBalanceStrategy::random: out += "; random"; break;
        case ProxyGroupBalanceStrategy::roundRobin: out += "; round-robin"; break;
        case ProxyGroupBalanceStrategy::stickySessions: out += "; sticky-sessions"; break;
        }
    }
    if (!settings.subscriptionSources.empty()) {
        std::vector<std::string> sources;
        for (const UUID& source : settings.subscriptionSources) sources.push_back(nameOf(source, names));
        out += "; nodes of " + joinedSummary(sources, ", ");
        // The filters are shown only together with sources; without a source they are left out
        // even if they are set.
        std::vector<std::string> filters;
        if (settings.nodeFilter) filters.push_back("keep " + *settings.nodeFilter);
        if (settings.nodeExcludeFilter) filters.push_back("exclude " + *settings.nodeExcludeFilter);
        if (!filters.empty()) out += " (" + joinedSummary(filters, ", ") + ")";
    }
    return out;
}

std::string subscriptionSummary(const SubscriptionSummaryInput& input) {
    std::vector<std::string> items;
    // An empty pool gets its own text, because the list of kinds would leave empty brackets behind
    // the number.
    if (!input.pool.members.empty()) {
        std::vector<std::string> kinds;
        for (const SubscriptionPool::Member& member : input.pool.members) kinds.push_back(lowerKindWord(member.node.type));
        items.push_back(std::to_string(input.pool.members.size()) + " nodes (" + countedList(kinds) + ")");
    } else {
        items.emplace_back("0 nodes");
    }
    if (input.content) {
        const std::int64_t notListed = input.content->skippedNotListed.value_or(0);
        // The total also covers skipped nodes of which only a number was kept. One duplicate and
        // one invalid node with 3 not listed read "5 skipped (duplicate 1, invalid 1, 3 not
        // listed)".
        const std::int64_t total = static_cast<std::int64_t>(input.content->skipped.size()) + notListed;
        if (total >= 1) {
            std::vector<std::string> reasons;
            for (const SubscriptionSkippedNode& node : input.content->skipped) reasons.push_back(skipReasonWord(node.reason));
            std::string item = std::to_string(total) + " skipped (" + countedList(reasons);
            if (input.content->skippedNotListed)
                item += ", " + std::to_string(*input.content->skippedNotListed) + " not listed";
            items.push_back(item + ")");
        }
    }
    // If either number is above 0, both are printed, so a 0 can appear beside the other one.
    if (input.pool.filteredOut + input.pool.overLimit >= 1)
        items.push_back(std::to_string(input.pool.filteredOut) + " filtered out, " + std::to_string(input.pool.overLimit) +
                        " over the limit");
    if (input.content && input.content->nodesNotKept)
        items.push_back(std::to_string(*input.content->nodesNotKept) + " not kept");
    items.push_back(input.content ? "updated " + subscriptiondates::iso8601(input.content->fetchedAt)
                                  : std::string("never updated"));
    if (input.failure) {
        std::string item = "last update failed: " + std::string(rawValue(input.failure->reason));
        if (input.failure->detail) item += " " + *input.failure->detail;
        // The number after the cross counts the failures in a row.
        item += " \u00D7" + std::to_string(input.failure->consecutive);
        items.push_back(item);
    }
    items.push_back(input.settings.intervalHours != 0 ? "every " + std::to_string(input.settings.intervalHours) + " h"
                                                      : std::string("no automatic update"));
    if (input.settings.includeFilter) items.push_back("keep " + *input.settings.includeFilter);
    if (input.settings.excludeFilter) items.push_back("exclude " + *input.settings.excludeFilter);
    // Any other setting of the override adds nothing to the line.
    if (input.settings.udp == SubscriptionUDPOverride::on) items.emplace_back("UDP on");
    if (input.settings.udp == SubscriptionUDPOverride::off) items.emplace_back("UDP off");
    // Tells only that one is set; its text is not put into the report.
    if (input.settings.userAgent) items.emplace_back("own User-Agent");
    return joinedSummary(items, "; ");
}

std::string subscriptionSummary(const SubscriptionProfile& subscription) {
    // The settings are read once and used for the pool too, so the node counts and the printed
    // filters come from the same settings.
    const SubscriptionSettings settings = subscription.settings();
    return subscriptionSummary({settings, subscription.pool(settings), subscription.content(), subscription.failure()});
}

} // namespace muvelo
