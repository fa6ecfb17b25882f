/*
 * Keeps the latency results of group members and runs the tests that fill them. updateSnapshot
 * supplies the groups, proxies and direct entries; testUsedGroups, testNow and reportFailure act
 * only while serving, collect jobs and give them to run, which starts a limited number of probes
 * at once. Each probe stores its result and has the choices decided anew. mutex_ guards the shared
 * state: methods ending in Locked need it held by the caller, and it is released before every
 * co_await. A generation number keeps results begun before a drop from being stored after it.
 */
#include "shared/groups/ProxyGroupTester.h"

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"
#include "platform/runtime/TaskGroup.h"
#include "shared/groups/ProxyGroupCurrentMember.h"
#include "shared/logging/PubLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace muvelo {

namespace rt = platform::runtime;

ProxyGroupTester::ProxyGroupTester(Services services, rt::Clock& clock)
    : clock_(clock), services_(std::move(services)) {}

bool ProxyGroupTester::isServing() const {
    std::lock_guard lock(mutex_);
    return serving_;
}

void ProxyGroupTester::setServing(bool serving) {
    std::lock_guard lock(mutex_);
    serving_ = serving;
}

// The flag is set inside the action given to whileLive, so it is up to that function whether
// serving starts. Its return value is not used; isServing tells the outcome.
void ProxyGroupTester::startServing(const std::function<bool(const std::function<void()>&)>& whileLive) {
    whileLive([this] {
        std::lock_guard lock(mutex_);
        serving_ = true;
    });
}

std::uint64_t ProxyGroupTester::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Raising the generation makes probes still under way discard their results when they end.
// Clearing running_ lets the same members be tested again without waiting for those probes. The
// snapshot and the serving flag are left alone.
void ProxyGroupTester::dropLocked() {
    ++generation_;
    results_.clear();
    running_.clear();
    choices_.clear();
    retestCounter_ = {};
}

void ProxyGroupTester::reset() {
    std::lock_guard lock(mutex_);
    serving_ = false;
    dropLocked();
}

void ProxyGroupTester::dropResultsForNetworkChange() {
    std::lock_guard lock(mutex_);
    dropLocked();
}

asio::awaitable<void> ProxyGroupTester::networkChanged() {
    // Dropped before the first suspension, so nothing measured on the old network is used while
    // the group state is being reset.
    dropResultsForNetworkChange();
    std::function<asio::awaitable<void>()> resetGroupState;
    {
        std::lock_guard lock(mutex_);
        resetGroupState = services_.resetGroupState;
    }
    if (resetGroupState) co_await resetGroupState();
    PubLog::proxy().infoGroupTestResultsDropped();
}

// The indexes hold positions in the snapshot's vectors, so both are replaced under one lock.
// Results are kept: a new or edited group can be decided at once from tests already made for the
// same subject and URL.
asio::awaitable<void> ProxyGroupTester::updateSnapshot(Snapshot snapshot) {
    {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(snapshot);
        groupIndex_.clear();
        proxyIndex_.clear();
        directEntryIndex_.clear();
        // With a repeated ID the first entry wins, as try_emplace leaves an existing key alone.
        for (std::size_t i = 0; i < snapshot_.groups.size(); ++i) groupIndex_.try_emplace(snapshot_.groups[i].id, i);
        for (std::size_t i = 0; i < snapshot_.proxies.size(); ++i) proxyIndex_.try_emplace(snapshot_.proxies[i].id, i);
        for (std::size_t i = 0; i < snapshot_.directEntries.size(); ++i)
            directEntryIndex_.try_emplace(snapshot_.directEntries[i].id, i);
        // Uses the new index, so it must follow the rebuild. The choices that remain serve
        // decideLocked as the previous picks.
        std::erase_if(choices_, [&](const auto& entry) {
            const ProxyGroupDTO* group = groupLocked(entry.first);
            return !group || group->kind == ProxyGroupKind::select;
        });
    }
    // Called after the lock is released, since it takes mutex_ itself.
    co_await recomputeChoices();
}

ProxyGroupTester::Snapshot ProxyGroupTester::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

