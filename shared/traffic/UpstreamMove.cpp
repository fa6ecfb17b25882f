#include "shared/traffic/UpstreamMove.h"

#include <utility>

namespace muvelo {

namespace net = platform::net;

std::string_view UpstreamMove::description() const {
    switch (kind_) {
    case notViable: return "the network it was on is no longer usable";
    case betterPath: return "a better network is up";
    case localAddressGone: return "the address it sent from is gone";
    case pathMoved: return "the system moved it to another network";
    }
    return "";
}

bool UpstreamMove::PathInterface::update(const std::optional<std::string>& name, bool ready) {
    if (!name) return false;
    std::lock_guard lock(lock_);
    const bool moved = ready && last_ && *last_ != *name;
    last_ = name;
    return moved;
}

void UpstreamMove::FirstMove::report(UpstreamMove move) {
    {
        std::lock_guard lock(lock_);
        if (reported_) return;
        reported_ = true;
    }
    if (deliver_) deliver_(move);
}

void UpstreamMove::watch(const std::shared_ptr<net::Connection>& connection, std::function<void(UpstreamMove)> report) {
    auto shared = std::make_shared<const std::function<void(UpstreamMove)>>(std::move(report));
    auto interface = std::make_shared<PathInterface>();
    std::weak_ptr<net::Connection> weak = connection;
    auto ready = [](const net::Connection& c) { return c.state().kind == net::ConnectionState::Kind::ready; };
    connection->setPathUpdateHandler([weak, shared, interface, ready](net::ConnectionPath path) {
        auto c = weak.lock();
        if (!c) return;
        std::optional<std::string> name;
        if (!path.availableInterfaces.empty()) name = path.availableInterfaces.front().name;
        if (interface->update(name, ready(*c))) (*shared)(pathMoved);
    });
    connection->setViabilityUpdateHandler([weak, shared, ready](bool viable) {
        auto c = weak.lock();
        if (c && ready(*c) && !viable) (*shared)(notViable);
    });
    connection->setBetterPathUpdateHandler([weak, shared, ready](bool better) {
        auto c = weak.lock();
        if (c && ready(*c) && better) (*shared)(betterPath);
    });
}

} // namespace muvelo
