#include "extension/tcp/RelayTraffic.h"

#include "shared/traffic/TrafficLedger.h"

#include <limits>

namespace muvelo {

std::shared_ptr<FlowTrafficMeter> makeRelayTrafficMeter(const std::optional<TrafficAttribution>& traffic,
                                                        const std::optional<std::string>& trafficHost,
                                                        TrafficLedger& ledger, std::optional<TrafficOutcome> outcome) {
    if (!traffic) {
        return nullptr;
    }
    TrafficAttribution attribution = *traffic;
    if (outcome) {
        attribution.outcome = *outcome;
        attribution.exitID.reset();
    }
    // A TCP flow counts as a connection even when it never moves a byte.
    return std::make_shared<FlowTrafficMeter>(std::move(attribution), trafficHost, true, ledger);
}

void startRelayTrafficMeter(const std::shared_ptr<FlowTrafficMeter>& meter) {
    if (meter) {
        meter->ledger().registerMeter(meter);
    }
}

void finishRelayTrafficMeter(const std::shared_ptr<FlowTrafficMeter>& meter, const BidirectionalPump::Ending& ending) {
    if (!meter) {
        return;
    }
    auto clamp = [](std::uint64_t count) {
        constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(count < most ? count : most);
    };
    meter->addUp(clamp(ending.bytesSentUpstream));
    meter->addDown(clamp(ending.bytesSentToApp));
    auto& ledger = meter->ledger();
    if (ledger.finish(*meter)) {
        ledger.armSealing();
    }
}

} // namespace muvelo
