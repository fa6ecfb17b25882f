#include "shared/groups/ProxyGroupTester.h"

#include <algorithm>

namespace muvelo {

ProxyGroupTester& ProxyGroupTester::shared() {
    static ProxyGroupTester* tester = new ProxyGroupTester();
    return *tester;
}

bool ProxyGroupTester::isServing() const {
    std::lock_guard lock(mutex_);
    return serving_;
}

void ProxyGroupTester::setServing(bool serving) {
    std::lock_guard lock(mutex_);
    serving_ = serving;
}

void ProxyGroupTester::dropResultsForNetworkChange() {
    std::lock_guard lock(mutex_);
    ++generation_;
    choices_.clear();
    candidates_.clear();
    retestCounter_ = {};
    failedProxies_.clear();
}

void ProxyGroupTester::reset() {
    std::lock_guard lock(mutex_);
    serving_ = false;
    ++generation_;
    choices_.clear();
    candidates_.clear();
    retestCounter_ = {};
    failedProxies_.clear();
}

std::uint64_t ProxyGroupTester::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void ProxyGroupTester::updateSnapshot(Snapshot snapshot, const ResultSink& sink) {
    Choices choices;
    Candidates candidates;
    {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(snapshot);
        std::erase_if(choices_, [&](const auto& entry) {
            auto it = std::find_if(snapshot_.groups.begin(), snapshot_.groups.end(),
                                   [&](const ProxyGroupDTO& g) { return g.id == entry.first; });
            return it == snapshot_.groups.end() || it->kind == ProxyGroupKind::select;
        });
        std::erase_if(candidates_, [&](const auto& entry) {
            return std::none_of(snapshot_.groups.begin(), snapshot_.groups.end(),
                                [&](const ProxyGroupDTO& g) { return g.id == entry.first; });
        });
        chooseFallbackMembersLocked();
        choices = choices_;
        candidates = candidates_;
        sink_ = sink;
    }
    if (sink) sink(std::move(choices), std::move(candidates));
}

std::vector<ProxyGroupTester::Job> ProxyGroupTester::scheduleTests(const UUID& groupID, Date, const std::set<std::string>&) {
    std::lock_guard lock(mutex_);
    std::vector<Job> jobs;
    for (const auto& group : snapshot_.groups)
        if (group.id == groupID)
            for (const auto& member : group.members) jobs.push_back(Job{groupID, member});
    return jobs;
}

void ProxyGroupTester::runJobs(const std::vector<Job>&) {}

ProxyGroupTester::Snapshot ProxyGroupTester::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

void ProxyGroupTester::noteLiveConnectFailure(const UUID& proxyID, int failureClass, Date now) {
    Choices choices;
    Candidates candidates;
    ResultSink sink;
    {
        std::lock_guard lock(mutex_);
        liveConnectFailures_[proxyID] = failureClass;
        if (!serving_) return;
        const ProxyFailureWeight weight = failureClass == 2   ? ProxyFailureWeight::ignored
                                          : failureClass == 1 ? ProxyFailureWeight::soft
                                                              : ProxyFailureWeight::hard;
        if (!retestCounter_.noteFailure(proxyID, weight, now)) return;
        failedProxies_.insert(proxyID);
        if (!chooseFallbackMembersLocked() || !sink_) return;
        choices = choices_;
        candidates = candidates_;
        sink = sink_;
    }
    sink(std::move(choices), std::move(candidates));
}

ProxyGroupTester::Choices ProxyGroupTester::choices() const {
    std::lock_guard lock(mutex_);
    return choices_;
}

bool ProxyGroupTester::memberFailedLocked(const OutboundReference& member, int depth) const {
    const auto id = member.entryID();
    if (!id) return false;
    if (failedProxies_.contains(*id)) return true;
    // A nested group fails with the member it uses, as deep as groups may nest.
    auto nested = std::find_if(snapshot_.groups.begin(), snapshot_.groups.end(),
                               [&](const ProxyGroupDTO& g) { return g.id == *id; });
    if (nested == snapshot_.groups.end()) return false;
    if (depth >= 8 || nested->members.empty()) return true;
    std::optional<OutboundReference> current;
    if (nested->selection &&
        std::find(nested->members.begin(), nested->members.end(), *nested->selection) != nested->members.end()) {
        current = nested->selection;
    } else if (auto chosen = choices_.find(nested->id); nested->kind != ProxyGroupKind::select && chosen != choices_.end()) {
        current = chosen->second;
    } else {
        current = nested->members.front();
    }
    return memberFailedLocked(*current, depth + 1);
}

bool ProxyGroupTester::chooseFallbackMembersLocked() {
    bool changed = false;
    for (const auto& group : snapshot_.groups) {
        if (group.kind != ProxyGroupKind::fallback || group.members.empty()) continue;
        // The first member not known to have failed carries the group; REJECT only when every
        // member before it failed; none left: the first member.
        std::optional<OutboundReference> choice;
        for (const auto& member : group.members) {
            if (member.isBlock()) {
                choice = member;
                break;
            }
            if (!memberFailedLocked(member, 0)) {
                choice = member;
                break;
            }
        }
        if (!choice) choice = group.members.front();
        // A group still on its first member needs no choice of its own: that is its member anyway.
        auto previous = choices_.find(group.id);
        if (previous == choices_.end() ? *choice == group.members.front() : previous->second == *choice) continue;
        choices_.insert_or_assign(group.id, *choice);
        changed = true;
    }
    return changed;
}

std::optional<int> ProxyGroupTester::lastLiveConnectFailure(const UUID& proxyID) const {
    std::lock_guard lock(mutex_);
    auto found = liveConnectFailures_.find(proxyID);
    if (found == liveConnectFailures_.end()) return std::nullopt;
    return found->second;
}

} // namespace muvelo
