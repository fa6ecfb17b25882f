#pragma once

// The app-wide reading of each proxy's delivery health, by proxy id. Main actor only.
// Least version: nothing feeds it until the app reads the extension's health counts.

// moc reads only the class; the types behind it stay out of its way.
#ifndef Q_MOC_RUN
#include "platform/foundation/UUID.h"
#include "shared/traffic/ProxyDeliveryHealth.h"
#endif

#include <QObject>

#include <map>

namespace muvelo {

class ProxyHealthMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::map<UUID, ProxyDeliveryHealth>& health() const noexcept { return health_; }
    void setHealth(std::map<UUID, ProxyDeliveryHealth> health) {
        if (health == health_) return;
        health_ = std::move(health);
        emit healthChanged();
    }

signals:
    void healthChanged();

private:
    std::map<UUID, ProxyDeliveryHealth> health_;
};

} // namespace muvelo
