/*
 * Checks which member a proxy group routes through and which one counts as pinned, given the group
 * and a tested choice. One table drives it: each row fills a fresh group, and both functions are
 * asked about that same group, so a row shows how their answers differ. A selection counts as a
 * pin only while it is still in the member list; the current member then falls on to the choice or
 * to the first member.
 */
#include "shared/groups/ProxyGroupCurrentMember.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace muvelo {
namespace {

using Ref = OutboundReference;

Ref currentMemberRef(int n) {
    // The fixed text is two digits short of a full identifier, so n must lie between 10 and 99;
    // another length gives no identifier to dereference.
    return Ref::entry(*UUID::fromString("7C2A5E3F-0000-4000-8000-0000000000" + std::to_string(n)));
}

// Where the selection, the tested choice, the kind and the member list meet.
TEST(ProxyGroupCurrentMember, PinnedBeforeChoiceBeforeFirstMemberAndOnlyWhileStillAMember) {
    const Ref a = currentMemberRef(10), b = currentMemberRef(11), gone = currentMemberRef(12);
    struct Case {
        const char* what;
        ProxyGroupKind kind;
        std::vector<Ref> members;
        std::optional<Ref> selection;
        std::optional<Ref> choice;
        std::optional<Ref> current;
        std::optional<Ref> pinned;
    };
    // With members a and b, selection gone and choice b, the selection is skipped: b is current
    // and nothing is pinned. An empty group yields none for both, even with a selected and chosen.
    const std::vector<Case> cases{
        {"pinned beats the tested choice", ProxyGroupKind::urlTest, {a, b}, b, a, b, b},
        {"tested choice without a pin", ProxyGroupKind::fallback, {a, b}, std::nullopt, b, b, std::nullopt},
        {"a select group ignores a choice", ProxyGroupKind::select, {a, b}, std::nullopt, b, a, std::nullopt},
        {"a select group's selection", ProxyGroupKind::select, {a, b}, b, std::nullopt, b, b},
        {"a pinned member gone falls to the choice", ProxyGroupKind::urlTest, {a, b}, gone, b, b, std::nullopt},
        {"a chosen member gone falls to the first", ProxyGroupKind::urlTest, {a, b}, std::nullopt, gone, a,
         std::nullopt},
        {"both gone", ProxyGroupKind::loadBalance, {b, a}, gone, gone, b, std::nullopt},
        {"DIRECT pinned", ProxyGroupKind::fallback, {a, Ref::direct()}, Ref::direct(), a, Ref::direct(), Ref::direct()},
        {"no choice, REJECT first", ProxyGroupKind::urlTest, {Ref::block(), a}, std::nullopt, std::nullopt,
         Ref::block(), std::nullopt},
        {"an empty group", ProxyGroupKind::urlTest, {}, a, a, std::nullopt, std::nullopt},
        {"an empty select group", ProxyGroupKind::select, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ProxyGroupDTO group;
        group.kind = c.kind;
        group.members = c.members;
        group.selection = c.selection;
        EXPECT_EQ(proxyGroupCurrentMember(group, c.choice), c.current) << c.what;
        EXPECT_EQ(proxyGroupPinnedMember(group), c.pinned) << c.what;
    }
}

} // namespace
} // namespace muvelo