// The pointer leads into snapshot_.groups and is valid only while the lock is held; updateSnapshot
// replaces that vector.
const ProxyGroupDTO* ProxyGroupTester::groupLocked(const UUID& id) const {
    auto found = groupIndex_.find(id);
    return found == groupIndex_.end() ? nullptr : &snapshot_.groups[found->second];
}

std::optional<ProxyGroupTester::ResultKey> ProxyGroupTester::resultKey(const OutboundReference& member,
                                                                       const ProxyGroupDTO& group) const {
    std::lock_guard lock(mutex_);
    return resultKeyLocked(member, group);
}

// A proxy's result belongs to the group's test URL: two groups with the same URL share it, and
// groups with different URLs test separately. Direct and the direct entries use the default URL,
// so each has one result for all groups.
std::optional<ProxyGroupTester::ResultKey> ProxyGroupTester::resultKeyLocked(const OutboundReference& member,
                                                                             const ProxyGroupDTO& group) const {
    if (member.isDirect()) return ResultKey{Subject::direct(), defaultTestURL};
    const auto id = member.entryID();
    if (!id) return std::nullopt;  // REJECT is never tested
    if (proxyIndex_.contains(*id)) return ResultKey{Subject::proxy(*id), group.testURL};
    if (directEntryIndex_.contains(*id)) return ResultKey{Subject::directEntry(*id), defaultTestURL};
    // An ID in neither index, such as a nested group's, has no result of its own.
    return std::nullopt;
}

std::optional<ProxyGroupTester::Job> ProxyGroupTester::job(const OutboundReference& member, const ProxyGroupDTO& group) const {
    std::lock_guard lock(mutex_);
    return jobLocked(member, group);
}

// Gives no job when the member has no key, the URL does not parse or the entry is disabled. The
// proxy or direct entry is copied into the job, which is used after the lock is gone and the
// snapshot may have changed.
std::optional<ProxyGroupTester::Job> ProxyGroupTester::jobLocked(const OutboundReference& member,
                                                                 const ProxyGroupDTO& group) const {
    auto key = resultKeyLocked(member, group);
    if (!key) return std::nullopt;
    auto target = URLTestExchange::Target::fromURL(key->url);
    if (!target) return std::nullopt;
    // Milliseconds become seconds: 2500 gives 2.5.
    Job job{*key, ProxyGroupProbe::Direct{}, std::move(*target), static_cast<double>(group.timeoutMilliseconds) / 1000};
    switch (key->subject.kind) {
    case Subject::Kind::direct: break;
    case Subject::Kind::directEntry: {
        // at() finds the ID, because resultKeyLocked made this key from the same index under the
        // same lock.
        const DirectEntryDTO& entry = snapshot_.directEntries[directEntryIndex_.at(*key->subject.id)];
        if (!entry.isEnabled) return std::nullopt;
        job.way = entry;
        break;
    }
    case Subject::Kind::proxy: {
        const ProxyProfileDTO& proxy = snapshot_.proxies[proxyIndex_.at(*key->subject.id)];
        if (!proxy.isEnabled) return std::nullopt;
        job.way = proxy;
        break;
    }
    }
    return job;
}

// With `dueAt` set, only members whose result is missing or too old are collected; without it,
// every testable member is. The list may hold the same key more than once, which run sorts out.
void ProxyGroupTester::collectJobsLocked(const UUID& groupID, std::optional<ContinuousInstant> dueAt,
                                         const std::set<UUID>& visited, std::vector<Job>& jobs) const {
    const ProxyGroupDTO* group = groupLocked(groupID);
    if (!group || visited.contains(groupID)) return;
    const bool pinned = proxyGroupPinnedMember(*group).has_value();
    for (const auto& member : group->members) {
        if (auto id = member.entryID(); id && groupIndex_.contains(*id)) {
            // Each branch gets its own copy of the path: a cycle ends at the first repeated group,
            // while a group reached over two branches is still collected in both.
            std::set<UUID> deeper = visited;
            deeper.insert(groupID);
            // Comes before the select and pin check, so nested groups are searched even when this
            // group's own members are skipped.
            collectJobsLocked(*id, dueAt, deeper, jobs);
            continue;
        }
        // On use, a select group or a pinned group does not test its own members.
        if (dueAt && (group->kind == ProxyGroupKind::select || pinned)) continue;
        auto job = jobLocked(member, *group);
        if (!job) continue;
        if (dueAt) {
            auto stored = results_.find(job->key);
            if (stored != results_.end()) {
                const double age = std::chrono::duration<double>(*dueAt - stored->second.madeAt).count();
                // With an interval of 300 seconds, a result 299 seconds old is kept and one 300
                // seconds old is tested again. Failed results age in the same way.
                if (age < static_cast<double>(group->intervalSeconds)) continue;
            }
        }
        jobs.push_back(std::move(*job));
    }
}

