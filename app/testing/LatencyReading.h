#pragma once

// What a latency cell shows of one test (a tester result of a proxy or a direct entry, or a policy
// group's own test of a member): the time, the time with the connection set up, or why it failed, and
// whether it was measured on an earlier network; with the cell's text, dot colour and hint, and the
// detail popup's note, sentence, rows and technical detail.

#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyFailure.h"
#include "app/testing/ProxyLatencyTester.h"
#include "shared/groups/ProxyGroupTestResult.h"
#include "shared/model/OutboundReference.h"

#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct LatencyReading {
    std::optional<std::int64_t> milliseconds;
    std::optional<std::int64_t> withHandshakeMilliseconds;
    std::optional<LatencyFailure> failure;
    // Measured on a network this computer has since left.
    bool isStale = false;

    enum class Dot { secondary, red, orange, green };
    struct Row {
        bool withHandshake;
        std::int64_t milliseconds;
        friend bool operator==(const Row&, const Row&) = default;
    };

    static LatencyReading of(const ProxyLatencyTester::LatencyResult& result, std::int64_t networkGeneration);
    // The reason a failed group member test shows; a front proxy's failure wins over the test's own.
    static LatencyFailure::Reason reasonOfGroupTest(const ProxyGroupTestResult& result);
    // The group's result for the member's text (never stale); else, for an entry member, the tester's
    // result for its id, stale when measured in another network generation; else none.
    static std::optional<LatencyReading> forGroupMember(const OutboundReference& member,
                                                        const std::map<std::string, ProxyGroupTestResult>& groupResults,
                                                        const std::map<UUID, ProxyLatencyTester::LatencyResult>& testerResults,
                                                        std::int64_t networkGeneration);

    QString cellText(AppLanguage::Case language) const;
    bool showsDetail() const noexcept { return failure.has_value() || isStale; }
    // A single figure is the time to the first reply, which includes the handshake.
    std::vector<Row> rows() const;
    Dot dot() const noexcept;
    QString hintText(AppLanguage::Case language) const;

    friend bool operator==(const LatencyReading&, const LatencyReading&) = default;
};

} // namespace muvelo
