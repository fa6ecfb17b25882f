#include "app/automation/LiveWiFiNetwork.h"

#include "platform/runtime/SerialQueue.h"

#include <asio/post.hpp>

#include <algorithm>

namespace muvelo {

LiveWiFiNetwork::LiveWiFiNetwork(MainActor actor, std::string busAddress, std::shared_ptr<platform::net::PathMonitor> pathMonitor)
    : actor_(std::move(actor)), busAddress_(std::move(busAddress)), handedMonitor_(std::move(pathMonitor)) {}

LiveWiFiNetwork::~LiveWiFiNetwork() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
    }
    changes_.reset();
    if (pathMonitor_) pathMonitor_->cancel();
}

void LiveWiFiNetwork::followChanges(Observer& observer) {
    std::shared_ptr<Shared> shared = shared_;
    asio::any_io_executor main = actor_.executor();
    changes_ = std::make_unique<platform::system::NetworkManagerChangeWatch>(
        busAddress_, [shared, main, &observer](platform::system::NetworkManagerWiFi& reader) {
            {
                std::lock_guard lock(shared->mutex);
                if (!shared->usesWiFi) return;
            }
            std::optional<std::string> ssid = reader.readSSID();
            {
                // The path may have left Wi-Fi while the name was read: the path's word stands.
                std::lock_guard lock(shared->mutex);
                if (!shared->usesWiFi || ssid == shared->ssid) return;
                shared->ssid = std::move(ssid);
            }
            asio::post(main, [shared, &observer] {
                {
                    std::lock_guard lock(shared->mutex);
                    if (!shared->alive) return;
                }
                observer.pathUpdated(true);
            });
        });
}

void LiveWiFiNetwork::start(Observer& observer) {
    if (pathMonitor_) return;
    pathMonitor_ = handedMonitor_ ? std::move(handedMonitor_) : platform::net::PathMonitor::make();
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
            shared->usesWiFi = usesWiFi;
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
    followChanges(observer);
}

std::optional<std::string> LiveWiFiNetwork::currentSSID() {
    std::lock_guard lock(shared_->mutex);
    return shared_->ssid;
}

} // namespace muvelo
