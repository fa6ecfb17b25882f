#include "shared/traffic/TrafficLedger.h"

namespace muvelo {

TrafficLedger& TrafficLedger::shared() {
    static TrafficLedger* ledger = new TrafficLedger();
    return *ledger;
}

void TrafficLedger::setConfigurationID(std::optional<UUID> id) {
    std::lock_guard lock(mutex_);
    configurationID_ = id;
}

std::optional<UUID> TrafficLedger::configurationID() const {
    std::lock_guard lock(mutex_);
    return configurationID_;
}

} // namespace muvelo
