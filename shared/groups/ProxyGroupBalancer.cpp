#include "shared/groups/ProxyGroupBalancer.h"

#include <algorithm>
#include <array>
#include <limits>

namespace muvelo {

namespace {

constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ULL;

std::uint64_t fnvMixed(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The member's text form ("DIRECT", "REJECT" or the upper-case UUID text) without a heap string: a
// pick hashes every candidate's text, and a flow's decision must not allocate for it.
std::string_view memberText(const OutboundReference& member, std::array<char, 36>& buffer) {
    if (member.isDirect()) return "DIRECT";
    if (member.isBlock()) return "REJECT";
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto& bytes = std::get<OutboundReference::Entry>(member.value)._0.bytes();
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) buffer[at++] = '-';
        buffer[at++] = digits[bytes[i] >> 4];
        buffer[at++] = digits[bytes[i] & 0x0F];
    }
    return {buffer.data(), at};
}

// An absurd tolerance must not wrap around and make a slow member look fast.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool holds(const std::vector<OutboundReference>& list, const OutboundReference& member) {
    return std::find(list.begin(), list.end(), member) != list.end();
}

} // namespace

std::size_t ProxyGroupBalancer::StickyKeyHash::operator()(const StickyKey& key) const noexcept {
    std::size_t h = std::hash<UUID>{}(key.groupID);
    h ^= std::hash<std::string>{}(key.app) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::string>{}(key.host) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::optional<OutboundReference> ProxyGroupBalancer::consistentPick(const std::vector<OutboundReference>& candidates,
                                                                    std::string_view lowercasedHost) {
    const OutboundReference* best = nullptr;
    std::uint64_t bestScore = 0;
    std::array<char, 36> buffer;
    // Every score starts with the host and 0xFF: hashed once, carried on per candidate.
    const std::uint64_t prefix = fnvMixed(fnvMixed(fnvOffsetBasis, lowercasedHost), "\xFF");
    for (const auto& candidate : candidates) {
        std::uint64_t score = fnvMixed(prefix, memberText(candidate, buffer));
        if (!best || score > bestScore) {
            best = &candidate;
            bestScore = score;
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
    auto drawn = [&] { return candidates[randomIndex(candidates.size()) % candidates.size()]; };
    switch (group.balanceStrategy) {
    case ProxyGroupBalanceStrategy::consistentHashing: return consistentPick(candidates, host);
    case ProxyGroupBalanceStrategy::random: return drawn();
    case ProxyGroupBalanceStrategy::roundRobin: {
        std::int64_t& turn = turns[group.id];
        const std::int64_t current = turn;
        // Wraps to 0 rather than overflow; the order of the candidates is kept either way.
        turn = current == std::numeric_limits<std::int64_t>::max() ? 0 : current + 1;
        return candidates[static_cast<std::size_t>(current % static_cast<std::int64_t>(candidates.size()))];
    }
    case ProxyGroupBalanceStrategy::stickySessions: {
        StickyKey key{group.id, std::string(app), std::string(host)};
        auto stuck = sticky.find(key);
        if (stuck != sticky.end() && stuck->second.expires > now && holds(candidates, stuck->second.member))
            return stuck->second.member;
        OutboundReference member = drawn();
        remember(member, std::move(key), now);
        return member;
    }
    }
    return std::nullopt;
}

void ProxyGroupBalancer::remember(const OutboundReference& member, StickyKey key, Instant now) {
    if (sticky.size() >= stickyLimit) {
        std::erase_if(sticky, [&](const auto& entry) { return !(entry.second.expires > now); });
        if (sticky.size() >= stickyLimit) {
            auto earliest = std::min_element(sticky.begin(), sticky.end(), [](const auto& a, const auto& b) {
                return a.second.expires < b.second.expires;
            });
            sticky.erase(earliest);
        }
    }
    sticky.insert_or_assign(std::move(key), StickyChoice{member, now + stickyLifetime});
}

void ProxyGroupBalancer::forget(const UUID& groupID) {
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
        if (member.isBlock()) continue;
        auto milliseconds = latency(member);
        if (!milliseconds) continue;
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
    if (!currentMilliseconds) return *best;
    if (saturatingSum(bestMilliseconds, toleranceMilliseconds) < *currentMilliseconds) return *best;
    return current;
}

} // namespace muvelo
