#pragma once

namespace muvelo {

// Why a proxy's UDP relay was judged unhealthy.
enum class UDPFailureKind { associateRejected, associateTransient, silentRelay, refusedRelay, closedRelay };

} // namespace muvelo
