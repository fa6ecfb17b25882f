/*
 * Turns statistics replies into the statuses the app shows. Each report passes through receive,
 * which compares it with the last one for switches, replaces reported_, drops held choices that
 * are settled and calls publish. reported_ holds the bare reports, held_ the user's pending
 * choices and statuses_ the two combined, so a held choice never enters the comparison of reports.
 */
#include "app/groups/ProxyGroupStatusStore.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"

#include <algorithm>

namespace muvelo {

namespace {

std::optional<OutboundReference> currentMember(const ProxyGroupStatus& status) {
    if (!status.current) return std::nullopt;
    return OutboundReference::fromText(*status.current);
}

} // namespace

std::optional<ProxyGroupStatusStore::Reported> ProxyGroupStatusStore::mapped(const std::optional<StatsPayload>& stats,
                                                                             const ExtensionState& state) {
    // The state is checked too, so stats still held by the client after a stop count as nothing.
    if (state.kind() != ExtensionState::running || !stats) return std::nullopt;
    return stats->proxyGroups;
}

void ProxyGroupStatusStore::start(IPCClient& client, ExtensionManager& manager) {
    if (started_) return;
    started_ = true;
    // Both values are published on the main actor; each change of either takes the pair anew.
    const auto take = [this, &client, &manager] { receive(mapped(client.stats(), manager.state())); };
    connect(&client, &IPCClient::statsChanged, this, take);
    connect(&manager, &ExtensionManager::stateChanged, this, take);
    take();
}

std::vector<ProxyGroupStatusStore::Move> ProxyGroupStatusStore::moves(const Statuses& old, const Statuses& now) {
    std::vector<std::pair<std::string, Move>> found;
    for (const auto& [group, status] : now) {
        const auto before = old.find(group);
        // A group new to the reports has no earlier member, so the first report after a start
        // yields no switch.
        if (before == old.end()) continue;
        const auto from = currentMember(before->second);
        const auto to = currentMember(status);
        if (!from || !to || *from == *to) continue;
        const auto result = before->second.results.find(from->text());
        const bool failed = result != before->second.results.end() && !result->second.milliseconds;
        found.emplace_back(group.uuidString(), Move{group, *from, *to, failed});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Move> sorted;
    sorted.reserve(found.size());
    for (auto& [key, move] : found) sorted.push_back(std::move(move));
    return sorted;
}

void ProxyGroupStatusStore::receive(const std::optional<Reported>& reported) {
    Statuses now;
    if (reported) {
        for (const auto& [key, status] : *reported) {
            if (auto id = UUID::fromString(key)) now.emplace(*id, status);
        }
    }
    // Must run before reported_ is replaced below.
    for (const Move& move : moves(reported_, now)) {
        if (announcer_ && announcer_->shouldAnnounce(move)) announcer_->announce(move);
    }
    reported_ = std::move(now);
    // A report names the held choice, or comes after its push: it is MuveloCore's own word from now on.
    for (auto held = held_.begin(); held != held_.end();) {
        const auto status = reported_.find(held->first);
        const bool named = status != reported_.end() && currentMember(status->second) == held->second.member;
        // With B held and A still reported, the hold stays until choicePushed; the next report
        // then ends it, and A is shown again if that report still says A. A group gone from the
        // report loses its hold at once.
        held = status == reported_.end() || named || held->second.pushed ? held_.erase(held) : std::next(held);
    }
    publish();
}

void ProxyGroupStatusStore::holdChoice(const UUID& group, const OutboundReference& member) {
    const auto status = reported_.find(group);
    // Choosing the member already reported drops an earlier hold: with A reported and B held,
    // choosing A shows A again.
    if (status == reported_.end() || currentMember(status->second) == member) {
        releaseChoice(group);
        return;
    }
    // Overwrites an earlier hold and its pushed mark, so the new choice waits for its own push.
    held_.insert_or_assign(group, HeldChoice{member, false});
    publish();
}

void ProxyGroupStatusStore::choicePushed(const UUID& group) {
    if (auto held = held_.find(group); held != held_.end()) held->second.pushed = true;
}

void ProxyGroupStatusStore::releaseChoice(const UUID& group) {
    if (held_.erase(group) == 0) return;
    publish();
}

void ProxyGroupStatusStore::publish() {
    Statuses shown = reported_;
    for (const auto& [group, held] : held_) {
        if (auto status = shown.find(group); status != shown.end()) status->second.current = held.member.text();
    }
    if (shown == statuses_) return;
    // Stored before the signal, so slots read the new statuses.
    statuses_ = std::move(shown);
    emit statusesChanged();
}

} // namespace muvelo
