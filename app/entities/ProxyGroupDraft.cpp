/*
 * Cleans and validates the draft of a proxy group, and supplies the texts shown for it.
 * firstProblem() works on a normalized copy and goes from simple field checks to walks over stored
 * entries, returning the first problem. Those walks follow two kinds of link, from a group to its
 * members and from a proxy to its front proxy, with the draft's members standing in for the stored
 * ones of the group being edited. What is stored is known through the validation context passed
 * in, and the methods that clean a draft return a changed copy.
 */
#include "app/entities/ProxyGroupDraft.h"

#include "shared/groups/URLTestExchange.h"
#include "shared/options/OptionText.h"

#include <algorithm>
#include <set>
#include <vector>

namespace muvelo {

using ProblemCase = ProxyGroupDraft::Problem::Case;

namespace {

// Absent, empty and blank text all come back as absent, so later checks need to test only for
// presence. The trimmed view points into the caller's string, hence the copy on return.
std::optional<std::string> trimmedOrAbsent(const std::optional<std::string>& text, optiontext::Blanks blanks) {
    if (!text) return std::nullopt;
    const std::string_view kept = optiontext::trimmed(*text, blanks);
    if (kept.empty()) return std::nullopt;
    return std::string(kept);
}

// References that aren't entries have no ID and are left out, so the result can be shorter than
// the member list. A check that concerns every member has to go over the references instead.
std::vector<UUID> groupEntryIDs(const std::vector<OutboundReference>& members) {
    std::vector<UUID> ids;
    for (const OutboundReference& member : members) {
        if (auto id = member.entryID()) ids.push_back(*id);
    }
    return ids;
}

// An unknown ID gives the same answer as an entry of another kind; callers that must tell them
// apart look in the context themselves.
bool kindIs(const ProxyGroupValidationContext& context, const UUID& id, ProxyEntryKind::Case kind) {
    const auto found = context.kinds.find(id);
    return found != context.kinds.end() && found->second.kind == kind;
}

// Check 8: a member that leads back to the stored group through stored nested groups. Only the first
// step uses the draft's own members; deeper steps walk what is stored.
bool membersLoopBack(const std::vector<UUID>& draftMembers, const UUID& groupID, const ProxyGroupValidationContext& context) {
    for (const UUID& start : draftMembers) {
        if (start == groupID) return true;
        std::vector<UUID> stack{start};
        std::set<UUID> visited;
        while (!stack.empty()) {
            const UUID id = stack.back();
            stack.pop_back();
            // Reaching the group is the loop, whether or not its stored settings can be read.
            if (id == groupID) return true;
            const auto group = context.groups.find(id);
            // An ID without a stored group has no members to follow, so this branch of the walk
            // ends.
            if (group == context.groups.end()) continue;
            // Stored groups may already form a loop that doesn't include this one. Expanding each
            // group once keeps the walk from running forever.
            if (!visited.insert(id).second) continue;
            for (const UUID& member : groupEntryIDs(group->second.members)) stack.push_back(member);
        }
    }
    return false;
}

// Check 9: the successors of an id in the walk of front proxies and members.
std::vector<UUID> frontWalkSuccessors(const UUID& id, const UUID& groupID, const std::vector<UUID>& draftMembers,
                                      const ProxyGroupValidationContext& context) {
    // The edited group comes first because its stored members are about to be replaced by the
    // draft's. For the rest, a group leads to its members, a proxy to at most one front proxy, and
    // anything else ends the path.
    if (id == groupID) return draftMembers;
    if (const auto group = context.groups.find(id); group != context.groups.end()) return groupEntryIDs(group->second.members);
    if (const auto front = context.frontProxies.find(id); front != context.frontProxies.end()) return {front->second};
    return {};
}

// The start counts as reached, so a proxy whose front proxy is the group itself is found in the
// first step.
bool frontWalkReaches(const UUID& start, const UUID& target, const UUID& groupID, const std::vector<UUID>& draftMembers,
                      const ProxyGroupValidationContext& context) {
    std::vector<UUID> stack{start};
    std::set<UUID> visited;
    while (!stack.empty()) {
        const UUID id = stack.back();
        stack.pop_back();
        if (id == target) return true;
        if (!visited.insert(id).second) continue;
        for (const UUID& next : frontWalkSuccessors(id, groupID, draftMembers, context)) stack.push_back(next);
    }
    return false;
}

// A loop needs both halves: the proxy's front proxy leads to the group, and the group leads back
// to the proxy. If proxy A has group G as its front proxy, adding A to G is a loop. With A outside
// G, and not reachable from it, the second walk doesn't find A and the setup is fine.
bool frontProxyLoops(const std::vector<UUID>& draftMembers, const UUID& groupID, const ProxyGroupValidationContext& context) {
    for (const auto& [proxy, front] : context.frontProxies) {
        // A proxy whose front proxy doesn't lead to this group can't be part of a loop through it,
        // so the second walk is skipped.
        if (!frontWalkReaches(front, groupID, groupID, draftMembers, context)) continue;
        // The walk from the group starts at the group itself, which is not the proxy.
        std::vector<UUID> stack = draftMembers;
        // The group counts as visited from the start, since its members are already on the stack;
        // coming back to it adds nothing.
        std::set<UUID> visited{groupID};
        while (!stack.empty()) {
            const UUID id = stack.back();
            stack.pop_back();
            if (id == proxy) return true;
            if (!visited.insert(id).second) continue;
            for (const UUID& next : frontWalkSuccessors(id, groupID, draftMembers, context)) stack.push_back(next);
        }
    }
    return false;
}

// Compares with the effective members, worked out from the settings and the subscription pools,
// not with the fixed list alone. A node taken from a subscription can therefore be the selection.
bool isEffectiveMember(const ProxyGroupSettings& settings, const OutboundReference& reference, const SubscriptionPools& pools) {
    const auto effective = settings.effectiveMembers(pools);
    return std::find(effective.begin(), effective.end(), reference) != effective.end();
}

} // namespace

QString ProxyGroupDraft::Problem::message(AppLanguage::Case language) const {
    switch (kind) {
    case Case::emptyName: return AppLanguage::localized("Enter a name.", language);
    case Case::noMembers: return AppLanguage::localized("Add at least one member or a subscription's nodes.", language);
    case Case::sourceMissing:
        return AppLanguage::localized("A subscription the group takes nodes from no longer exists. Remove it from the group.", language);
    case Case::invalidNodeFilter:
        // The pattern is the one piece of data a problem carries here. It goes in after the
        // lookup, so the key holds just the placeholder.
        return AppLanguage::localized("\u201C%1\u201D is not a regular expression.", language).arg(QString::fromStdString(pattern));
    case Case::duplicateMember: return AppLanguage::localized("A member is listed twice.", language);
    case Case::cycle: return AppLanguage::localized("A group cannot contain itself, directly or through another group.", language);
    case Case::memberMissing: return AppLanguage::localized("A member no longer exists. Remove it from the group.", language);
    case Case::subscriptionMember:
        return AppLanguage::localized(
            "A subscription cannot be a member. Remove it, and choose it under Subscription Nodes to use its nodes.", language);
    case Case::frontProxyCycle:
        return AppLanguage::localized("A proxy whose front proxy is this group would reach itself through these members. Remove "
                                      "that proxy from the members, or change its front proxy.",
                                      language);
    case Case::balanceTakesProxiesOnly: return AppLanguage::localized("A load balancing group can contain only proxies.", language);
    case Case::selectionNotMember: return AppLanguage::localized("The selected member is not in the group.", language);
    case Case::invalidTestURL: return AppLanguage::localized("Enter an http or https URL.", language);
    // This text and the two below spell out their limits, while firstProblem() compares with
    // constants. Changing a constant means changing the text, and with it the key of its
    // translations.
    case Case::intervalOutOfRange: return AppLanguage::localized("The interval must be between 10 seconds and 24 hours.", language);
    case Case::toleranceOutOfRange: return AppLanguage::localized("The tolerance must be between 0 and 10,000 ms.", language);
    case Case::timeoutOutOfRange: return AppLanguage::localized("The timeout must be between 500 and 60,000 ms.", language);
    }
    return {};
}

// The four lines are looked up separately and joined with line breaks. Their opening words repeat
// the titles from kindTitle(), so a renamed kind has to change in both places.
QString ProxyGroupDraft::kindHelp(AppLanguage::Case language) {
    return AppLanguage::localized("Select: uses the member you choose, here or in the menu bar.", language) + "\n" +
           AppLanguage::localized(
               "Fastest: tests the members and uses the fastest; it switches only when another is faster by more than the tolerance.",
               language) +
           "\n" + AppLanguage::localized("Fallback: uses the first member, in order, that passes its test.", language) + "\n" +
           AppLanguage::localized("Load Balance: spreads connections across the members that pass their test.", language);
}

// Returns the English title without looking it up, because no language is passed in.
const char* ProxyGroupDraft::kindTitle(ProxyGroupKind kind) {
    switch (kind) {
    case ProxyGroupKind::select: return "Select";
    case ProxyGroupKind::urlTest: return "Fastest";
    case ProxyGroupKind::fallback: return "Fallback";
    case ProxyGroupKind::loadBalance: return "Load Balance";
    }
    return "";
}

// Does the cleaning that firstProblem() relies on, such as turning a blank test URL into an unset
// one. The original stays as it was, so a caller that wants to keep the cleaned values has to use
// the copy.
ProxyGroupDraft ProxyGroupDraft::normalized() const {
    ProxyGroupDraft draft = *this;
    draft.name = std::string(optiontext::trimmed(name, optiontext::Blanks::whitespaceAndNewlines));
    draft.settings.testURL = trimmedOrAbsent(settings.testURL, optiontext::Blanks::whitespaceAndNewlines);
    draft.settings.nodeFilter = trimmedOrAbsent(settings.nodeFilter, optiontext::Blanks::whitespace);
    draft.settings.nodeExcludeFilter = trimmedOrAbsent(settings.nodeExcludeFilter, optiontext::Blanks::whitespace);
    // Repeated sources are dropped without a complaint and the first occurrence keeps its place:
    // A, B, A becomes A, B. Repeated members are treated differently, as firstProblem() reports
    // them.
    std::vector<UUID> sources;
    for (const UUID& source : settings.subscriptionSources) {
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
    }
    draft.settings.subscriptionSources = std::move(sources);
    return draft;
}

// Drops the selection only when its entry is no longer known and it isn't an effective member
// either. An entry that still exists but left the group stays selected, so that firstProblem()
// reports it and the user decides.
ProxyGroupDraft ProxyGroupDraft::clearingStaleSelection(const ProxyGroupValidationContext& context) const {
    const auto& selection = settings.selection;
    if (!selection || !selection->isEntry()) return *this;
    // Reading the ID without a test relies on the isEntry() check just above. A node of a
    // subscription may be unknown here and still be valid, which is why the pools are asked next.
    if (context.kinds.count(*selection->entryID()) != 0) return *this;
    if (isEffectiveMember(settings, *selection, context.pools)) return *this;
    ProxyGroupDraft draft = *this;
    draft.settings.selection.reset();
    return draft;
}

// groupID is absent for a group that isn't stored yet. Nothing stored can refer to such a group,
// so the loop checks are skipped for it.
std::optional<ProxyGroupDraft::Problem> ProxyGroupDraft::firstProblem(const std::optional<UUID>& groupID,
                                                                      const ProxyGroupValidationContext& context) const {
    const ProxyGroupDraft draft = normalized();
    const ProxyGroupSettings& s = draft.settings;
    if (draft.name.empty()) return Problem{ProblemCase::emptyName};
    // A subscription source alone is enough; a group doesn't need fixed members as well.
    if (s.members.empty() && s.subscriptionSources.empty()) return Problem{ProblemCase::noMembers};
    for (const UUID& source : s.subscriptionSources) {
        // A source that was deleted and one that is no longer a subscription are reported alike.
        if (!kindIs(context, source, ProxyEntryKind::subscription)) return Problem{ProblemCase::sourceMissing};
    }
    for (const auto* pattern : {&s.nodeFilter, &s.nodeExcludeFilter}) {
        if (*pattern && !ProxyGroupSettings::isValidNodePattern(**pattern)) return Problem::invalidNodeFilter(**pattern);
    }
    for (std::size_t i = 0; i < s.members.size(); ++i) {
        // Compares a member with those after it, so a pair is found at its first half. Whole
        // references are compared, which also catches repeats that have no entry ID.
        if (std::find(s.members.begin() + static_cast<std::ptrdiff_t>(i) + 1, s.members.end(), s.members[i]) != s.members.end())
            return Problem{ProblemCase::duplicateMember};
    }
    const std::vector<UUID> entryMembers = groupEntryIDs(s.members);
    // A group that lists itself is caught before members are looked up, so it is reported as a
    // cycle even if the context doesn't know its ID.
    if (groupID && std::find(entryMembers.begin(), entryMembers.end(), *groupID) != entryMembers.end())
        return Problem{ProblemCase::cycle};
    for (const UUID& id : entryMembers) {
        const auto found = context.kinds.find(id);
        // An entry of an unrecognized kind can't be used as a member, so it is treated like one
        // that is gone.
        if (found == context.kinds.end() || found->second.kind == ProxyEntryKind::unrecognized) return Problem{ProblemCase::memberMissing};
        if (found->second.kind == ProxyEntryKind::subscription) return Problem{ProblemCase::subscriptionMember};
    }
    // The walks come after the lookup, so a missing direct member has been reported by now. Plain
    // membership loops are tested before those through a front proxy, whose message suggests a
    // different remedy.
    if (groupID && membersLoopBack(entryMembers, *groupID, context)) return Problem{ProblemCase::cycle};
    if (groupID && frontProxyLoops(entryMembers, *groupID, context)) return Problem{ProblemCase::frontProxyCycle};
    if (s.kind == ProxyGroupKind::loadBalance) {
        // This goes over the references and not the collected IDs, because a member without an
        // entry ID has to be refused as well. Nested groups fail too, since their kind isn't
        // proxy.
        for (const OutboundReference& member : s.members) {
            const auto id = member.entryID();
            if (!id || !kindIs(context, *id, ProxyEntryKind::proxy)) return Problem{ProblemCase::balanceTakesProxiesOnly};
        }
    }
    // A group without a selection passes. Otherwise the test runs on the normalized settings, so
    // blank filters count as unset when the effective members are worked out.
    if (s.selection && !isEffectiveMember(s, *s.selection, context.pools)) return Problem{ProblemCase::selectionNotMember};
    if (s.testURL && !URLTestExchange::Target::fromURL(*s.testURL)) return Problem{ProblemCase::invalidTestURL};
    // The limits here and in the two checks below are themselves allowed values.
    if (s.intervalSeconds < minimumIntervalSeconds || s.intervalSeconds > maximumIntervalSeconds)
        return Problem{ProblemCase::intervalOutOfRange};
    if (s.toleranceMilliseconds < 0 || s.toleranceMilliseconds > maximumToleranceMilliseconds)
        return Problem{ProblemCase::toleranceOutOfRange};
    if (s.timeoutMilliseconds < minimumTimeoutMilliseconds || s.timeoutMilliseconds > maximumTimeoutMilliseconds)
        return Problem{ProblemCase::timeoutOutOfRange};
    return std::nullopt;
}

} // namespace muvelo
