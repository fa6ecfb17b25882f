#pragma once

// What the intake's UDP pass-through policy reaches in the provider and the system: the wake
// window, the sender's sockets, the process lookup, the decline census and the direct session that
// carries a passed-through flow. The live set is UDPPassThroughWiring::live(); tests give their own.

#include "extension/flowrouting/UDPPassThroughPolicy.h"
#include "extension/provider/DeclinedUDPCensus.h"
#include "extension/udp/UDPHandBackChecks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace muvelo {

class WakeWindow;

struct UDPPassThroughWiring {
    using UDPFlowPtr = std::shared_ptr<platform::provider::AppProxyUDPFlow>;

    SystemVersion version;
    // None: the window is never open.
    WakeWindow* wakeWindow = nullptr;
    std::shared_ptr<const UDPSenderSocketChecks> sockets;
    // The sender's process no longer exists; none: there is no such lookup here.
    std::function<bool(std::int32_t pid)> processGone;
    UDPDeclineCensus* census = nullptr;
    DeclinedUDPCensusSources censusLine;
    std::function<bool(std::string_view key)> shouldLogNoisy;
    // Starts the provider's direct pass-through session of the flow, marked with the bundle id
    // and the label.
    std::function<void(UDPFlowPtr flow, std::string bundleID, std::string label)> startPassThrough;

    // The system's own: the reported version, the sender sockets read from /proc and sock_diag through
    // `sender`, the process table's gone test; declined flows are counted in `census` and the window
    // after a wake is `wakeWindow`. All must outlive the wiring.
    static UDPPassThroughWiring live(const SenderIdentity& sender, UDPDeclineCensus& census, WakeWindow& wakeWindow,
                                     std::function<bool(std::string_view key)> shouldLogNoisy,
                                     std::function<void(UDPFlowPtr flow, std::string bundleID, std::string label)>
                                         startPassThrough);
};

// The bundle id and label of the system resolver's pass-through session.
inline constexpr std::string_view systemResolverBundleID = "com.apple.mDNSResponder";
inline constexpr std::string_view systemResolverSessionLabel = "System DNS pass-through";

UDPPassThroughPolicy::Environment udpPassThroughEnvironment(UDPPassThroughWiring wiring);

} // namespace muvelo
