#pragma once

// What a latency cell shows of one test: the time, the time with the connection set up, or why it
// failed, and whether it was measured on an earlier network. A policy group member's reading comes
// from the group's own test when MuveloCore reported one, else from the app's tester.

#include "app/testing/LatencyFailure.h"
#include "app/testing/ProxyLatencyTester.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/OutboundReference.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace muvelo {

struct LatencyReading {
    std::optional<std::int64_t> milliseconds;
    std::optional<std::int64_t> withHandshakeMilliseconds;
    std::optional<LatencyFailure::Reason> failure;
    bool isStale = false;

    // The reason a failed group member test shows; a front proxy's failure wins over the test's own.
    static LatencyFailure::Reason reasonOfGroupTest(const ProxyGroupTestResult& result);
    // The group's result for the member's text (never stale); else, for an entry member, the tester's
    // result for its id, stale when measured in another network generation; else none.
    static std::optional<LatencyReading> forGroupMember(const OutboundReference& member,
                                                        const std::map<std::string, ProxyGroupTestResult>& groupResults,
                                                        const std::map<UUID, ProxyLatencyTester::LatencyResult>& testerResults,
                                                        std::int64_t networkGeneration);

    friend bool operator==(const LatencyReading&, const LatencyReading&) = default;
};

} // namespace muvelo
