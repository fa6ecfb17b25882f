#pragma once

// The app-wide reading of each proxy's delivery health, by proxy id, as the extension's statistics
// report it while it runs; and the proxies that accept connections but return nothing for most of
// them, announced once until they are healthy again. Main actor only.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "platform/foundation/UUID.h"
#include "shared/traffic/ProxyDeliveryHealth.h"
#endif

#include <QObject>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace muvelo {

class ExtensionManager;

class ProxyHealthMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // A proxy is judged from this many recent flows on.
    static constexpr std::int64_t judgedSamples = 30;
    // Announced below this carried share; healthy again from `healthyShare` on.
    static constexpr double unhealthyShare = 0.5;
    static constexpr double healthyShare = 0.9;

    const std::map<UUID, ProxyDeliveryHealth>& health() const noexcept { return health_; }
    const std::set<UUID>& announced() const noexcept { return announced_; }

    // Follows the extension's statistics and state: its counts while it runs, none otherwise. Once.
    void start(ExtensionManager& manager);
    // One report, keyed by proxy id text; keys that are not ids are dropped.
    void apply(const std::optional<std::map<std::string, ProxyDeliveryHealth>>& report);
    // Replaces the counts by id (a report already parsed).
    void setHealth(std::map<UUID, ProxyDeliveryHealth> health);

    // Whether the counts are enough to judge: enough flows, and not more failed connects than flows
    // (a burst of failed connects is the reachability reading's, not this one's).
    static bool isJudged(const ProxyDeliveryHealth& health) noexcept;
    // (samples - zeroDataCloses) / samples.
    static double carriedShare(const ProxyDeliveryHealth& health) noexcept;

signals:
    void healthChanged();
    // A proxy that fell below the unhealthy share; posted once until it is healthy again.
    void deliveryFailing(UUID proxyID, qint64 zeroDataCloses, qint64 samples);

private:
    std::map<UUID, ProxyDeliveryHealth> health_;
    std::set<UUID> announced_;
    bool started_ = false;
};

} // namespace muvelo
