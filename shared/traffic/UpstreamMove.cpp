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
    // One block the three handlers share: each holds a single pointer to it.
    struct Watch {
        std::weak_ptr<net::Connection> connection;
        std::function<void(UpstreamMove)> report;
        PathInterface interface;
        // The connection when it is ready.
        std::shared_ptr<net::Connection> ready() const {
            auto c = connection.lock();
            if (c && c->state().kind != net::ConnectionState::Kind::ready) c.reset();
            return c;
        }
    };
    auto watch = std::make_shared<Watch>();
    watch->connection = connection;
    watch->report = std::move(report);
    connection->setPathUpdateHandler([watch](net::ConnectionPath path) {
        auto c = watch->connection.lock();
        if (!c) return;
        std::optional<std::string> name;
        if (!path.availableInterfaces.empty()) name = path.availableInterfaces.front().name;
        if (watch->interface.update(name, c->state().kind == net::ConnectionState::Kind::ready)) watch->report(pathMoved);
    });
    connection->setViabilityUpdateHandler([watch](bool viable) {
        if (!viable && watch->ready()) watch->report(notViable);
    });
    connection->setBetterPathUpdateHandler([watch](bool better) {
        if (better && watch->ready()) watch->report(betterPath);
    });
}

} // namespace muvelo