std::vector<ProxyGroupTester::Job> ProxyGroupTester::scheduleTests(const UUID& groupID, ContinuousInstant now,
                                                                   const std::set<UUID>& visited) const {
    std::lock_guard lock(mutex_);
    std::vector<Job> jobs;
    collectJobsLocked(groupID, now, visited, jobs);
    return jobs;
}

std::vector<ProxyGroupTester::Job> ProxyGroupTester::testGroup(const UUID& groupID, const std::set<UUID>& visited) const {
    std::lock_guard lock(mutex_);
    std::vector<Job> jobs;
    collectJobsLocked(groupID, std::nullopt, visited, jobs);
    return jobs;
}

asio::awaitable<void> ProxyGroupTester::testUsedGroups(std::vector<UUID> groupIDs) {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        if (!serving_) co_return;
        for (const auto& id : groupIDs) collectJobsLocked(id, clock_.continuousNow(), {}, jobs);
    }
    co_await run(std::move(jobs));
}

asio::awaitable<void> ProxyGroupTester::testNow(UUID groupID) {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(mutex_);
        if (!serving_) co_return;
        collectJobsLocked(groupID, std::nullopt, {}, jobs);
    }
    co_await run(std::move(jobs));
}

// Asks the counter first, so a soft failure usually ends here. The lock is not held while the
// current members are read, and the groups are taken from the snapshot as it stands afterwards.
asio::awaitable<void> ProxyGroupTester::reportFailure(UUID proxyID, ProxyFailureWeight weight) {
    std::function<asio::awaitable<Choices>()> readMembers;
    {
        std::lock_guard lock(mutex_);
        if (!serving_) co_return;
        if (!retestCounter_.noteFailure(proxyID, weight, clock_.wallNow())) co_return;
        readMembers = services_.currentGroupMembers;
    }
    if (!readMembers) co_return;
    const Choices current = co_await readMembers();
    std::vector<Job> jobs;
    std::string names;
    {
        std::lock_guard lock(mutex_);
        const OutboundReference failing = OutboundReference::entry(proxyID);
        for (const auto& group : snapshot_.groups) {
            if (group.kind == ProxyGroupKind::select) continue;
            auto member = current.find(group.id);
            if (member == current.end() || member->second != failing) continue;
            names += (names.empty() ? "" : ", ") + group.name;
            // No due time is passed: a recent good result would otherwise keep the failing proxy
            // from being tested. The group's other members are tested too, so the new choice
            // compares fresh results.
            collectJobsLocked(group.id, std::nullopt, {}, jobs);
        }
    }
    if (names.empty()) co_return;
    PubLog::proxy().info("Policy groups: " + names + " retest after a failure through their current member");
    co_await run(std::move(jobs));
}

void ProxyGroupTester::noteLiveFailure(const UUID& proxyID, ProxyFailureWeight weight) {
    // Spares a task for failures that would change nothing; reportFailure checks serving again, as
    // it may have stopped before the task runs.
    if (weight == ProxyFailureWeight::ignored || !isServing()) return;
    rt::Task<>::spawn(rt::Executor::shared().executor(),
                      [self = shared_from_this(), proxyID, weight]() -> asio::awaitable<void> {
                          co_await self->reportFailure(proxyID, weight);
                      });
}

