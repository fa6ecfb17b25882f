#pragma once

#include <string>

namespace muvelo::platform::provider {

// User mode: the host runs as the user (a child of Muvelo or a user service). System mode: as root,
// as muvelo-core.service.
enum class HostMode { user, system };

// Where the extension host keeps its control socket and the saved configurations.
struct HostPaths {
    std::string controlSocket;
    std::string configurationFile;

    // User mode: $XDG_RUNTIME_DIR/muvelo/control and $XDG_STATE_HOME/muvelo/configuration.json
    // (~/.local/state when unset); without XDG_RUNTIME_DIR, /run/user/<uid>, else the socket goes beside
    // the configuration file.
    // System mode: /run/muvelo/control and /var/lib/muvelo/configuration.json.
    static HostPaths forMode(HostMode mode);
};

} // namespace muvelo::platform::provider
