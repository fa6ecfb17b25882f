#pragma once

// The "Proxy Reachability" section of the diagnostics report: one block per probed proxy with a line per
// step that applies and a closing verdict in words, then the direct entries, which are only described.

#include "app/reachability/ProbeRecords.h"

#include <string>
#include <vector>

namespace muvelo::reachability {

std::string reportSection(const std::vector<ProxyProbeResult>& results,
                          const std::vector<DirectEntryReachability>& directEntries);
std::string handshakeText(const ProxyProbeResult& result);
std::string verdict(const ProxyProbeResult& result);
std::vector<std::string> directEntryLines(const std::vector<DirectEntryReachability>& entries);

} // namespace muvelo::reachability
