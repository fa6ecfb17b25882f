#pragma once

#include "platform/foundation/UUID.h"
#include "platform/provider/FilterDataProvider.h"
#include "platform/provider/PlistValue.h"
#include "platform/provider/ProviderError.h"
#include "platform/provider/TransparentProxyProvider.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace muvelo::platform::provider {

// A saved transparent-proxy configuration.
struct SavedTunnelConfiguration {
    UUID identifier;
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<PlistValue::Array> onDemandRules;
    std::optional<TunnelProviderProtocol> protocolConfiguration;

    friend bool operator==(const SavedTunnelConfiguration&, const SavedTunnelConfiguration&) = default;
};

// The saved content-filter configuration.
struct SavedFilterConfiguration {
    std::string localizedDescription;
    bool isEnabled = false;
    std::optional<FilterProviderConfiguration> providerConfiguration;

    friend bool operator==(const SavedFilterConfiguration&, const SavedFilterConfiguration&) = default;
};

struct SavedConfigurations {
    std::vector<SavedTunnelConfiguration> tunnels;
    std::optional<SavedFilterConfiguration> filter;

    friend bool operator==(const SavedConfigurations&, const SavedConfigurations&) = default;
};

// The host's file of saved configurations: JSON, mode 0600 in a directory of `folderMode` (0700; the
// system host's 0711, which others may pass through to the crash records beside it), replaced
// atomically (temporary file, fsync, rename). It holds what the app saved and nothing else: never
// start options.
class ConfigurationFile {
public:
    explicit ConfigurationFile(std::string path, mode_t folderMode = 0700);

    // A missing file reads as no configurations; an unreadable one as an error.
    SavedConfigurations load() const;
    // Throws ProviderError (configurationReadWriteFailed) when it cannot be written.
    void save(const SavedConfigurations& configurations) const;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    mode_t folderMode_;
};

} // namespace muvelo::platform::provider
