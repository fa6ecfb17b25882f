#pragma once

// Proxies whose UDP relay failed: while a proxy's mark lasts, its apps' new UDP flows do not go through it.
// Least version: the marks and their reset; the silence runs of relays that never answer come with the
// UDP relays.

#include "platform/foundation/Date.h"
#include "platform/foundation/UUID.h"
#include "shared/traffic/UDPFailureKind.h"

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

class ProxyUDPHealthTracker {
public:
    static constexpr double rejectedCooldown = 1800;  // the server refused the association
    static constexpr double cooldown = 60;            // every other failure

    static ProxyUDPHealthTracker& shared();

    // Stores the proxy's mark at `now` in place of any earlier one; answers it only when the proxy was
    // not marked before (no mark, or one whose cooldown had run out).
    std::optional<UDPHealthState::FailureRecord> markUnhealthy(const UUID& proxyID, const std::string& proxyName,
                                                               UDPFailureKind kind, Date now);
    // Every failure mark, ordered by proxy id; forgets the marks and the silent relays' records.
    std::vector<UDPHealthState::FailureRecord> reset();

private:
    std::mutex mutex_;
    UDPHealthState state_;
    UDPHealthState silence_;
};

} // namespace muvelo
