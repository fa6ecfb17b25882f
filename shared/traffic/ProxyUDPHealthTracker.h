#pragma once

// Proxies whose UDP relay failed: while a proxy's mark lasts, its apps' new UDP flows do not go through it.
// A relay that takes datagram after datagram and returns none marks its proxy too (a silence run).

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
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
        Date at;
        double cooldown = 60;  // seconds
        friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
    };
    std::map<UUID, FailureRecord> lastFailure;
};

// Unanswered writes through a proxy's relays, counted while the proxy is healthy.
struct UDPRelaySilenceRun {
    struct Run {
        int datagrams = 0;
        Date startedAt;
        Date lastWriteAt;
    };
    // The run that marked the proxy: its datagrams and the seconds since it began.
    struct Verdict {
        int datagrams = 0;
        double elapsed = 0;
        friend bool operator==(const Verdict&, const Verdict&) = default;
    };
    // A write more than this after the last one starts a new run.
    static constexpr double gap = 60;
    // A run marks once it holds more than `datagrams` over at least `seconds`.
    static constexpr int datagrams = 9;
    static constexpr double seconds = 3;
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

    static ProxyUDPHealthTracker& shared();

    // Stores the proxy's mark at `now` in place of any earlier one; answers it only when the proxy was
    // not marked before (no mark, or one whose cooldown had run out).
    std::optional<UDPHealthState::FailureRecord> markUnhealthy(const UUID& proxyID, const std::string& proxyName,
                                                               UDPFailureKind kind, Date now);
    // Removes and answers the proxy's mark, and forgets its silence run.
    std::optional<UDPHealthState::FailureRecord> clearMark(const UUID& proxyID);
    // One write through a relay of the proxy that no relay of its flow has answered yet. Writes to port
    // 443 are not counted (QUIC keeps sending while it waits).
    RelayWriteUpdate recordRelayWrite(const UUID& proxyID, const std::string& proxyName, std::uint16_t port, Date now);
    // Whether the proxy's mark lasts at `now`.
    bool isUnhealthy(const UUID& proxyID, Date now);
    // Every failure mark, ordered by proxy id; forgets the marks and the silent relays' records.
    std::vector<UDPHealthState::FailureRecord> reset();

private:
    std::mutex mutex_;
    UDPHealthState state_;
    std::map<UUID, UDPRelaySilenceRun::Run> silence_;
};

} // namespace muvelo
