#pragma once

// The member choices made per group rather than per test: a load-balance group's member for each new
// flow, and the fastest member of a url-test group. A plain value owned by the rule store and used on
// its actor; the fastest-member choice touches no state. Sticky choices expire on the boot clock, so a
// change of the wall clock neither keeps nor drops them.

#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace muvelo {

struct ProxyGroupBalancer {
    using Instant = platform::runtime::ContinuousInstant;
    // A uniform index below `count` (count > 0), without modulo bias.
    using RandomIndex = std::function<std::size_t(std::size_t count)>;

    struct StickyKey {
        UUID groupID;
        std::string app;
        std::string host;  // lower-cased
        friend bool operator==(const StickyKey&, const StickyKey&) = default;
    };
    // A sticky key as a flow names it, without copies of its texts: the table is searched with it.
    struct StickyKeyView {
        const UUID& groupID;
        std::string_view app;
        std::string_view host;
    };
    struct StickyKeyHash {
        using is_transparent = void;
        std::size_t operator()(const StickyKey& key) const noexcept { return (*this)(view(key)); }
        std::size_t operator()(const StickyKeyView& key) const noexcept;
    };
    struct StickyKeyEqual {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            const StickyKeyView x = view(a), y = view(b);
            return x.groupID == y.groupID && x.app == y.app && x.host == y.host;
        }
    };
    static StickyKeyView view(const StickyKey& key) noexcept { return {key.groupID, key.app, key.host}; }
    static const StickyKeyView& view(const StickyKeyView& key) noexcept { return key; }
    struct StickyChoice {
        OutboundReference member;
        Instant expires;
    };

    static constexpr std::chrono::seconds stickyLifetime{600};
    static constexpr std::size_t stickyLimit = 4096;

    std::unordered_map<UUID, std::int64_t> turns;
    std::unordered_map<StickyKey, StickyChoice, StickyKeyHash, StickyKeyEqual> sticky;

    // The group's member for one flow by its balance strategy; none, and nothing changed, when there
    // is no candidate. `host` lower-cased by the caller. A hit allocates nothing.
    std::optional<OutboundReference> pick(const ProxyGroupDTO& group, const std::vector<OutboundReference>& candidates,
                                          std::string_view app, std::string_view host, Instant now,
                                          const RandomIndex& randomIndex);
    // Keeps the member for stickyLifetime from now, pruning a full table first.
    void remember(const OutboundReference& member, StickyKey key, Instant now);
    // Drops a group's turn and sticky choices.
    void forget(const UUID& groupID);
    void reset();

    // The candidate whose 64-bit FNV-1a of host, 0xFF and member text is largest; the earlier on a tie.
    static std::optional<OutboundReference> consistentPick(const std::vector<OutboundReference>& candidates,
                                                           std::string_view lowercasedHost);

    // A url-test group's member: the fastest measured one, unless the current member is measured and
    // no other beats it by more than `toleranceMilliseconds`. Without measurements the current member
    // stays, else the first member (whatever it is) is taken.
    static std::optional<OutboundReference> fastestMember(
        const std::vector<OutboundReference>& members, const std::optional<OutboundReference>& current,
        std::int64_t toleranceMilliseconds,
        const std::function<std::optional<std::int64_t>(const OutboundReference&)>& latency);
};

} // namespace muvelo