asio::awaitable<void> ProxyGroupTester::run(std::vector<Job> jobs) {
    std::vector<Job> taken;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        // Without a probe there is nothing to measure with: no result is made up.
        if (!services_.probe) co_return;
        std::set<ResultKey> seen;
        for (auto& job : jobs) {
            // Skips a key already being probed by another run, and a second job for a key in this
            // list.
            if (running_.contains(job.key) || !seen.insert(job.key).second) continue;
            taken.push_back(std::move(job));
        }
        if (taken.empty()) co_return;
        // Marked before the lock is released, so a run starting now leaves these keys alone. The
        // generation is read under the same lock and belongs to exactly these probes.
        for (const auto& job : taken) running_.insert(job.key);
        generation = generation_;
    }
    co_await rt::withThrowingTaskGroup<void>([&](rt::TaskGroup<void>& group) -> asio::awaitable<void> {
        std::size_t next = 0;
        // Fills the slots first; after that, each probe that ends starts one more. With ten jobs
        // and a limit of four, four start here, six follow below, and the last four ends only
        // empty the group.
        for (; next < taken.size() && next < concurrentProbes; ++next)
            group.add([this, job = taken[next], generation]() { return probeAndStore(job, generation); });
        for (;;) {
            const bool ended = co_await group.next();
            if (!ended) break;
            if (next < taken.size()) {
                group.add([this, job = taken[next], generation]() { return probeAndStore(job, generation); });
                ++next;
            }
        }
    });
}

asio::awaitable<void> ProxyGroupTester::probeAndStore(Job job, std::uint64_t generation) {
    std::function<asio::awaitable<ProxyGroupTestResult>(ProxyGroupProbe::Way, URLTestExchange::Target, double)> probe;
    {
        std::lock_guard lock(mutex_);
        probe = services_.probe;
    }
    // A group's timeout may be anything the app sent; a test must end.
    const double timeout = std::isfinite(job.timeout) ? std::clamp(job.timeout, 0.0, longestTimeout) : longestTimeout;
    ProxyGroupTestResult result;
    bool finished = false;
    {
        try {
            // Runs a little longer than the timeout given to the probe, so the probe can report
            // its own failure first. The throw ends the race when the probe does not return.
            auto deadline = [timeout, &clock = clock_]() -> asio::awaitable<ProxyGroupTestResult> {
                co_await rt::sleepFor(rt::Seconds(timeout + probeGrace), rt::ClockKind::continuous, clock);
                throw CancellationError();
            };
            result = co_await rt::race<ProxyGroupTestResult>([&]() { return probe(job.way, job.target, timeout); },
                                                             deadline);
            finished = true;
        } catch (...) {
        }
    }
    // Reached when the deadline or the probe threw. A result is still made, so the member counts
    // as failing, not untested.
    if (!finished) {
        result = {};
        result.failure = ProxyGroupTestFailure::timedOut;
        result.detail = "no reply within the group's timeout";
        result.testedAt = clock_.wallNow();
    }
    bool store = false;
    {
        std::lock_guard lock(mutex_);
        running_.erase(job.key);
        // A probe begun in generation 3 finds 4 after a network change, and its result is dropped.
        if (generation_ == generation) {
            results_.insert_or_assign(job.key, Stored{std::move(result), clock_.continuousNow()});
            store = true;
        }
    }
    // Runs without the lock, which recomputeChoices takes itself, and only when a new result could
    // change a decision.
    if (store) co_await recomputeChoices();
}

std::map<std::string, ProxyGroupStatus> ProxyGroupTester::statuses(const Choices& currentMembers) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, ProxyGroupStatus> all;
    for (const auto& group : snapshot_.groups) {
        ProxyGroupStatus status;
        for (const auto& member : group.members) {
            auto key = resultKeyLocked(member, group);
            // Nested groups and REJECT have no key and so do not appear among the results.
            if (!key) continue;
            if (auto stored = results_.find(*key); stored != results_.end())
                status.results.insert_or_assign(member.text(), stored->second.result);
            // Keys are shared, so a group also shows as testing when another group's test covers
            // one of its members.
            if (running_.contains(*key)) status.isTesting = true;
        }
        // The current member comes from the caller, not from choices_; a group missing there is
        // reported without one.
        if (auto current = currentMembers.find(group.id); current != currentMembers.end()) status.current = current->second.text();
        all.insert_or_assign(OutboundReference::entry(group.id).text(), std::move(status));
    }
    return all;
}

// A copy of the tester's latest decision, which the rule store may not have applied yet.
ProxyGroupTester::Choices ProxyGroupTester::choices() const {
    std::lock_guard lock(mutex_);
    return choices_;
}

} // namespace muvelo
