#pragma once

// The group tester: measures the members of policy groups on demand (a group's use, the app's
// request, failures on live traffic), keeps the latest result per member and test URL, chooses the
// members of the automatic groups from them and hands the choices and load-balance candidates to the
// rule store; it builds the statuses the app reads. Tests never start by a timer.
//
// Its state sits behind one lock and is never held across a wait: while a run waits for its probes,
// other runs, snapshot updates, resets and status reads go on. The `running` set keeps one member and
// URL from being tested twice at once; the generation keeps results of tests begun before a reset
// from being stored. What it reaches outside (the probe, the rule store) is handed at construction
// by the extension's wiring, or by a test.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "platform/runtime/Clock.h"
#include "shared/groups/ProxyGroupProbe.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/groups/URLTestExchange.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace muvelo {

class ProxyGroupTester : public std::enable_shared_from_this<ProxyGroupTester> {
public:
    using Choices = std::unordered_map<UUID, OutboundReference>;
    using Candidates = std::unordered_map<UUID, std::vector<OutboundReference>>;
    using ContinuousInstant = platform::runtime::ContinuousInstant;

    // The members that leave without a proxy are tested against the system's connectivity check page.
    static constexpr const char* defaultTestURL = "http://nmcheck.gnome.org/check_network_status.txt";
    // At most this many probes of one run at once.
    static constexpr std::size_t concurrentProbes = 8;
    // A group's timeout is held to this range where a test uses it, and a probe that outlives it by
    // the grace is given up as timed out, so that no member stays "testing" for ever.
    static constexpr double longestTimeout = 60;
    static constexpr double probeGrace = 10;

    struct Snapshot {
        std::vector<ProxyGroupDTO> groups;
        std::vector<ProxyProfileDTO> proxies;
        std::vector<DirectEntryDTO> directEntries;
    };

    // What was tested: a proxy, a direct entry (by identifier) or the built-in direct exit.
    struct Subject {
        enum class Kind { proxy, directEntry, direct };
        Kind kind = Kind::direct;
        std::optional<UUID> id;
        static Subject proxy(UUID id) { return {Kind::proxy, id}; }
        static Subject directEntry(UUID id) { return {Kind::directEntry, id}; }
        static Subject direct() { return {Kind::direct, std::nullopt}; }
        friend bool operator==(const Subject&, const Subject&) = default;
        friend auto operator<=>(const Subject&, const Subject&) = default;
    };
    struct ResultKey {
        Subject subject;
        std::string url;
        friend bool operator==(const ResultKey&, const ResultKey&) = default;
        friend auto operator<=>(const ResultKey&, const ResultKey&) = default;
    };
    struct Job {
        ResultKey key;
        ProxyGroupProbe::Way way;
        URLTestExchange::Target target;
        double timeout = 5;
    };

    // The latency of a member as the choice sees it.
    struct MemberLatency {
        enum class Kind { measured, untested, failing };
        Kind kind = Kind::untested;
        std::int64_t milliseconds = 0;
        static MemberLatency measured(std::int64_t ms) { return {Kind::measured, ms}; }
        static MemberLatency untested() { return {Kind::untested, 0}; }
        static MemberLatency failing() { return {Kind::failing, 0}; }
        friend bool operator==(const MemberLatency&, const MemberLatency&) = default;
    };

    // The outside the tester reaches; the extension's wiring gives every one.
    struct Services {
        std::function<asio::awaitable<ProxyGroupTestResult>(ProxyGroupProbe::Way, URLTestExchange::Target, double)> probe;
        // On the rule store: take the choices and candidates; the members groups route through now;
        // drop the groups' choices and balancing.
        std::function<asio::awaitable<void>(Choices, Candidates)> applyGroupTestResults;
        std::function<asio::awaitable<Choices>()> currentGroupMembers;
        std::function<asio::awaitable<void>()> resetGroupState;
    };

    explicit ProxyGroupTester(Services services, platform::runtime::Clock& clock = platform::runtime::Clock::system());

    bool isServing() const;
    void setServing(bool serving);
    // The provider's start: serves when the serving gate still holds the start's session live.
    // `whileLive` runs what it is given under the gate's own lock when it does (and answers whether),
    // so a stop that ends the session, and resets the tester after, is never overtaken.
    void startServing(const std::function<bool(const std::function<void()>&)>& whileLive);
    // Advanced by every reset and network change.
    std::uint64_t generation() const;

