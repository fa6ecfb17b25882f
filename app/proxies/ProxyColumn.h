#pragma once

// The columns of the proxies table, in declaration order; their table (`proxyColumnSpecs`) is in the
// order they are shown, with latency before the interface and the front proxy.

#include "app/uikit/ListColumnPreferences.h"

#include <optional>
#include <string_view>
#include <vector>

namespace muvelo {

enum class ProxyColumn { name, server, type, interface, frontProxy, latency, health, auth, privateNetwork, actions };

std::string_view rawValue(ProxyColumn column) noexcept;
// Exactly the ten raw values, letter case included.
std::optional<ProxyColumn> proxyColumnFromRawValue(std::string_view text) noexcept;

// Built once, shared and read-only.
const std::vector<ListColumnSpec>& proxyColumnSpecs();

} // namespace muvelo
