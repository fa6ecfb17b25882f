// What the benchmarks that carry flows through the running MuveloCore share: which build's program
// runs, and a tunnel that sends every flow to one proxy.
#pragma once

#include "shared/ipc/StartupConfiguration.h"
#include "shared/model/ProxyProfileDTO.h"

#include <cstdlib>
#include <string>

namespace muvelo::bench {

// The MuveloCore run: MUVELO_BENCH_CORE names another build's (an older one, measured against this
// one in turns), else this build's.
inline std::string corePath() {
    const char* other = std::getenv("MUVELO_BENCH_CORE");
    return other && *other ? other : MUVELO_CORE_PATH;
}

// MuveloCore's tunnel with every flow routed to `proxy`.
inline StartupConfiguration everyFlowTo(ProxyProfileDTO proxy) {
    proxy.isEnabled = true;
    proxy.canReachPrivateNetwork = true;
    StartupConfiguration startup;
    startup.defaultMode = ProxyMode::proxy;
    startup.defaultProxyID = proxy.id;
    startup.proxies.wrappedValue = {std::move(proxy)};
    // The benchmarks' servers are on private or loopback addresses; they are to be proxied like any other.
    startup.proxySettings.bypassPrivateNetworks = false;
    return startup;
}

} // namespace muvelo::bench
