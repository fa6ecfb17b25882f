#pragma once

// Whether the extension itself can open plain connections, bypassing every proxy, to a few well-known
// endpoints: each probed at once, timed, and answered in the order of the list.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "platform/foundation/Error.h"
#include "platform/runtime/Clock.h"
#include "shared/ipc/ReplyPayloads.h"
#include "shared/network/DataPlaneProbe.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace muvelo {

// Each endpoint of the app's probe of the extension's own connections gets this long.
inline constexpr double ownConnectionProbeTimeout = 3;

// A plain TCP connection, waited on until ready and then closed.
class NWConnectionProber final : public DataPlaneProber {
public:
    class HandshakeFailed : public Error {
    public:
        HandshakeFailed() : Error("the connection failed, was cancelled or was not ready in time") {}
    };
    asio::awaitable<bool> probe(std::string host, std::uint16_t port, double timeout) override;
};

namespace OwnConnectionProbe {

// The shared default targets: "cloudflare", "alidns" and "apple-captive", in that order.
const std::vector<ProbeTarget>& targets();

asio::awaitable<OwnConnectionProbeResult> probeOne(ProbeTarget target, std::shared_ptr<DataPlaneProber> prober,
                                                   double timeout, platform::runtime::Clock& clock = platform::runtime::Clock::system());
asio::awaitable<std::vector<OwnConnectionProbeResult>> probeAll(std::vector<ProbeTarget> targets,
                                                                std::shared_ptr<DataPlaneProber> prober, double timeout,
                                                                platform::runtime::Clock& clock = platform::runtime::Clock::system());

} // namespace OwnConnectionProbe

} // namespace muvelo
