// The watch on how a live upstream connection loses its network: which path, viability and better-path
// events count as a move, and that only the first move is passed on.

#include "shared/traffic/UpstreamMove.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;

// Keeps the handlers the watch installs so that the test can fire them; nothing else is used.
class PathEventsConnection final : public net::Connection {
public:
    void setStateUpdateHandler(StateHandler) override {}
    void setViabilityUpdateHandler(std::function<void(bool)> handler) override { viability = std::move(handler); }
    void setBetterPathUpdateHandler(std::function<void(bool)> handler) override { betterPath = std::move(handler); }
    void setPathUpdateHandler(std::function<void(net::ConnectionPath)> handler) override { path = std::move(handler); }
    void start(platform::runtime::SerialQueue) override {}
    net::ConnectionState state() const override { return current; }
    void send(std::optional<Bytes>, net::ContentContext, bool, net::SendCompletion) override {}
    void receive(std::size_t, std::size_t, net::ReceiveCompletion) override {}
    void cancel() override {}
    void forceCancel() override {}
    const net::Endpoint& endpoint() const override { return remote; }
    const net::Parameters& parameters() const override { return params; }
    std::optional<net::ConnectionPath> currentPath() const override { return std::nullopt; }
    std::optional<net::TLSMetadata> tlsMetadata() const override { return std::nullopt; }
    std::optional<net::TCPMetadata> tcpMetadata() const override { return std::nullopt; }
    std::shared_ptr<net::PendingDataTransferReport> startDataTransferReport() override { return nullptr; }

    void firePath(std::vector<std::string> names) {
        net::ConnectionPath update;
        for (auto& name : names) update.availableInterfaces.push_back(net::Interface{name, 1, net::InterfaceType::other});
        path(update);
    }

    net::ConnectionState current;
    std::function<void(bool)> viability;
    std::function<void(bool)> betterPath;
    std::function<void(net::ConnectionPath)> path;
    net::Endpoint remote = net::Endpoint::hostPort("192.0.2.1", 443);
    net::Parameters params = net::Parameters::udp();
};

net::ConnectionState stateOf(bool ready) {
    net::ConnectionState state;
    state.kind = ready ? net::ConnectionState::Kind::ready : net::ConnectionState::Kind::preparing;
    return state;
}

TEST(UpstreamMove, WatchedEventsThatCountAsMoves) {
    using M = UpstreamMove;
    struct Event {
        bool ready;
        std::function<void(PathEventsConnection&)> fire;
    };
    struct Case {
        std::string name;
        std::vector<Event> events;
        std::vector<UpstreamMove> moves;
    };
    auto path = [](std::vector<std::string> names) { return [names](PathEventsConnection& c) { c.firePath(names); }; };
    auto viable = [](bool v) { return [v](PathEventsConnection& c) { c.viability(v); }; };
    auto better = [](bool b) { return [b](PathEventsConnection& c) { c.betterPath(b); }; };
    const std::vector<Case> cases{
        {"en0, en0, en1 while ready", {{true, path({"en0"})}, {true, path({"en0"})}, {true, path({"en1", "en0"})}},
         {M::pathMoved}},
        {"en0 then en1 while not ready, then en1 ready", {{false, path({"en0"})}, {false, path({"en1"})}, {true, path({"en1"})}},
         {}},
        {"a path without interfaces keeps the last name", {{true, path({"en0"})}, {true, path({})}, {true, path({"en1"})}},
         {M::pathMoved}},
        {"not viable while ready", {{true, viable(false)}, {true, viable(true)}, {false, viable(false)}}, {M::notViable}},
        {"a better path while ready", {{true, better(true)}, {true, better(false)}, {false, better(true)}},
         {M::betterPath}},
    };
    for (const auto& c : cases) {
        auto connection = std::make_shared<PathEventsConnection>();
        std::vector<UpstreamMove> moves;
        UpstreamMove::watch(connection, [&](UpstreamMove move) { moves.push_back(move); });
        for (const auto& event : c.events) {
            connection->current = stateOf(event.ready);
            event.fire(*connection);
        }
        EXPECT_EQ(moves, c.moves) << c.name;
    }
}

TEST(UpstreamMove, OnlyTheFirstMoveIsPassedOnAndAGoneConnectionReportsNothing) {
    std::vector<std::string> delivered;
    auto first = std::make_shared<UpstreamMove::FirstMove>(
        [&](UpstreamMove move) { delivered.emplace_back(move.description()); });
    auto connection = std::make_shared<PathEventsConnection>();
    connection->current = stateOf(true);
    UpstreamMove::watch(connection, [first](UpstreamMove move) { first->report(move); });
    connection->betterPath(true);
    connection->viability(false);
    first->report(UpstreamMove::localAddressGone);
    EXPECT_EQ(delivered, (std::vector<std::string>{"a better network is up"}));

    std::vector<UpstreamMove> late;
    auto gone = std::make_shared<PathEventsConnection>();
    gone->current = stateOf(true);
    UpstreamMove::watch(gone, [&](UpstreamMove move) { late.push_back(move); });
    auto viability = gone->viability;
    gone.reset();
    viability(false);
    EXPECT_TRUE(late.empty());

    EXPECT_EQ(UpstreamMove(UpstreamMove::notViable).description(), "the network it was on is no longer usable");
    EXPECT_EQ(UpstreamMove(UpstreamMove::localAddressGone).description(), "the address it sent from is gone");
    EXPECT_EQ(UpstreamMove(UpstreamMove::pathMoved).description(), "the system moved it to another network");
}

} // namespace
} // namespace muvelo
