#pragma once

#include "platform/net/NWError.h"

#include <optional>

namespace muvelo {

// Why a proxy's UDP relay was judged unhealthy.
enum class UDPFailureKind { associateRejected, associateTransient, silentRelay, refusedRelay, closedRelay };

// Seconds a mark of this kind lasts: a server that refused UDP outright for half an hour, anything
// that may pass for a minute.
constexpr double udpFailureCooldown(UDPFailureKind kind) { return kind == UDPFailureKind::associateRejected ? 1800 : 60; }

// A relay write that failed: refusedRelay for a refused first datagram (the relay never answered);
// nothing otherwise, so a relay that has answered once is never marked for a write error.
std::optional<UDPFailureKind> udpFailureKindForRelayWriteError(const platform::net::NWError& error,
                                                               bool relayHasAnswered);

// What becomes of an app's UDP flow when the proxy relay carrying it is lost: kept (a relay is built
// again) when the lost relay had answered, ended when it never had.
enum class UDPRelayLoss { keepFlow, endFlow };

} // namespace muvelo
