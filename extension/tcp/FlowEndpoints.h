#pragma once

// Where a TCP flow goes, whether its first bytes must be probed, and the closes of flows that get no
// relay: a blocked flow, with its connection-log row, and a refused one.

#include "extension/decision/FlowDecision.h"
#include "extension/tcp/SNIProbe.h"
#include "platform/provider/AppProxyFlow.h"
#include "platform/runtime/Clock.h"
#include "shared/model/DirectEntryDTO.h"
#include "shared/model/ProxySettings.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

class ConnectionLogger;
class FakeIPAllocator;
class LocalInterfaceAddressStore;

// Trimmed, lower-cased, trailing dots removed; none when nothing is left.
std::optional<std::string> normalizedFlowHostname(std::string_view host);

// 198.19.0.0/16, written as an IPv4 literal.
bool isFakeFlowAddress(std::string_view host);

// A decimal port 0..65535 (a sign allowed, "-" only for zero); none otherwise.
std::optional<std::uint16_t> parseFlowPort(std::string_view text);

// The flow's own host name when it has one; else the endpoint's host, with a fake address turned
// back into its name (none when its mapping is gone).
std::optional<std::string> destinationHostname(const platform::provider::AppProxyFlow& flow,
                                               const std::optional<platform::provider::HostEndpoint>& endpoint,
                                               FakeIPAllocator& allocator);

// "host:port" of the flow's destination, a mapped fake address shown as its name.
std::string destinationDescription(const platform::provider::AppProxyTCPFlow& flow, FakeIPAllocator& allocator);

// Whether and how the first bytes are read for a name before the flow is relayed.
SNIProbeNeed sniProbeNeed(const FlowDecision& decision, const platform::provider::AppProxyTCPFlow& flow,
                          DNSResolutionMode dnsResolutionMode);

// Refuses the flow on both sides (the app sees a refused connection).
void closeRefused(platform::provider::AppProxyFlow& flow);

// Reads the flow's first bytes for a TLS server name within `readBudget`, logs the blocked row to
// `rows` and refuses the flow. With `flowAlreadyOpen` the given name is used and nothing is read.
asio::awaitable<void> closeBlockedTCPFlow(std::shared_ptr<platform::provider::AppProxyTCPFlow> flow,
                                          FlowDecision decision, std::optional<std::string> sniHostname,
                                          bool flowAlreadyOpen, FakeIPAllocator& allocator, ConnectionLogger& rows,
                                          platform::runtime::Seconds readBudget = platform::runtime::Seconds(0.1),
                                          platform::runtime::Clock& clock = platform::runtime::Clock::system());

// Whether a flow to `host` through `entry` leaves bound to the entry's interface: never for this
// machine, loopback or link-local; with `bypassPrivateNetworks`, private destinations only for an
// entry that routes them and is not directly attached to their network.
bool isDirectEntryEgressAllowed(std::string_view host, const DirectEntryDTO& entry, bool bypassPrivateNetworks,
                                const LocalInterfaceAddressStore& addresses);

} // namespace muvelo
