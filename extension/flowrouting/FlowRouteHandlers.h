#pragma once

// The relay's route handlers over the handlers' made-once seams: a proxied flow goes to its
// TCPFlowHandler, a direct one to the pass-through, a blocked one is closed. Each builds what runs the
// flow from the hand-off and hands it on, so that the hand-off is gone before the flow's relay waits.

#include "extension/flowrouting/TCPFlowRelay.h"
#include "extension/tcp/DirectPassThrough.h"
#include "extension/tcp/TCPFlowHandler.h"

#include <memory>

namespace muvelo {

class ConnectionLogger;
class FakeIPAllocator;

class FlowRouteHandlers final : public RouteHandlers {
public:
    // Each must outlive the handlers; a blocked flow's row goes to `rows`.
    FlowRouteHandlers(const TCPFlowHandler::Seams& proxied, const DirectPassThroughSeams& direct,
                      FakeIPAllocator& fakeIPs, ConnectionLogger& rows)
        : proxied_(std::make_shared<const TCPFlowHandler::Seams>(proxied)), direct_(direct), fakeIPs_(fakeIPs),
          rows_(rows) {}

    asio::awaitable<void> runProxied(TCPRelayHandOff handOff) override;
    asio::awaitable<void> runDirect(TCPRelayHandOff handOff) override;
    asio::awaitable<void> runBlocked(TCPRelayHandOff handOff) override;

private:
    // A copy made once, which every proxied flow's handler shares.
    const std::shared_ptr<const TCPFlowHandler::Seams> proxied_;
    const DirectPassThroughSeams& direct_;
    FakeIPAllocator& fakeIPs_;
    ConnectionLogger& rows_;
};

} // namespace muvelo
