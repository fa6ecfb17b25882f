/*
 * Chooses which member of a proxy group is used. pick follows the group's strategy: a hash of the
 * host, a random draw, a turn that moves on, or a draw that is remembered for the app and host. Of
 * these, the last two use the stored state, turns and sticky, which forget clears for one group
 * and reset for all. fastestMember stands apart and decides from the latencies its caller
 * supplies.
 */
#include "shared/groups/ProxyGroupBalancer.h"

#include <algorithm>
#include <array>
#include <limits>

namespace muvelo {

namespace {

constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnvPrime = 0x100000001b3ULL;

// A result can be passed back in as the starting hash to continue the same chain, which is how one
// host prefix serves all candidates. The multiplication wraps modulo 2^64, as FNV requires.
std::uint64_t fnvMixed(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= fnvPrime;
    }
    return hash;
}

constexpr char upperHexDigits[] = "0123456789ABCDEF";

// The score of a member without an identifier ("DIRECT" or "REJECT").
std::uint64_t namedMemberScore(std::uint64_t prefix, const OutboundReference& member) {
    return fnvMixed(prefix, member.isDirect() ? "DIRECT" : "REJECT");
}

// The scores of four candidates over their upper-case UUID texts, hashed digit by digit from the
// identifiers' bytes, the four at once: each score is a chain of multiplies, and the four chains
// overlap. A candidate without an identifier (or past `count`) is scored apart, or not at all.
void entryScores(std::uint64_t prefix, const OutboundReference* const* members, std::size_t count,
                 std::array<std::uint64_t, 4>& scores) {
    static const UUID::Bytes16 none{};
    // Lanes with no identifier read placeholder bytes, so the loop below needs no branch per lane.
    // Their results are overwritten afterwards or, past count, never read by consistentPick.
    const auto bytesOf = [&](std::size_t lane) -> const std::uint8_t* {
        const auto* entry = lane < count ? std::get_if<OutboundReference::Entry>(&members[lane]->value) : nullptr;
        return entry ? entry->_0.bytes().data() : none.data();
    };
    const std::uint8_t *b0 = bytesOf(0), *b1 = bytesOf(1), *b2 = bytesOf(2), *b3 = bytesOf(3);
    std::uint64_t h0 = prefix, h1 = prefix, h2 = prefix, h3 = prefix;
    const auto mix4 = [&](unsigned char c0, unsigned char c1, unsigned char c2, unsigned char c3) {
        h0 = (h0 ^ c0) * fnvPrime;
        h1 = (h1 ^ c1) * fnvPrime;
        h2 = (h2 ^ c2) * fnvPrime;
        h3 = (h3 ^ c3) * fnvPrime;
    };
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 layout of UUID text. Each byte then adds
        // its high digit first: 0xAB is hashed as 'A', then 'B'. Changing this sequence would
        // change the scores and move hosts to other members.
        if (i == 4 || i == 6 || i == 8 || i == 10) mix4('-', '-', '-', '-');
        mix4(upperHexDigits[b0[i] >> 4], upperHexDigits[b1[i] >> 4], upperHexDigits[b2[i] >> 4], upperHexDigits[b3[i] >> 4]);
        mix4(upperHexDigits[b0[i] & 0x0F], upperHexDigits[b1[i] & 0x0F], upperHexDigits[b2[i] & 0x0F],
             upperHexDigits[b3[i] & 0x0F]);
    }
    scores = {h0, h1, h2, h3};
    for (std::size_t lane = 0; lane < count; ++lane)
        if (!std::holds_alternative<OutboundReference::Entry>(members[lane]->value))
            scores[lane] = namedMemberScore(prefix, *members[lane]);
}

// An absurd tolerance must not wrap around and make a slow member look fast.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool holds(const std::vector<OutboundReference>& list, const OutboundReference& member) {
    return std::find(list.begin(), list.end(), member) != list.end();
}

} // namespace

