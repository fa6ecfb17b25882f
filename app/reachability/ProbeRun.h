#pragma once

// The probe run: every target probed at once, the results in target order whatever order they finish in.

// A standard header before asio, so that every unit picks asio's allocation functions alike.
#include <cstddef>

#include <asio/awaitable.hpp>

#include "app/reachability/ProbeRecords.h"

#include <memory>
#include <string>
#include <vector>

namespace muvelo::reachability {

asio::awaitable<std::vector<ProxyProbeResult>> probeAll(std::vector<ProxyProbeTarget> targets,
                                                        std::shared_ptr<const ProxyProbing> prober,
                                                        std::string dnsHost, uint16_t dnsPort);

} // namespace muvelo::reachability
