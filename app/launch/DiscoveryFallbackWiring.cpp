#include "app/launch/DiscoveryFallbackWiring.h"

#include "app/configuration/ConfigurationSwitchService.h"
#include "app/entities/AppConfiguration.h"
#include "app/entities/OutboundDirectory.h"
#include "app/launch/AppGraph.h"
#include "app/shell/AppLog.h"

#include <exception>

namespace muvelo {

std::vector<DiscoveryFallbackChoice::Proxy> LiveDiscoveryFallbacks::offeredProxies() {
    std::vector<DiscoveryFallbackChoice::Proxy> offered;
    for (const OutboundDirectory::Entry& entry : configuration_.outbounds().directory().proxies) {
        if (entry.kind.kind == ProxyEntryKind::proxy) offered.push_back({entry.id, entry.name});
    }
    return offered;
}

std::optional<std::string> LiveDiscoveryFallbacks::entryName(const UUID& id) {
    const OutboundDirectory::Entry* entry = configuration_.outbounds().directory().entryWithID(id);
    return entry ? std::optional(entry->name) : std::nullopt;
}

bool LiveDiscoveryFallbacks::defaultLeadsToDirect() {
    // Without an active configuration the default is direct.
    OutboundReference target = OutboundReference::direct();
    if (std::shared_ptr<ModelContainer> store = configuration_.switches().modelContainer()) {
        try {
            for (const AppConfiguration& configuration : AppConfiguration::fetchAll(store->mainContext())) {
                if (configuration.isActive()) {
                    target = configuration.defaultTarget();
                    break;
                }
            }
        } catch (const std::exception& error) {
            AppLog::data().errorEvent("discovery-configurations-read-failed", std::string("error=") + error.what());
        }
    }
    return configuration_.outbounds().directory().reachesDirect(target);
}

} // namespace muvelo
