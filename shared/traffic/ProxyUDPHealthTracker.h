#pragma once

// Proxies whose UDP relay failed: while a proxy's mark lasts, its apps' new UDP flows do not go through it.
// A relay that takes datagram after datagram and returns none marks its proxy too (a silence run).
// Marks and runs are timed on the boot clock.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/HealthClock.h"
#include "shared/traffic/UDPFailureKind.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo {

struct UDPHealthState {
    struct FailureRecord {
        UUID proxyID;
        std::string proxyName;
        UDPFailureKind kind = UDPFailureKind::associateTransient;
        HealthInstant at;
        double cooldown = 60;  // seconds
        friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
    };
    struct Observation {
        bool isHealthy = true;
        // The mark that ran out and was removed by this observation.
        std::optional<FailureRecord> recovered;
        friend bool operator==(const Observation&, const Observation&) = default;
    };

    // Removes a mark whose cooldown has run out (the boundary included) and answers it as recovered.
    Observation observe(const UUID& proxyID, HealthInstant now);

    std::map<UUID, FailureRecord> lastFailure;
};

// Unanswered writes through a proxy's relays, counted while the proxy is healthy.
struct UDPRelaySilenceRun {
    struct Run {
        int datagrams = 0;
        HealthInstant startedAt;
        HealthInstant lastWriteAt;
    };
    // The run that marked the proxy: its datagrams and the seconds since it began.
    struct Verdict {
        int datagrams = 0;
        double elapsed = 0;
        friend bool operator==(const Verdict&, const Verdict&) = default;
    };
    // A write this long or longer after the last one starts a new run.
    static constexpr double gap = 60;
    // A run marks once it holds more than `datagrams` over at least `seconds`.
    static constexpr int datagrams = 9;
    static constexpr double seconds = 3;

    void forget(const UUID& proxyID) { runs.erase(proxyID); }

    std::map<UUID, Run> runs;
};

class ProxyUDPHealthTracker {
public:
    struct RelayWriteUpdate {
        // The proxy's mark that had run out, removed by this write.
        std::optional<UDPHealthState::FailureRecord> recovered;
        // This write completed a silence run: the proxy is now marked silentRelay.
        std::optional<UDPRelaySilenceRun::Verdict> verdict;
    };

    static constexpr double rejectedCooldown = 1800;  // the server refused the association
    static constexpr double cooldown = 60;            // every other failure

    explicit ProxyUDPHealthTracker(platform::runtime::Clock& clock = platform::runtime::Clock::system());

    // Each reads the clock's boot time unless given one.

    // Whether UDP may go through the proxy now; an expired mark is removed and answered as recovered.
    UDPHealthState::Observation observe(const UUID& proxyID);
    UDPHealthState::Observation observe(const UUID& proxyID, HealthInstant now);
    // Stores the proxy's mark in place of any earlier one; answers it only when the proxy was not marked
    // before (no mark, or one whose cooldown had run out).
    std::optional<UDPHealthState::FailureRecord> markFailure(const UUID& proxyID, const std::string& proxyName,
                                                             UDPFailureKind kind);
    std::optional<UDPHealthState::FailureRecord> markFailure(const UUID& proxyID, const std::string& proxyName,
                                                             UDPFailureKind kind, HealthInstant now);
    // One write through a relay of the proxy that no relay of its flow has answered yet. Writes to port
    // 443 are not counted (QUIC keeps sending while it waits).
    RelayWriteUpdate recordRelayWrite(const UUID& proxyID, const std::string& proxyName, std::uint16_t port);
    RelayWriteUpdate recordRelayWrite(const UUID& proxyID, const std::string& proxyName, std::uint16_t port,
                                      HealthInstant now);
    // The relay returned a datagram: removes and answers the proxy's mark whatever its cooldown, and
    // forgets its silence run.
    std::optional<UDPHealthState::FailureRecord> recordRelayResponse(const UUID& proxyID);
    // Every failure mark, ordered by proxy id; forgets the marks and the silence runs.
    std::vector<UDPHealthState::FailureRecord> reset();

    // Whether the proxy's mark lasts at `now`; unlike observe, an expired mark is left in place.
    bool isUnhealthy(const UUID& proxyID, HealthInstant now);

    // For callers that still hand in dates read just now from the tracker's clock (see healthInstantOf):
    // placed on that clock's boot time, where its marks are.
    std::optional<UDPHealthState::FailureRecord> markUnhealthy(const UUID& proxyID, const std::string& proxyName,
                                                               UDPFailureKind kind, Date now) {
        return markFailure(proxyID, proxyName, kind, healthInstantOf(now, clock_));
    }
    RelayWriteUpdate recordRelayWrite(const UUID& proxyID, const std::string& proxyName, std::uint16_t port, Date now) {
        return recordRelayWrite(proxyID, proxyName, port, healthInstantOf(now, clock_));
    }
    bool isUnhealthy(const UUID& proxyID, Date now) { return isUnhealthy(proxyID, healthInstantOf(now, clock_)); }
    std::optional<UDPHealthState::FailureRecord> clearMark(const UUID& proxyID) { return recordRelayResponse(proxyID); }

private:
    // Under the lock.
    std::optional<UDPHealthState::FailureRecord> markLocked(const UUID& proxyID, const std::string& proxyName,
                                                            UDPFailureKind kind, HealthInstant now);

    platform::runtime::Clock& clock_;
    std::mutex mutex_;
    UDPHealthState state_;
    UDPRelaySilenceRun silence_;
};

} // namespace muvelo
