#include "app/proxies/ProxyColumn.h"

#include <array>

namespace muvelo {

namespace {

constexpr std::array<std::pair<ProxyColumn, std::string_view>, 10> proxyColumnNames{{
    {ProxyColumn::name, "name"},
    {ProxyColumn::server, "server"},
    {ProxyColumn::type, "type"},
    {ProxyColumn::interface, "interface"},
    {ProxyColumn::frontProxy, "frontProxy"},
    {ProxyColumn::latency, "latency"},
    {ProxyColumn::health, "health"},
    {ProxyColumn::auth, "auth"},
    {ProxyColumn::privateNetwork, "privateNetwork"},
    {ProxyColumn::actions, "actions"},
}};

} // namespace

std::string_view rawValue(ProxyColumn column) noexcept {
    for (const auto& [value, text] : proxyColumnNames) {
        if (value == column) return text;
    }
    return {};
}

std::optional<ProxyColumn> proxyColumnFromRawValue(std::string_view text) noexcept {
    for (const auto& [value, raw] : proxyColumnNames) {
        if (raw == text) return value;
    }
    return std::nullopt;
}

const std::vector<ListColumnSpec>& proxyColumnSpecs() {
    using A = ListColumnAlignment;
    static const std::vector<ListColumnSpec> specs{
        ListColumnSpec::of(ProxyColumn::name, "Name", 132, 100, 420, true, 1, A::leading),
        ListColumnSpec::of(ProxyColumn::server, "Server", 160, 100, 420, true, 1, A::center),
        ListColumnSpec::of(ProxyColumn::type, "Type", 70, 50, 420, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::latency, "Latency", 104, 104, 420, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::interface, "Network Interface", 100, 70, 420, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::frontProxy, "Front Proxy", 110, 70, 420, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::health, "Health", 104, 104, 420, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::auth, "Auth", 50, 50, 50, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::privateNetwork, "Private", 60, 60, 60, false, 1, A::center),
        ListColumnSpec::of(ProxyColumn::actions, "Actions", 100, 100, 100, true, 1, A::center),
    };
    return specs;
}

} // namespace muvelo
