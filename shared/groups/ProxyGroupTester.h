#pragma once

// The group tester as far as the rule store drives it: it takes the store's groups, proxies and
// direct entries, keeps its choices for the groups still held, and hands choices and candidates
// back; member tests are scheduled per used group. A proxy that failed on live traffic is skipped
// by the fallback groups that hold it.
// Least version: the URL test exchange, member probes and choice after tests complete it.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/OutboundReference.h"
#include "shared/model/ProxyGroupDTO.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace muvelo {

class ProxyGroupTester {
public:
    using Choices = std::unordered_map<UUID, OutboundReference>;
    using Candidates = std::unordered_map<UUID, std::vector<OutboundReference>>;
    using ResultSink = std::function<void(Choices, Candidates)>;

    struct Snapshot {
        std::vector<ProxyGroupDTO> groups;
        std::vector<ProxyProfileDTO> proxies;
        std::vector<DirectEntryDTO> directEntries;
    };
    // One member test of one group.
    struct Job {
        UUID groupID;
        OutboundReference member;
        friend bool operator==(const Job&, const Job&) = default;
    };

    static ProxyGroupTester& shared();

    bool isServing() const;
    void setServing(bool serving);

    // The network may have changed: what the tests found holds no more. Advances the generation and
    // drops the choices and candidates; the caller then resets the rule store's group state and writes
    // the line that says so.
    void dropResultsForNetworkChange();
    // The tunnel stopped: no more serving, and the same drop.
    void reset();
    // Advanced by every drop; a test begun under an older generation reports nothing.
    std::uint64_t generation() const;

    // Replaces the snapshot, keeps the choices of held groups that are not select groups, and hands
    // the choices and candidates to `sink`.
    void updateSnapshot(Snapshot snapshot, const ResultSink& sink);
    std::vector<Job> scheduleTests(const UUID& groupID, Date now, const std::set<std::string>& excluded);
    void runJobs(const std::vector<Job>& jobs);

    Snapshot snapshot() const;

    // A connect through the proxy failed on live traffic: class 2 for a refused destination or an
    // unavailable outbound interface (it says nothing about the proxy), 1 for a time-out (the third
    // within a minute counts), 0 otherwise. While serving, a counted failure marks the proxy failed
    // and the fallback groups choose again; the choices go to the sink of the last snapshot
    // update. The caller does not wait.
    // Least version: with no member tests yet, a member not known to have failed counts as passed
    // and a mark lasts until the next reset or network change; the tests replace the marks.
    void noteLiveConnectFailure(const UUID& proxyID, int failureClass, Date now = Date::now());
    std::optional<int> lastLiveConnectFailure(const UUID& proxyID) const;
    // The member each automatic group uses as the tester sees it.
    Choices choices() const;

private:
    mutable std::mutex mutex_;
    bool serving_ = false;
    std::uint64_t generation_ = 0;
    Snapshot snapshot_;
    Choices choices_;
    Candidates candidates_;
    std::unordered_map<UUID, int> liveConnectFailures_;
    ProxyGroupRetestCounter retestCounter_;
    std::set<UUID> failedProxies_;
    ResultSink sink_;

    // The fallback groups' members with the failed proxies skipped; true when a choice changed.
    bool chooseFallbackMembersLocked();
    bool memberFailedLocked(const OutboundReference& member, int depth) const;
};

} // namespace muvelo
