#pragma once

// Reads a TCP flow's first bytes, within a short budget, for the name it is really meant for (the
// server name of a TLS ClientHello, or the Host of an HTTP/1.x request) and has it decided again.

#include "extension/decision/FlowDecision.h"
#include "extension/tcp/PendingFlowRead.h"
#include "platform/foundation/Bytes.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace muvelo {

enum class SNIProbeNeed : std::uint8_t { none, reDecide, target };

struct SNIProbeOutcome {
    // The decision to relay under: the re-decision's, else the preliminary one.
    FlowDecision newDecision;
    // Every byte read from the app, in order; the relay sends them upstream first.
    Bytes prefixBytes;
    bool flowAlreadyOpen = true;
    std::optional<std::string> sni;
    // A read still outstanding when the budget ran out; the relay takes it over.
    std::shared_ptr<PendingFlowRead> pendingRead;
    std::optional<std::string> httpHost;
};

// Decides the flow again with `hostName` in place of its endpoint's host. The decision engine
// supplies it; the probe only calls it.
using SNIProbeRedecide = std::function<asio::awaitable<FlowDecision>(
    std::shared_ptr<platform::provider::AppProxyTCPFlow> flow, std::string hostName, FlowDecision preliminary)>;

struct SNIProbeLimits {
    platform::runtime::Seconds budget{0.2};
    platform::runtime::Seconds shortestWait{0.02};
    std::size_t byteCap = 8192;
};

// Opens the flow and reads from it; never writes to or closes it. None only when the open failed
// (the flow is then left to the caller unchanged).
asio::awaitable<std::optional<SNIProbeOutcome>> runSNIProbe(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                                            FlowDecision decision, SNIProbeNeed mode, bool allowsHTTPHost,
                                                            SNIProbeRedecide redecide, SNIProbeLimits limits = {},
                                                            platform::runtime::Clock& clock = platform::runtime::Clock::system());

} // namespace muvelo
