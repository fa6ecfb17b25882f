#include "app/testing/ProxyHealthMonitor.h"

#include "app/extension/ExtensionManager.h"
#include "app/extension/IPCClient.h"

#include <QPointer>

#include <vector>

namespace muvelo {

bool ProxyHealthMonitor::isJudged(const ProxyDeliveryHealth& health) noexcept {
    return health.samples >= judgedSamples && (health.connectFailures < 3 || health.samples >= health.connectFailures);
}

double ProxyHealthMonitor::carriedShare(const ProxyDeliveryHealth& health) noexcept {
    if (health.samples <= 0) return 1.0;
    return static_cast<double>(health.samples - health.zeroDataCloses) / static_cast<double>(health.samples);
}

void ProxyHealthMonitor::start(ExtensionManager& manager) {
    if (started_) return;
    started_ = true;
    QPointer<ExtensionManager> source(&manager);
    const auto update = [this, source] {
        if (!source) return;
        const auto& stats = source->ipc().stats();
        if (source->state() == ExtensionState::running && stats) apply(stats->proxyDeliveryHealth);
        else apply(std::nullopt);
    };
    // Both senders are the app's own and outlive nothing of ours: the connections end with this object.
    connect(&manager, &ExtensionManager::stateChanged, this, update);
    connect(&manager.ipc(), &IPCClient::statsChanged, this, update);
    update();
}

void ProxyHealthMonitor::setHealth(std::map<UUID, ProxyDeliveryHealth> health) {
    const std::set<UUID> before = announced_;
    const bool changed = health != health_;
    if (changed) health_ = std::move(health);
    std::vector<UUID> failing;
    for (const auto& [id, counts] : health_) {
        if (!isJudged(counts) || carriedShare(counts) >= unhealthyShare || announced_.count(id)) continue;
        announced_.insert(id);
        failing.push_back(id);
    }
    for (const UUID& id : before) {
        const auto found = health_.find(id);
        if (found != health_.end() && isJudged(found->second) && carriedShare(found->second) >= healthyShare) announced_.erase(id);
    }
    if (changed) emit healthChanged();
    for (const UUID& id : failing) {
        const ProxyDeliveryHealth& counts = health_.at(id);
        emit deliveryFailing(id, counts.zeroDataCloses, counts.samples);
    }
}

void ProxyHealthMonitor::apply(const std::optional<std::map<std::string, ProxyDeliveryHealth>>& report) {
    std::map<UUID, ProxyDeliveryHealth> parsed;
    if (report) {
        for (const auto& [key, counts] : *report) {
            if (const auto id = UUID::fromString(key)) parsed[*id] = counts;
        }
    }
    setHealth(std::move(parsed));
}

} // namespace muvelo