// Stored keys are hashed through this same overload by way of their view. Both forms must hash
// alike, or a lookup by view would miss entries that are present.
std::size_t ProxyGroupBalancer::StickyKeyHash::operator()(const StickyKeyView& key) const noexcept {
    std::size_t h = std::hash<UUID>{}(key.groupID);
    h ^= std::hash<std::string_view>{}(key.app) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string_view>{}(key.host) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// Each score depends on just the host and that member. Removing a candidate therefore moves only
// the hosts it had won, and reordering the list matters only for ties.
std::optional<OutboundReference> ProxyGroupBalancer::consistentPick(const std::vector<OutboundReference>& candidates,
                                                                    std::string_view lowercasedHost) {
    constexpr std::size_t lanes = 4;
    const OutboundReference* best = nullptr;
    std::uint64_t bestScore = 0;
    // Every score starts with the host and 0xFF: hashed once, carried on per candidate.
    const std::uint64_t prefix = fnvMixed(fnvMixed(fnvOffsetBasis, lowercasedHost), "\xFF");
    std::array<const OutboundReference*, lanes> chunk;
    std::array<std::uint64_t, lanes> scores;
    for (std::size_t first = 0; first < candidates.size(); first += lanes) {
        const std::size_t count = std::min(lanes, candidates.size() - first);
        for (std::size_t lane = 0; lane < count; ++lane) chunk[lane] = &candidates[first + lane];
        entryScores(prefix, chunk.data(), count, scores);
        // In the candidates' order: the earlier wins a tie.
        for (std::size_t lane = 0; lane < count; ++lane) {
            // The test for no best yet lets a first candidate with score 0 be taken.
            if (!best || scores[lane] > bestScore) {
                best = chunk[lane];
                bestScore = scores[lane];
            }
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<OutboundReference> ProxyGroupBalancer::pick(const ProxyGroupDTO& group,
                                                          const std::vector<OutboundReference>& candidates,
                                                          std::string_view app, std::string_view host, Instant now,
                                                          const RandomIndex& randomIndex) {
    if (candidates.empty()) return std::nullopt;
    // The modulo keeps the index in range whatever randomIndex returns; the empty check above
    // keeps it from dividing by zero.
    auto drawn = [&] { return candidates[randomIndex(candidates.size()) % candidates.size()]; };
    switch (group.balanceStrategy) {
    case ProxyGroupBalanceStrategy::consistentHashing: return consistentPick(candidates, host);
    case ProxyGroupBalanceStrategy::random: return drawn();
    case ProxyGroupBalanceStrategy::roundRobin: {
        // A group not seen before starts at 0. With three candidates, turns 0, 1, 2, 3 pick
        // indexes 0, 1, 2, 0. The counter is not tied to the list's length, so at turn 4 three
        // candidates give index 1 and two give index 0.
        std::int64_t& turn = turns[group.id];
        const std::int64_t current = turn;
        // Wraps to 0 rather than overflow; the order of the candidates is kept either way.
        turn = current == std::numeric_limits<std::int64_t>::max() ? 0 : current + 1;
        return candidates[static_cast<std::size_t>(current % static_cast<std::int64_t>(candidates.size()))];
    }
    case ProxyGroupBalanceStrategy::stickySessions: {
        auto stuck = sticky.find(StickyKeyView{group.id, app, host});
        // A remembered member counts only while unexpired and still a candidate. A hit doesn't
        // extend its expiry, so a flow's key is drawn afresh once stickyLifetime has passed since
        // the last draw.
        if (stuck != sticky.end() && stuck->second.expires > now && holds(candidates, stuck->second.member))
            return stuck->second.member;
        OutboundReference member = drawn();
        remember(member, StickyKey{group.id, std::string(app), std::string(host)}, now);
        return member;
    }
    }
    return std::nullopt;
}

void ProxyGroupBalancer::remember(const OutboundReference& member, StickyKey key, Instant now) {
    // Expired entries go first; if none had expired, the one closest to expiry makes room. Both
    // steps scan the table, but only when it is full, and it never grows past stickyLimit here.
    if (sticky.size() >= stickyLimit) {
        std::erase_if(sticky, [&](const auto& entry) { return !(entry.second.expires > now); });
        if (sticky.size() >= stickyLimit) {
            auto earliest = std::min_element(sticky.begin(), sticky.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            });
            sticky.erase(earliest);
        }
    }
    // pick also comes here when the key holds an expired or no longer eligible choice, which a
    // plain insert would leave in place.
    sticky.insert_or_assign(std::move(key), StickyChoice{member, now + stickyLifetime});
}

void ProxyGroupBalancer::forget(const UUID& groupID) {
    // The group's next round-robin pick starts again at the first candidate.
    turns.erase(groupID);
    std::erase_if(sticky, [&](const auto& entry) { return entry.first.groupID == groupID; });
}

void ProxyGroupBalancer::reset() {
    turns.clear();
    sticky.clear();
}

std::optional<OutboundReference> ProxyGroupBalancer::fastestMember(
    const std::vector<OutboundReference>& members, const std::optional<OutboundReference>& current,
    std::int64_t toleranceMilliseconds,
    const std::function<std::optional<std::int64_t>(const OutboundReference&)>& latency) {
    // One pass and no list of its own: the tester asks this for every group after every result.
    const bool currentCounts = current && holds(members, *current);
    const OutboundReference* best = nullptr;
    std::int64_t bestMilliseconds = 0;
    std::optional<std::int64_t> currentMilliseconds;
    for (const auto& member : members) {
        // A blocking member can't win on speed, but the fallback for missing measurements may
        // still return it.
        if (member.isBlock()) continue;
        auto milliseconds = latency(member);
        if (!milliseconds) continue;
        // Strictly less, so the earlier member wins when latencies are equal.
        if (!best || *milliseconds < bestMilliseconds) {
            best = &member;
            bestMilliseconds = *milliseconds;
        }
        if (currentCounts && !currentMilliseconds && member == *current) currentMilliseconds = milliseconds;
    }
    if (!best) {
        if (currentCounts) return current;
        if (!members.empty()) return members.front();
        return std::nullopt;
    }
    // A current member that is unmeasured or has left the list loses to any measured one.
    if (!currentMilliseconds) return *best;
    // With a best of 80 and a tolerance of 50, a current member at 130 stays, while one at 131 is
    // replaced.
    if (saturatingSum(bestMilliseconds, toleranceMilliseconds) < *currentMilliseconds) return *best;
    return current;
}

} // namespace muvelo
