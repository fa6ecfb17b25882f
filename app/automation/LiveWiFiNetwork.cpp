#include "app/automation/LiveWiFiNetwork.h"

#include "platform/runtime/SerialQueue.h"

#include <asio/post.hpp>

#include <algorithm>

namespace muvelo {

LiveWiFiNetwork::LiveWiFiNetwork(MainActor actor) : actor_(std::move(actor)) {}

LiveWiFiNetwork::~LiveWiFiNetwork() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
    }
    if (pathMonitor_) pathMonitor_->cancel();
}

void LiveWiFiNetwork::start(Observer& observer) {
    if (pathMonitor_) return;
    pathMonitor_ = platform::net::PathMonitor::make();
    std::shared_ptr<Shared> shared = shared_;
    asio::any_io_executor main = actor_.executor();
    pathMonitor_->setPathUpdateHandler([shared, main, &observer](platform::net::Path path) {
        const bool usesWiFi = std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                                          [](const auto& i) { return i.type == platform::net::InterfaceType::wifi; });
        // Read here, on the watch's queue, so the main thread only takes the kept name.
        std::optional<std::string> ssid = usesWiFi ? shared->networkManager.readSSID() : std::nullopt;
        {
            std::lock_guard lock(shared->mutex);
            shared->ssid = std::move(ssid);
        }
        asio::post(main, [shared, &observer, usesWiFi] {
            {
                std::lock_guard lock(shared->mutex);
                if (!shared->alive) return;
            }
            observer.pathUpdated(usesWiFi);
        });
    });
    pathMonitor_->start(platform::runtime::SerialQueue("app.com.ravik.Muvelo.wifiMonitor"));
}

std::optional<std::string> LiveWiFiNetwork::currentSSID() {
    std::lock_guard lock(shared_->mutex);
    return shared_->ssid;
}

} // namespace muvelo
