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
}

void ProxyGroupTester::reset() {
    std::lock_guard lock(mutex_);
    serving_ = false;
    ++generation_;
    choices_.clear();
    candidates_.clear();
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
        choices = choices_;
        candidates = candidates_;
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

void ProxyGroupTester::noteLiveConnectFailure(const UUID& proxyID, int failureClass) {
    std::lock_guard lock(mutex_);
    liveConnectFailures_[proxyID] = failureClass;
}

std::optional<int> ProxyGroupTester::lastLiveConnectFailure(const UUID& proxyID) const {
    std::lock_guard lock(mutex_);
    auto found = liveConnectFailures_.find(proxyID);
    if (found == liveConnectFailures_.end()) return std::nullopt;
    return found->second;
}

} // namespace muvelo
