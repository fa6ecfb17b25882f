#pragma once

// The editable, unsaved values of a configuration: its name as typed, its symbol and its default, and
// whether they can be saved.

#include "app/entities/AppConfiguration.h"
#include "platform/foundation/UUID.h"
#include "shared/model/ProxyMode.h"

#include <optional>
#include <string>

namespace muvelo {

struct ConfigurationDraft {
    enum class Problem { emptyName, proxyDefaultWithoutProxy };

    std::string name;
    std::string icon = "network";
    ProxyMode defaultMode = ProxyMode::direct;
    // May hold a stale choice while another mode is selected.
    std::optional<UUID> defaultProxyID;

    // A new configuration's: no name, "network", direct.
    static const ConfigurationDraft& empty();
    // The stored configuration's, its mode and proxy from its default target (proxy without an id: block).
    static ConfigurationDraft of(const AppConfiguration& configuration);

    // A name of only spaces and tabs first, then a proxy default without a proxy.
    std::optional<Problem> problem() const;

    friend bool operator==(const ConfigurationDraft&, const ConfigurationDraft&) = default;
};

} // namespace muvelo
