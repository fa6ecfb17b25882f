// The group draft: its tidying, every problem in its fixed order, the two loop checks over nested stored
// groups and front proxies, and the node patterns with ICU's syntax.
#include "app/entities/ProxyGroupDraft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <string>
#include <vector>

namespace muvelo {
namespace groupdrafttest {

using Case = ProxyGroupDraft::Problem::Case;

// Builds ids that differ only in the last byte, so a number stands for the same entry wherever it
// is used: id(10) in a draft, in the context and as the group being edited are equal. The bytes
// between the first and the last stay zero.
UUID id(std::uint8_t last) {
    UUID::Bytes16 bytes{};
    bytes[0] = 0x6D;
    bytes[15] = last;
    return UUID(bytes);
}

// A member or selection that points at the entry with that number. It says nothing about whether
// the entry exists: entry(98) is well formed, and it is the context that decides it is missing.
OutboundReference entry(std::uint8_t last) { return OutboundReference::entry(id(last)); }

// Proxies 1-3, direct entry 4, groups 10-12, subscription 20 with nodes 21 ("HK fast") and 22 ("jp slow"),
// an unrecognized entry 30; proxy 3 goes through group 10.
ProxyGroupValidationContext storeContext() {
    ProxyGroupValidationContext context;
    for (std::uint8_t p : {1, 2, 3}) context.kinds[id(p)] = {ProxyEntryKind::proxy, {}};
    context.kinds[id(4)] = {ProxyEntryKind::direct, {}};
    // Only the kind of these groups is known here. Their members have to be added with storeGroup,
    // so a test that needs a loop through 11 or 12 must store that group first.
    for (std::uint8_t g : {10, 11, 12}) context.kinds[id(g)] = {ProxyEntryKind::group, {}};
    context.kinds[id(20)] = {ProxyEntryKind::subscription, {}};
    context.kinds[id(30)] = {ProxyEntryKind::unrecognized, "future"};
    // The two nodes exist only in the pool and have no kind of their own, so a selection of node
    // 22 can be accepted only through subscription 20.
    context.pools[id(20)].members = {{id(21), "HK fast", {}, false}, {id(22), "jp slow", {}, false}};
    return context;
}

// Puts a stored group with these members into the context, replacing one stored before under the
// same number. It does not register a kind, so the number should be one that storeContext already
// lists as a group, 10 to 12.
void storeGroup(ProxyGroupValidationContext& context, std::uint8_t group, std::vector<OutboundReference> members) {
    ProxyGroupDTO dto;
    dto.id = id(group);
    // std::to_string takes the small number as an int, so 10 gives "G10" and not a character.
    dto.name = "G" + std::to_string(group);
    dto.members = std::move(members);
    context.groups[dto.id] = dto;
}

// Makes a draft whose name is already valid, so that a reported problem comes from the members
// passed in or from what the test changes afterwards.
ProxyGroupDraft draftOf(std::vector<OutboundReference> members, ProxyGroupKind kind = ProxyGroupKind::urlTest) {
    ProxyGroupDraft draft;
    draft.name = "Work";
    draft.settings.kind = kind;
    draft.settings.members = std::move(members);
    return draft;
}

// Each row changes one fresh draft and names the problem that must be reported first. Rows with
// two faults pin the order of the checks: with source 99 and member 98 both unknown, the source is
// reported; entry 98 given twice is a duplicate before it is missing; and a load balance group
// that holds direct entry 4 and itself reports the loop.
TEST(ProxyGroupDraftChecks, EachProblemIsTheFirstOfItsRow) {
    // An empty problem means the draft must pass. An empty groupID means the draft is for a new
    // group; only the rows that expect a loop give one, because a loop needs a group to come back
    // to.
    struct Row {
        const char* what;
        std::function<void(ProxyGroupDraft&)> change;
        std::optional<Case> problem;
        // The default lets the other rows leave this last field out.
        std::optional<UUID> groupID = std::nullopt;
    };
    // The numeric limits are tested on both sides, and both ends are allowed: an interval of 10 to
    // 86400 seconds, a tolerance of 0 to 10000 ms and a timeout of 500 to 60000 ms. So 9 is
    // refused while 10 passes, and 86400 passes while 86401 is refused. Changing a limit means
    // changing the pair of rows around it.
    const std::vector<Row> rows{
        {"a whole draft", [](ProxyGroupDraft&) {}, std::nullopt},
        {"a name of spaces", [](ProxyGroupDraft& d) { d.name = " \t\n "; }, Case::emptyName},
        {"no members nor sources", [](ProxyGroupDraft& d) { d.settings.members.clear(); }, Case::noMembers},
        {"a source alone", [](ProxyGroupDraft& d) { d.settings.members.clear(); d.settings.subscriptionSources = {id(20)}; }, std::nullopt},
        {"a source that is gone, before any member check",
         [](ProxyGroupDraft& d) { d.settings.subscriptionSources = {id(99)}; d.settings.members = {entry(98)}; }, Case::sourceMissing},
        {"a source that is a proxy", [](ProxyGroupDraft& d) { d.settings.subscriptionSources = {id(1)}; }, Case::sourceMissing},
        {"a lone parenthesis as keep pattern, the leave-out invalid too",
         [](ProxyGroupDraft& d) { d.settings.nodeFilter = " ( "; d.settings.nodeExcludeFilter = "["; }, Case::invalidNodeFilter},
        {"a leave-out pattern of spaces", [](ProxyGroupDraft& d) { d.settings.nodeExcludeFilter = "   "; }, std::nullopt},
        {"a missing member twice", [](ProxyGroupDraft& d) { d.settings.members = {entry(98), entry(98)}; }, Case::duplicateMember},
        {"DIRECT twice", [](ProxyGroupDraft& d) { d.settings.members = {OutboundReference::direct(), OutboundReference::direct()}; },
         Case::duplicateMember},
        {"the group itself", [](ProxyGroupDraft& d) { d.settings.members = {entry(1), entry(10)}; }, Case::cycle, id(10)},
        {"a missing member", [](ProxyGroupDraft& d) { d.settings.members = {entry(1), entry(98)}; }, Case::memberMissing},
        {"an unrecognized member", [](ProxyGroupDraft& d) { d.settings.members = {entry(30)}; }, Case::memberMissing},
        {"a subscription as member", [](ProxyGroupDraft& d) { d.settings.members = {entry(20)}; }, Case::subscriptionMember},
        {"load balance with a direct entry", [](ProxyGroupDraft& d) { d.settings.kind = ProxyGroupKind::loadBalance; d.settings.members = {entry(1), entry(4)}; },
         Case::balanceTakesProxiesOnly},
        {"load balance with a group", [](ProxyGroupDraft& d) { d.settings.kind = ProxyGroupKind::loadBalance; d.settings.members = {entry(11)}; },
         Case::balanceTakesProxiesOnly},
        {"load balance with DIRECT", [](ProxyGroupDraft& d) { d.settings.kind = ProxyGroupKind::loadBalance; d.settings.members = {OutboundReference::direct()}; },
         Case::balanceTakesProxiesOnly},
        {"load balance with REJECT", [](ProxyGroupDraft& d) { d.settings.kind = ProxyGroupKind::loadBalance; d.settings.members = {OutboundReference::block()}; },
         Case::balanceTakesProxiesOnly},
        {"load balance containing itself reports the loop",
         [](ProxyGroupDraft& d) { d.settings.kind = ProxyGroupKind::loadBalance; d.settings.members = {entry(4), entry(10)}; }, Case::cycle, id(10)},
        {"load balance of proxies", [](ProxyGroupDraft& d) { d.settings.kind = ProxyGroupKind::loadBalance; d.settings.members = {entry(1), entry(2)}; },
         std::nullopt},
        {"a proxy chosen that is no member", [](ProxyGroupDraft& d) { d.settings.selection = entry(2); }, Case::selectionNotMember},
        {"REJECT pinned that is no member", [](ProxyGroupDraft& d) { d.settings.selection = OutboundReference::block(); }, Case::selectionNotMember},
        {"a node chosen that the pool offers",
         [](ProxyGroupDraft& d) { d.settings.subscriptionSources = {id(20)}; d.settings.selection = entry(22); }, std::nullopt},
        {"a node chosen that the keep pattern leaves out",
         [](ProxyGroupDraft& d) { d.settings.subscriptionSources = {id(20)}; d.settings.nodeFilter = "HK"; d.settings.selection = entry(22); },
         Case::selectionNotMember},
        {"an https URL with a path", [](ProxyGroupDraft& d) { d.settings.testURL = "https://example.com/generate_204"; }, std::nullopt},
        {"a scheme in capitals", [](ProxyGroupDraft& d) { d.settings.testURL = "HTTP://example.com"; }, std::nullopt},
        {"another scheme", [](ProxyGroupDraft& d) { d.settings.testURL = "ftp://example.com/"; }, Case::invalidTestURL},
        {"no host", [](ProxyGroupDraft& d) { d.settings.testURL = "http:///path"; }, Case::invalidTestURL},
        {"port 0", [](ProxyGroupDraft& d) { d.settings.testURL = "http://example.com:0/"; }, Case::invalidTestURL},
        {"a blank URL is none", [](ProxyGroupDraft& d) { d.settings.testURL = " \n "; }, std::nullopt},
        {"interval 9", [](ProxyGroupDraft& d) { d.settings.intervalSeconds = 9; }, Case::intervalOutOfRange},
        {"interval 10", [](ProxyGroupDraft& d) { d.settings.intervalSeconds = 10; }, std::nullopt},
        {"interval 86400", [](ProxyGroupDraft& d) { d.settings.intervalSeconds = 86400; }, std::nullopt},
        {"interval 86401", [](ProxyGroupDraft& d) { d.settings.intervalSeconds = 86401; }, Case::intervalOutOfRange},
        {"tolerance -1", [](ProxyGroupDraft& d) { d.settings.toleranceMilliseconds = -1; }, Case::toleranceOutOfRange},
        {"tolerance 0", [](ProxyGroupDraft& d) { d.settings.toleranceMilliseconds = 0; }, std::nullopt},
        {"tolerance 10000", [](ProxyGroupDraft& d) { d.settings.toleranceMilliseconds = 10000; }, std::nullopt},
        {"tolerance 10001", [](ProxyGroupDraft& d) { d.settings.toleranceMilliseconds = 10001; }, Case::toleranceOutOfRange},
        {"timeout 499", [](ProxyGroupDraft& d) { d.settings.timeoutMilliseconds = 499; }, Case::timeoutOutOfRange},
        {"timeout 500", [](ProxyGroupDraft& d) { d.settings.timeoutMilliseconds = 500; }, std::nullopt},
        {"timeout 60000", [](ProxyGroupDraft& d) { d.settings.timeoutMilliseconds = 60000; }, std::nullopt},
        {"timeout 60001", [](ProxyGroupDraft& d) { d.settings.timeoutMilliseconds = 60001; }, Case::timeoutOutOfRange},
    };
    const ProxyGroupValidationContext context = storeContext();
    for (const Row& row : rows) {
        // A new draft for each row keeps one row's change from reaching the next. Proxy 1 and
        // DIRECT are both valid members of a url-test group, so the unchanged draft has no
        // problem.
        ProxyGroupDraft draft = draftOf({entry(1), OutboundReference::direct()});
        row.change(draft);
        const auto problem = draft.firstProblem(row.groupID, context);
        // Only the case is compared here, not the text a problem may carry. The explicit optional
        // gives both branches of the conditional a common type.
        EXPECT_EQ(problem ? std::optional<Case>(problem->kind) : std::nullopt, row.problem) << row.what;
    }
}

// Both patterns share one problem case, so the carried pattern is what tells the user which of
// them to correct. It is carried trimmed: " ( " is reported as "(".
TEST(ProxyGroupDraftChecks, TheInvalidPatternIsCarriedAsNormalized) {
    ProxyGroupDraft draft = draftOf({entry(1)});
    draft.settings.nodeFilter = " ( ";
    draft.settings.nodeExcludeFilter = "[";
    const auto problem = draft.firstProblem(std::nullopt, storeContext());
    // Stops the test here if there is no problem, since the lines below dereference it.
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, ProxyGroupDraft::Problem::invalidNodeFilter("("));
    EXPECT_EQ(problem->message(AppLanguage::english).toStdString(), "\u201C(\u201D is not a regular expression.");
    // With the keep pattern now valid, the check moves on to the leave-out pattern, which has been
    // invalid all along.
    draft.settings.nodeFilter = "HK|JP";
    EXPECT_EQ(*draft.firstProblem(std::nullopt, storeContext()), ProxyGroupDraft::Problem::invalidNodeFilter("["));
}

// Each row is a draft of group 10, checked once as that stored group and once as a new one.
// Nothing stored can refer to a group that has no id yet, so the second check must find no loop
// even where the first does.
TEST(ProxyGroupDraftChecks, LoopsThroughStoredGroupsAreFoundOnlyForAStoredGroup) {
    // The stored pairs are a group number and that group's members. An empty asStored means that
    // no problem is expected for group 10.
    struct Row {
        const char* what;
        std::vector<std::pair<std::uint8_t, std::vector<OutboundReference>>> stored;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> fronts; // proxy, its front
        std::vector<OutboundReference> members;                     // of the draft of group 10
        std::optional<Case> asStored;
    };
    // A loop is a path from group 10 back to group 10, through members and through the fronts of
    // proxies. Two levels down it is 10, 11, 12, 10. With fronts, proxy 3 leads to its front 11:
    // 10, 3, 11, 10, or 10, 12, 3, 11, 10 when the proxy sits in a nested group. Groups 11 and 12
    // holding each other is no problem of group 10, but the search still has to end there.
    const std::vector<Row> rows{
        {"B with C, where C holds B", {{11, {entry(10)}}}, {}, {entry(11)}, Case::cycle},
        {"two levels down", {{11, {entry(12)}}, {12, {entry(1), entry(10)}}}, {}, {entry(11)}, Case::cycle},
        {"a loop below that never reaches the group", {{11, {entry(12)}}, {12, {entry(11)}}}, {}, {entry(11)}, std::nullopt},
        {"the stored version's own old members are not followed", {{10, {entry(11)}}, {11, {entry(1)}}}, {}, {entry(11)}, std::nullopt},
        {"a proxy whose front is this group, as member", {}, {{3, 10}}, {entry(3)}, Case::frontProxyCycle},
        {"through a nested group: P's front H holds G, G holds P", {{11, {entry(10)}}}, {{3, 11}}, {entry(3)}, Case::frontProxyCycle},
        {"front H holds G, G (edited) holds a group that holds P", {{11, {entry(10)}}, {12, {entry(3)}}}, {{3, 11}}, {entry(12)}, Case::frontProxyCycle},
        {"a proxy going through the group, not a member", {}, {{3, 10}}, {entry(1)}, std::nullopt},
        {"a front chain that does not reach the group", {}, {{3, 2}}, {entry(3)}, std::nullopt},
    };
    for (const Row& row : rows) {
        // Groups and fronts are added per row, so each row needs a context of its own; a leftover
        // front of proxy 3 would change the result of later rows.
        ProxyGroupValidationContext context = storeContext();
        for (const auto& [group, members] : row.stored) storeGroup(context, group, members);
        for (const auto& [proxy, front] : row.fronts) context.frontProxies[id(proxy)] = id(front);
        const ProxyGroupDraft draft = draftOf(row.members);
        const auto stored = draft.firstProblem(id(10), context);
        EXPECT_EQ(stored ? std::optional<Case>(stored->kind) : std::nullopt, row.asStored) << row.what;
        EXPECT_FALSE(draft.firstProblem(std::nullopt, context)) << row.what << ": a new group is never checked for loops";
    }
}

// DIRECT is built in and needs no lookup, so it passes even when the context knows nothing. The
// draft without members fails on its source, not for having no members, because a named source
// counts as something to choose from.
TEST(ProxyGroupDraftChecks, TheEmptyContextMissesEveryEntryAndSource) {
    const auto context = ProxyGroupValidationContext::empty();
    EXPECT_EQ(draftOf({entry(1)}).firstProblem(std::nullopt, context)->kind, Case::memberMissing);
    ProxyGroupDraft sourced = draftOf({});
    sourced.settings.subscriptionSources = {id(20)};
    EXPECT_EQ(sourced.firstProblem(std::nullopt, context)->kind, Case::sourceMissing);
    EXPECT_FALSE(draftOf({OutboundReference::direct()}).firstProblem(std::nullopt, context));
}

// Name and test URL lose line breaks at their ends, while patterns lose only spaces and tabs: "
// HK\n " becomes "HK\n". Repeated sources are dropped, the first one staying in place, so 20, 21,
// 20 becomes 20, 21. Repeated members stay, which lets validation report them as duplicates
// instead of the draft changing silently.
TEST(ProxyGroupDraftTidying, NormalizingTrimsWhatItSaysAndKeepsRepeatedMembers) {
    ProxyGroupDraft draft = draftOf({entry(1), entry(1)});
    draft.name = "  Work \n";
    draft.settings.testURL = " \thttps://example.com/ \n";
    draft.settings.nodeFilter = " HK\n ";
    draft.settings.nodeExcludeFilter = "\t ";
    draft.settings.subscriptionSources = {id(20), id(21), id(20)};
    const ProxyGroupDraft tidy = draft.normalized();
    EXPECT_EQ(tidy.name, "Work");
    EXPECT_EQ(tidy.settings.testURL, "https://example.com/");
    EXPECT_EQ(tidy.settings.nodeFilter, "HK\n") << "line breaks stay in patterns";
    // A pattern with nothing left after trimming becomes absent, not an empty string.
    EXPECT_EQ(tidy.settings.nodeExcludeFilter, std::nullopt);
    EXPECT_EQ(tidy.settings.subscriptionSources, (std::vector<UUID>{id(20), id(21)}));
    EXPECT_EQ(tidy.settings.members.size(), 2u);
    // normalized returned a copy, so the draft still has its untrimmed values and can be used
    // again.
    draft.settings.testURL = "   ";
    EXPECT_EQ(draft.normalized().settings.testURL, std::nullopt);
}

// Clearing asks whether the selection still exists anywhere, not whether it is a member. Proxy 2
// is kept here and left for firstProblem to refuse, while 23 is neither a stored entry nor a node
// of subscription 20, so it goes.
TEST(ProxyGroupDraftTidying, OnlyASelectionNothingKnowsIsCleared) {
    const ProxyGroupValidationContext context = storeContext();
    struct Row {
        std::optional<OutboundReference> selection;
        bool kept;
    };
    for (const Row& row : std::vector<Row>{{std::nullopt, true},
                                           {OutboundReference::block(), true},
                                           {entry(2), true},   // a proxy that exists, no member: validation says so
                                           {entry(22), true},  // a node still offered
                                           {entry(23), false}}) {
        ProxyGroupDraft draft = draftOf({entry(1)});
        draft.settings.subscriptionSources = {id(20)};
        draft.settings.selection = row.selection;
        const auto cleared = draft.clearingStaleSelection(context);
        EXPECT_EQ(cleared.settings.selection, row.kept ? row.selection : std::nullopt) << (row.selection ? row.selection->text() : "none");
    }
}

// Fixes the wording the user sees, including the thousands separator in the tolerance limit.
TEST(ProxyGroupDraftTexts, TheMessagesAndTheKindHelp) {
    EXPECT_EQ(ProxyGroupDraft::Problem{Case::toleranceOutOfRange}.message(AppLanguage::english).toStdString(),
              "The tolerance must be between 0 and 10,000 ms.");
    EXPECT_EQ(ProxyGroupDraft::Problem{Case::cycle}.message(AppLanguage::english).toStdString(),
              "A group cannot contain itself, directly or through another group.");
    const std::string help = ProxyGroupDraft::kindHelp(AppLanguage::english).toStdString();
    // Three line breaks and none at the end make four lines of help.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 3);
    // Searching backwards from position 0 can match only at the start, so this checks how the text
    // begins.
    EXPECT_EQ(help.rfind("Select: uses the member you choose, here or in the menu bar.\n", 0), 0u);
    EXPECT_NE(help.back(), '\n');
    // Checks only that the Chinese text differs from the English one, so the translation can be
    // reworded freely.
    EXPECT_NE(ProxyGroupDraft::Problem{Case::emptyName}.message(AppLanguage::simplifiedChinese), "Enter a name.")
        << "both languages";
}

// The group's own members come first in their order, then the nodes of each source in source
// order, each entry once. Node 21 is a member already and is not added again; node 23 is in both
// pools and is added once. The patterns apply to nodes that come from sources, so member 21 stays
// even when the keep pattern is invalid.
TEST(ProxyGroupSettingsMembers, NodesJoinThroughCaseSensitivePatterns) {
    ProxyGroupSettings settings;
    settings.members = {entry(1), entry(21)};
    settings.subscriptionSources = {id(20), id(40)};
    SubscriptionPools pools;
    pools[id(20)].members = {{id(21), "HK premium", {}, false}, {id(23), "HK Premium", {}, false}, {id(24), "hk basic", {}, false}, {id(25), "SG", {}, false}};
    pools[id(40)].members = {{id(23), "HK premium too", {}, false}, {id(26), "HK b", {}, false}};
    struct Row {
        std::optional<std::string> keep, leave;
        std::vector<std::uint8_t> added;
    };
    // With "HK" and "(?i)premium", both names of node 23 are left out, "hk basic" fails the
    // case-sensitive keep pattern and "SG" does not match it, which leaves only 26, "HK b".
    for (const Row& row : std::vector<Row>{
             {std::nullopt, std::nullopt, {23, 24, 25, 26}},
             {"HK", "(?i)premium", {26}},
             {"HK", std::nullopt, {23, 26}},
             {"(", std::nullopt, {}},            // an invalid keep pattern keeps no node
             {std::nullopt, "[", {23, 24, 25, 26}}, // an invalid leave-out leaves none out
             {"", "", {23, 24, 25, 26}},
         }) {
        // The settings are reused, so both patterns are set for every row, also when absent;
        // otherwise the previous row's would remain.
        settings.nodeFilter = row.keep;
        settings.nodeExcludeFilter = row.leave;
        std::vector<OutboundReference> expected{entry(1), entry(21)};
        for (std::uint8_t n : row.added) expected.push_back(entry(n));
        EXPECT_EQ(settings.effectiveMembers(pools), expected) << row.keep.value_or("-") << " / " << row.leave.value_or("-");
    }
    // The pools still hold nodes, but a pool adds nothing unless the group names it as a source.
    settings.subscriptionSources.clear();
    EXPECT_EQ(settings.effectiveMembers(pools), (std::vector<OutboundReference>{entry(1), entry(21)}));
}

// The selection stays the same while the kind changes, so the first two checks differ by kind
// alone: in a select group it is the normal choice, in a fallback group it overrides the automatic
// one.
TEST(ProxyGroupSettingsMembers, PinnedMeansAnAutomaticKindWithASelection) {
    ProxyGroupSettings settings;
    settings.selection = entry(1);
    settings.kind = ProxyGroupKind::select;
    EXPECT_FALSE(settings.isPinned());
    settings.kind = ProxyGroupKind::fallback;
    EXPECT_TRUE(settings.isPinned());
    settings.selection.reset();
    EXPECT_FALSE(settings.isPinned());
}

} // namespace groupdrafttest
} // namespace muvelo