    // The tunnel stopped: no more serving; results, running tests, choices and the retest counter go.
    void reset();
    // The same without leaving service; networkChanged also resets the rule store's group state.
    void dropResultsForNetworkChange();
    asio::awaitable<void> networkChanged();

    // Replaces the snapshot, keeps the choices of automatic groups still held, and chooses anew.
    asio::awaitable<void> updateSnapshot(Snapshot snapshot);
    Snapshot snapshot() const;

    // The groups' uses let through by the rule store's throttle: their due tests, while serving.
    asio::awaitable<void> testUsedGroups(std::vector<UUID> groupIDs);
    // The app asked: every member of the group, while serving.
    asio::awaitable<void> testNow(UUID groupID);
    // A connection through the proxy failed on live traffic. While serving, a hard failure or the
    // third soft one within a minute retests the automatic groups whose current member it is.
    asio::awaitable<void> reportFailure(UUID proxyID, ProxyFailureWeight weight);
    // For callers that cannot wait: the same from a task of its own, which holds the tester (one
    // made in a shared_ptr, as the extension's wiring makes it).
    void noteLiveFailure(const UUID& proxyID, ProxyFailureWeight weight);

    // The due jobs of a group and of the groups nested in it; `now` on the monotonic clock.
    std::vector<Job> scheduleTests(const UUID& groupID, ContinuousInstant now, const std::set<UUID>& visited = {}) const;
    // Every testable member, whatever the group's kind, pin or the age of the results.
    std::vector<Job> testGroup(const UUID& groupID, const std::set<UUID>& visited = {}) const;
    // Runs the jobs not already running, at most eight at a time; returns when they have finished.
    asio::awaitable<void> run(std::vector<Job> jobs);

    // Keyed by the group's upper-case identifier.
    std::map<std::string, ProxyGroupStatus> statuses(const Choices& currentMembers) const;

    std::optional<ResultKey> resultKey(const OutboundReference& member, const ProxyGroupDTO& group) const;
    std::optional<Job> job(const OutboundReference& member, const ProxyGroupDTO& group) const;

    // The member choice after tests.
    MemberLatency latency(const OutboundReference& member, const ProxyGroupDTO& group, int depth) const;
    std::optional<OutboundReference> currentChoice(const ProxyGroupDTO& group) const;
    asio::awaitable<void> recomputeChoices();
    Choices choices() const;

private:
    struct Stored {
        ProxyGroupTestResult result;
        ContinuousInstant madeAt;  // the age of a result is read on the monotonic clock
    };
    struct Decision {
        Choices choices;
        Candidates candidates;
    };

    // All the *Locked members expect mutex_ held.
    const ProxyGroupDTO* groupLocked(const UUID& id) const;
    std::optional<ResultKey> resultKeyLocked(const OutboundReference& member, const ProxyGroupDTO& group) const;
    std::optional<Job> jobLocked(const OutboundReference& member, const ProxyGroupDTO& group) const;
    void collectJobsLocked(const UUID& groupID, std::optional<ContinuousInstant> dueAt, const std::set<UUID>& visited,
                           std::vector<Job>& jobs) const;
    void dropLocked();
    MemberLatency latencyLocked(const OutboundReference& member, const ProxyGroupDTO& group, int depth) const;
    std::optional<OutboundReference> currentChoiceLocked(const ProxyGroupDTO& group) const;
    Decision decideLocked() const;
    asio::awaitable<void> probeAndStore(Job job, std::uint64_t generation);

    platform::runtime::Clock& clock_;
    // Set once at construction: read with no lock.
    const Services services_;
    mutable std::mutex mutex_;
    Snapshot snapshot_;
    std::unordered_map<UUID, std::size_t> groupIndex_;
    std::unordered_map<UUID, std::size_t> proxyIndex_;
    std::unordered_map<UUID, std::size_t> directEntryIndex_;
    bool serving_ = false;
    std::map<ResultKey, Stored> results_;
    std::set<ResultKey> running_;
    std::uint64_t generation_ = 0;
    Choices choices_;
    std::optional<Decision> pendingHandOff_;
    bool handingOff_ = false;
    ProxyGroupRetestCounter retestCounter_;
};

} // namespace muvelo
