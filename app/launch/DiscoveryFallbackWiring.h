#pragma once

// What the connections page's Discovery fallback sheet reads in the running app: the proxy servers of
// the outbound directory, and whether the active configuration's default leads to direct; and the
// banner, the name of the proxy or group its fallback names.

#include "app/connections/ConnectionsView.h"

namespace muvelo {

class AppGraph;

class LiveDiscoveryFallbacks final : public ConnectionDiscoveryFallbacks {
public:
    explicit LiveDiscoveryFallbacks(AppGraph& configuration) : configuration_(configuration) {}
    std::vector<DiscoveryFallbackChoice::Proxy> offeredProxies() override;
    bool defaultLeadsToDirect() override;
    std::optional<std::string> entryName(const UUID& id) override;
    DiscoveryFallbackSheet::Confirmation& confirmation() override { return alert_; }

private:
    AppGraph& configuration_;
    DiscoveryFallbackSheet::AlertConfirmation alert_;
};

} // namespace muvelo
