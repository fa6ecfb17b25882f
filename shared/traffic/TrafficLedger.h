#pragma once

// The in-memory traffic ledger of the extension: the configuration whose traffic it counts.
// Least version: the hourly buckets, sealing into batches and the drain for the app complete it.

#include "platform/foundation/UUID.h"

#include <mutex>
#include <optional>

namespace muvelo {

class TrafficLedger {
public:
    // The process-wide ledger, made on first use; never freed.
    static TrafficLedger& shared();

    void setConfigurationID(std::optional<UUID> id);
    std::optional<UUID> configurationID() const;

private:
    mutable std::mutex mutex_;
    std::optional<UUID> configurationID_;
};

} // namespace muvelo
